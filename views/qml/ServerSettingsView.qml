import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tavori

// The sheet of saved go2rtc servers.
Rectangle {
    id: sheet
    required property ServerListModel model
    color: Theme.background
    MouseArea { anchors.fill: parent }
    // The confirmation or the alert over the list.
    readonly property bool dialog: model.confirmingDelete || model.hasFailure

    // Escape closes what is on top: the alert, the confirmation, or the sheet itself as "完成"
    // does; the editor above them takes its own.
    Shortcut {
        sequence: StandardKey.Cancel
        enabled: sheet.visible && sheet.model.editor === null
        onActivated: {
            if (sheet.model.hasFailure)
                sheet.model.dismissFailure();
            else if (sheet.model.confirmingDelete)
                sheet.model.cancelDelete();
            else
                sheet.model.done();
        }
    }

    ColumnLayout {
        // The editor or a dialog over the list: nothing of it takes input meanwhile.
        enabled: sheet.model.editor === null && !sheet.model.confirmingDelete && !sheet.model.hasFailure
        anchors.fill: parent
        anchors.margins: 16
        spacing: 12

        RowLayout {
            Layout.fillWidth: true
            ActionButton {
                objectName: "servers.done"
                text: "完成"
                onClicked: sheet.model.done()
            }
            Item { Layout.fillWidth: true }
            Label { text: "服务器"; font.pixelSize: 17; font.weight: Font.DemiBold }
            Item { Layout.fillWidth: true }
            Glyph {
                objectName: "servers.add"
                label: "添加服务器"
                symbol: "+"
                size: 20
                fill: "transparent"
                onClicked: sheet.model.add()
            }
        }

        ListView {
            id: list
            objectName: "servers.list"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            // A row past each edge is made ahead, so Tab always finds the next one.
            cacheBuffer: 256
            spacing: 8
            model: sheet.model.rows
            FocusFollower { flickable: list }
            ListKeyboard {
                id: keyboard
                list: list
                modal: sheet.model.editor !== null || sheet.model.confirmingDelete || sheet.model.hasFailure
            }

            header: ColumnLayout {
                width: list.width
                spacing: 8
                Label { text: "go2rtc 服务器"; font.pixelSize: 12; color: "#8a8a8e" }
                Rectangle {
                    objectName: "servers.empty"
                    visible: sheet.model.count === 0
                    color: "transparent"
                    Layout.fillWidth: true
                    implicitHeight: emptyColumn.implicitHeight + 24
                    ColumnLayout {
                        id: emptyColumn
                        anchors.centerIn: parent
                        Text { text: "◎"; font.pixelSize: 28; color: "#8a8a8e"; Layout.alignment: Qt.AlignHCenter }
                        Label { text: "连接你的 go2rtc"; font.pixelSize: 17; font.weight: Font.DemiBold; Layout.alignment: Qt.AlignHCenter }
                        Label { text: "添加服务器后，会自动同步视频源列表。"; color: "#8a8a8e"; Layout.alignment: Qt.AlignHCenter }
                    }
                }
                // The space between the header and the first row, as between rows.
                Item { implicitHeight: 0 }
            }

            delegate: Rectangle {
                id: row
                required property int index
                required property string serverID
                required property string name
                required property string apiURL
                readonly property Item lastControl: remove
                function takeKeyboard(reason) {
                    open.forceActiveFocus(reason)
                }
                width: list.width
                implicitHeight: 64
                radius: 10
                color: Theme.card
                Component.onCompleted: keyboard.place()
                onIndexChanged: keyboard.place()
                AbstractButton {
                    id: open
                    objectName: "server.row." + row.serverID
                    Accessible.name: row.name
                    anchors.fill: parent
                    anchors.rightMargin: 72
                    onClicked: sheet.model.edit(row.serverID)
                    onActiveFocusChanged: if (activeFocus) keyboard.rowFocused(row, focusReason)
                    FocusFrame { radius: 10 }
                    contentItem: RowLayout {
                        spacing: 12
                        Item { width: 0 }
                        Rectangle {
                            width: 40; height: 40; radius: 13
                            color: Qt.rgba(Theme.blue.r, Theme.blue.g, Theme.blue.b, 0.08)
                            Text { anchors.centerIn: parent; text: "≣"; color: Theme.blue; font.pixelSize: 20 }
                        }
                        ColumnLayout {
                            spacing: 5
                            Layout.fillWidth: true
                            Label { text: row.name; font.pixelSize: 15; font.weight: Font.DemiBold }
                            Label {
                                text: row.apiURL
                                font.pixelSize: 12
                                color: "#8a8a8e"
                                elide: Text.ElideRight
                                maximumLineCount: 1
                                Layout.fillWidth: true
                            }
                        }
                        Text { text: "›"; color: "#c7c7cc"; font.pixelSize: 14; font.weight: Font.DemiBold }
                    }
                }
                // The row's swipe action, as a button on a desktop.
                ActionButton {
                    id: remove
                    objectName: "server.delete." + row.serverID
                    text: "删除"
                    role: Theme.Destructive
                    anchors.right: parent.right
                    anchors.rightMargin: 8
                    anchors.verticalCenter: parent.verticalCenter
                    onClicked: sheet.model.requestDelete(row.serverID)
                    onActiveFocusChanged: if (activeFocus) keyboard.rowFocused(row, focusReason)
                }
            }

            footer: ColumnLayout {
                width: list.width
                spacing: 8
                Label {
                    text: "连接地址和登录凭据保存在本机；视频源列表由服务端统一管理。"
                    font.pixelSize: 12
                    color: "#8a8a8e"
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                    Layout.topMargin: 8
                }
                Label { text: "使用方式"; font.pixelSize: 12; color: "#8a8a8e"; Layout.topMargin: 12 }
                Repeater {
                    model: [["▦", "多画面使用流畅画质，查看细节时切换高清。"],
                            ["⤢", "点击画面放大，不会暂停其他摄像头。"],
                            ["⊘", "声音通过独立按钮开关，默认静音。"]]
                    Label {
                        required property var modelData
                        text: modelData[0] + "  " + modelData[1]
                        font.pixelSize: 13
                        color: "#8a8a8e"
                    }
                }
            }
        }
    }

    // "删除服务器？"
    Rectangle {
        objectName: "servers.confirm"
        anchors.fill: parent
        visible: sheet.model.confirmingDelete
        color: Qt.rgba(0, 0, 0, 0.35)
        MouseArea { anchors.fill: parent; onClicked: sheet.model.cancelDelete() }
        Rectangle {
            anchors.centerIn: parent
            width: 360
            height: confirmColumn.implicitHeight + 40
            radius: 14
            color: Theme.card
            MouseArea { anchors.fill: parent }
            ColumnLayout {
                id: confirmColumn
                anchors.fill: parent
                anchors.margins: 20
                spacing: 10
                Label { text: "删除服务器？"; font.bold: true; Layout.alignment: Qt.AlignHCenter }
                Label {
                    text: "仍被视频源使用的服务器无法删除，请先编辑或移除相关视频源。"
                    color: "#8a8a8e"
                    wrapMode: Text.Wrap
                    horizontalAlignment: Text.AlignHCenter
                    Layout.fillWidth: true
                }
                ActionButton {
                    objectName: "servers.confirmDelete"
                    text: "删除"
                    role: Theme.Destructive
                    textAlignment: Text.AlignHCenter
                    Layout.fillWidth: true
                    onClicked: sheet.model.confirmDelete()
                }
                ActionButton {
                    objectName: "servers.cancelDelete"
                    text: "取消"
                    role: Theme.Cancel
                    textAlignment: Text.AlignHCenter
                    Layout.fillWidth: true
                    onClicked: sheet.model.cancelDelete()
                }
            }
        }
    }

    // "无法删除服务器"
    Rectangle {
        objectName: "servers.failure"
        anchors.fill: parent
        visible: sheet.model.hasFailure
        color: Qt.rgba(0, 0, 0, 0.35)
        MouseArea { anchors.fill: parent }
        Rectangle {
            anchors.centerIn: parent
            width: 360
            height: failureColumn.implicitHeight + 40
            radius: 14
            color: Theme.card
            MouseArea { anchors.fill: parent }
            ColumnLayout {
                id: failureColumn
                anchors.fill: parent
                anchors.margins: 20
                spacing: 10
                Label { text: "无法删除服务器"; font.bold: true; Layout.alignment: Qt.AlignHCenter }
                Label {
                    objectName: "servers.failureMessage"
                    text: sheet.model.failure
                    wrapMode: Text.Wrap
                    horizontalAlignment: Text.AlignHCenter
                    Layout.fillWidth: true
                }
                ActionButton {
                    objectName: "servers.failureOK"
                    text: "好"
                    textAlignment: Text.AlignHCenter
                    Layout.fillWidth: true
                    onClicked: sheet.model.dismissFailure()
                }
            }
        }
    }

    Loader {
        anchors.fill: parent
        active: sheet.model.editor !== null
        sourceComponent: ServerEditor {
            model: sheet.model.editor
        }
    }
}

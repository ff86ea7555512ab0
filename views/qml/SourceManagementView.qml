import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tavori

// The video-source tab: the catalog status, every camera of the library, add, edit and delete.
Rectangle {
    id: tab
    required property SourceManagementModel model
    color: Theme.background
    palette.highlight: Theme.blue

    readonly property color secondary: "#8a8a8e"
    // The editor sheet or a dialog: the list beneath takes no wheel, click or key meanwhile.
    readonly property bool modal: model.editor !== null || model.confirmingDelete || model.hasFailure
    // The confirmation or the alert: the backdrop shades the whole window.
    readonly property bool dialog: model.confirmingDelete || model.hasFailure
    // How far the list is pulled past its top before letting go syncs.
    readonly property real pullThreshold: 64

    ColumnLayout {
        enabled: !tab.modal
        anchors.fill: parent
        anchors.margins: 16
        spacing: 12

        RowLayout {
            Layout.fillWidth: true
            Item { implicitWidth: 40 }
            Item { Layout.fillWidth: true }
            Label { text: "视频源"; font.pixelSize: 17; font.weight: Font.DemiBold }
            Item { Layout.fillWidth: true }
            Glyph {
                objectName: "sources.add"
                label: "添加视频源"
                symbol: "+"
                size: 20
                fill: "transparent"
                onClicked: tab.model.add()
            }
        }

        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true

            // The refresh indicator above the list, while it is pulled and until the sync returns.
            BusyIndicator {
                objectName: "sources.refreshIndicator"
                anchors.horizontalCenter: parent.horizontalCenter
                y: 8
                implicitWidth: 28
                implicitHeight: 28
                visible: tab.model.refreshing || list.pulled > 8
                running: visible
                opacity: tab.model.refreshing ? 1 : Math.min(1, list.pulled / tab.pullThreshold)
                palette.dark: Theme.blue
            }

            ListView {
                id: list
                objectName: "sources.list"
                anchors.fill: parent
                anchors.topMargin: tab.model.refreshing ? 44 : 0
                flickableDirection: Flickable.VerticalFlick
                boundsBehavior: Flickable.DragOverBounds
                // A row past each edge is made ahead, so Tab always finds the next one.
                cacheBuffer: 240
                spacing: 8
                model: tab.model.rows
                FocusFollower { flickable: list }
                ListKeyboard {
                    id: keyboard
                    list: list
                    modal: tab.modal
                }
                // Pulled by a mouse drag (overshoot) or by scrolling up at the top (wheelPull).
                property real wheelPull: 0
                readonly property real pulled: Math.max(originY - contentY, 0) + wheelPull
                transform: Translate {
                    y: list.wheelPull
                    Behavior on y {
                        NumberAnimation { duration: 150 }
                    }
                }

                onDraggingChanged: {
                    if (!dragging && originY - contentY >= tab.pullThreshold)
                        tab.model.refresh()
                }

                function releaseWheelPull() {
                    wheelRelease.stop()
                    if (wheelPull >= tab.pullThreshold)
                        tab.model.refresh()
                    wheelPull = 0
                }

                // A wheel has no release: a pause in its turning lets go.
                Timer {
                    id: wheelRelease
                    interval: 250
                    onTriggered: list.releaseWheelPull()
                }

                header: ColumnLayout {
                    width: list.width
                    spacing: 8

                    // Status
                    Rectangle {
                        Layout.fillWidth: true
                        implicitHeight: statusColumn.implicitHeight + 16
                        radius: 10
                        color: Theme.card
                        ColumnLayout {
                            id: statusColumn
                            anchors.fill: parent
                            anchors.margins: 8
                            anchors.leftMargin: 16
                            spacing: 4
                            Label {
                                objectName: "sources.status"
                                text: tab.model.catalogStatus
                                font.pixelSize: 13
                                color: tab.secondary
                                wrapMode: Text.Wrap
                                Layout.fillWidth: true
                            }
                            Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: Theme.background }
                            ActionButton {
                                objectName: "sources.refresh"
                                text: "立即同步"
                                leftPadding: 0
                                Layout.fillWidth: true
                                onClicked: tab.model.syncNow()
                            }
                        }
                    }

                    // Cameras
                    Label {
                        objectName: "sources.header"
                        text: tab.model.header
                        font.pixelSize: 12
                        color: tab.secondary
                        Layout.topMargin: 12
                        Layout.leftMargin: 16
                    }
                    Rectangle {
                        visible: tab.model.count === 0
                        Layout.fillWidth: true
                        implicitHeight: emptyText.implicitHeight + 24
                        radius: 10
                        color: Theme.card
                        Label {
                            id: emptyText
                            objectName: "sources.empty"
                            anchors.verticalCenter: parent.verticalCenter
                            anchors.left: parent.left
                            anchors.right: parent.right
                            anchors.leftMargin: 16
                            anchors.rightMargin: 16
                            text: "连接服务器后自动获取视频源，也可点击 + 添加。"
                            color: tab.secondary
                            wrapMode: Text.Wrap
                        }
                    }
                    // The space between the header and the first row, as between rows.
                    Item { implicitHeight: 0 }
                }

                delegate: Rectangle {
                    id: row
                    required property int index
                    required property string cameraID
                    required property string name
                    required property string title
                    required property string detail
                    readonly property Item lastControl: remove
                    function takeKeyboard(reason) {
                        open.forceActiveFocus(reason)
                    }
                    width: list.width
                    implicitHeight: 60
                    radius: 10
                    color: Theme.card
                    Component.onCompleted: keyboard.place()
                    onIndexChanged: keyboard.place()
                    AbstractButton {
                        id: open
                        objectName: row.name
                        Accessible.name: row.title
                        Accessible.role: Accessible.Button
                        anchors.fill: parent
                        anchors.rightMargin: 96
                        onClicked: tab.model.edit(row.cameraID)
                        onActiveFocusChanged: if (activeFocus) keyboard.rowFocused(row, focusReason)
                        FocusFrame { radius: 10 }
                        contentItem: RowLayout {
                            spacing: 12
                            Item { implicitWidth: 4 }
                            Rectangle {
                                implicitWidth: 36
                                implicitHeight: 36
                                radius: 12
                                color: Qt.rgba(Theme.blue.r, Theme.blue.g, Theme.blue.b, 0.09)
                                Text { anchors.centerIn: parent; text: "◉"; color: Theme.blue; font.pixelSize: 17 }
                            }
                            ColumnLayout {
                                spacing: 5
                                Layout.fillWidth: true
                                Label {
                                    text: row.title
                                    font.pixelSize: 15
                                    elide: Text.ElideRight
                                    Layout.fillWidth: true
                                }
                                Label {
                                    objectName: "source.detail." + row.cameraID
                                    text: row.detail
                                    font.pixelSize: 12
                                    color: tab.secondary
                                    elide: Text.ElideRight
                                    Layout.fillWidth: true
                                }
                            }
                            Text { text: "›"; color: tab.secondary; font.pixelSize: 18 }
                            Item { implicitWidth: 4 }
                        }
                    }
                    // The row's swipe action, as a button on a desktop.
                    ActionButton {
                        id: remove
                        objectName: "source.delete." + row.cameraID
                        text: "删除"
                        role: Theme.Destructive
                        anchors.right: parent.right
                        anchors.rightMargin: 8
                        anchors.verticalCenter: parent.verticalCenter
                        onClicked: tab.model.requestDelete(row.cameraID)
                        onActiveFocusChanged: if (activeFocus) keyboard.rowFocused(row, focusReason)
                    }
                }

                footer: Label {
                    width: list.width
                    topPadding: 8
                    leftPadding: 16
                    rightPadding: 16
                    text: "名称、分组及显示状态在所有客户端同步。播放、静音和画面布局仅影响本机。"
                    font.pixelSize: 12
                    color: tab.secondary
                    wrapMode: Text.Wrap
                }
            }

            // Scrolling up past the top (a touchpad or the wheel) pulls the list as a drag does.
            MouseArea {
                anchors.fill: parent
                acceptedButtons: Qt.NoButton
                onWheel: wheel => {
                    // The fingers leave the touchpad: let go, and let the list end its own gesture.
                    if (wheel.phase === Qt.ScrollEnd) {
                        if (list.wheelPull > 0)
                            list.releaseWheelPull()
                        wheel.accepted = false
                        return
                    }
                    const step = wheel.pixelDelta.y !== 0 ? wheel.pixelDelta.y : wheel.angleDelta.y / 5
                    if (!list.atYBeginning || (step <= 0 && list.wheelPull <= 0) || tab.model.refreshing) {
                        wheel.accepted = false
                        return
                    }
                    list.wheelPull = Math.max(0, Math.min(list.wheelPull + step, tab.pullThreshold * 1.5))
                    wheelRelease.restart()
                }
            }
        }
    }

    // Escape dismisses the confirmation or the alert, as a click beside them would.
    Shortcut {
        sequence: StandardKey.Cancel
        enabled: tab.visible && tab.model.editor === null && (tab.model.confirmingDelete || tab.model.hasFailure)
        onActivated: tab.model.hasFailure ? tab.model.dismissFailure() : tab.model.cancelDelete()
    }

    // "从服务端删除视频源？", or "删除视频源？" for a direct camera
    Rectangle {
        objectName: "sources.confirm"
        anchors.fill: parent
        visible: tab.model.confirmingDelete
        color: Qt.rgba(0, 0, 0, 0.35)
        MouseArea { anchors.fill: parent; onClicked: tab.model.cancelDelete() }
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
                Label {
                    objectName: "sources.confirmTitle"
                    text: tab.model.deleteTitle
                    font.bold: true
                    Layout.alignment: Qt.AlignHCenter
                }
                Label {
                    objectName: "sources.confirmMessage"
                    text: tab.model.deleteMessage
                    color: tab.secondary
                    wrapMode: Text.Wrap
                    horizontalAlignment: Text.AlignHCenter
                    Layout.fillWidth: true
                }
                ActionButton {
                    objectName: "sources.confirmDelete"
                    text: "删除"
                    role: Theme.Destructive
                    textAlignment: Text.AlignHCenter
                    Layout.fillWidth: true
                    onClicked: tab.model.confirmDelete()
                }
                ActionButton {
                    objectName: "sources.cancelDelete"
                    text: "取消"
                    role: Theme.Cancel
                    textAlignment: Text.AlignHCenter
                    Layout.fillWidth: true
                    onClicked: tab.model.cancelDelete()
                }
            }
        }
    }

    // "未保存"
    Rectangle {
        objectName: "sources.failure"
        anchors.fill: parent
        visible: tab.model.hasFailure
        color: Qt.rgba(0, 0, 0, 0.35)
        MouseArea { anchors.fill: parent }
        Rectangle {
            anchors.centerIn: parent
            width: 360
            height: failureColumn.implicitHeight + 40
            radius: 14
            color: Theme.card
            ColumnLayout {
                id: failureColumn
                anchors.fill: parent
                anchors.margins: 20
                spacing: 10
                Label { text: "未保存"; font.bold: true; Layout.alignment: Qt.AlignHCenter }
                Label {
                    objectName: "sources.failureMessage"
                    text: tab.model.failure
                    wrapMode: Text.Wrap
                    horizontalAlignment: Text.AlignHCenter
                    Layout.fillWidth: true
                }
                ActionButton {
                    objectName: "sources.failureOK"
                    text: "好"
                    textAlignment: Text.AlignHCenter
                    Layout.fillWidth: true
                    onClicked: tab.model.dismissFailure()
                }
            }
        }
    }

    // The editor sheet, a fresh one per draft.
    Loader {
        anchors.fill: parent
        z: 30
        active: tab.model.editor !== null
        sourceComponent: SharedCameraEditor {
            model: tab.model.editor
        }
    }
}

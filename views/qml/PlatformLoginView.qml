import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tavori

// "平台组网": platform sign-in, the authorised services, and the NAS that remote access binds.
Rectangle {
    id: page
    required property PlatformLoginModel model
    signal back()
    color: Theme.background
    MouseArea { anchors.fill: parent }

    // Escape goes back as "‹ 设置" does; an open picker takes its own.
    Shortcut {
        sequence: StandardKey.Cancel
        enabled: page.visible && !picker.popup.visible
        onActivated: page.back()
    }
    // The sign-in's answer shows where the user looks: the page scrolls to it, and follows it while
    // the layout takes in the new text and the spinner's going, until that frame is drawn.
    property bool revealingAnswer: false
    Connections {
        target: page.model
        function onSignInFinished() {
            page.revealingAnswer = true;
            follower.reveal(notice);
        }
    }
    Connections {
        target: page.Window.window
        enabled: page.revealingAnswer
        function onFrameSwapped() { page.revealingAnswer = false }
    }

    // An activity indicator: a blue arc turning while shown.
    component Spinner: Canvas {
        implicitWidth: 22
        implicitHeight: 22
        onPaint: {
            const c = getContext("2d");
            c.reset();
            c.strokeStyle = Theme.blue;
            c.lineWidth = 2.5;
            c.lineCap = "round";
            c.beginPath();
            c.arc(width / 2, height / 2, width / 2 - 2, 0, 1.5 * Math.PI);
            c.stroke();
        }
        NumberAnimation on rotation {
            running: visible
            from: 0
            to: 360
            duration: 900
            loops: Animation.Infinite
        }
    }
    component Small: Label {
        font.pixelSize: 12
        color: "#8a8a8e"
        wrapMode: Text.Wrap
        Layout.fillWidth: true
        Layout.topMargin: 4
        Layout.bottomMargin: 4
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        NavigationBar {
            title: "平台组网"
            backTitle: "设置"
            backName: "platform.back"
            Layout.leftMargin: 8
            Layout.rightMargin: 8
            onBack: page.back()
        }

        Flickable {
            id: flickable
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentHeight: form.implicitHeight + 40
            clip: true
            ScrollBar.vertical: ScrollBar {}
            FocusFollower { id: follower; flickable: flickable }
            onContentHeightChanged: if (page.revealingAnswer) follower.reveal(notice)

            ColumnLayout {
                id: form
                width: Math.min(flickable.width - 32, 720)
                x: (flickable.width - width) / 2
                y: 12
                spacing: 22

                // Disabled row by row while a sign-in runs, so that its spinner keeps its colour.
                FormSection {
                    title: "平台登录"
                    FormRow {
                        first: true
                        FormField {
                            objectName: "platform.address"
                            enabled: !page.model.busy
                            placeholderText: "https://平台域名"
                            inputMethodHints: Qt.ImhUrlCharactersOnly | Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText
                            text: page.model.address
                            onTextEdited: page.model.address = text
                        }
                    }
                    FormRow {
                        FormField {
                            objectName: "platform.account"
                            enabled: !page.model.busy
                            placeholderText: "平台账号"
                            text: page.model.account
                            onTextEdited: page.model.account = text
                        }
                    }
                    FormRow {
                        FormField {
                            objectName: "platform.password"
                            enabled: !page.model.busy
                            placeholderText: "平台密码"
                            echoMode: TextInput.Password
                            inputMethodHints: Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText | Qt.ImhSensitiveData
                            text: page.model.password
                            onTextEdited: page.model.password = text
                            // Return signs in, as the button does.
                            onAccepted: page.model.signIn()
                        }
                    }
                    FormRow {
                        ActionButton {
                            objectName: "platform.signIn"
                            text: "登录并读取服务"
                            leftPadding: 0
                            Layout.fillWidth: true
                            enabled: !page.model.busy
                            onClicked: page.model.signIn()
                        }
                        // Beside the button as well: the section below may be out of view.
                        Spinner {
                            visible: page.model.busy
                        }
                    }
                }

                FormSection {
                    title: "授权服务"
                    FormRow {
                        first: true
                        visible: page.model.services.length === 0
                        Label {
                            objectName: "platform.servicesEmpty"
                            text: "登录后显示授权服务"
                            font.pixelSize: 15
                            color: "#8a8a8e"
                        }
                    }
                    Repeater {
                        model: page.model.services
                        FormRow {
                            id: serviceRow
                            required property var modelData
                            required property int index
                            first: index === 0
                            AbstractButton {
                                objectName: "platform.service." + serviceRow.modelData.id
                                Accessible.name: serviceRow.modelData.name
                                Layout.fillWidth: true
                                implicitHeight: serviceLine.implicitHeight + 16
                                enabled: serviceRow.modelData.available
                                onClicked: page.model.choose(serviceRow.modelData.id)
                                FocusFrame { anchors.leftMargin: -8; anchors.rightMargin: -8 }
                                contentItem: RowLayout {
                                    id: serviceLine
                                    spacing: 10
                                    ColumnLayout {
                                        spacing: 4
                                        Layout.fillWidth: true
                                        Label {
                                            text: serviceRow.modelData.name
                                            font.pixelSize: 15
                                            color: serviceRow.modelData.available ? "black" : "#8a8a8e"
                                        }
                                        Label {
                                            text: serviceRow.modelData.id
                                            font.pixelSize: 11
                                            color: "#8a8a8e"
                                        }
                                    }
                                    Rectangle {
                                        objectName: "platform.check." + serviceRow.modelData.id
                                        visible: serviceRow.modelData.checked
                                        width: 22; height: 22; radius: 11
                                        color: Theme.blue
                                        Text {
                                            anchors.centerIn: parent
                                            text: "✓"
                                            color: "white"
                                            font.pixelSize: 13
                                            font.weight: Font.Bold
                                        }
                                    }
                                    Label {
                                        objectName: "platform.offline." + serviceRow.modelData.id
                                        visible: !serviceRow.modelData.available
                                        text: "离线"
                                        font.pixelSize: 15
                                        color: "#8a8a8e"
                                    }
                                }
                            }
                        }
                    }
                }

                FormSection {
                    title: "绑定 NAS 与端口"
                    FormRow {
                        first: true
                        Label { text: "NAS"; font.pixelSize: 15; Layout.fillWidth: true }
                        ComboBox {
                            id: picker
                            objectName: "platform.server"
                            Accessible.name: "NAS"
                            Layout.preferredWidth: 240
                            flat: true
                            font.pixelSize: 15
                            model: page.model.serverChoices
                            textRole: "name"
                            valueRole: "value"
                            currentIndex: page.model.serverIndex
                            FocusFrame {}
                            delegate: ItemDelegate {
                                required property var modelData
                                required property int index
                                objectName: "platform.serverChoice." + index
                                width: picker.width
                                text: modelData.name
                                highlighted: picker.highlightedIndex === index
                            }
                            onActivated: index => {
                                page.model.chooseServer(index);
                                currentIndex = Qt.binding(() => page.model.serverIndex);
                            }
                        }
                    }
                    FormRow {
                        FormField {
                            objectName: "platform.apiPort"
                            placeholderText: "API 远端端口"
                            inputMethodHints: Qt.ImhDigitsOnly
                            text: page.model.apiPort
                            onTextEdited: page.model.apiPort = text
                        }
                    }
                    FormRow {
                        FormField {
                            objectName: "platform.rtspPort"
                            placeholderText: "RTSP 远端端口"
                            inputMethodHints: Qt.ImhDigitsOnly
                            text: page.model.rtspPort
                            onTextEdited: page.model.rtspPort = text
                        }
                    }
                    FormRow {
                        FormField {
                            objectName: "platform.wanAPI"
                            placeholderText: "公网 API 基础地址，可留空"
                            text: page.model.wanAPI
                            onTextEdited: page.model.wanAPI = text
                        }
                    }
                    FormRow {
                        FormField {
                            objectName: "platform.wanRTSP"
                            placeholderText: "公网 RTSP 基础地址，可留空"
                            text: page.model.wanRTSP
                            onTextEdited: page.model.wanRTSP = text
                        }
                    }
                    FormRow {
                        Small { text: "只绑定同一台 NAS 的入口；切换时使用该 NAS 已保存的账号。平台会话与 NAS 密码分别保存。" }
                    }
                    FormRow {
                        Label { text: "自动选择局域网 / 公网 / Tailcat"; font.pixelSize: 15; Layout.fillWidth: true }
                        Switch {
                            objectName: "platform.enabled"
                            Accessible.name: "自动选择局域网 / 公网 / Tailcat"
                            palette.dark: Theme.blue
                            checked: page.model.enabled
                            onToggled: {
                                page.model.enabled = checked;
                                checked = Qt.binding(() => page.model.enabled);
                            }
                        }
                    }
                    FormRow {
                        ActionButton {
                            objectName: "platform.saveAndConnect"
                            text: "保存并连接"
                            role: Theme.Confirm
                            leftPadding: 0
                            Layout.fillWidth: true
                            enabled: page.model.canSaveAndConnect
                            onClicked: page.model.saveAndConnect()
                        }
                    }
                    FormRow {
                        Small {
                            objectName: "platform.status"
                            text: page.model.status
                            Accessible.name: text
                        }
                    }
                }

                FormSection {
                    FormRow {
                        first: true
                        visible: page.model.busy
                        Item { Layout.fillWidth: true }
                        Spinner {
                            objectName: "platform.busy"
                            visible: page.model.busy
                        }
                        Item { Layout.fillWidth: true }
                    }
                    FormRow {
                        first: !page.model.busy
                        Small {
                            id: notice
                            objectName: "platform.notice"
                            onYChanged: if (page.revealingAnswer) follower.reveal(notice)
                            onHeightChanged: if (page.revealingAnswer) follower.reveal(notice)
                            text: page.model.notice
                            Accessible.name: text
                        }
                    }
                    FormRow {
                        Small { text: "局域网优先，失败复核后切换备用入口。切换可能短暂缓冲，已暂停的视频不会自动打开。" }
                    }
                    FormRow {
                        visible: page.model.showsSignOut
                        ActionButton {
                            objectName: "platform.signOut"
                            text: "退出平台账号"
                            role: Theme.Destructive
                            leftPadding: 0
                            Layout.fillWidth: true
                            enabled: !page.model.busy
                            onClicked: page.model.signOut()
                        }
                    }
                }
            }
        }
    }
}

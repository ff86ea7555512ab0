import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tavori

// Adds or edits one go2rtc server.
Rectangle {
    id: editor
    required property ServerEditorModel model
    color: Theme.background
    palette.highlight: Theme.blue
    MouseArea { anchors.fill: parent }

    readonly property int plainInput: Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText

    // Escape closes the sheet as "取消" does.
    Shortcut {
        sequence: StandardKey.Cancel
        enabled: editor.visible
        onActivated: editor.model.cancel()
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 16
        spacing: 10

        RowLayout {
            Layout.fillWidth: true
            ActionButton {
                objectName: "server.cancel"
                text: "取消"
                role: Theme.Cancel
                onClicked: editor.model.cancel()
            }
            Item { Layout.fillWidth: true }
            Label { objectName: "server.title"; text: editor.model.title; font.pixelSize: 17; font.weight: Font.DemiBold }
            Item { Layout.fillWidth: true }
            ActionButton {
                objectName: "server.save"
                text: "保存"
                role: Theme.Confirm
                enabled: !editor.model.testing
                onClicked: editor.model.save()
            }
        }

        Flickable {
            id: formView
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentHeight: form.implicitHeight + 24
            boundsBehavior: Flickable.StopAtBounds
            clip: true
            FocusFollower { flickable: formView }

            ColumnLayout {
                id: form
                // A readable column on a wide window.
                width: Math.min(formView.width, 720)
                x: (formView.width - width) / 2
                y: 8
                spacing: 22

                FormSection {
                    title: "服务器"
                    FormRow {
                        first: true
                        FormField {
                            objectName: "server.name"
                            placeholderText: "服务器名称"
                            inputMethodHints: Qt.ImhNone
                            text: editor.model.name
                            onTextEdited: editor.model.name = text
                        }
                    }
                    FormRow {
                        FormField {
                            objectName: "server.apiURL"
                            label: "API 地址"
                            placeholderText: "http://192.168.1.10:1987"
                            inputMethodHints: Qt.ImhUrlCharactersOnly | editor.plainInput
                            text: editor.model.apiURL
                            onTextEdited: editor.model.apiURL = text
                        }
                    }
                    FormRow {
                        FormField {
                            objectName: "server.rtspURL"
                            label: "RTSP 地址"
                            placeholderText: "rtsp://192.168.1.10:8554"
                            inputMethodHints: Qt.ImhUrlCharactersOnly | editor.plainInput
                            text: editor.model.rtspURL
                            onTextEdited: editor.model.rtspURL = text
                        }
                    }
                }

                FormSection {
                    title: "登录凭据"
                    footer: "填写 go2rtc 的 HTTP 账号。密码保存在本机钥匙串，不会显示在列表里。"
                        + (editor.model.isExisting ? "\n密码留空会保留当前密码；开启清空后，点击保存才会移除密码。" : "")
                    FormRow {
                        first: true
                        FormField {
                            objectName: "server.username"
                            placeholderText: "用户名，可留空"
                            text: editor.model.username
                            onTextEdited: editor.model.username = text
                        }
                    }
                    FormRow {
                        FormField {
                            objectName: "server.password"
                            label: "密码"
                            placeholderText: editor.model.passwordPlaceholder
                            echoMode: TextInput.Password
                            inputMethodHints: editor.plainInput | Qt.ImhSensitiveData
                            enabled: !editor.model.clearPassword
                            text: editor.model.password
                            onTextEdited: editor.model.password = text
                        }
                    }
                    FormRow {
                        visible: editor.model.isExisting
                        Label { text: "保存时清空已保存密码"; font.pixelSize: 15; Layout.fillWidth: true }
                        Switch {
                            objectName: "server.clearPassword"
                            Accessible.name: "保存时清空已保存密码"
                            palette.dark: Theme.blue
                            checked: editor.model.clearPassword
                            onToggled: editor.model.clearPassword = checked
                        }
                    }
                }

                FormSection {
                    FormRow {
                        first: true
                        ActionButton {
                            objectName: "server.test"
                            text: "测试连接"
                            leftPadding: 0
                            Layout.fillWidth: true
                            busy: editor.model.testing
                            enabled: !editor.model.testing
                            onClicked: editor.model.testConnection()
                        }
                    }
                    FormRow {
                        visible: editor.model.hasConnectionResult
                        Label {
                            objectName: "server.testResult"
                            text: "✓ " + editor.model.connectionResult
                            Accessible.name: editor.model.connectionResult
                            color: "#34c759"
                            font.pixelSize: 13
                            wrapMode: Text.Wrap
                            Layout.fillWidth: true
                        }
                    }
                    FormRow {
                        visible: editor.model.hasFailure
                        Label {
                            objectName: "server.error"
                            text: editor.model.failure
                            Accessible.name: text
                            color: Theme.destructive
                            font.pixelSize: 13
                            wrapMode: Text.Wrap
                            Layout.fillWidth: true
                        }
                    }
                }
            }
        }
    }
}

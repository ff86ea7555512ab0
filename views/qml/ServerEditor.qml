import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tavori

// Adds or edits one go2rtc server.
Rectangle {
    id: editor
    required property ServerEditorModel model
    color: Theme.background
    MouseArea { anchors.fill: parent }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 16
        spacing: 10

        RowLayout {
            Layout.fillWidth: true
            Button {
                objectName: "server.cancel"
                text: "取消"
                Accessible.name: text
                flat: true
                palette.buttonText: Theme.blue
                onClicked: editor.model.cancel()
            }
            Item { Layout.fillWidth: true }
            Label { objectName: "server.title"; text: editor.model.title; font.pixelSize: 17; font.weight: Font.DemiBold }
            Item { Layout.fillWidth: true }
            Button {
                objectName: "server.save"
                text: "保存"
                Accessible.name: text
                flat: true
                font.weight: Font.DemiBold
                palette.buttonText: Theme.blue
                enabled: !editor.model.testing
                onClicked: editor.model.save()
            }
        }

        Label { text: "服务器"; font.pixelSize: 12; color: "#8a8a8e" }
        TextField {
            objectName: "server.name"
            Layout.fillWidth: true
            placeholderText: "服务器名称"
            Accessible.name: placeholderText
            text: editor.model.name
            onTextEdited: editor.model.name = text
        }
        TextField {
            objectName: "server.apiURL"
            Layout.fillWidth: true
            placeholderText: "http://192.168.1.10:1987"
            Accessible.name: placeholderText
            inputMethodHints: Qt.ImhUrlCharactersOnly | Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText
            text: editor.model.apiURL
            onTextEdited: editor.model.apiURL = text
        }
        TextField {
            objectName: "server.rtspURL"
            Layout.fillWidth: true
            placeholderText: "rtsp://192.168.1.10:8554"
            Accessible.name: placeholderText
            inputMethodHints: Qt.ImhUrlCharactersOnly | Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText
            text: editor.model.rtspURL
            onTextEdited: editor.model.rtspURL = text
        }

        Label { text: "登录凭据"; font.pixelSize: 12; color: "#8a8a8e"; Layout.topMargin: 8 }
        TextField {
            objectName: "server.username"
            Layout.fillWidth: true
            placeholderText: "用户名，可留空"
            Accessible.name: placeholderText
            inputMethodHints: Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText
            text: editor.model.username
            onTextEdited: editor.model.username = text
        }
        TextField {
            objectName: "server.password"
            Layout.fillWidth: true
            placeholderText: editor.model.passwordPlaceholder
            Accessible.name: placeholderText
            echoMode: TextInput.Password
            inputMethodHints: Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText | Qt.ImhSensitiveData
            enabled: !editor.model.clearPassword
            text: editor.model.password
            onTextEdited: editor.model.password = text
        }
        Switch {
            objectName: "server.clearPassword"
            visible: editor.model.isExisting
            text: "保存时清空已保存密码"
            Accessible.name: text
            checked: editor.model.clearPassword
            onToggled: editor.model.clearPassword = checked
        }
        Label {
            text: "填写 go2rtc 的 HTTP 账号。密码保存在本机钥匙串，不会显示在列表里。"
            font.pixelSize: 12; color: "#8a8a8e"; wrapMode: Text.Wrap; Layout.fillWidth: true
        }
        Label {
            visible: editor.model.isExisting
            text: "密码留空会保留当前密码；开启清空后，点击保存才会移除密码。"
            font.pixelSize: 12; color: "#8a8a8e"; wrapMode: Text.Wrap; Layout.fillWidth: true
        }

        Button {
            objectName: "server.test"
            Layout.fillWidth: true
            Layout.topMargin: 8
            Accessible.name: "测试连接"
            enabled: !editor.model.testing
            onClicked: editor.model.testConnection()
            contentItem: RowLayout {
                Label { text: "测试连接"; color: Theme.blue }
                Item { Layout.fillWidth: true }
                BusyIndicator { visible: editor.model.testing; running: visible; implicitWidth: 20; implicitHeight: 20 }
            }
        }
        Label {
            objectName: "server.testResult"
            visible: editor.model.hasConnectionResult
            text: "✓ " + editor.model.connectionResult
            Accessible.name: editor.model.connectionResult
            color: "#34c759"
            font.pixelSize: 13
        }
        Label {
            objectName: "server.error"
            visible: editor.model.hasFailure
            text: editor.model.failure
            Accessible.name: text
            color: "#ff3b30"
            font.pixelSize: 13
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
        Item { Layout.fillHeight: true }
    }
}

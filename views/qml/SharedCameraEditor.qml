import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tavori

// Adds a camera to a NAS catalog or edits one.
Rectangle {
    id: editor
    required property SharedCameraEditorModel model
    color: Theme.background
    palette.highlight: Theme.blue
    MouseArea { anchors.fill: parent }

    readonly property color secondary: "#8a8a8e"
    readonly property int plainInput: Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText

    // Escape dismisses the sheet as a swipe down would; refused while saving.
    Shortcut {
        sequence: StandardKey.Cancel
        enabled: editor.visible && !editor.model.saving
        onActivated: editor.model.cancel()
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 16
        spacing: 10

        RowLayout {
            Layout.fillWidth: true
            Button {
                objectName: "source.cancel"
                text: "取消"
                Accessible.name: text
                flat: true
                palette.windowText: Theme.blue
                palette.buttonText: Theme.blue
                enabled: !editor.model.saving
                onClicked: editor.model.cancel()
            }
            Item { Layout.fillWidth: true }
            Label {
                objectName: "source.sheetTitle"
                text: editor.model.title
                font.pixelSize: 17
                font.weight: Font.DemiBold
            }
            Item { Layout.fillWidth: true }
            Button {
                objectName: "source.save"
                text: editor.model.saveLabel
                Accessible.name: text
                flat: true
                font.weight: Font.DemiBold
                palette.windowText: Theme.blue
                palette.buttonText: Theme.blue
                enabled: !editor.model.saving
                onClicked: editor.model.save()
            }
        }

        Flickable {
            id: formView
            // A readable column on a wide window.
            Layout.maximumWidth: 760
            Layout.alignment: Qt.AlignHCenter
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentHeight: form.implicitHeight
            boundsBehavior: Flickable.StopAtBounds
            clip: true

            ColumnLayout {
                id: form
                objectName: "source.form"
                width: formView.width
                spacing: 10
                enabled: !editor.model.saving

                Label { text: "基本信息"; font.pixelSize: 12; color: editor.secondary; Layout.leftMargin: 4 }
                TextField {
                    objectName: "source.title"
                    Layout.fillWidth: true
                    placeholderText: "摄像头名称"
                    Accessible.name: placeholderText
                    text: editor.model.cameraTitle
                    onTextEdited: editor.model.cameraTitle = text
                }
                TextField {
                    objectName: "source.group"
                    Layout.fillWidth: true
                    placeholderText: "分组"
                    Accessible.name: placeholderText
                    text: editor.model.group
                    onTextEdited: editor.model.group = text
                }
                Switch {
                    objectName: "source.enabled"
                    Layout.fillWidth: true
                    text: "显示在监控中（所有客户端）"
                    palette.dark: Theme.blue
                    Accessible.name: text
                    checked: editor.model.enabled
                    onToggled: editor.model.enabled = checked
                }
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 12
                    Label {
                        text: "服务器"
                        Layout.leftMargin: 4
                        opacity: picker.enabled ? 1 : 0.4
                    }
                    Item { Layout.fillWidth: true }
                    ComboBox {
                        id: picker
                        Accessible.name: "服务器"
                        Layout.preferredWidth: 260
                        model: editor.model.serverChoices
                        textRole: "name"
                        currentIndex: editor.model.serverIndex
                        enabled: !editor.model.serverFixed
                        onActivated: index => editor.model.serverIndex = index
                    }
                }

                Label { text: "服务端视频源"; font.pixelSize: 12; color: editor.secondary; Layout.topMargin: 8; Layout.leftMargin: 4 }
                TextField {
                    objectName: "source.streamName"
                    Layout.fillWidth: true
                    placeholderText: "高清流名称，新增时可留空"
                    Accessible.name: placeholderText
                    inputMethodHints: editor.plainInput
                    enabled: !editor.model.serverFixed
                    text: editor.model.streamName
                    onTextEdited: editor.model.streamName = text
                }
                TextField {
                    objectName: "source.previewStreamName"
                    Layout.fillWidth: true
                    placeholderText: "已有流畅流名称，可留空"
                    Accessible.name: placeholderText
                    inputMethodHints: editor.plainInput
                    text: editor.model.previewStreamName
                    onTextEdited: editor.model.previewStreamName = text
                }
                TextField {
                    objectName: "source.directURL"
                    Layout.fillWidth: true
                    placeholderText: editor.model.sourceURLPlaceholder
                    Accessible.name: placeholderText
                    echoMode: TextInput.Password
                    inputMethodHints: editor.plainInput | Qt.ImhSensitiveData
                    text: editor.model.sourceURL
                    onTextEdited: editor.model.sourceURL = text
                }
                Label {
                    text: "视频地址及其中的凭据只发给 NAS 保存。手机通过 NAS 转发播放；留空地址可关联服务端已有流。"
                    font.pixelSize: 12
                    color: editor.secondary
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                    Layout.leftMargin: 4
                }

                Label {
                    objectName: "source.error"
                    visible: editor.model.hasFailure
                    text: editor.model.failure
                    Accessible.name: text
                    color: "#ff3b30"
                    font.pixelSize: 13
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                    Layout.topMargin: 8
                    Layout.leftMargin: 4
                }
            }
        }
    }
}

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
            ActionButton {
                objectName: "source.cancel"
                text: "取消"
                role: Theme.Cancel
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
            ActionButton {
                objectName: "source.save"
                text: editor.model.saveLabel
                role: Theme.Confirm
                enabled: !editor.model.saving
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
                objectName: "source.form"
                // A readable column on a wide window.
                width: Math.min(formView.width, 720)
                x: (formView.width - width) / 2
                y: 8
                spacing: 22
                enabled: !editor.model.saving

                FormSection {
                    title: "基本信息"
                    FormRow {
                        first: true
                        FormField {
                            objectName: "source.title"
                            placeholderText: "摄像头名称"
                            inputMethodHints: Qt.ImhNone
                            text: editor.model.cameraTitle
                            onTextEdited: editor.model.cameraTitle = text
                        }
                    }
                    FormRow {
                        FormField {
                            objectName: "source.group"
                            placeholderText: "分组"
                            inputMethodHints: Qt.ImhNone
                            text: editor.model.group
                            onTextEdited: editor.model.group = text
                        }
                    }
                    FormRow {
                        Label { text: "显示在监控中（所有客户端）"; font.pixelSize: 15; Layout.fillWidth: true }
                        Switch {
                            objectName: "source.enabled"
                            Accessible.name: "显示在监控中（所有客户端）"
                            palette.dark: Theme.blue
                            checked: editor.model.enabled
                            onToggled: editor.model.enabled = checked
                        }
                    }
                    FormRow {
                        Label {
                            text: "服务器"
                            font.pixelSize: 15
                            Layout.fillWidth: true
                            opacity: picker.enabled ? 1 : 0.4
                        }
                        ComboBox {
                            id: picker
                            Accessible.name: "服务器"
                            Layout.preferredWidth: 260
                            flat: true
                            font.pixelSize: 15
                            model: editor.model.serverChoices
                            textRole: "name"
                            currentIndex: editor.model.serverIndex
                            enabled: !editor.model.serverFixed
                            FocusFrame {}
                            // A long server name ends in "…" rather than running under the arrow.
                            contentItem: Label {
                                leftPadding: 12
                                rightPadding: 1
                                text: picker.displayText
                                font: picker.font
                                color: picker.palette.buttonText
                                elide: Text.ElideRight
                                verticalAlignment: Text.AlignVCenter
                            }
                            onActivated: index => editor.model.serverIndex = index
                        }
                    }
                }

                FormSection {
                    title: "服务端视频源"
                    footer: "视频地址及其中的凭据只发给 NAS 保存。手机通过 NAS 转发播放；留空地址可关联服务端已有流。"
                    FormRow {
                        first: true
                        FormField {
                            objectName: "source.streamName"
                            label: "高清流名称"
                            placeholderText: "高清流名称，新增时可留空"
                            enabled: !editor.model.serverFixed
                            text: editor.model.streamName
                            onTextEdited: editor.model.streamName = text
                        }
                    }
                    FormRow {
                        FormField {
                            objectName: "source.previewStreamName"
                            label: "流畅流名称"
                            placeholderText: "已有流畅流名称，可留空"
                            text: editor.model.previewStreamName
                            onTextEdited: editor.model.previewStreamName = text
                        }
                    }
                    FormRow {
                        FormField {
                            objectName: "source.directURL"
                            label: "视频地址"
                            placeholderText: editor.model.sourceURLPlaceholder
                            echoMode: TextInput.Password
                            inputMethodHints: editor.plainInput | Qt.ImhSensitiveData
                            text: editor.model.sourceURL
                            onTextEdited: editor.model.sourceURL = text
                        }
                    }
                }

                FormSection {
                    visible: editor.model.hasFailure
                    FormRow {
                        first: true
                        Label {
                            objectName: "source.error"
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

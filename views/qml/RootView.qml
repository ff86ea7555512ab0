import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tavori

Item {
    id: rootView
    required property RootViewModel model

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        StackLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true
            currentIndex: rootView.model.tab

            MonitorScreen {
                model: rootView.model.monitor
            }
            SourceManagementView {
                objectName: "tab.sources"
                model: rootView.model.sources
            }
            MonitorSettingsView {
                objectName: "tab.settings"
                model: rootView.model.settings
            }
        }

        TabBar {
            id: tabs
            objectName: "root.tabs"
            Layout.fillWidth: true
            visible: !rootView.model.wallFullscreen && rootView.model.monitor.single === null
            currentIndex: rootView.model.tab
            onCurrentIndexChanged: rootView.model.tab = currentIndex
            // The selected tab in the wall's blue, the others grey on white.
            palette.window: Theme.card
            palette.dark: Theme.card
            palette.windowText: Theme.blue
            palette.brightText: "#8a8a8e"

            Repeater {
                model: [["监控", "tab.monitor"], ["视频源", "tab.sourcesButton"], ["设置", "tab.settingsButton"]]
                TabButton {
                    required property var modelData
                    objectName: modelData[1]
                    text: modelData[0]
                    Accessible.name: modelData[0]
                }
            }
        }
    }

    // "配置提示": the store's error text until it is dismissed.
    Rectangle {
        objectName: "configAlert"
        anchors.fill: parent
        visible: rootView.model.showingAlert
        color: Qt.rgba(0, 0, 0, 0.35)
        z: 100
        MouseArea { anchors.fill: parent }
        Rectangle {
            anchors.centerIn: parent
            width: Math.min(parent.width - 40, 320)
            height: alertColumn.implicitHeight + 32
            radius: 14
            color: Theme.card
            ColumnLayout {
                id: alertColumn
                anchors.fill: parent
                anchors.margins: 16
                spacing: 12
                Label {
                    text: "配置提示"
                    font.bold: true
                    font.pixelSize: 17
                    Layout.alignment: Qt.AlignHCenter
                }
                Label {
                    objectName: "configAlert.message"
                    text: rootView.model.errorMessage
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                }
                Button {
                    objectName: "configAlert.ok"
                    text: "知道了"
                    Accessible.name: text
                    Layout.alignment: Qt.AlignHCenter
                    onClicked: rootView.model.dismissAlert()
                }
            }
        }
    }
}

import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tavori

Item {
    id: rootView
    required property RootViewModel model
    // A sheet or a dialog open on a tab: the tab bar waits until it closes.
    readonly property bool modal: monitorView.modal || sourcesView.modal || settingsView.modal
    // A dialog on a tab: its backdrop shades the tab bar too, as everything it holds off.
    readonly property bool dialog: monitorView.dialog || sourcesView.dialog || settingsView.dialog

    // Return and Enter press the focused button as Space does, as on any desktop; a tile takes
    // its own keys.
    Keys.onPressed: event => {
        const focused = rootView.Window.activeFocusItem;
        // A tab button does not count as an AbstractButton here, though it is one.
        const button = (focused instanceof AbstractButton && !(focused instanceof Switch)) || focused instanceof TabButton;
        if ((event.key !== Qt.Key_Return && event.key !== Qt.Key_Enter) || !button) {
            event.accepted = false;
            return;
        }
        if (event.isAutoRepeat)
            return;
        // A tab becomes the current one as a click makes it.
        if (focused instanceof TabButton)
            focused.TabBar.tabBar.setCurrentIndex(focused.TabBar.index);
        focused.clicked();
    }

    // Where the keyboard goes when the control holding it is covered, disabled or built anew.
    FocusReturn {}

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        // Nothing behind the alert takes the pointer or the keyboard.
        enabled: !rootView.model.showingAlert

        StackLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true
            currentIndex: rootView.model.tab

            MonitorScreen {
                id: monitorView
                model: rootView.model.monitor
            }
            SourceManagementView {
                id: sourcesView
                objectName: "tab.sources"
                model: rootView.model.sources
            }
            MonitorSettingsView {
                id: settingsView
                objectName: "tab.settings"
                model: rootView.model.settings
            }
        }

        TabBar {
            id: tabs
            objectName: "root.tabs"
            Layout.fillWidth: true
            visible: !rootView.model.wallFullscreen && rootView.model.monitor.single === null
            enabled: !rootView.modal
            currentIndex: rootView.model.tab
            onCurrentIndexChanged: rootView.model.tab = currentIndex
            // The selected tab in the wall's blue, the others grey on white.
            palette.window: Theme.card
            palette.dark: Theme.card
            palette.windowText: Theme.blue
            palette.brightText: "#8a8a8e"
            background: Rectangle {
                color: Theme.card
                Rectangle { width: parent.width; height: 1; color: "#dcdce0" }
            }

            Repeater {
                model: [["监控", "tab.monitor", "video"], ["视频源", "tab.sourcesButton", "stack"],
                        ["设置", "tab.settingsButton", "sliders"]]
                TabButton {
                    id: tabButton
                    required property var modelData
                    objectName: modelData[1]
                    text: modelData[0]
                    Accessible.name: modelData[0]
                    // Grey all over while a sheet or a dialog holds the window, as tints dim behind one.
                    readonly property color tint: checked && enabled ? Theme.blue : "#8a8a8e"
                    implicitHeight: 52
                    background: Rectangle { color: Theme.card }
                    FocusFrame { inset: 3 }
                    contentItem: Column {
                        spacing: 3
                        TabSymbol {
                            objectName: tabButton.modelData[1] + ".symbol"
                            anchors.horizontalCenter: parent.horizontalCenter
                            kind: tabButton.modelData[2]
                            tint: tabButton.tint
                        }
                        Label {
                            anchors.horizontalCenter: parent.horizontalCenter
                            text: tabButton.text
                            color: tabButton.tint
                            font.pixelSize: 10
                            font.weight: Font.Medium
                        }
                    }
                }
            }
        }
    }

    Rectangle {
        objectName: "root.tabsShade"
        x: tabs.x
        y: tabs.y
        width: tabs.width
        height: tabs.height
        visible: tabs.visible && rootView.dialog
        color: Qt.rgba(0, 0, 0, 0.35)
    }

    // "配置提示": the store's error text until it is dismissed.
    Rectangle {
        objectName: "configAlert"
        anchors.fill: parent
        visible: rootView.model.showingAlert
        color: Qt.rgba(0, 0, 0, 0.35)
        z: 100
        MouseArea { anchors.fill: parent }
        // Escape is the desktop's other way to dismiss it.
        onVisibleChanged: if (visible) forceActiveFocus()
        Component.onCompleted: if (visible) forceActiveFocus()
        Keys.onEscapePressed: rootView.model.dismissAlert()
        // Before any screen's own Escape beneath it.
        Keys.onShortcutOverride: event => event.accepted = event.key === Qt.Key_Escape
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
                ActionButton {
                    objectName: "configAlert.ok"
                    text: "知道了"
                    textAlignment: Text.AlignHCenter
                    Layout.fillWidth: true
                    onClicked: rootView.model.dismissAlert()
                }
            }
        }
    }

    // Drawn equivalents of the tab symbols: a camera, a stack of cards, three sliders.
    component TabSymbol: Item {
        id: symbol
        property string kind
        property color tint
        implicitWidth: 26
        implicitHeight: 20
        Item {
            anchors.fill: parent
            visible: symbol.kind === "video"
            Rectangle { x: 1; y: 4; width: 16; height: 12; radius: 3; color: "transparent"; border.color: symbol.tint; border.width: 2 }
            Rectangle { x: 18; y: 6; width: 6; height: 8; radius: 1.5; color: symbol.tint }
        }
        Item {
            anchors.fill: parent
            visible: symbol.kind === "stack"
            Rectangle { x: 7; y: 1; width: 12; height: 2; radius: 1; color: symbol.tint }
            Rectangle { x: 4; y: 4.5; width: 18; height: 2; radius: 1; color: symbol.tint }
            Rectangle { x: 1; y: 8; width: 24; height: 11; radius: 3; color: "transparent"; border.color: symbol.tint; border.width: 2 }
        }
        Item {
            anchors.fill: parent
            visible: symbol.kind === "sliders"
            Repeater {
                model: [[3, 15], [10, 5], [17, 11]]
                Item {
                    required property var modelData
                    Rectangle { x: 1; y: modelData[0] - 1; width: 24; height: 2; radius: 1; color: symbol.tint }
                    Rectangle {
                        x: modelData[1]; y: modelData[0] - 3.5; width: 7; height: 7; radius: 3.5
                        color: Theme.card; border.color: symbol.tint; border.width: 2
                    }
                }
            }
        }
    }
}

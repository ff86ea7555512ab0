import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tavori

// "开源许可": the bundled licence texts, selectable.
Rectangle {
    id: page
    property string text
    signal back()
    color: Theme.background
    MouseArea { anchors.fill: parent }

    // Escape goes back as "‹ 设置" does.
    Shortcut {
        sequence: StandardKey.Cancel
        enabled: page.visible
        onActivated: page.back()
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        NavigationBar {
            title: "开源许可"
            backTitle: "设置"
            backName: "licence.back"
            Layout.leftMargin: 8
            Layout.rightMargin: 8
            onBack: page.back()
        }

        Flickable {
            id: scroller
            objectName: "licence.scroll"
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentHeight: licence.implicitHeight
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar { policy: ScrollBar.AlwaysOn }

            TextEdit {
                id: licence
                objectName: "licence.text"
                width: scroller.width
                padding: 20
                text: page.text
                readOnly: true
                selectByMouse: true
                selectByKeyboard: true
                persistentSelection: true
                wrapMode: TextEdit.Wrap
                horizontalAlignment: TextEdit.AlignLeft
                font.pixelSize: 12
                color: "black"
                selectionColor: Qt.rgba(Theme.blue.r, Theme.blue.g, Theme.blue.b, 0.3)
                selectedTextColor: "black"
            }
        }
    }
}

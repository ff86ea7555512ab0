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

        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true

            // A Tab stop of its own: the arrow and page keys, Home and End read through the text,
            // also once a click in the text has given it the keyboard to select and copy.
            Flickable {
                id: scroller
                objectName: "licence.scroll"
                anchors.fill: parent
                contentHeight: licence.implicitHeight
                clip: true
                boundsBehavior: Flickable.StopAtBounds
                activeFocusOnTab: true
                Accessible.role: Accessible.Document
                Accessible.name: "开源许可"
                ScrollBar.vertical: ScrollBar { policy: ScrollBar.AlwaysOn }
                Keys.onPressed: event => scroller.scrollByKey(event)

                // Shift with an arrow still selects in the text.
                function scrollByKey(event) {
                    const line = licence.font.pixelSize * 1.5;
                    // A page less one line, so the last line read stays in view.
                    const pageStep = Math.max(line, height - line);
                    const most = Math.max(0, contentHeight - height);
                    let y = contentY;
                    const plain = (event.modifiers & ~Qt.KeypadModifier) === Qt.NoModifier;
                    if (plain && event.key === Qt.Key_Up)
                        y -= line;
                    else if (plain && event.key === Qt.Key_Down)
                        y += line;
                    else if (plain && event.key === Qt.Key_PageUp)
                        y -= pageStep;
                    else if (plain && event.key === Qt.Key_PageDown)
                        y += pageStep;
                    else if (event.key === Qt.Key_Home && !(event.modifiers & Qt.ShiftModifier))
                        y = 0;
                    else if (event.key === Qt.Key_End && !(event.modifiers & Qt.ShiftModifier))
                        y = most;
                    else {
                        event.accepted = false;
                        return;
                    }
                    contentY = Math.max(0, Math.min(y, most));
                    event.accepted = true;
                }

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
                    Keys.onPressed: event => scroller.scrollByKey(event)
                }
            }
            FocusFrame {
                shown: scroller.activeFocus || licence.activeFocus
                inset: 2
            }
        }
    }
}

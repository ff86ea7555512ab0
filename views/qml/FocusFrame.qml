import QtQuick
import Tavori

// Where the keyboard is: a frame inside the edge of its control, in the control's own tint.
Rectangle {
    property bool shown: parent ? parent.visualFocus === true : false
    property color tint: Theme.blue
    property real inset: 0
    // A form row's frame reaches into the row's side padding and keeps off the separators.
    property bool row: false
    objectName: "focusFrame"
    anchors.fill: parent
    anchors.leftMargin: row ? -8 : inset
    anchors.rightMargin: row ? -8 : inset
    anchors.topMargin: row ? 2 : inset
    anchors.bottomMargin: row ? 2 : inset
    radius: 8
    color: "transparent"
    border.width: 2
    border.color: tint
    visible: shown
    z: 100
}

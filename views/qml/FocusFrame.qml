import QtQuick
import Tavori

// Where the keyboard is: a frame inside the edge of its control, in the control's own tint.
Rectangle {
    property bool shown: parent ? parent.visualFocus === true : false
    property color tint: Theme.blue
    property real inset: 0
    objectName: "focusFrame"
    anchors.fill: parent
    anchors.margins: inset
    radius: 8
    color: "transparent"
    border.width: 2
    border.color: tint
    visible: shown
    z: 100
}

import QtQuick
import QtQuick.Controls
import Tavori

// A round or rounded button showing a symbol; its accessible name is the label.
AbstractButton {
    id: glyph
    property string symbol
    property string label
    property color tint: Theme.blue
    property color fill: Qt.rgba(Theme.blue.r, Theme.blue.g, Theme.blue.b, 0.09)
    property real radius: 11
    property real size: 14
    implicitWidth: 40
    implicitHeight: 34
    Accessible.name: label
    Accessible.role: Accessible.Button
    opacity: enabled ? 1 : 0.4
    background: Rectangle {
        radius: glyph.radius
        color: glyph.fill
    }
    FocusFrame {
        radius: glyph.radius
        tint: glyph.tint
    }
    contentItem: Text {
        text: glyph.symbol
        color: glyph.tint
        font.pixelSize: glyph.size
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }
}

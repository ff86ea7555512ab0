import QtQuick
import QtQuick.Controls
import Tavori

// A text button whose look comes from its role in the theme, the same on every screen: the
// text in the role's colour and weight, no box; a light wash of that colour under the pointer.
AbstractButton {
    id: button
    property int role: Theme.Action
    // A spinner after the text while the button's work runs.
    property bool busy: false
    property int textAlignment: Text.AlignLeft
    readonly property color tint: Theme.tint(role)
    implicitWidth: Math.max(implicitBackgroundWidth, implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(44, implicitContentHeight + topPadding + bottomPadding)
    leftPadding: 12
    rightPadding: busy ? 40 : 12
    topPadding: 8
    bottomPadding: 8
    hoverEnabled: true
    font.pixelSize: 15
    font.weight: Theme.weight(role)
    Accessible.name: text
    Accessible.role: Accessible.Button

    contentItem: Label {
        text: button.text
        font: button.font
        color: button.enabled ? button.tint : Theme.disabled
        elide: Text.ElideRight
        horizontalAlignment: button.textAlignment
        verticalAlignment: Text.AlignVCenter
    }
    background: Rectangle {
        radius: 8
        color: Qt.rgba(button.tint.r, button.tint.g, button.tint.b,
                       button.down ? 0.16 : button.hovered && button.enabled ? 0.07 : 0)
    }
    // A button whose text starts at its edge (one that fills a form row): the frame reaches
    // round it into the row's side padding instead of across the first character.
    FocusFrame {
        tint: button.tint
        row: button.leftPadding < 8
    }
    BusyIndicator {
        visible: button.busy
        running: visible
        anchors.right: parent.right
        anchors.rightMargin: 10
        anchors.verticalCenter: parent.verticalCenter
        implicitWidth: 22
        implicitHeight: 22
    }
}

import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tavori

// A form field that keeps saying what it holds: its placeholder while empty, and once something
// is typed the label (the placeholder unless given) stays above the text, so two filled fields
// can still be told apart.
TextField {
    id: field
    property string label: placeholderText
    Layout.fillWidth: true
    Accessible.name: label
    font.pixelSize: 15
    leftPadding: 0
    topPadding: text.length > 0 ? 22 : 10
    bottomPadding: 10
    inputMethodHints: Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText
    background: Item {
        implicitHeight: 44
        // The field holding the keyboard, whichever way it got it.
        FocusFrame {
            objectName: field.objectName + ".focusFrame"
            shown: field.activeFocus
            row: true
        }
        Label {
            objectName: field.objectName + ".label"
            visible: field.text.length > 0
            y: 6
            text: field.label
            font.pixelSize: 11
            color: "#8a8a8e"
        }
    }
}

import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tavori

// One section of a grouped form: a header, its rows on a white card, a footer.
ColumnLayout {
    id: section
    property string title
    property string footer
    // Every text of the section in the footnote size and grey.
    property bool small: false
    default property alias rows: card.data
    Layout.fillWidth: true
    spacing: 6

    Label {
        visible: section.title !== ""
        text: section.title
        font.pixelSize: 12
        color: "#8a8a8e"
        Layout.leftMargin: 16
    }
    Rectangle {
        Layout.fillWidth: true
        implicitHeight: card.implicitHeight + 8
        radius: 10
        color: Theme.card
        ColumnLayout {
            id: card
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.topMargin: 4
            anchors.leftMargin: 16
            anchors.rightMargin: 16
            spacing: 0
        }
    }
    Label {
        visible: section.footer !== ""
        text: section.footer
        font.pixelSize: 12
        color: "#8a8a8e"
        wrapMode: Text.Wrap
        Layout.fillWidth: true
        Layout.leftMargin: 16
        Layout.rightMargin: 16
    }
}

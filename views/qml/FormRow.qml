import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// A row of a form card, with a hairline above it unless it is the first.
Item {
    id: row
    property bool first: false
    default property alias content: line.data
    Layout.fillWidth: true
    implicitHeight: Math.max(44, line.implicitHeight + 16)

    Rectangle {
        visible: !row.first
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        height: 1
        color: "#e5e5ea"
    }
    RowLayout {
        id: line
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        spacing: 10
    }
}

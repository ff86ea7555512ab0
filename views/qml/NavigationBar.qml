import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tavori

// The top bar of a pushed page: back to the previous page, the title in the middle.
Item {
    id: bar
    property string title
    property string backTitle
    property alias backName: back.objectName
    signal back()
    Layout.fillWidth: true
    implicitHeight: 44

    ActionButton {
        id: back
        anchors.left: parent.left
        anchors.verticalCenter: parent.verticalCenter
        text: "‹ " + bar.backTitle
        Accessible.name: bar.backTitle
        onClicked: bar.back()
    }
    Label {
        anchors.centerIn: parent
        text: bar.title
        font.pixelSize: 17
        font.weight: Font.DemiBold
    }
}

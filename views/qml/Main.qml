import QtQuick
import QtQuick.Controls
import Tavori

ApplicationWindow {
    id: window
    required property RootViewModel root
    width: 1280
    height: 800
    visible: true
    color: Theme.background

    RootView {
        anchors.fill: parent
        model: window.root
    }
}

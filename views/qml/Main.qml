import QtQuick
import QtQuick.Controls
import Tavori

ApplicationWindow {
    id: window
    required property RootViewModel root
    title: "Orvane 监控"
    width: 1280
    height: 800
    // A phone's width in portrait; below it the wall's controls no longer fit.
    minimumWidth: 390
    minimumHeight: 480
    visible: true
    color: Theme.background

    // The single camera fills the screen, not only the window; closing it gives the window back
    // as it was (the window manager keeps its size and place meanwhile). The wall's own full
    // screen stays inside the window.
    readonly property bool singleShown: root.monitor.single !== null
    property int visibilityBeforeSingle: Window.Windowed
    onSingleShownChanged: {
        if (singleShown) {
            visibilityBeforeSingle = visibility;
            if (visibility !== Window.FullScreen)
                showFullScreen();
        } else if (visibilityBeforeSingle === Window.Maximized) {
            showMaximized();
        } else if (visibilityBeforeSingle !== Window.FullScreen) {
            showNormal();
        }
    }

    RootView {
        anchors.fill: parent
        model: window.root
    }
}

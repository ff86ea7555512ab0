import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tavori

// One cell of the wall: the live picture, a tap layer for focus, phase overlays and two bars.
Item {
    id: tile
    required property MonitorScreenModel wall
    required property string cameraID
    required property string title
    required property CameraPlayback playback
    property bool compact: false
    property bool focused: false
    property bool immersive: false
    // What the tile stands on: its rounded corners are painted in this colour over the square picture.
    property color backdrop: Theme.background
    readonly property real cornerRadius: immersive ? 0 : compact ? 16 : 24

    readonly property int phase: playback ? playback.phase : PlaybackPhase.Idle
    readonly property string phaseText: playback ? playback.phaseText : ""
    readonly property int frames: playback ? playback.displayedVideoFrames : 0
    readonly property color dotColor: phase === PlaybackPhase.Playing ? "#34c759"
                                    : phase === PlaybackPhase.Failed ? "#ff9500" : Qt.rgba(1, 1, 1, 0.65)
    // A tile too short for both bars shows the phase in its top bar and leaves the picture size out.
    readonly property bool bothBars: height >= topBarBox.implicitHeight + bottomBarBox.implicitHeight
    // The overlays stand between the bars, each part only where it fits whole.
    readonly property real middleTop: immersive ? 0 : topBarBox.implicitHeight
    readonly property real middleHeight: Math.max(0, height - middleTop
                                                  - (immersive || !bothBars ? 0 : bottomBarBox.implicitHeight))

    objectName: "monitor.camera." + cameraID
    enabled: !immersive
    clip: true
    Accessible.role: Accessible.Grouping
    Accessible.name: title
    Accessible.description: phaseText + " · 已显示 " + frames + " 帧"
    Accessible.ignored: immersive

    // Square and opaque: the corner masks round it off.
    Rectangle {
        anchors.fill: parent
        color: Qt.rgba(0.065, 0.08, 0.11, 1)
    }
    VideoHostView {
        objectName: "monitor.video." + tile.cameraID
        anchors.fill: parent
        playback: tile.playback
    }
    MouseArea {
        objectName: "monitor.focus." + tile.cameraID
        anchors.fill: parent
        Accessible.role: Accessible.Button
        Accessible.name: (tile.focused ? "恢复多屏 " : "放大 ") + tile.title
        onClicked: tile.wall.toggleFocus(tile.cameraID)
        // From the keyboard as well: Tab reaches it, Space, Return or Enter acts as a tap.
        activeFocusOnTab: true
        // A key held down taps once.
        Keys.onPressed: event => {
            if (event.key !== Qt.Key_Space && event.key !== Qt.Key_Return && event.key !== Qt.Key_Enter) {
                event.accepted = false;
                return;
            }
            if (!event.isAutoRepeat)
                tile.wall.toggleFocus(tile.cameraID);
        }
        FocusFrame {
            shown: parent.activeFocus
            tint: "white"
            inset: 3
            radius: Math.max(0, tile.cornerRadius - 3)
        }
    }

    // Connecting
    ColumnLayout {
        anchors.horizontalCenter: parent.horizontalCenter
        y: tile.middleTop + (tile.middleHeight - height) / 2
        spacing: 7
        visible: tile.playback ? tile.playback.isBusy : false
        BusyIndicator { id: spinner; running: parent.visible; Layout.alignment: Qt.AlignHCenter }
        Label {
            objectName: "monitor.connectingText." + tile.cameraID
            visible: !tile.compact && tile.middleHeight >= spinner.implicitHeight + 7 + implicitHeight
            text: tile.phaseText
            color: Qt.rgba(1, 1, 1, 0.8)
            font.pixelSize: 11
            Layout.alignment: Qt.AlignHCenter
        }
    }
    // Failure
    ColumnLayout {
        objectName: "monitor.failure." + tile.cameraID
        anchors.horizontalCenter: parent.horizontalCenter
        y: tile.middleTop + (tile.middleHeight - height) / 2
        width: parent.width - 20
        spacing: 8
        visible: tile.playback ? tile.playback.isFailed : false
        Text {
            id: failureSymbol
            visible: tile.middleHeight >= implicitHeight
            text: "⊘"
            color: Qt.rgba(1, 1, 1, 0.7)
            font.pixelSize: tile.compact ? 18 : 26
            font.weight: Font.Light
            Layout.alignment: Qt.AlignHCenter
        }
        Label {
            visible: !tile.compact && tile.middleHeight >= failureSymbol.implicitHeight + 8 + implicitHeight
            text: tile.playback && tile.playback.hasMessage ? tile.playback.message : "请检查视频源与连接设置"
            color: Qt.rgba(1, 1, 1, 0.7)
            font.pixelSize: 11
            wrapMode: Text.Wrap
            maximumLineCount: 3
            elide: Text.ElideRight
            horizontalAlignment: Text.AlignHCenter
            Layout.fillWidth: true
        }
    }

    // Chrome
    ColumnLayout {
        anchors.fill: parent
        visible: !tile.immersive
        spacing: 0
        Rectangle {
            id: topBarBox
            Layout.fillWidth: true
            implicitHeight: topBar.implicitHeight + (tile.compact ? 18 : 24)
            gradient: Gradient {
                GradientStop { position: 0; color: Qt.rgba(0, 0, 0, 0.65) }
                GradientStop { position: 1; color: "transparent" }
            }
            RowLayout {
                id: topBar
                anchors.fill: parent
                anchors.margins: tile.compact ? 9 : 12
                spacing: 5
                Text { text: "◉"; color: Qt.rgba(1, 1, 1, 0.9); font.pixelSize: 9 }
                Label {
                    text: tile.title
                    color: Qt.rgba(1, 1, 1, 0.9)
                    font.pixelSize: tile.compact ? 10 : 12
                    font.weight: Font.Medium
                    elide: Text.ElideRight
                    Layout.fillWidth: true
                }
                Rectangle {
                    objectName: "monitor.dot." + tile.cameraID
                    visible: !tile.bothBars
                    width: 4; height: 4; radius: 2
                    color: tile.dotColor
                }
                Label {
                    objectName: "monitor.state." + tile.cameraID
                    // Beside two buttons a narrow tile keeps its room for the title; the dot tells the phase.
                    visible: !tile.bothBars && (tile.compact || tile.width >= 240)
                    text: tile.phaseText
                    Accessible.name: tile.phaseText
                    Accessible.description: "已显示 " + tile.frames + " 帧"
                    color: Qt.rgba(1, 1, 1, 0.8)
                    font.pixelSize: 9
                    font.weight: Font.Medium
                }
                Glyph {
                    objectName: "monitor.singleFullscreen." + tile.cameraID
                    visible: tile.focused && !tile.compact
                    label: "横向全屏查看 " + tile.title
                    symbol: "⤢ 横向全屏"
                    size: 11
                    tint: "white"
                    fill: Qt.rgba(0, 0, 0, 0.4)
                    radius: height / 2
                    implicitWidth: 86; implicitHeight: 26
                    onClicked: tile.wall.openSingle(tile.cameraID)
                }
                Glyph {
                    objectName: "monitor.stream." + tile.cameraID
                    visible: !tile.compact
                    readonly property bool on: tile.playback ? tile.playback.isStreamEnabled : false
                    label: (on ? "停止" : "开始") + " " + tile.title + " 拉流"
                    symbol: on ? "❚❚" : "▶"
                    size: 13
                    tint: "white"
                    fill: Qt.rgba(0, 0, 0, 0.22)
                    radius: 14
                    implicitWidth: 28; implicitHeight: 28
                    onClicked: tile.wall.toggleStream(tile.cameraID)
                }
                Glyph {
                    objectName: "monitor.audio." + tile.cameraID
                    visible: !tile.compact
                    readonly property bool muted: tile.playback ? tile.playback.isMuted : true
                    label: (muted ? "打开" : "关闭") + " " + tile.title + " 声音"
                    symbol: muted ? "⊘" : "♪"
                    size: 11
                    tint: "white"
                    fill: Qt.rgba(0, 0, 0, 0.22)
                    radius: 14
                    implicitWidth: 28; implicitHeight: 28
                    onClicked: tile.wall.toggleMute(tile.cameraID)
                }
            }
        }
        Item { Layout.fillHeight: true }
        Rectangle {
            id: bottomBarBox
            visible: tile.bothBars
            Layout.fillWidth: true
            implicitHeight: bottomBar.implicitHeight + (tile.compact ? 16 : 20)
            gradient: Gradient {
                GradientStop { position: 0; color: "transparent" }
                GradientStop { position: 1; color: Qt.rgba(0, 0, 0, 0.6) }
            }
            RowLayout {
                id: bottomBar
                anchors.fill: parent
                anchors.margins: tile.compact ? 8 : 10
                spacing: 5
                Rectangle {
                    objectName: "monitor.dot." + tile.cameraID
                    width: 4; height: 4; radius: 2
                    color: tile.dotColor
                }
                Label {
                    objectName: "monitor.state." + tile.cameraID
                    text: tile.phaseText
                    Accessible.name: tile.phaseText
                    Accessible.description: "已显示 " + tile.frames + " 帧"
                    color: Qt.rgba(1, 1, 1, 0.8)
                    font.pixelSize: 9
                    font.weight: Font.Medium
                }
                Item { Layout.fillWidth: true }
                Label {
                    visible: !tile.compact
                    text: tile.playback && tile.playback.dimensions !== "" ? tile.playback.dimensions : "实时画面"
                    color: Qt.rgba(1, 1, 1, 0.8)
                    font.pixelSize: 9
                    font.family: "monospace"
                }
            }
        }
    }

    // The rounded clip. A clip to a rounded shape would draw each tile into a layer of its own
    // first; a mask in the backdrop colour over each corner costs next to nothing.
    Repeater {
        model: tile.cornerRadius > 0 ? 4 : 0
        Item {
            id: corner
            required property int index
            readonly property bool atRight: index % 2 === 1
            readonly property bool atBottom: index >= 2
            readonly property real r: tile.cornerRadius
            objectName: "monitor.corner." + index + "." + tile.cameraID
            x: atRight ? tile.width - r : 0
            y: atBottom ? tile.height - r : 0
            width: r
            height: r
            clip: true
            // A ring whose inner edge is the tile's rounded corner; the clip keeps only the corner.
            Rectangle {
                x: corner.atRight ? -2 * corner.r : -corner.r
                y: corner.atBottom ? -2 * corner.r : -corner.r
                width: 4 * corner.r
                height: 4 * corner.r
                radius: 2 * corner.r
                color: "transparent"
                border.width: corner.r
                border.color: tile.backdrop
            }
        }
    }

    Rectangle {
        objectName: "monitor.outline." + tile.cameraID
        anchors.fill: parent
        visible: tile.focused
        color: "transparent"
        radius: tile.cornerRadius
        border.width: 2
        border.color: Theme.blue
    }
}

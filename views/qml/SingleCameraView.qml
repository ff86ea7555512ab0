import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tavori

// One camera over the whole window.
Rectangle {
    id: single
    required property SingleCameraModel model
    readonly property CameraPlayback player: model.player
    readonly property int phase: player ? player.phase : PlaybackPhase.Idle
    color: "black"
    focus: true

    onWidthChanged: model.sizeChanged(width, height)
    onHeightChanged: model.sizeChanged(width, height)
    Component.onCompleted: {
        model.sizeChanged(width, height);
        forceActiveFocus();
    }
    Keys.onEscapePressed: model.close()
    // Space shows or hides the controls as a tap does, once however long it is held.
    Keys.onSpacePressed: event => {
        if (!event.isAutoRepeat)
            model.toggleControls();
    }

    // Nothing below the cover takes a touch.
    MouseArea { anchors.fill: parent }

    Item {
        objectName: "singleCamera.content"
        anchors.fill: parent
        visible: single.player !== null

        // The whole content's actions for assistive technology; beneath everything, so the
        // buttons above stay the elements found at their place.
        AccessibleActions {
            objectName: "singleCamera.actions"
            anchors.fill: parent
            name: single.model.title
            actions: ["显示或隐藏控制", "退出全屏"]
            Accessible.role: Accessible.Grouping
            onTriggered: action => action === "退出全屏" ? single.model.close() : single.model.toggleControls(false)
        }
        ZoomableCameraView {
            objectName: "singleCamera.video"
            anchors.fill: parent
            playback: single.player
            resetRevision: single.model.resetRevision
            Accessible.name: accessibleLabel
            Accessible.description: accessibleValue
            onZoomed: scale => single.model.reportZoom(scale)
            onTapped: single.model.toggleControls()
        }
        BusyIndicator {
            anchors.centerIn: parent
            running: visible
            visible: single.player ? single.player.isBusy : false
        }
        ColumnLayout {
            objectName: "singleCamera.overlay"
            anchors.centerIn: parent
            spacing: 10
            visible: single.player ? single.player.isFailed : false
            Text { text: "⊘"; color: Qt.rgba(1, 1, 1, 0.7); font.pixelSize: 32; Layout.alignment: Qt.AlignHCenter }
            Label {
                objectName: "singleCamera.overlayText"
                text: single.player ? (single.player.hasMessage ? single.player.message : single.player.phaseText) : ""
                color: Qt.rgba(1, 1, 1, 0.7)
                font.pixelSize: 15
                Layout.alignment: Qt.AlignHCenter
            }
        }

        ColumnLayout {
            objectName: "singleCamera.controls"
            anchors.fill: parent
            spacing: 0
            // A tap fades the bars in or out; the accessibility action switches them at once.
            opacity: single.model.controlsVisible ? 1 : 0
            visible: opacity > 0
            Behavior on opacity {
                enabled: single.model.controlsAnimated
                NumberAnimation { duration: 150; easing.type: Easing.InOutQuad }
            }

            Rectangle {
                Layout.fillWidth: true
                implicitHeight: topBar.implicitHeight + 28
                gradient: Gradient {
                    GradientStop { position: 0; color: Qt.rgba(0, 0, 0, 0.75) }
                    GradientStop { position: 1; color: "transparent" }
                }
                RowLayout {
                    id: topBar
                    anchors.fill: parent
                    anchors.leftMargin: 18; anchors.rightMargin: 18
                    anchors.topMargin: 14; anchors.bottomMargin: 14
                    spacing: 16
                    Glyph {
                        objectName: "singleCamera.close"
                        label: "返回"
                        symbol: "‹ 返回"
                        tint: "white"; fill: "transparent"; size: 15
                        implicitWidth: 64
                        onClicked: single.model.close()
                    }
                    Label {
                        text: single.model.title
                        color: "white"
                        font.pixelSize: 14
                        font.weight: Font.DemiBold
                        elide: Text.ElideRight
                    }
                    Item { Layout.fillWidth: true }
                    Glyph {
                        objectName: "singleCamera.resetZoom"
                        label: "复位"
                        symbol: "↺ 复位"
                        tint: "white"; fill: "transparent"; size: 15
                        implicitWidth: 64
                        onClicked: single.model.resetZoom()
                    }
                    Glyph {
                        objectName: "singleCamera.stream"
                        readonly property bool on: single.player ? single.player.isStreamEnabled : false
                        label: on ? "停止播放" : "开始播放"
                        symbol: on ? "❚❚" : "▶"
                        tint: "white"; fill: "transparent"; size: 15
                        onClicked: single.model.toggleStream()
                    }
                    Glyph {
                        objectName: "singleCamera.audio"
                        readonly property bool muted: single.player ? single.player.isMuted : true
                        label: muted ? "打开声音" : "关闭声音"
                        symbol: muted ? "⊘" : "♪"
                        tint: "white"; fill: "transparent"; size: 15
                        onClicked: single.model.toggleMute()
                    }
                }
            }
            Item { Layout.fillHeight: true }
            Rectangle {
                Layout.fillWidth: true
                implicitHeight: bottomBar.implicitHeight + 24
                gradient: Gradient {
                    GradientStop { position: 0; color: "transparent" }
                    GradientStop { position: 1; color: Qt.rgba(0, 0, 0, 0.7) }
                }
                RowLayout {
                    id: bottomBar
                    anchors.fill: parent
                    anchors.leftMargin: 18; anchors.rightMargin: 18
                    anchors.topMargin: 12; anchors.bottomMargin: 12
                    spacing: 12
                    Label {
                        objectName: "singleCamera.state"
                        text: single.player ? single.player.phaseText : ""
                        Accessible.name: text
                        Accessible.description: "已显示 " + (single.player ? single.player.displayedVideoFrames : 0) + " 帧"
                        color: "white"
                        font.pixelSize: 11
                    }
                    Label { text: "双指缩放 · 拖动查看 · 双击复位"; color: Qt.rgba(1, 1, 1, 0.7); font.pixelSize: 11 }
                    Item { Layout.fillWidth: true }
                    Label {
                        objectName: "singleCamera.zoom"
                        text: single.model.zoomText
                        Accessible.name: text
                        color: "white"
                        font.pixelSize: 11
                        font.family: "monospace"
                    }
                }
            }
        }
    }

    ColumnLayout {
        objectName: "singleCamera.fallback"
        anchors.centerIn: parent
        spacing: 20
        visible: single.player === null
        Label {
            objectName: "singleCamera.fallbackText"
            text: single.model.fallbackText
            color: "white"
            Layout.alignment: Qt.AlignHCenter
        }
        ActionButton {
            objectName: "singleCamera.close"
            text: "返回监控"
            Layout.alignment: Qt.AlignHCenter
            onClicked: single.model.close()
        }
    }

    Rectangle {
        objectName: "singleCamera.hint"
        visible: Orientation.hasMessage
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 40
        width: hintText.implicitWidth + 20
        height: hintText.implicitHeight + 20
        radius: height / 2
        color: Qt.rgba(0, 0, 0, 0.7)
        Label { id: hintText; anchors.centerIn: parent; text: Orientation.message; color: "white"; font.pixelSize: 12 }
    }
}

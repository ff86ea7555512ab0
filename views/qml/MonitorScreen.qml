import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tavori

// The camera wall.
Item {
    id: screen
    required property MonitorScreenModel model
    readonly property bool full: model.isFullscreen
    readonly property var m: model.margins
    // A sheet, the group dialog or the single camera over the wall: nothing of the wall beneath
    // takes the pointer, the wheel or the keyboard.
    readonly property bool modal: model.showingGroups || model.showingServers || model.single !== null
    // A dialog over the wall or over its server sheet: the backdrop shades the whole window.
    readonly property bool dialog: model.showingGroups || (serverSheet.item !== null && serverSheet.item.dialog)
    Binding {
        target: screen.model
        property: "wallSize"
        value: Qt.size(screen.width, screen.height)
    }

    Rectangle {
        anchors.fill: parent
        color: screen.full ? "black" : Theme.background
    }

    // Focus, reset and full-screen switches move the wall over 0.2 s: it grows or shrinks
    // from where it stood, a new layout fades in. Page and group changes do not animate.
    readonly property bool focusMode: model.focusLayout
    readonly property int focusedCell: model.focusedIndex
    property bool turningPage: false
    property var wallFrom: null
    Connections {
        target: screen.model
        function onPageChanged() { screen.turningPage = true; Qt.callLater(() => screen.turningPage = false) }
        function onGroupChanged() { screen.turningPage = true; Qt.callLater(() => screen.turningPage = false) }
    }
    onFocusModeChanged: fadeInLayout()
    onFocusedCellChanged: fadeInLayout()
    // Where the wall stood, taken before the layout moves it; each step of the move then sets the
    // wall back there at once (no frame shows it jump) and lets it travel to its new place.
    onFullChanged: {
        wallFrom = wallArea.mapToItem(screen, 0, 0, wallArea.width, wallArea.height);
        wallFromExpiry.restart();
    }
    Timer { id: wallFromExpiry; interval: 500; onTriggered: screen.wallFrom = null }
    function fadeInLayout() {
        if (turningPage)
            return;
        wallArea.opacity = 0;
        wallMotion.restart();
    }
    function moveWall() {
        const from = wallFrom;
        if (!from || wallArea.width <= 0 || wallArea.height <= 0)
            return;
        const to = wallArea.parent.mapToItem(screen, wallArea.x, wallArea.y, wallArea.width, wallArea.height);
        wallScale.xScale = from.width / to.width;
        wallScale.yScale = from.height / to.height;
        wallShift.x = from.x - to.x;
        wallShift.y = from.y - to.y;
        wallMotion.restart();
    }
    InteractionObserver {
        anchors.fill: parent
        onTouch: touching => screen.model.touch(touching)
    }

    ColumnLayout {
        enabled: !screen.modal
        anchors.fill: parent
        anchors.leftMargin: screen.m.left
        anchors.rightMargin: screen.m.right
        anchors.topMargin: screen.m.top
        anchors.bottomMargin: screen.m.bottom
        spacing: screen.full ? 0 : 12

        // Header
        RowLayout {
            visible: !screen.full
            Layout.fillWidth: true
            spacing: 12
            Rectangle {
                width: 44; height: 44; radius: 15
                color: Qt.rgba(Theme.blue.r, Theme.blue.g, Theme.blue.b, 0.09)
                Text { anchors.centerIn: parent; text: "◉"; color: Theme.blue; font.pixelSize: 21 }
            }
            ColumnLayout {
                spacing: 3
                Label { text: "O R V A N E"; font.pixelSize: 9; font.weight: Font.DemiBold; color: "#8a8a8e" }
                Label { text: "看见每一个角落"; font.pixelSize: 19; font.weight: Font.DemiBold }
            }
            Item { Layout.fillWidth: true }
            Glyph {
                objectName: "monitor.serverSettings"
                label: "服务器设置"
                symbol: "⚙"
                size: 16
                implicitWidth: 38; implicitHeight: 38; radius: 19
                fill: Theme.card
                tint: "black"
                onClicked: screen.model.showServers()
            }
            Label {
                id: clock
                font.pixelSize: 10
                font.family: "monospace"
                color: "#8a8a8e"
                text: Qt.formatTime(new Date(), Qt.locale().timeFormat(Locale.ShortFormat))
                Timer {
                    interval: 1000; running: true; repeat: true
                    onTriggered: clock.text = Qt.formatTime(new Date(), Qt.locale().timeFormat(Locale.ShortFormat))
                }
            }
        }

        Label {
            objectName: "monitor.networkStatus"
            visible: !screen.full && screen.model.networkEnabled
            text: screen.model.networkStatus
            font.pixelSize: 10
            color: "#8a8a8e"
        }

        // Login banner
        AbstractButton {
            objectName: "monitor.connectServer"
            visible: !screen.full && screen.model.needsLogin
            Layout.fillWidth: true
            Accessible.name: "连接你的 NAS"
            onClicked: screen.model.showServers()
            background: Rectangle { radius: 16; color: Theme.card }
            FocusFrame { radius: 16 }
            contentItem: RowLayout {
                spacing: 10
                Item { width: 2 }
                Text { text: "↗"; color: Theme.blue; font.pixelSize: 16 }
                ColumnLayout {
                    spacing: 3
                    Layout.topMargin: 12
                    Layout.bottomMargin: 12
                    Label { text: "连接你的 NAS"; font.pixelSize: 13; font.weight: Font.DemiBold }
                    Label { text: "首次使用，请在服务器设置中填写账号密码。"; font.pixelSize: 10; color: "#8a8a8e" }
                }
                Item { Layout.fillWidth: true }
                Text { text: "›"; font.pixelSize: 14 }
                Item { width: 2 }
            }
        }

        // Group and summary
        RowLayout {
            visible: !screen.full
            Layout.fillWidth: true
            Layout.leftMargin: 4
            Layout.rightMargin: 4
            spacing: 10
            AbstractButton {
                objectName: "monitor.groups"
                Accessible.name: screen.model.group
                implicitWidth: groupText.implicitWidth
                implicitHeight: groupText.implicitHeight + 6
                onClicked: screen.model.showGroups()
                FocusFrame { inset: -3; radius: 6 }
                contentItem: Text {
                    id: groupText
                    text: "▦ " + screen.model.group
                    color: Theme.blue
                    font.pixelSize: 12
                    font.weight: Font.Medium
                }
            }
            Item { Layout.fillWidth: true }
            Label {
                objectName: "monitor.summary"
                text: screen.model.summary
                Accessible.name: text
                font.pixelSize: 11
                color: "#8a8a8e"
            }
        }

        // Empty state, or the wall
        Item {
            id: wallArea
            objectName: "monitor.wallArea"
            Layout.fillWidth: true
            Layout.fillHeight: true
            onWidthChanged: screen.moveWall()
            onHeightChanged: screen.moveWall()
            onXChanged: screen.moveWall()
            onYChanged: screen.moveWall()
            transform: [
                Scale { id: wallScale },
                Translate { id: wallShift }
            ]
            ParallelAnimation {
                id: wallMotion
                NumberAnimation { target: wallScale; properties: "xScale,yScale"; to: 1; duration: 200; easing.type: Easing.InOutQuad }
                NumberAnimation { target: wallShift; properties: "x,y"; to: 0; duration: 200; easing.type: Easing.InOutQuad }
                NumberAnimation { target: wallArea; property: "opacity"; to: 1; duration: 200; easing.type: Easing.InOutQuad }
            }

            Rectangle {
                objectName: "monitor.empty"
                anchors.fill: parent
                visible: screen.model.visibleCount === 0
                radius: 24
                color: Theme.card
                ColumnLayout {
                    anchors.centerIn: parent
                    spacing: 14
                    Text { text: "⊕"; color: Theme.blue; font.pixelSize: 40; Layout.alignment: Qt.AlignHCenter }
                    Label { text: "添加你的第一个视角"; font.pixelSize: 17; font.weight: Font.DemiBold; Layout.alignment: Qt.AlignHCenter }
                    Label {
                        text: "连接服务器后会自动同步，也可在「视频源」中添加。"
                        font.pixelSize: 15; color: "#8a8a8e"
                        horizontalAlignment: Text.AlignHCenter
                        Layout.alignment: Qt.AlignHCenter
                    }
                }
            }

            // Grid. Cells come and go with the model, so they sit in positioners: a Quick Layout
            // that is resized before it has dropped a destroyed child still lays it out. A short
            // last row leaves its free places empty.
            Grid {
                id: grid
                objectName: "monitor.grid"
                anchors.fill: parent
                visible: screen.model.visibleCount > 0 && !screen.model.focusLayout
                columns: Math.max(1, screen.model.gridColumnCount)
                spacing: screen.model.spacing
                readonly property int rowCount: screen.model.gridRowCount
                readonly property real cellWidth: Math.max(0, (width - spacing * (columns - 1)) / columns)
                readonly property real cellHeight: rowCount > 0
                    ? Math.max(0, (height - spacing * (rowCount - 1)) / rowCount) : 0
                Repeater {
                    model: grid.visible ? screen.model.cells : null
                    Cell {
                        width: grid.cellWidth
                        height: grid.cellHeight
                        compact: false
                    }
                }
            }

            // Focus layout: the focused camera large, the others in a strip.
            GridLayout {
                id: focusLayout
                objectName: "monitor.focusLayout"
                anchors.fill: parent
                visible: screen.model.focusLayout
                readonly property bool landscape: screen.model.landscape
                flow: landscape ? GridLayout.LeftToRight : GridLayout.TopToBottom
                rows: landscape ? 1 : 2
                columns: landscape ? 2 : 1
                rowSpacing: screen.model.spacing
                columnSpacing: screen.model.spacing
                Item {
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    Repeater {
                        model: focusLayout.visible ? screen.model.focusedCells : null
                        Cell {
                            anchors.fill: parent
                            compact: false
                        }
                    }
                }
                Item {
                    id: strip
                    visible: screen.model.visibleCount > 1
                    readonly property real extent: screen.model.stripExtent
                    readonly property real gap: screen.model.spacing
                    Layout.preferredWidth: focusLayout.landscape ? extent : -1
                    Layout.preferredHeight: focusLayout.landscape ? -1 : extent
                    Layout.fillWidth: !focusLayout.landscape
                    Layout.fillHeight: focusLayout.landscape
                    // The cells placed one after the other by their index: a one-line grid
                    // counted more cells than its line holds while the strip's model changed.
                    Item {
                        id: stripGrid
                        anchors.fill: parent
                        readonly property int count: others.count
                        readonly property real cellWidth: focusLayout.landscape || count === 0 ? width
                            : Math.max(0, (width - strip.gap * (count - 1)) / count)
                        readonly property real cellHeight: !focusLayout.landscape || count === 0 ? height
                            : Math.max(0, (height - strip.gap * (count - 1)) / count)
                        Repeater {
                            id: others
                            model: focusLayout.visible ? screen.model.stripCells : null
                            Cell {
                                required property int index
                                x: focusLayout.landscape ? 0 : index * (stripGrid.cellWidth + strip.gap)
                                y: focusLayout.landscape ? index * (stripGrid.cellHeight + strip.gap) : 0
                                width: stripGrid.cellWidth
                                height: stripGrid.cellHeight
                                compact: true
                            }
                        }
                    }
                }
            }
        }

        // Controls
        Rectangle {
            visible: !screen.full
            Layout.fillWidth: true
            implicitHeight: controls.implicitHeight + 24
            radius: 20
            color: Theme.card
            RowLayout {
                id: controls
                anchors.fill: parent
                anchors.margins: 12
                spacing: 10
                Row {
                    objectName: "monitor.quality"
                    Accessible.name: "画质"
                    spacing: 0
                    Repeater {
                        model: [["流畅", "monitor.quality.fluid"], ["高清", "monitor.quality.high"]]
                        AbstractButton {
                            required property var modelData
                            required property int index
                            objectName: modelData[1]
                            Accessible.name: modelData[0]
                            checked: screen.model.quality === index
                            implicitWidth: 56
                            implicitHeight: 30
                            onClicked: screen.model.quality = index
                            background: Rectangle {
                                radius: 8
                                color: parent.checked ? Theme.blue : Qt.rgba(0, 0, 0, 0.06)
                            }
                            FocusFrame { tint: parent.checked ? "white" : Theme.blue; inset: parent.checked ? 2 : 0 }
                            contentItem: Text {
                                text: modelData[0]
                                color: parent.checked ? "white" : "black"
                                horizontalAlignment: Text.AlignHCenter
                                verticalAlignment: Text.AlignVCenter
                                font.pixelSize: 13
                            }
                        }
                    }
                }
                Glyph {
                    objectName: "monitor.fullscreen"
                    label: "监控拼接全屏"
                    symbol: "⤢"
                    enabled: screen.model.visibleCount > 0 && !screen.model.needsLogin
                    onClicked: screen.model.enterFullscreen()
                }
                Glyph {
                    objectName: "monitor.resetLayout"
                    label: "恢复多屏平铺"
                    symbol: "▦"
                    onClicked: screen.model.resetLayout()
                }
                Glyph {
                    objectName: "monitor.reconnect"
                    label: "重新连接全部"
                    symbol: "↻"
                    onClicked: screen.model.reconnectAll()
                }
                Item { Layout.fillWidth: true }
            }
        }

        // Footer
        RowLayout {
            visible: !screen.full
            Layout.fillWidth: true
            Layout.leftMargin: 3
            Layout.rightMargin: 3
            spacing: 6
            Text { text: "✓"; color: Theme.blue; font.pixelSize: 10 }
            Label { text: "本地视频源 · 原生播放"; font.pixelSize: 10; color: "#8a8a8e" }
            Item { Layout.fillWidth: true }
            Label {
                objectName: "monitor.idleHint"
                visible: screen.model.pageCount < 2
                text: "30 秒无操作自动全屏"
                font.pixelSize: 10
                color: "#8a8a8e"
            }
            Glyph {
                objectName: "monitor.previousPage"
                visible: screen.model.pageCount >= 2
                label: "上一组"
                symbol: "‹"
                implicitWidth: 28; implicitHeight: 22
                enabled: screen.model.canGoPrevious
                onClicked: screen.model.previousPage()
            }
            Label {
                objectName: "monitor.pager"
                visible: screen.model.pageCount >= 2
                text: screen.model.pagerText
                font.pixelSize: 10
                font.family: "monospace"
            }
            Glyph {
                objectName: "monitor.nextPage"
                visible: screen.model.pageCount >= 2
                label: "下一组"
                symbol: "›"
                implicitWidth: 28; implicitHeight: 22
                enabled: screen.model.canGoNext
                onClicked: screen.model.nextPage()
            }
        }
    }

    // In wall full screen any tap comes here and shows the controls again.
    MouseArea {
        objectName: "monitor.exitFullscreen"
        anchors.fill: parent
        visible: screen.full
        z: 10
        Accessible.name: "退出监控全屏，显示控制"
        Accessible.role: Accessible.Button
        onClicked: screen.model.exitFullscreen()
    }

    // Escape closes the group dialog as a click beside it does, ends the wall's full screen as a
    // tap does, and leaves the focus layout as "恢复多屏平铺" does.
    Shortcut {
        sequence: StandardKey.Cancel
        enabled: screen.visible && !screen.model.showingServers && screen.model.single === null
            && (screen.model.showingGroups || screen.full || screen.model.focusLayout)
        onActivated: {
            if (screen.model.showingGroups)
                screen.model.hideGroups();
            else if (screen.full)
                screen.model.exitFullscreen();
            else
                screen.model.resetLayout();
        }
    }

    // Group dialog
    Rectangle {
        objectName: "monitor.groupDialog"
        anchors.fill: parent
        visible: screen.model.showingGroups
        color: Qt.rgba(0, 0, 0, 0.35)
        z: 20
        MouseArea { anchors.fill: parent; onClicked: screen.model.hideGroups() }
        Rectangle {
            anchors.centerIn: parent
            width: 300
            height: groupColumn.implicitHeight + 24
            radius: 14
            color: Theme.card
            // A click on the dialog itself, beside its buttons, is not one beside the dialog.
            MouseArea { anchors.fill: parent }
            ColumnLayout {
                id: groupColumn
                anchors.fill: parent
                anchors.margins: 12
                Label { text: "选择摄像头分组"; font.bold: true; Layout.alignment: Qt.AlignHCenter }
                // As many groups as the NAS's cameras name: only those in view are made.
                ListView {
                    id: groupButtons
                    objectName: "monitor.groupList"
                    Layout.fillWidth: true
                    implicitHeight: Math.min(contentHeight, screen.height - 160)
                    clip: true
                    spacing: groupColumn.spacing
                    boundsBehavior: Flickable.StopAtBounds
                    model: screen.model.groups
                    FocusFollower { flickable: groupButtons }
                    delegate: ActionButton {
                        required property string modelData
                        objectName: "monitor.group." + modelData
                        text: modelData
                        textAlignment: Text.AlignHCenter
                        width: groupButtons.width
                        onClicked: screen.model.chooseGroup(modelData)
                    }
                }
            }
        }
    }

    // The server sheet
    Loader {
        id: serverSheet
        anchors.fill: parent
        z: 30
        active: screen.model.showingServers
        sourceComponent: ServerSettingsView {
            model: screen.model.serverList
        }
    }

    // The single-camera cover
    Loader {
        anchors.fill: parent
        z: 40
        active: screen.model.single !== null
        sourceComponent: SingleCameraView {
            model: screen.model.single
        }
    }

    // One camera of the wall, from a row of the cell model.
    component Cell: Item {
        id: cell
        required property string cameraID
        required property string title
        required property CameraPlayback player
        required property bool focused
        required property bool single
        property bool compact: false
        readonly property string kind: single ? "single" : player ? "tile" : "spinner"

        Loader {
            anchors.fill: parent
            sourceComponent: cell.kind === "single" ? singleCell : cell.kind === "tile" ? tileCell : spinnerCell
        }
        Component {
            id: singleCell
            Rectangle {
                color: "black"
                Label { anchors.centerIn: parent; text: "全屏查看中"; color: Qt.rgba(1, 1, 1, 0.6); font.pixelSize: 12 }
            }
        }
        Component {
            id: spinnerCell
            Rectangle {
                color: "black"
                radius: screen.full ? 0 : 22
                BusyIndicator { anchors.centerIn: parent; running: true; palette.dark: "white" }
            }
        }
        Component {
            id: tileCell
            CameraTile {
                wall: screen.model
                cameraID: cell.cameraID
                title: cell.title
                playback: cell.player
                compact: cell.compact
                focused: cell.focused
                immersive: screen.full
            }
        }
    }
}

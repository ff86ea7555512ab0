import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tavori

// The settings tab: servers, the platform sign-in, the screen-awake option, hints and About.
Rectangle {
    id: view
    required property MonitorSettingsModel model
    color: Theme.background
    // The server sheet holds the window until it closes.
    readonly property bool modal: model.showingServers
    // A dialog over the server sheet.
    readonly property bool dialog: serverSheet.item !== null && serverSheet.item.dialog

    component Symbol: Text {
        color: Theme.blue
        font.pixelSize: 17
        horizontalAlignment: Text.AlignHCenter
        Layout.preferredWidth: 24
    }
    component Small: Label {
        font.pixelSize: 12
        color: "#8a8a8e"
        wrapMode: Text.Wrap
        Layout.fillWidth: true
    }
    component Link: AbstractButton {
        id: link
        Layout.fillWidth: true
        implicitHeight: 44
        Accessible.name: text
        FocusFrame { row: true }
        contentItem: RowLayout {
            Label { text: link.text; font.pixelSize: 15; Layout.fillWidth: true }
            Text { text: "›"; color: "#c7c7cc"; font.pixelSize: 20; font.weight: Font.DemiBold }
        }
    }

    Flickable {
        id: flickable
        anchors.fill: parent
        contentHeight: form.implicitHeight + 48
        clip: true
        ScrollBar.vertical: ScrollBar {}
        // A pushed page or the sheet covers the form: none of it takes input meanwhile.
        enabled: !view.model.showingServers && view.model.platformLogin === null && !view.model.showingLicence
        FocusFollower { flickable: flickable }

        ColumnLayout {
            id: form
            width: Math.min(flickable.width - 32, 720)
            x: (flickable.width - width) / 2
            y: 24
            spacing: 22

            Label {
                text: "设置"
                font.pixelSize: 30
                font.weight: Font.Bold
                Layout.leftMargin: 4
            }

            FormSection {
                title: "连接"
                FormRow {
                    first: true
                    AbstractButton {
                        objectName: "settings.servers"
                        Accessible.name: "管理服务器"
                        Layout.fillWidth: true
                        implicitHeight: 44
                        onClicked: view.model.showServers()
                        FocusFrame { row: true }
                        contentItem: RowLayout {
                            spacing: 10
                            Symbol { text: "≣" }
                            Label { text: "管理服务器"; color: Theme.blue; font.pixelSize: 15; Layout.fillWidth: true }
                        }
                    }
                }
                FormRow {
                    Label { text: "已保存服务器"; font.pixelSize: 15; Layout.fillWidth: true }
                    Label {
                        objectName: "settings.savedServers"
                        text: view.model.savedServers
                        Accessible.name: text
                        font.pixelSize: 15
                        color: "#8a8a8e"
                    }
                }
            }

            FormSection {
                title: "平台组网"
                FormRow {
                    first: true
                    Link {
                        objectName: "settings.platformLogin"
                        text: "平台登录与授权服务"
                        onClicked: view.model.openPlatformLogin()
                    }
                }
            }

            FormSection {
                title: "观看"
                FormRow {
                    first: true
                    Label { text: "观看时保持屏幕常亮"; font.pixelSize: 15; Layout.fillWidth: true }
                    Switch {
                        objectName: "settings.keepScreenAwake"
                        Accessible.name: "观看时保持屏幕常亮"
                        palette.dark: Theme.blue
                        checked: view.model.keepScreenAwake
                        onToggled: {
                            view.model.keepScreenAwake = checked;
                            checked = Qt.binding(() => view.model.keepScreenAwake);
                        }
                    }
                }
                FormRow {
                    Small { text: "手动开启播放后，在 App 内切页会保持拉流；进入系统后台才停止连接。" }
                }
            }

            FormSection {
                title: "视频源与隐私"
                FormRow {
                    first: true
                    // A phone: a rounded outline with its speaker slot.
                    Item {
                        Layout.preferredWidth: 24
                        implicitHeight: 20
                        Rectangle {
                            anchors.centerIn: parent
                            width: 11; height: 18; radius: 3
                            color: "transparent"
                            border.color: Theme.blue
                            border.width: 1.5
                            Rectangle { width: 4; height: 1.5; radius: 1; color: Theme.blue; anchors.horizontalCenter: parent.horizontalCenter; y: 2.5 }
                        }
                    }
                    Label { text: "视频源由服务端统一管理"; font.pixelSize: 15; Layout.fillWidth: true }
                }
                FormRow {
                    // A key: a ring, a shaft and two teeth.
                    Canvas {
                        Layout.preferredWidth: 24
                        implicitHeight: 20
                        onPaint: {
                            const c = getContext("2d");
                            c.reset();
                            c.strokeStyle = Theme.blue;
                            c.lineWidth = 1.6;
                            c.beginPath();
                            c.arc(7, 10, 4, 0, 2 * Math.PI);
                            c.moveTo(11, 10); c.lineTo(21, 10);
                            c.moveTo(17, 10); c.lineTo(17, 14);
                            c.moveTo(20, 10); c.lineTo(20, 13);
                            c.stroke();
                        }
                    }
                    Label { text: "NAS 登录凭据存入系统钥匙串"; font.pixelSize: 15; Layout.fillWidth: true }
                }
                FormRow {
                    Small { text: "视频源在手机与后台统一管理；删除会同步到所有客户端，摄像头设备不受影响。" }
                }
            }

            FormSection {
                title: "连接提示"
                FormRow {
                    first: true
                    Small { text: "请先允许本地网络权限。远程访问可启用平台组网，或使用能够访问 NAS 的 VPN。" }
                }
                FormRow {
                    Small { text: "支持 RTSP、RTSPS、HTTP 和 HTTPS 视频源。原生播放器支持 H.264 / H.265，声音格式随视频源而定。" }
                }
            }

            FormSection {
                title: "关于"
                FormRow {
                    first: true
                    Label { text: "Orvane 监控"; font.pixelSize: 15; Layout.fillWidth: true }
                    Label {
                        objectName: "settings.version"
                        text: view.model.versionText
                        Accessible.name: text
                        font.pixelSize: 15
                        color: "#8a8a8e"
                    }
                }
                FormRow {
                    Link {
                        objectName: "settings.licence"
                        text: "开源许可"
                        onClicked: view.model.openLicence()
                    }
                }
            }
        }
    }

    Loader {
        anchors.fill: parent
        active: view.model.platformLogin !== null
        sourceComponent: PlatformLoginView {
            model: view.model.platformLogin
            onBack: view.model.closePlatformLogin()
        }
    }

    Loader {
        anchors.fill: parent
        active: view.model.showingLicence
        sourceComponent: OpenSourceLicenseView {
            text: view.model.licenceText
            onBack: view.model.closeLicence()
        }
    }

    Loader {
        id: serverSheet
        anchors.fill: parent
        active: view.model.showingServers
        sourceComponent: ServerSettingsView {
            model: view.model.serverList
        }
    }
}

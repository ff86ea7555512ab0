/*
 * Makes the screens' C++ types known to QML under the module "Tavori", version 1.0, and names the
 * QML file the main window loads. The view types can be created from QML. The models,
 * CameraPlayback and the two enum namespaces are registered as uncreatable: QML can read their
 * properties and enums, but the objects themselves must come from C++. Theme and TabOrder give
 * each engine a fresh instance, while Orientation gives every engine the same process-wide object.
 */
#include "app/screens.h"

#include "app/monitorscreenmodel.h"
#include "app/monitorsettingsmodel.h"
#include "app/platformloginmodel.h"
#include "app/rootviewmodel.h"
#include "app/servereditormodel.h"
#include "app/serverlistmodel.h"
#include "app/sharedcameraeditormodel.h"
#include "app/singlecameramodel.h"
#include "app/sourcemanagementmodel.h"

#include "core/monitortheme.h"
#include "playback/cameraplayback.h"
#include "playback/playbackphase.h"
#include "playback/videohostview.h"
#include "views/accessibleactions.h"
#include "views/focusreturn.h"
#include "views/interactionobserver.h"
#include "views/singlecameraorientation.h"
#include "views/taborder.h"
#include "views/zoomablecameraview.h"

#include <QQmlEngine>

namespace tavori {

void registerScreenTypes() {
    // A function-local flag turns every call after the first into a no-op, so each type is
    // registered once however many engines are set up.
    static bool done = false;
    if (done)
        return;
    done = true;
    const char* uri = "Tavori";
    qmlRegisterType<VideoHostView>(uri, 1, 0, "VideoHostView");
    qmlRegisterType<ZoomableCameraView>(uri, 1, 0, "ZoomableCameraView");
    qmlRegisterType<InteractionObserver>(uri, 1, 0, "InteractionObserver");
    qmlRegisterType<AccessibleActions>(uri, 1, 0, "AccessibleActions");
    qmlRegisterType<FocusReturn>(uri, 1, 0, "FocusReturn");
    // The reason QML reports when a script tries to create one of the uncreatable types below.
    const QString byModel = QStringLiteral("made by the application");
    qmlRegisterUncreatableType<CameraPlayback>(uri, 1, 0, "CameraPlayback", byModel);
    qmlRegisterUncreatableType<RootViewModel>(uri, 1, 0, "RootViewModel", byModel);
    qmlRegisterUncreatableType<MonitorScreenModel>(uri, 1, 0, "MonitorScreenModel", byModel);
    qmlRegisterUncreatableType<SingleCameraModel>(uri, 1, 0, "SingleCameraModel", byModel);
    qmlRegisterUncreatableType<ServerListModel>(uri, 1, 0, "ServerListModel", byModel);
    qmlRegisterUncreatableType<ServerEditorModel>(uri, 1, 0, "ServerEditorModel", byModel);
    qmlRegisterUncreatableType<SourceManagementModel>(uri, 1, 0, "SourceManagementModel", byModel);
    qmlRegisterUncreatableType<SharedCameraEditorModel>(uri, 1, 0, "SharedCameraEditorModel", byModel);
    qmlRegisterUncreatableType<MonitorSettingsModel>(uri, 1, 0, "MonitorSettingsModel", byModel);
    qmlRegisterUncreatableType<PlatformLoginModel>(uri, 1, 0, "PlatformLoginModel", byModel);
    // Exposes the enums of the playback namespace's meta-object to QML under the name
    // PlaybackPhase.
    qmlRegisterUncreatableMetaObject(playback::staticMetaObject, uri, 1, 0, "PlaybackPhase", byModel);
    // Exposes ScenePhase, declared with Q_ENUM_NS in this namespace, under the name Scene, so QML
    // writes Scene.active.
    qmlRegisterUncreatableMetaObject(tavori::staticMetaObject, uri, 1, 0, "Scene", byModel);
    qmlRegisterSingletonType<MonitorTheme>(
        uri, 1, 0, "Theme", [](QQmlEngine*, QJSEngine*) -> QObject* { return new MonitorTheme; });
    qmlRegisterSingletonType<TabOrder>(uri, 1, 0, "TabOrder",
                                       [](QQmlEngine*, QJSEngine*) -> QObject* { return new TabOrder; });
    // One controller for the process, whichever engine asks.
    qmlRegisterSingletonType<SingleCameraOrientation>(uri, 1, 0, "Orientation", [](QQmlEngine*, QJSEngine*) {
        QObject* shared = &SingleCameraOrientation::shared();
        // Set to CppOwnership so that no engine deletes the shared instance when it is torn down.
        QJSEngine::setObjectOwnership(shared, QJSEngine::CppOwnership);
        return static_cast<SingleCameraOrientation*>(shared);
    });
}

QString mainWindowSource() {
    // A qrc address, so the file is loaded from the resources compiled into the binary.
    return QStringLiteral("qrc:/tavori/qml/Main.qml");
}

} // namespace tavori

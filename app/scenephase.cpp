#include "scenephase.h"

namespace tavori {

QString rawValue(ScenePhase phase) {
    switch (phase) {
    case ScenePhase::active:
        return QStringLiteral("active");
    case ScenePhase::inactive:
        return QStringLiteral("inactive");
    case ScenePhase::background:
        return QStringLiteral("background");
    }
    return {};
}

ScenePhase scenePhase(Qt::ApplicationState state) {
    switch (state) {
    case Qt::ApplicationActive:
        return ScenePhase::active;
    case Qt::ApplicationInactive:
        return ScenePhase::inactive;
    case Qt::ApplicationHidden:
    case Qt::ApplicationSuspended:
        break;
    }
    return ScenePhase::background;
}

} // namespace tavori

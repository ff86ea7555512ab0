#pragma once

#include <QObject>
#include <QString>

namespace tavori {
Q_NAMESPACE

enum class ScenePhase { active, inactive, background };
Q_ENUM_NS(ScenePhase)

// The case name ("active", "inactive", "background").
QString rawValue(ScenePhase phase);
// A desktop application counts as in the background while none of its windows is shown.
ScenePhase scenePhase(Qt::ApplicationState state);

} // namespace tavori

#pragma once

#include <QList>
#include <QObject>
#include <QString>

class QWindow;

namespace tavori {
Q_NAMESPACE

enum class ScenePhase { active, inactive, background };
Q_ENUM_NS(ScenePhase)

// The case name ("active", "inactive", "background").
QString rawValue(ScenePhase phase);

// A desktop application is active while one of its windows is shown, not minimised and on a
// screen, and in the background while none is. The keyboard focus plays no part: a wall on a
// second monitor beside other work is still watched.
ScenePhase windowScenePhase(Qt::ApplicationState state, const QList<QWindow*>& windows, bool haveScreens);

// The scene phase of this process, followed from its top-level windows as they are shown,
// hidden, minimised, restored or moved between screens. Main thread only.
class WindowScenePhase : public QObject {
    Q_OBJECT

public:
    explicit WindowScenePhase(QObject* parent = nullptr);
    ~WindowScenePhase() override;

    ScenePhase phase() const { return phase_; }

signals:
    void phaseChanged(tavori::ScenePhase phase);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void scheduleUpdate();
    void update();

    ScenePhase phase_ = ScenePhase::background;
    bool updateQueued_ = false;
};

} // namespace tavori

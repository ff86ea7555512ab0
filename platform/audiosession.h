#pragma once

#include <QString>

namespace tavori {

// The process's audio session: its configuration is recorded; sound itself goes to the
// default output of the player.
class AudioSession {
public:
    static AudioSession& shared();

    void setCategory(const QString& category, const QString& mode) {
        category_ = category;
        mode_ = mode;
    }
    void setActive(bool active) { active_ = active; }

    const QString& category() const { return category_; }
    const QString& mode() const { return mode_; }
    bool isActive() const { return active_; }

private:
    QString category_;
    QString mode_;
    bool active_ = false;
};

} // namespace tavori

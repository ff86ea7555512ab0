#pragma once

#include <QColor>
#include <QFont>
#include <QObject>

namespace tavori {

// The colours of the wall, the root tab view and the management screens, and the one look of
// each button role on every screen.
class MonitorTheme : public QObject {
    Q_OBJECT
    Q_PROPERTY(QColor background READ background CONSTANT)
    Q_PROPERTY(QColor card READ card CONSTANT)
    Q_PROPERTY(QColor blue READ blue CONSTANT)
    Q_PROPERTY(QColor destructive READ destructive CONSTANT)
    Q_PROPERTY(QColor disabled READ disabled CONSTANT)

public:
    // What a button does decides how it looks: text in the role's colour and weight, no box.
    enum ButtonRole { Action, Confirm, Cancel, Destructive };
    Q_ENUM(ButtonRole)

    using QObject::QObject;
    // The grouped background of the system's light appearance, and its secondary level.
    static QColor background() { return QColor::fromRgb(242, 242, 247); }
    static QColor card() { return QColor::fromRgb(255, 255, 255); }
    static QColor blue() { return QColor::fromRgbF(0.11f, 0.38f, 0.89f, 1.0f); }
    static QColor destructive() { return QColor::fromRgb(255, 59, 48); }
    // The text of a control that cannot be used now.
    static QColor disabled() { return QColor::fromRgb(199, 199, 204); }

    static QColor buttonTint(ButtonRole role) { return role == Destructive ? destructive() : blue(); }
    static QFont::Weight buttonWeight(ButtonRole role) {
        return role == Confirm ? QFont::DemiBold : QFont::Normal;
    }

    Q_INVOKABLE QColor tint(int role) const { return buttonTint(ButtonRole(role)); }
    Q_INVOKABLE int weight(int role) const { return buttonWeight(ButtonRole(role)); }
};

} // namespace tavori

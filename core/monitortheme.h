#pragma once

#include <QColor>
#include <QObject>

namespace tavori {

// The colours of the wall, the root tab view and the management screens.
class MonitorTheme : public QObject {
    Q_OBJECT
    Q_PROPERTY(QColor background READ background CONSTANT)
    Q_PROPERTY(QColor card READ card CONSTANT)
    Q_PROPERTY(QColor blue READ blue CONSTANT)

public:
    using QObject::QObject;
    // The grouped background of the system's light appearance, and its secondary level.
    static QColor background() { return QColor::fromRgb(242, 242, 247); }
    static QColor card() { return QColor::fromRgb(255, 255, 255); }
    static QColor blue() { return QColor::fromRgbF(0.11f, 0.38f, 0.89f, 1.0f); }
};

} // namespace tavori

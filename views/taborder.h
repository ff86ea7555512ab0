#pragma once

#include <QObject>

class QQuickItem;

namespace tavori {

// Tab walks an item's children in the order of its child list. A list view adds its rows to
// that list in the order it makes them, which scrolling mixes up; these put a row back beside
// its neighbour.
class TabOrder : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    // Moves `item` just before or just after `sibling`, a child of the same parent.
    Q_INVOKABLE static void placeBefore(QQuickItem* item, QQuickItem* sibling);
    Q_INVOKABLE static void placeAfter(QQuickItem* item, QQuickItem* sibling);
};

} // namespace tavori

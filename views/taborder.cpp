/*
 * Reorders a row among its siblings with stackBefore and stackAfter, which also set Tab order;
 * null, identical or differently parented items are left alone.
 */
#include "views/taborder.h"

#include <QQuickItem>

namespace tavori {

void TabOrder::placeBefore(QQuickItem* item, QQuickItem* sibling) {
    if (item && sibling && item != sibling && item->parentItem() == sibling->parentItem())
        item->stackBefore(sibling);
}

void TabOrder::placeAfter(QQuickItem* item, QQuickItem* sibling) {
    if (item && sibling && item != sibling && item->parentItem() == sibling->parentItem())
        item->stackAfter(sibling);
}

} // namespace tavori

#include "views/focusreturn.h"

#include <QLineF>
#include <QMetaObject>

namespace tavori {

namespace {

Qt::FocusReason reasonOf(const QQuickItem* item) {
    // Controls tell how they got the keyboard; plain items do not.
    const QVariant reason = item->property("focusReason");
    return reason.isValid() ? Qt::FocusReason(reason.toInt()) : Qt::OtherFocusReason;
}

bool isInside(const QQuickItem* item, const QQuickItem* ancestor) {
    for (const QQuickItem* i = item; i; i = i->parentItem())
        if (i == ancestor)
            return true;
    return false;
}

QRectF sceneRect(const QQuickItem* item) {
    return item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
}

QQuickItem* findNamed(QQuickItem* from, const QString& name) {
    if (!from->isVisible())
        return nullptr;
    if (from->objectName() == name && from->isEnabled())
        return from;
    for (QQuickItem* child : from->childItems())
        if (QQuickItem* found = findNamed(child, name))
            return found;
    return nullptr;
}

} // namespace

FocusReturn::FocusReturn(QQuickItem* parent) : QQuickItem(parent) {
    setAcceptedMouseButtons(Qt::NoButton);
}

void FocusReturn::itemChange(ItemChange change, const ItemChangeData& value) {
    if (change == ItemSceneChange)
        observe(value.window);
    QQuickItem::itemChange(change, value);
}

void FocusReturn::observe(QQuickWindow* window) {
    disconnect(watch_);
    window_ = window;
    if (window)
        watch_ = connect(window, &QQuickWindow::activeFocusItemChanged, this, &FocusReturn::focusMoved);
}

bool FocusReturn::inArea(const QQuickItem* item) const {
    return item && area() && item != area() && isInside(item, area());
}

bool FocusReturn::usable(const QQuickItem* item) const {
    return inArea(item) && item->isVisible() && item->isEnabled();
}

bool FocusReturn::nowhere() const {
    QQuickItem* now = window_ ? window_->activeFocusItem() : nullptr;
    // The area itself or what it stands in (a window's content item) holds no control.
    if (!now || !area() || isInside(area(), now))
        return true;
    // A loader keeps the keyboard once the item it held is gone, though it is no control.
    return inArea(now) && (!usable(now) || now->inherits("QQuickLoader"));
}

bool FocusReturn::covered(const QQuickItem* item) const {
    const QQuickItem* parent = item->parentItem();
    return parent && inArea(parent) && (!parent->isEnabled() || !parent->isVisible());
}

bool FocusReturn::liesOver(const QQuickItem* over, const QQuickItem* under) const {
    // The branch of `over` beneath the items both stand in: a cover is a branch of its own.
    const QQuickItem* branch = over;
    while (branch->parentItem() && !isInside(under, branch->parentItem()))
        branch = branch->parentItem();
    if (!branch->parentItem() || isInside(under, branch))
        return false;
    return sceneRect(branch).contains(sceneRect(under).center());
}

QQuickItem* FocusReturn::namesake(const QString& name) const {
    return name.isEmpty() || !area() ? nullptr : findNamed(area(), name);
}

QQuickItem* FocusReturn::neighbour(QQuickItem* item) const {
    const QPointF centre = sceneRect(item).center();
    QQuickItem* nearest = nullptr;
    double distance = 0;
    for (const bool forward : {false, true}) {
        QQuickItem* candidate = item->nextItemInFocusChain(forward);
        if (candidate == item || !usable(candidate))
            continue;
        const double d = QLineF(centre, sceneRect(candidate).center()).length();
        if (!nearest || d < distance) {
            nearest = candidate;
            distance = d;
        }
    }
    return nearest;
}

void FocusReturn::give(QQuickItem* item, Qt::FocusReason reason) {
    item->forceActiveFocus(reason);
    // A control keeps the way it got the keyboard, which decides whether its frame shows.
    if (item->property("focusReason").isValid())
        item->setProperty("focusReason", int(reason));
    if (holder_.item == item)
        holder_.reason = reason;
}

void FocusReturn::remember(const Holder& opener) {
    openers_.append(opener);
    if (QQuickItem* item = opener.item) {
        connect(item, &QQuickItem::enabledChanged, this, &FocusReturn::settleLater, Qt::UniqueConnection);
        connect(item, &QQuickItem::visibleChanged, this, &FocusReturn::settleLater, Qt::UniqueConnection);
    }
}

void FocusReturn::forget(qsizetype index) {
    if (QQuickItem* item = openers_.takeAt(index).item)
        disconnect(item, nullptr, this, nullptr);
}

void FocusReturn::focusMoved() {
    QQuickItem* now = window_ ? window_->activeFocusItem() : nullptr;
    const bool control = usable(now) && !now->inherits("QQuickLoader");
    if (holder_.valid() && holder_.item != now) {
        Holder lost = holder_;
        lost.overtaken = control && lost.item && liesOver(now, lost.item);
        lost_ = lost;
    }
    holder_ = {};
    if (control) {
        holder_ = {now, now->objectName(), reasonOf(now), false};
        tookThisTurn_ = true;
        // An opener that Qt gave the keyboard back to as its cover went: as it had got it.
        for (qsizetype i = openers_.size() - 1; i >= 0; --i) {
            if (openers_[i].item == now) {
                holder_.reason = openers_[i].reason;
                forget(i);
                if (now->property("focusReason").isValid())
                    now->setProperty("focusReason", int(holder_.reason));
            }
        }
    }
    settleLater();
}

void FocusReturn::settleLater() {
    if (settleQueued_)
        return;
    settleQueued_ = true;
    QMetaObject::invokeMethod(this, &FocusReturn::settle, Qt::QueuedConnection);
}

void FocusReturn::settle() {
    settleQueued_ = false;
    const bool tookThisTurn = std::exchange(tookThisTurn_, false);
    if (!window_)
        return;
    // Only the last control that lost the keyboard in this turn counts: one that lost it to a
    // click on another control before that control was covered is no opener.
    std::optional<Holder> lost = std::exchange(lost_, std::nullopt);
    // One taken out of the area (a delegate on its way out) is gone as one destroyed is.
    if (lost && lost->item && !inArea(lost->item))
        lost->item = nullptr;
    if (lost && usable(lost->item))
        lost.reset();
    // A control gone while a cover took the keyboard in the same turn was that cover's opener.
    const bool gone = lost && !lost->item;
    if (lost && (gone || covered(lost->item)) && (nowhere() || lost->overtaken || (gone && tookThisTurn))) {
        remember(*lost);
        lost.reset();
    }

    for (qsizetype i = openers_.size() - 1; i >= 0; --i) {
        const Holder opener = openers_[i];
        QQuickItem* kept = opener.item && inArea(opener.item) ? opener.item.data() : nullptr;
        if (kept && covered(kept))
            continue;
        QQuickItem* target = kept ? kept : namesake(opener.name);
        if (!kept && !target && !nowhere())
            continue; // its cover, which took the keyboard, is still there
        forget(i);
        if (!nowhere())
            continue; // the user has put the keyboard elsewhere since
        if (target && !usable(target))
            target = neighbour(target);
        if (target) {
            give(target, opener.reason);
            return;
        }
    }

    // Disabled or hidden by its own state.
    if (lost && lost->item && nowhere())
        if (QQuickItem* next = neighbour(lost->item))
            give(next, lost->reason);
}

} // namespace tavori

/*
 * Gives an AccessibleActions item an accessibility element of its own. On componentComplete, the
 * element cached for the item is replaced by an ActionsInterface, which reports the item's name
 * and action list and routes doAction to trigger. trigger emits triggered only for listed names.
 * The element has no children, reports invisible while the item is hidden or gone, and takes as
 * its parent the nearest item above that has an element, else the window.
 */
#include "views/accessibleactions.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QAccessibleObject>
#include <QPointer>
#include <QQuickWindow>

namespace tavori {

namespace {

// item_ is a QPointer, so once the item is destroyed every method falls back to null, empty or
// invisible.
class ActionsInterface final : public QAccessibleObject, public QAccessibleActionInterface {
public:
    explicit ActionsInterface(AccessibleActions* item) : QAccessibleObject(item), item_(item) {}

    QWindow* window() const override { return item_ ? item_->window() : nullptr; }

    // The nearest enclosing element: an accessible item above, else the window.
    QAccessibleInterface* parent() const override {
        if (!item_)
            return nullptr;
        for (QQuickItem* above = item_->parentItem(); above; above = above->parentItem())
            if (QAccessibleInterface* element = QAccessible::queryAccessibleInterface(above))
                return element;
        return item_->window() ? QAccessible::queryAccessibleInterface(item_->window()) : nullptr;
    }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }

    // Only the Name text is supplied. Description and every other kind come back empty.
    QString text(QAccessible::Text kind) const override {
        return item_ && kind == QAccessible::Name ? item_->name() : QString();
    }
    QAccessible::Role role() const override { return QAccessible::Grouping; }
    QAccessible::State state() const override {
        QAccessible::State state;
        state.invisible = !item_ || !item_->isVisible();
        return state;
    }
    QRect rect() const override {
        if (!item_ || !item_->window())
            return {};
        // The item's own bounds are mapped to the scene and then to the screen, keeping their
        // size. For example, a 100x40 item at scene (10, 20) in a window whose origin is at screen
        // (300, 200) gives a 100x40 rect at (310, 220).
        const QRectF scene = item_->mapRectToScene(QRectF(0, 0, item_->width(), item_->height()));
        return QRect(item_->window()->mapToGlobal(scene.topLeft().toPoint()), scene.size().toSize());
    }

    void* interface_cast(QAccessible::InterfaceType kind) override {
        if (kind == QAccessible::ActionInterface)
            return static_cast<QAccessibleActionInterface*>(this);
        return nullptr;
    }
    QStringList actionNames() const override { return item_ ? item_->actions() : QStringList(); }
    // The raw action name serves as both its localized name and its description.
    QString localizedActionName(const QString& action) const override { return action; }
    QString localizedActionDescription(const QString& action) const override { return action; }
    // Going through trigger means a name not in actions is ignored.
    void doAction(const QString& action) override {
        if (item_)
            item_->trigger(action);
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

private:
    QPointer<AccessibleActions> item_;
};

} // namespace

AccessibleActions::AccessibleActions(QQuickItem* parent) : QQuickItem(parent) {
    setFlag(ItemHasContents, false);
}

void AccessibleActions::setName(const QString& name) {
    // Emitting only on a real change keeps QML bindings on these properties from looping.
    if (name_ == name)
        return;
    name_ = name;
    emit nameChanged();
}

void AccessibleActions::setActions(const QStringList& actions) {
    if (actions_ == actions)
        return;
    actions_ = actions;
    emit actionsChanged();
}

void AccessibleActions::trigger(const QString& action) {
    if (actions_.contains(action))
        emit triggered(action);
}

void AccessibleActions::componentComplete() {
    QQuickItem::componentComplete();
    // Qt Quick's own element for an item takes precedence over any factory: put ours in its
    // place in the accessibility cache (the cache drops it when the item goes).
    QAccessibleInterface* made = QAccessible::queryAccessibleInterface(this);
    // Already our element, so there is nothing to replace.
    if (made && dynamic_cast<ActionsInterface*>(made))
        return;
    // Removing the cached element first lets the registration below become the one returned for
    // this item.
    if (made)
        QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(made));
    QAccessible::registerAccessibleInterface(new ActionsInterface(this));
}

} // namespace tavori

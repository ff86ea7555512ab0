#pragma once

#include <QList>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>

#include <optional>

namespace tavori {

// Keeps the keyboard where the user put it when the control holding it goes. Put it in the item
// whose controls it looks after (the root view); it has no picture and takes no input.
//
// The rule, at the end of each turn of the event loop in which the keyboard moved:
// - A control covered while it held the keyboard (what holds it was disabled or hidden by a sheet,
//   a dialog, a page or a cover over it) is remembered as that cover's opener. When the cover is
//   gone and nothing holds the keyboard, the opener takes it back; if the opener is hidden by then,
//   its neighbour takes it.
// - A control disabled or hidden by its own state (a pager arrow at the last page) leaves the
//   keyboard on its neighbour: the nearer of the controls before and after it in Tab order.
// - A control built anew (a tile the wall rebuilt) leaves it to the shown control of the same name.
// Each way keeps how the control had got the keyboard, so a frame shows as it did. An opener is
// forgotten once its cover is gone: it never takes the keyboard from where the user put it since.
class FocusReturn : public QQuickItem {
    Q_OBJECT

public:
    explicit FocusReturn(QQuickItem* parent = nullptr);

protected:
    void itemChange(ItemChange change, const ItemChangeData& value) override;

private:
    struct Holder {
        QPointer<QQuickItem> item;
        QString name;
        Qt::FocusReason reason = Qt::OtherFocusReason;
        // What took the keyboard from it lies over it (a cover that takes the keyboard as it opens).
        bool overtaken = false;
        bool valid() const { return item || !name.isEmpty(); }
    };

    void observe(QQuickWindow* window);
    void focusMoved();
    void settleLater();
    void settle();

    QQuickItem* area() const { return parentItem(); }
    bool inArea(const QQuickItem* item) const;
    // Shown and enabled inside the area: a control the keyboard can be on.
    bool usable(const QQuickItem* item) const;
    // Nothing the user can work holds the keyboard (a popup of the overlay counts as held).
    bool nowhere() const;
    // Something above it inside the area is disabled or hidden.
    bool covered(const QQuickItem* item) const;
    bool liesOver(const QQuickItem* over, const QQuickItem* under) const;
    QQuickItem* namesake(const QString& name) const;
    QQuickItem* neighbour(QQuickItem* item) const;
    void give(QQuickItem* item, Qt::FocusReason reason);
    void remember(const Holder& opener);
    void forget(qsizetype index);

    QPointer<QQuickWindow> window_;
    QMetaObject::Connection watch_;
    Holder holder_;
    std::optional<Holder> lost_;
    QList<Holder> openers_;
    bool settleQueued_ = false;
    // A control took the keyboard since the last settling.
    bool tookThisTurn_ = false;
};

} // namespace tavori

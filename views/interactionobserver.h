#pragma once

#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>

namespace tavori {

// Reports every input anywhere in the window, and whether a finger (or a pressed mouse
// button) is on it, without taking a single event from the items that handle them: it listens
// on the window.
class InteractionObserver : public QQuickItem {
    Q_OBJECT

public:
    explicit InteractionObserver(QQuickItem* parent = nullptr);
    ~InteractionObserver() override;

    QQuickWindow* observedWindow() const { return observedWindow_; }

signals:
    // True when a touch began or moved, false when it ended or was cancelled; an input that
    // holds nothing down (a pointer move, the wheel, a key) reports whether a touch still lasts.
    void touch(bool touching);

protected:
    void itemChange(ItemChange change, const ItemChangeData& value) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void observe(QQuickWindow* window);
    void removeObserver();

    QPointer<QQuickWindow> observedWindow_;
    bool pressed_ = false;
};

} // namespace tavori

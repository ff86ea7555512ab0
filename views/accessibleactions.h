#pragma once

#include <QQuickItem>
#include <QStringList>

namespace tavori {

// An item whose accessibility element offers named actions to assistive technology (Qt Quick's
// own elements offer only the standard ones). It has no picture and takes no input; put it
// beneath the content it speaks for.
class AccessibleActions : public QQuickItem {
    Q_OBJECT
    Q_PROPERTY(QString name READ name WRITE setName NOTIFY nameChanged)
    Q_PROPERTY(QStringList actions READ actions WRITE setActions NOTIFY actionsChanged)

public:
    explicit AccessibleActions(QQuickItem* parent = nullptr);

    QString name() const { return name_; }
    void setName(const QString& name);
    QStringList actions() const { return actions_; }
    void setActions(const QStringList& actions);

    // Runs an action as assistive technology would.
    Q_INVOKABLE void trigger(const QString& action);

signals:
    void nameChanged();
    void actionsChanged();
    void triggered(const QString& action);

protected:
    void componentComplete() override;

private:
    QString name_;
    QStringList actions_;
};

} // namespace tavori

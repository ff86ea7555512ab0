#pragma once

#include "platform/orientationbackend.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWindow>

#include <memory>
#include <optional>

namespace tavori {

// Decides which interface orientations the application allows, turns the active window to
// landscape for the single-camera screen and back when it closes. Main thread only.
class SingleCameraOrientation : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString message READ message NOTIFY messageChanged)
    Q_PROPERTY(bool hasMessage READ hasMessage NOTIFY messageChanged)

public:
    explicit SingleCameraOrientation(std::unique_ptr<OrientationBackend> backend, QObject* parent = nullptr);
    static SingleCameraOrientation& shared();

    unsigned supported() const { return supported_; }
    QString message() const { return message_.value_or(QString()); }
    bool hasMessage() const { return message_.has_value(); }
    Q_INVOKABLE void clearMessage() { setMessage(std::nullopt); }
    OrientationBackend& backend() { return *backend_; }
    bool isForced() const { return original_.has_value(); }
    quint64 generation() const { return generation_; }

    Q_INVOKABLE void enterLandscape();
    Q_INVOKABLE void restore();

signals:
    void messageChanged();

private:
    unsigned deviceDefault() const;
    void setMessage(std::optional<QString> message);

    std::unique_ptr<OrientationBackend> backend_;
    unsigned supported_;
    std::optional<QString> message_;
    QPointer<QWindow> scene_;
    std::optional<InterfaceOrientation> original_;
    quint64 generation_ = 0;
};

// The answer of the application's supported-orientations hook.
unsigned supportedInterfaceOrientations();

} // namespace tavori

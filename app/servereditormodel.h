#pragma once

#include "core/monitorrecords.h"

#include <QObject>
#include <qcoro/qcorotask.h>

#include <optional>

namespace tavori {

class MonitorStore;

// Adds a go2rtc server or edits a saved one, tests the typed settings against the server, and
// saves them with the password the user chose to keep, replace or remove.
class ServerEditorModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString name READ name WRITE setName NOTIFY draftChanged)
    Q_PROPERTY(QString apiURL READ apiURL WRITE setApiURL NOTIFY draftChanged)
    Q_PROPERTY(QString rtspURL READ rtspURL WRITE setRtspURL NOTIFY draftChanged)
    Q_PROPERTY(QString username READ username WRITE setUsername NOTIFY draftChanged)
    Q_PROPERTY(QString password READ password WRITE setPassword NOTIFY passwordChanged)
    Q_PROPERTY(bool clearPassword READ clearPassword WRITE setClearPassword NOTIFY clearPasswordChanged)
    Q_PROPERTY(bool isExisting READ isExisting CONSTANT)
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(QString passwordPlaceholder READ passwordPlaceholder CONSTANT)
    Q_PROPERTY(bool testing READ testing NOTIFY testingChanged)
    Q_PROPERTY(QString failure READ failure NOTIFY failureChanged)
    Q_PROPERTY(bool hasFailure READ hasFailure NOTIFY failureChanged)
    Q_PROPERTY(QString connectionResult READ connectionResult NOTIFY connectionResultChanged)
    Q_PROPERTY(bool hasConnectionResult READ hasConnectionResult NOTIFY connectionResultChanged)

public:
    ServerEditorModel(MonitorStore& store, MonitorServer server, QObject* parent = nullptr);

    const MonitorServer& draft() const { return draft_; }
    QString name() const { return draft_.name; }
    void setName(const QString& value);
    QString apiURL() const { return draft_.apiURL; }
    void setApiURL(const QString& value);
    QString rtspURL() const { return draft_.rtspURL; }
    void setRtspURL(const QString& value);
    QString username() const { return draft_.username; }
    void setUsername(const QString& value);
    QString password() const { return password_; }
    void setPassword(const QString& value);
    bool clearPassword() const { return clearPassword_; }
    void setClearPassword(bool on);
    bool isExisting() const { return isExisting_; }
    QString title() const;
    QString passwordPlaceholder() const;
    bool testing() const { return testing_; }
    QString failure() const { return failure_.value_or(QString()); }
    bool hasFailure() const { return failure_.has_value(); }
    QString connectionResult() const { return connectionResult_.value_or(QString()); }
    bool hasConnectionResult() const { return connectionResult_.has_value(); }

    // The password a test uses (the stored one, read from the keychain, when the field is
    // empty and not cleared), and the one a save hands to the store (none keeps the stored one).
    QCoro::Task<QString> testPassword();
    std::optional<QString> savePassword() const;

    Q_INVOKABLE void testConnection();
    // The keychain may take its time (an unlock prompt): the sheet stays open, and closes only
    // once the password is kept; a second save meanwhile does nothing.
    Q_INVOKABLE void save();
    Q_INVOKABLE void cancel() { emit dismissed(); }

signals:
    void draftChanged();
    void passwordChanged();
    void clearPasswordChanged();
    void testingChanged();
    void failureChanged();
    void connectionResultChanged();
    void saved();
    void dismissed();
    // After every test, whatever its outcome.
    void testFinished();

private:
    void setTesting(bool on);
    void setFailure(std::optional<QString> failure);
    void setConnectionResult(std::optional<QString> result);

    MonitorStore& store_;
    MonitorServer draft_;
    QString password_;
    bool clearPassword_ = false;
    std::optional<QString> failure_;
    std::optional<QString> connectionResult_;
    bool testing_ = false;
    bool saving_ = false;
    const bool isExisting_;
};

} // namespace tavori

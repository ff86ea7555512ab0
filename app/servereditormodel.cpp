/*
 * Holds a draft of one server's settings, a separate password field and a clear-password flag, and
 * runs two asynchronous actions on them. The setters change the draft and emit signals only on a
 * real change. testConnection chooses a password through testPassword, probes the server with its
 * own client, and reports a version through connectionResult or an error through failure. save
 * hands the draft and savePassword's choice to the store's upsert; on success it asks for a
 * catalog sync and closes the sheet. Both coroutines hold the model through a QPointer and stop
 * touching it once it is gone.
 */
#include "app/servereditormodel.h"

#include "core/go2rtcclient.h"
#include "core/monitorerror.h"
#include "core/monitorstore.h"
#include "platform/canceltoken.h"

#include <QGuiApplication>
#include <QInputMethod>
#include <QPointer>

namespace tavori {

// Fixed at construction: true when the store already has a server with the draft's id, which
// chooses the edit wording or the add wording for the title and placeholder.
ServerEditorModel::ServerEditorModel(MonitorStore& store, MonitorServer server, QObject* parent)
    : QObject(parent), store_(store), draft_(std::move(server)),
      isExisting_(std::any_of(store.servers().begin(), store.servers().end(),
                              [&](const MonitorServer& s) { return s.id == draft_.id; })) {}

void ServerEditorModel::setName(const QString& value) {
    if (draft_.name == value)
        return;
    draft_.name = value;
    emit draftChanged();
}

void ServerEditorModel::setApiURL(const QString& value) {
    if (draft_.apiURL == value)
        return;
    draft_.apiURL = value;
    emit draftChanged();
}

void ServerEditorModel::setRtspURL(const QString& value) {
    if (draft_.rtspURL == value)
        return;
    draft_.rtspURL = value;
    emit draftChanged();
}

void ServerEditorModel::setUsername(const QString& value) {
    if (draft_.username == value)
        return;
    draft_.username = value;
    emit draftChanged();
}

void ServerEditorModel::setPassword(const QString& value) {
    // The password lives outside the draft and reaches the store only through savePassword.
    if (password_ == value)
        return;
    password_ = value;
    emit passwordChanged();
}

void ServerEditorModel::setClearPassword(bool on) {
    if (clearPassword_ == on)
        return;
    clearPassword_ = on;
    emit clearPasswordChanged();
}

QString ServerEditorModel::title() const {
    return isExisting_ ? QStringLiteral("编辑服务器") : QStringLiteral("添加服务器");
}

QString ServerEditorModel::passwordPlaceholder() const {
    return isExisting_ ? QStringLiteral("留空保留当前密码") : QStringLiteral("密码，可留空");
}

QCoro::Task<QString> ServerEditorModel::testPassword() {
    // A cleared password is tested as empty, even if text has been typed in the field.
    if (clearPassword_)
        co_return QString();
    // A copy: g++ 12 moves from a member named in co_return.
    if (!password_.isEmpty())
        co_return QString(password_);
    // The field is empty and not cleared, so the test falls back to the password stored for this
    // id, awaited from the store.
    co_return co_await store_.serverPassword(draft_.id);
}

std::optional<QString> ServerEditorModel::savePassword() const {
    // Three outcomes: an empty string asks the store to remove the password, typed text replaces
    // it, and nullopt keeps the stored one.
    if (clearPassword_)
        return QString();
    if (!password_.isEmpty())
        return password_;
    return std::nullopt;
}

void ServerEditorModel::setTesting(bool on) {
    if (testing_ == on)
        return;
    testing_ = on;
    emit testingChanged();
}

void ServerEditorModel::setFailure(std::optional<QString> failure) {
    if (failure_ == failure)
        return;
    failure_ = std::move(failure);
    emit failureChanged();
}

void ServerEditorModel::setConnectionResult(std::optional<QString> result) {
    if (connectionResult_ == result)
        return;
    connectionResult_ = std::move(result);
    emit connectionResultChanged();
}

void ServerEditorModel::testConnection() {
    // While a test is running, further presses do nothing until it finishes.
    if (testing_)
        return;
    setTesting(true);
    // Both old outcomes are cleared first, so nothing stale shows during the new test.
    setFailure(std::nullopt);
    setConnectionResult(std::nullopt);
    // testPassword() is called and draft_ is copied here, before the body runs, so edits made
    // during the test do not change what it sends.
    [](QPointer<ServerEditorModel> self, MonitorServer draft,
       QCoro::Task<QString> chosen) -> QCoro::Task<void> {
        const QString password = co_await std::move(chosen);
        // A new client for each test, which lives only as long as this coroutine.
        Go2RTCClient client(Go2RTCClient::makeEditorSession(), true);
        std::optional<QString> version;
        std::exception_ptr error;
        try {
            version = co_await client.testConnection(std::move(draft), password);
        } catch (...) {
            error = std::current_exception();
        }
        // The sheet may have been closed meanwhile; its state then goes nowhere.
        if (!self)
            co_return;
        if (version)
            self->setConnectionResult(QStringLiteral("连接成功 · ") + *version);
        else if (!isCancellation(error))
            self->setFailure(localizedDescription(error));
        self->setTesting(false);
        emit self->testFinished();
    }(this, draft_, testPassword());
}

void ServerEditorModel::save() {
    // saving_ makes a second save a no-op while the upsert is pending. It is cleared only if the
    // model still exists when the upsert ends.
    if (saving_)
        return;
    // Commits the text being typed, as ending editing would.
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        app->inputMethod()->commit();
    saving_ = true;
    // upsertServer is called here with the draft and the chosen password, before the coroutine
    // body starts.
    [](QPointer<ServerEditorModel> self, QCoro::Task<void> upsert) -> QCoro::Task<void> {
        std::exception_ptr error;
        try {
            co_await std::move(upsert);
        } catch (...) {
            error = std::current_exception();
        }
        // Closed meanwhile: what the store kept stands, and nobody waits for the outcome.
        if (!self)
            co_return;
        self->saving_ = false;
        // On failure the sheet stays open, showing the error, and the typed password is kept.
        if (error) {
            self->setFailure(localizedDescription(error));
            co_return;
        }
        // After a successful save the field is emptied, so it no longer holds the password that
        // was just stored.
        self->setPassword(QString());
        // The wall should not wait out the catalog loop's pause to use what was just saved.
        self->store_.requestCatalogSync();
        emit self->saved();
        emit self->dismissed();
    }(this, store_.upsertServer(draft_, savePassword()));
}

} // namespace tavori

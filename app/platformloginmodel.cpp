/*
 * Backs the platform sign-in and NAS binding screen. Each field getter reads the network's
 * settings store, and each setter writes through writeText. writeText skips unchanged values and
 * turns a refused write into a not-kept notice; the earlier notice comes back once a later write
 * lands. Sign-in and sign-out run as coroutines over a client built from the trimmed address and
 * account. When they finish they update services, selection and notice, unless the model is gone
 * by then. Changing the enabled switch restarts the network coordinator, and the constructor
 * derives bindingStateChanged and serverIndexChanged from the field signals.
 */
#include "app/platformloginmodel.h"

#include "core/monitornetwork.h"
#include "core/monitorstore.h"

#include "platform/strictjson.h"
#include "platform/textrules.h"
#include "platform/urlcomponents.h"

#include <brindle/network/keychainstore.h>
#include <brindle/network/networkerror.h>
#include <brindle/network/platformclient.h>

#include <QPointer>
#include <QVariantMap>

namespace tavori {

using brindle::network::KeychainStore;
using brindle::network::NetworkError;
using brindle::network::PlatformClient;
using brindle::network::PlatformService;

namespace {

const QString enabledKey = QStringLiteral("network.enabled");
const QString serverIDKey = QStringLiteral("network.serverID");
const QString apiPortKey = QStringLiteral("network.apiPort");
const QString rtspPortKey = QStringLiteral("network.rtspPort");
const QString wanAPIKey = QStringLiteral("network.wanAPI");
const QString wanRTSPKey = QStringLiteral("network.wanRTSP");
const QString addressKey = QStringLiteral("network.platformURL");
const QString accountKey = QStringLiteral("network.platformAccount");
const QString selectedKey = QStringLiteral("network.selectedService");
const QString defaultApiPort = QStringLiteral("1987");
const QString defaultRtspPort = QStringLiteral("18554");

const QString missingFieldsNotice = QStringLiteral("请填写平台 HTTPS 地址和账号。");

// Each call builds a fresh client. The account goes in as the client's second argument, with a
// keychain scoped to the platform namespace and the network's session options.
std::shared_ptr<PlatformClient> makeClient(const QString& address, const QString& account,
                                           MonitorNetwork& network) {
    return PlatformClient::create(address, account,
                                  KeychainStore::create(MonitorNetwork::platformNamespace()),
                                  network.platformSessionOptions());
}

} // namespace

PlatformLoginModel::PlatformLoginModel(MonitorStore& store, MonitorNetwork& network, QObject* parent)
    : QObject(parent), store_(store), network_(network), defaults_(network.defaults()) {
    connect(&network_, &MonitorNetwork::statusChanged, this, &PlatformLoginModel::statusChanged);
    // The choice list and the index into it both depend on the saved servers, so both are
    // announced again when the servers change.
    connect(&store_, &MonitorStore::serversChanged, this, [this] {
        emit serverChoicesChanged();
        emit serverIndexChanged();
    });
    // These are the fields that canSaveAndConnect and showsSignOut read, so both properties
    // re-evaluate after any of them changes.
    for (auto signal : {&PlatformLoginModel::enabledChanged, &PlatformLoginModel::serverIDChanged,
                        &PlatformLoginModel::selectedChanged, &PlatformLoginModel::addressChanged,
                        &PlatformLoginModel::accountChanged})
        connect(this, signal, this, &PlatformLoginModel::bindingStateChanged);
    // serverIndex is derived from serverID alone.
    connect(this, &PlatformLoginModel::serverIDChanged, this, &PlatformLoginModel::serverIndexChanged);
}

bool PlatformLoginModel::parsesAsAddress(const QString& text) {
    if (text.isEmpty())
        return false;
    const auto components = UrlComponents::parse(text);
    // The parse must succeed and also yield a string form; either failure counts as no address.
    return components && components->string().has_value();
}

bool PlatformLoginModel::canSaveAndConnect(const QString& serverID, bool enabled, const QString& selected) {
    // Example: serverID "x" with remote access on and no selection gives false. With remote access
    // off it gives true, since a service is needed only when remote access is on.
    return !serverID.isEmpty() && !(enabled && selected.isEmpty());
}

bool PlatformLoginModel::showsSignOut(const QString& address, const QString& account) {
    return !address.isEmpty() && !account.isEmpty();
}

QString PlatformLoginModel::text(const QString& key, const QString& absent) const {
    // An absent key reads as the given fallback; for example, apiPort with nothing stored reads as
    // its default port.
    return defaults_.string(key).value_or(absent);
}

PlatformLoginModel::Written PlatformLoginModel::writeText(const QString& key, const QString& value,
                                                          const QString& absent) {
    // The comparison uses the value as read, fallback included. Writing the default port to an
    // absent key is therefore "unchanged", yet it is still written so the key becomes stored.
    const bool changed = text(key, absent) != value;
    if (!changed && defaults_.contains(key))
        return Written::unchanged;
    if (!defaults_.setString(key, value)) {
        showNotKept();
        return Written::refused;
    }
    // A successful write brings back any notice that the not-kept text replaced.
    settingKept();
    return changed ? Written::changed : Written::unchanged;
}

PlatformLoginModel::Written PlatformLoginModel::writeText(const QString& key, const QString& value,
                                                          void (PlatformLoginModel::*changed)(),
                                                          const QString& absent) {
    const Written written = writeText(key, value, absent);
    // Refused, the field reads the stored text again.
    if (written != Written::unchanged)
        emit(this->*changed)();
    return written;
}

void PlatformLoginModel::showNotKept() {
    // During a repeated refusal the remembered notice stays the first one replaced, not the
    // not-kept text itself. It is set after setNotice because setNotice clears it. Example: with
    // notice A, a refusal remembers A, and a second refusal still remembers A.
    const QString shown = replacedNotice_.value_or(notice_);
    setNotice(MonitorStore::notKeptText());
    replacedNotice_ = shown;
}

void PlatformLoginModel::settingKept() {
    // This acts only while a not-kept notice is pending; setNotice then clears the pending value.
    if (const std::optional<QString> replaced = replacedNotice_)
        setNotice(*replaced);
}

bool PlatformLoginModel::enabled() const {
    // An absent key reads as off.
    return defaults_.boolean(enabledKey, false);
}

void PlatformLoginModel::setEnabled(bool on) {
    writeEnabled(on);
}

PlatformLoginModel::Written PlatformLoginModel::writeEnabled(bool on) {
    const bool changed = enabled() != on;
    if (!changed && defaults_.contains(enabledKey))
        return Written::unchanged;
    if (!defaults_.setBool(enabledKey, on)) {
        // The switch shows what is stored, and routing goes on as it was.
        emit enabledChanged();
        showNotKept();
        return Written::refused;
    }
    settingKept();
    // When the same value was written only because the key was absent, nothing is emitted and no
    // restart happens.
    if (!changed)
        return Written::unchanged;
    emit enabledChanged();
    // Only a real change restarts the coordinator, so it picks up the new switch.
    saveAndConnect();
    return Written::changed;
}

QString PlatformLoginModel::serverID() const {
    return text(serverIDKey);
}

void PlatformLoginModel::setServerID(const QString& value) {
    writeText(serverIDKey, value, &PlatformLoginModel::serverIDChanged);
}

QString PlatformLoginModel::apiPort() const {
    return text(apiPortKey, defaultApiPort);
}

void PlatformLoginModel::setApiPort(const QString& value) {
    writeText(apiPortKey, value, &PlatformLoginModel::apiPortChanged, defaultApiPort);
}

QString PlatformLoginModel::rtspPort() const {
    return text(rtspPortKey, defaultRtspPort);
}

void PlatformLoginModel::setRtspPort(const QString& value) {
    writeText(rtspPortKey, value, &PlatformLoginModel::rtspPortChanged, defaultRtspPort);
}

QString PlatformLoginModel::wanAPI() const {
    return text(wanAPIKey);
}

void PlatformLoginModel::setWanAPI(const QString& value) {
    writeText(wanAPIKey, value, &PlatformLoginModel::wanAPIChanged);
}

QString PlatformLoginModel::wanRTSP() const {
    return text(wanRTSPKey);
}

void PlatformLoginModel::setWanRTSP(const QString& value) {
    writeText(wanRTSPKey, value, &PlatformLoginModel::wanRTSPChanged);
}

QString PlatformLoginModel::address() const {
    return text(addressKey);
}

void PlatformLoginModel::setAddress(const QString& value) {
    writeText(addressKey, value, &PlatformLoginModel::addressChanged);
}

QString PlatformLoginModel::account() const {
    return text(accountKey);
}

void PlatformLoginModel::setAccount(const QString& value) {
    writeText(accountKey, value, &PlatformLoginModel::accountChanged);
}

QString PlatformLoginModel::selected() const {
    return text(selectedKey);
}

void PlatformLoginModel::setSelected(const QString& value) {
    writeSelected(value);
}

PlatformLoginModel::Written PlatformLoginModel::writeSelected(const QString& value) {
    const Written written = writeText(selectedKey, value, &PlatformLoginModel::selectedChanged);
    // Service rows carry a checked flag taken from the selection, so the list is announced again
    // whenever the selection changes or its write is refused.
    if (written != Written::unchanged)
        emit servicesChanged();
    return written;
}

void PlatformLoginModel::setPassword(const QString& value) {
    if (password_ == value)
        return;
    password_ = value;
    emit passwordChanged();
}

QVariantList PlatformLoginModel::serviceRows() const {
    const QString chosen = selected();
    QVariantList rows;
    for (const PlatformService& service : services_)
        rows.append(QVariantMap{{QStringLiteral("id"), service.id},
                                {QStringLiteral("name"), service.name},
                                {QStringLiteral("available"), service.available},
                                {QStringLiteral("checked"), service.id == chosen}});
    return rows;
}

QString PlatformLoginModel::status() const {
    return network_.status();
}

QVariantList PlatformLoginModel::serverChoices() const {
    // The placeholder comes first with an empty value, so index 0 means no server and saved server
    // i sits at index i + 1.
    QVariantList choices{QVariantMap{{QStringLiteral("name"), QStringLiteral("请选择")},
                                     {QStringLiteral("value"), QString()}}};
    for (const MonitorServer& server : store_.servers())
        choices.append(QVariantMap{{QStringLiteral("name"), server.name},
                                   {QStringLiteral("value"), json::uuidText(server.id)}});
    return choices;
}

int PlatformLoginModel::serverIndex() const {
    const QString bound = serverID();
    // An empty binding selects the placeholder. Example: binding the second saved server's id
    // returns 2.
    if (bound.isEmpty())
        return 0;
    const auto& servers = store_.servers();
    for (qsizetype i = 0; i < servers.size(); ++i)
        if (json::uuidText(servers[i].id) == bound)
            return int(i) + 1;
    // A stored value that names no saved server matches no choice.
    return -1;
}

bool PlatformLoginModel::canSaveAndConnect() const {
    return canSaveAndConnect(serverID(), enabled(), selected());
}

bool PlatformLoginModel::showsSignOut() const {
    return showsSignOut(address(), account());
}

void PlatformLoginModel::choose(const QString& serviceID) {
    // An id that is not listed, or a listed service that is unavailable, is ignored.
    for (const PlatformService& service : services_)
        if (service.id == serviceID && service.available)
            return setSelected(serviceID);
}

void PlatformLoginModel::chooseServer(int index) {
    const QVariantList choices = serverChoices();
    // An out-of-range index, including the -1 that serverIndex can report, is ignored. Index 0
    // writes the empty value and clears the binding.
    if (index < 0 || index >= choices.size())
        return;
    setServerID(choices[index].toMap().value(QStringLiteral("value")).toString());
}

void PlatformLoginModel::setBusy(bool on) {
    if (busy_ == on)
        return;
    busy_ = on;
    emit busyChanged();
}

void PlatformLoginModel::setNotice(const QString& notice) {
    // Any new notice ends the pending not-kept state, even when the text is the same.
    replacedNotice_.reset();
    if (notice_ == notice)
        return;
    notice_ = notice;
    emit noticeChanged();
}

void PlatformLoginModel::setServices(QList<PlatformService> services) {
    services_ = std::move(services);
    emit servicesChanged();
}

void PlatformLoginModel::saveAndConnect() {
    // The store is handed over before the restart so the coordinator starts with it.
    network_.setStore(&store_);
    network_.restart();
}

void PlatformLoginModel::signIn() {
    // While a sign-in runs, further presses do nothing.
    if (busy_)
        return;
    setBusy(true);
    const QString typedPassword = password_;
    // The field is emptied before the request, so the typed password serves this one attempt and
    // must be typed again after a failure.
    setPassword(QString());
    const QString trimmedAddress = text::trimmed(address());
    const QString trimmedAccount = text::trimmed(account());
    // Only trimmed copies are checked and sent; the stored fields keep what was typed.
    if (!parsesAsAddress(trimmedAddress) || trimmedAccount.isEmpty()) {
        setNotice(missingFieldsNotice);
        setBusy(false);
        emit signInFinished();
        return;
    }
    // The coroutine gets copies of every value and a guarded pointer to the model. The username is
    // the account as stored, while the client's second argument is the trimmed account.
    [](QPointer<PlatformLoginModel> self, QString base, QString nameSpace, QString username,
       QString password) -> QCoro::Task<void> {
        std::optional<QList<PlatformService>> listed;
        std::exception_ptr error;
        try {
            auto client = makeClient(base, nameSpace, self->network_);
            // With no password it goes straight to listing services; a loginRequired error then
            // asks for the password.
            if (!password.isEmpty())
                co_await client->login(username, password);
            listed = co_await client->services();
        } catch (...) {
            error = std::current_exception();
        }
        // The screen may have gone away meanwhile; its state then goes nowhere.
        if (!self)
            co_return;
        if (listed) {
            const QString chosen = self->selected();
            // The selection survives only if the new list still contains it; otherwise it is
            // cleared.
            const bool stillListed = std::any_of(listed->begin(), listed->end(),
                                                 [&](const PlatformService& s) { return s.id == chosen; });
            self->setServices(std::move(*listed));
            // A still-listed selection needs no write. Otherwise the clear counts as kept unless
            // the write was refused.
            const bool kept = stillListed || self->writeSelected(QString()) != Written::refused;
            self->setNotice(self->services_.isEmpty() ? QStringLiteral("当前账号没有授权服务。")
                                                      : QStringLiteral("请选择要绑定的授权服务。"));
            // This comes after the service notice, so the not-kept text takes its place and
            // remembers it for later.
            if (!kept)
                self->showNotKept();
        } else if (NetworkError::is(error, NetworkError::Kind::loginRequired)) {
            self->setNotice(QStringLiteral("请填写密码重新登录。"));
        } else {
            self->setNotice(QStringLiteral("平台登录或读取服务失败，请检查地址、账号和网络。"));
        }
        self->setBusy(false);
        emit self->signInFinished();
    }(this, trimmedAddress, trimmedAccount, account(), typedPassword);
}

void PlatformLoginModel::signOut() {
    // Remote access that could not be switched off stays on: nothing is signed out under it.
    if (writeEnabled(false) == Written::refused) {
        emit signOutFinished();
        return;
    }
    network_.restart();
    // Trimmed as the sign-in trims it, so the sign-out reaches the session the sign-in stored.
    const QString trimmedAddress = text::trimmed(address());
    // An address that does not parse can reach no platform. The sign-out is then only local:
    // services and selection are cleared.
    if (!parsesAsAddress(trimmedAddress)) {
        setServices({});
        const bool kept = writeSelected(QString()) != Written::refused;
        setNotice(QStringLiteral("已退出平台账号。"));
        if (!kept)
            showNotKept();
        emit signOutFinished();
        return;
    }
    const QString trimmedAccount = text::trimmed(account());
    // The account is stored trimmed, so later reads match the session key the sign-in used.
    const bool accountKept =
        writeText(accountKey, trimmedAccount, &PlatformLoginModel::accountChanged) != Written::refused;
    [](QPointer<PlatformLoginModel> self, QString base, QString nameSpace, QString selected,
       bool accountKept) -> QCoro::Task<void> {
        bool done = false;
        try {
            auto client = makeClient(base, nameSpace, self->network_);
            // Cached data for the bound service is removed only when the selection parses as a
            // UUID; otherwise only the logout runs.
            if (const auto service = json::parseUuid(selected))
                co_await client->removeCached(*service);
            co_await client->logout();
            done = true;
        } catch (...) {
            // Every failure reads the same to the user; the platform's own error stays unshown.
        }
        if (!self)
            co_return;
        if (done) {
            self->setServices({});
            // If either the selection write or the earlier account write was refused, the not-kept
            // notice shows.
            const bool kept = self->writeSelected(QString()) != Written::refused && accountKept;
            self->setNotice(QStringLiteral("已退出平台账号。"));
            if (!kept)
                self->showNotKept();
        } else {
            // On failure the services and selection stay as they were, so the user can retry.
            self->setNotice(QStringLiteral("退出失败，请重试。"));
        }
        emit self->signOutFinished();
    }(this, trimmedAddress, trimmedAccount, selected(), accountKept);
}

} // namespace tavori

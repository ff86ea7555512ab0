// One evaluation pass of the remote-access coordinator: keep the active pair, move back to the
// LAN when the recovery policy allows, else try LAN, WAN and the tunnel in that order.
#include "core/monitorerror.h"
#include "core/monitornetwork.h"
#include "core/monitorstore.h"
#include "core/routecheck.h"
#include "core/sourcevalidation.h"

#include "platform/strictjson.h"
#include "platform/textrules.h"

#include <brindle/network/keychainstore.h>
#include <brindle/network/networkerror.h>
#include <brindle/network/platformclient.h>
#include <brindle/tailcat/tailcatdriver.h>

#include <QUrl>

namespace tavori {

namespace {

using brindle::network::NetworkError;

// A check's failure, or none (a task cannot give an exception_ptr itself).
struct Outcome {
    // Null when the check passed; a non-null error is inspected by the caller rather than thrown
    // through it.
    std::exception_ptr error;
};

// Rethrows the stored failure only to test its type: a MonitorError of case authenticationRequired
// gives true, and every other exception gives false.
bool isAuthentication(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const MonitorError& e) {
        return e.errorCase() == MonitorError::Case::authenticationRequired;
    } catch (...) {
        return false;
    }
}

// A tunnel port: decimal digits with an optional leading "+", 1 to 65535.
quint16 tunnelPort(const QString& text) {
    QStringView digits = text;
    if (digits.startsWith(u'+'))
        digits = digits.mid(1);
    if (digits.isEmpty())
        throw NetworkError::invalidConfiguration();
    // Digits are added one at a time and the value is rejected as soon as it passes 65535, so it
    // cannot overflow: "+1987" gives 1987, "70000" fails on its fifth digit, and "", "+", "0" and
    // " 80" all fail.
    quint32 value = 0;
    for (const QChar c : digits) {
        if (c < u'0' || c > u'9')
            throw NetworkError::invalidConfiguration();
        value = value * 10 + quint32(c.unicode() - u'0');
        if (value > 65535)
            throw NetworkError::invalidConfiguration();
    }
    if (value == 0)
        throw NetworkError::invalidConfiguration();
    return quint16(value);
}

// Every "/" removed from both ends.
QString withoutSlashes(QString text) {
    while (text.startsWith(u'/'))
        text.remove(0, 1);
    while (text.endsWith(u'/'))
        text.chop(1);
    return text;
}

// Built outside the coroutines: g++ 12 cannot keep an initializer list in a coroutine frame.
MonitorNetwork::Drivers pairOf(std::shared_ptr<brindle::tailcat::TailcatDriver> api,
                               std::shared_ptr<brindle::tailcat::TailcatDriver> rtsp) {
    // The API driver goes first and the RTSP driver second; stopInOrder stops them in that order.
    MonitorNetwork::Drivers drivers;
    drivers.push_back(std::move(api));
    drivers.push_back(std::move(rtsp));
    return drivers;
}

// The LAN pair is the server's own stored addresses, so any edit to them gives a different pair.
MonitorRoutePair lanPair(const MonitorServer& server) {
    return {server.apiURL, server.rtspURL, QString::fromUtf8("局域网")};
}

// Each driver is stopped and awaited before the next one; if a stop throws, the loop ends and the
// later drivers are not stopped.
QCoro::Task<void> stopInOrder(MonitorNetwork::Drivers drivers) {
    for (const auto& driver : drivers)
        co_await driver->stop();
}

} // namespace

// Uses the network's clock, so the check's time-outs run on the same clock as this pass's sleeps.
QCoro::Task<void> MonitorNetwork::checked(MonitorRoutePair pair, MonitorServer server, QString password,
                                          CancelToken token) {
    co_await RouteCheck::checked(std::move(pair), std::move(server), std::move(password), clock_,
                                 std::move(token));
}

QCoro::Task<void> MonitorNetwork::evaluate(CancelToken token) {
    // Every text this pass writes, and its commits, hold only while no stop() came in between.
    const quint64 gen = generation_;
    const auto bound = serverID();
    // found stays empty when there is no store, when nothing is bound, or when the bound ID names
    // no stored server.
    std::optional<MonitorServer> found;
    if (store_ && bound) {
        for (const MonitorServer& s : store_->servers())
            if (s.id == *bound) {
                found = s;
                break;
            }
    }
    if (!found) {
        setPassStatus(QString::fromUtf8("请选择绑定的 NAS"), gen);
        // The route belonged to a server that is no longer bound: its tunnel must not stay up.
        dropActive();
        co_return;
    }
    // A copy, so the awaits below work on fixed values even if the store's list changes meanwhile.
    const MonitorServer server = *found;
    const QString b = binding();
    const MonitorRoutePair lan = lanPair(server);
    // Edited addresses of the bound server are a new route context, as a new binding is.
    if (active_ && (!activeBinding_ || *activeBinding_ != b || activeLan_ != lan)) {
        restart();
        co_return;
    }
    // A missing or unreadable password comes back empty, and the checks still run with it.
    const QString password = co_await store_->serverPassword(server.id);
    // The keychain may have taken its time (an unlock prompt); a stop meanwhile ends the pass.
    if (generation_ != gen || token.isCancelled())
        co_return;

    std::exception_ptr failure;
    // A check's failure, or none; cancellation of the pass is checked after each.
    auto attempt = [&](MonitorRoutePair pair) -> QCoro::Task<Outcome> {
        try {
            co_await checked(pair, server, password, token);
            token.throwIfCancelled();
        } catch (...) {
            co_return Outcome{std::current_exception()};
        }
        co_return Outcome{};
    };

    try {
        if (active_) {
            const MonitorRoutePair current = *active_;
            // When the active pair passes, it is kept. If it is not the LAN pair, the LAN is
            // checked too, and the promotion policy decides from the API URL, the LAN result and
            // the uptime whether to switch back.
            std::exception_ptr error = (co_await attempt(current)).error;
            if (!error) {
                if (generation_ == gen)
                    connectedStatus(current.kind, true);
                // Only the kind is compared, so an active pair labelled as LAN ends the pass
                // without a promotion check.
                if (current.kind == lan.kind)
                    co_return;
                const bool lanWorks = !(co_await attempt(lan)).error;
                if (promotion_.observe(server.apiURL, lanWorks, clock_->uptime()))
                    commit(lan, {}, gen, b, lan, token);
                co_return;
            }
            if (isAuthentication(error))
                std::rethrow_exception(error);
            // A non-authentication failure gets one retry after half a second. A second success
            // keeps the pair without setting any status; a second failure falls through to the
            // full LAN, WAN and tunnel search.
            token.throwIfCancelled();
            co_await clock_->sleep(0.5, token);
            error = (co_await attempt(current)).error;
            if (!error)
                co_return;
            if (isAuthentication(error))
                std::rethrow_exception(error);
            token.throwIfCancelled();
        }

        setPassStatus(QString::fromUtf8("正在检查局域网入口…"), gen);
        // The LAN comes first; when it passes, it is committed and the WAN and the tunnel are not
        // tried.
        if (const auto error = (co_await attempt(lan)).error) {
            if (isAuthentication(error))
                std::rethrow_exception(error);
            token.throwIfCancelled();
        } else {
            commit(lan, {}, gen, b, lan, token);
            co_return;
        }

        // The WAN is tried only when both addresses are set. The candidate goes through
        // SourceValidation and the pair is built from its result, so anything that step throws
        // reaches the final catch and the tunnel is skipped.
        const QString wanAPI = defaults_.string(QString::fromUtf8("network.wanAPI")).value_or(QString());
        const QString wanRTSP = defaults_.string(QString::fromUtf8("network.wanRTSP")).value_or(QString());
        if (!wanAPI.isEmpty() && !wanRTSP.isEmpty()) {
            MonitorServer candidate = server;
            candidate.apiURL = wanAPI;
            candidate.rtspURL = wanRTSP;
            const MonitorServer validated = SourceValidation::serverConfiguration(candidate).server;
            const MonitorRoutePair wan{validated.apiURL, validated.rtspURL, QString::fromUtf8("公网")};
            if (const auto error = (co_await attempt(wan)).error) {
                if (isAuthentication(error))
                    std::rethrow_exception(error);
                token.throwIfCancelled();
            } else {
                // Every commit gets the LAN pair as its LAN context, whichever route is chosen.
                commit(wan, {}, gen, b, lan, token);
                co_return;
            }
        }

        // The tunnel is the last route; its failure ends the pass through the catch below.
        co_await viaTunnel(server, password, gen, b, token);
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }

    // A cancelled pass leaves the status as it is. Otherwise an authentication failure, an expired
    // platform login, or any other failure each gets its own text.
    if (isCancellation(failure))
        co_return;
    if (isAuthentication(failure))
        setPassStatus(QString::fromUtf8("NAS 认证失败，请检查账号密码"), gen);
    else if (NetworkError::is(failure, NetworkError::Kind::loginRequired))
        setPassStatus(QString::fromUtf8("平台会话已过期，请人工重新登录"), gen);
    else
        setPassStatus(QString::fromUtf8("入口暂不可用，将自动重试；可检查平台登录和端口"), gen);
}

// Reads the platform URL, service, ports and account from settings. A bad value throws
// invalidConfiguration before any driver starts.
QCoro::Task<void> MonitorNetwork::viaTunnel(MonitorServer server, QString password, quint64 gen, QString b,
                                            CancelToken token) {
    setPassStatus(QString::fromUtf8("正在准备 Tailcat 双端口…"), gen);
    // Trimmed as the sign-in screen trims them, so both reach the same stored session.
    const QString platformText =
        text::trimmed(defaults_.string(QString::fromUtf8("network.platformURL")).value_or(QString()));
    const QUrl platformURL(platformText, QUrl::StrictMode);
    if (platformText.isEmpty() || !platformURL.isValid() || platformURL.isRelative())
        throw NetworkError::invalidConfiguration();
    const auto service =
        json::parseUuid(defaults_.string(QString::fromUtf8("network.selectedService")).value_or(QString()));
    if (!service)
        throw NetworkError::invalidConfiguration();
    // Unset ports default to "1987" and "18554", and both pass through the same 1 to 65535 check.
    const quint16 apiPort = tunnelPort(
        defaults_.string(QString::fromUtf8("network.apiPort")).value_or(QString::fromUtf8("1987")));
    const quint16 rtspPort = tunnelPort(
        defaults_.string(QString::fromUtf8("network.rtspPort")).value_or(QString::fromUtf8("18554")));
    const QString account =
        text::trimmed(defaults_.string(QString::fromUtf8("network.platformAccount")).value_or(QString()));

    const auto keychain = brindle::network::KeychainStore::create(platformNamespace());
    const auto client =
        brindle::network::PlatformClient::create(platformText, account, keychain, platformSessionOptions_);
    // Uses the cached tunnel configuration when there is one, and asks the platform for a fresh
    // one only when there is none.
    std::optional<brindle::network::TCConfiguration> configuration = co_await client->cached(*service);
    if (!configuration)
        configuration = co_await client->refresh(*service, token);

    // Both drivers share this base, made from the platform, account and service, and it is
    // suffixed "|api" or "|rtsp", so their identity strings differ.
    const QString identityBase = platformText + u'|' + account + u'|' + json::uuidText(*service);
    const auto apiDriver = std::make_shared<brindle::tailcat::TailcatDriver>(
        keychain, identityBase + QString::fromUtf8("|api"), apiPort);
    const auto rtspDriver = std::make_shared<brindle::tailcat::TailcatDriver>(
        keychain, identityBase + QString::fromUtf8("|rtsp"), rtspPort);

    // Each start has its own child token, so a start that is still running can be cancelled alone.
    const CancelToken apiToken = token.child();
    const CancelToken rtspToken = token.child();
    // Both starts begin before either is awaited.
    auto apiStart = apiDriver->start(*configuration, apiToken);
    auto rtspStart = rtspDriver->start(*configuration, rtspToken);
    bool apiEnded = false;
    bool rtspEnded = false;

    std::exception_ptr failure;
    try {
        // A start that was awaited has ended, whatever its outcome.
        apiEnded = true;
        // If the API start throws, rtspEnded is still false, so the cleanup cancels and awaits the
        // RTSP start instead of leaving it running.
        const QUrl apiURL = co_await apiStart;
        rtspEnded = true;
        QUrl rtspURL = co_await rtspStart;
        // The RTSP driver's address is given the rtsp scheme before it becomes the pair's RTSP
        // base.
        rtspURL.setScheme(QString::fromUtf8("rtsp"));
        const MonitorRoutePair pair{withoutSlashes(apiURL.toString()), withoutSlashes(rtspURL.toString()),
                                    QString::fromUtf8("Tailcat")};
        co_await checked(pair, server, password, token);
        token.throwIfCancelled();
        // A stop during the checks turns success into Cancelled, so the cleanup stops both drivers
        // instead of committing them.
        if (generation_ != gen)
            throw Cancelled();
        // The drivers are handed to commit only on this path; every failure stops them below.
        commit(pair, pairOf(apiDriver, rtspDriver), gen, b, lanPair(server), token);
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }

    // A start still running is cancelled and awaited; its result does not matter.
    if (!rtspEnded) {
        rtspToken.cancel();
        try {
            co_await rtspStart;
        } catch (...) {
        }
    }
    if (!apiEnded) {
        apiToken.cancel();
        try {
            co_await apiStart;
        } catch (...) {
        }
    }
    // Both drivers are stopped after any failure, API first, whether or not their starts
    // succeeded.
    co_await stopInOrder(pairOf(apiDriver, rtspDriver));
    // When the failure policy allows failover, the cached configuration is dropped, so the next
    // tunnel attempt refreshes it.
    if (brindle::network::FailurePolicy::permitsFailover(failure)) {
        try {
            co_await client->removeCached(*service);
        } catch (...) {
            // The next attempt refreshes anyway when the removal failed.
        }
    }
    // Rethrown so that evaluate's catch chooses the status text.
    std::rethrow_exception(failure);
}

} // namespace tavori

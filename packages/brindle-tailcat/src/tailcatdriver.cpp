/*
 * Runs tunnels through the bridge's C interface. `run` checks the port, claims a new generation
 * and closes the previous handle. It then takes the service's node identity from the cache, the
 * secure store, or a freshly made and saved key. Finally it creates a handle and blocks on the
 * bridge's start in a dedicated pool. The driver and each running start share the `State`, and
 * every step after an await compares the generation it claimed to learn whether it was superseded.
 */
#include "brindle/tailcat/tailcatdriver.h"

#include "platform/canceltoken.h"
#include "platform/urlerror.h"
#include <brindle/network/networkerror.h>

#include "tailcatbridge.h"

#include <QStringDecoder>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>

namespace brindle::tailcat {
namespace {

// Bridge starts block for up to half a minute each: they get threads of their own rather than
// filling the shared pool.
QThreadPool& startPool() {
    // Made once and never deleted, so its threads outlive any driver.
    static QThreadPool* pool = [] {
        auto* p = new QThreadPool;
        p->setMaxThreadCount(16);
        return p;
    }();
    return *pool;
}

// Address, warm-up and forward-dial failures become a cannot-connect error, like any failed
// connect; every other code becomes a TailcatError that carries it.
std::exception_ptr mapped(qint32 code) {
    if (code == BRTailcatErrorBadAddress || code == BRTailcatErrorWarmUpFailed ||
        code == BRTailcatErrorForwardDialFailed)
        return std::make_exception_ptr(tavori::UrlError(tavori::UrlError::Code::cannotConnectToHost));
    return std::make_exception_ptr(TailcatError::bridge(code));
}

struct StartResult {
    qint32 port = 0;
    qint32 code = 0;
};

} // namespace

// `generation` goes up on every start, stop and destruction; `handle` is the open tunnel, or 0
// when there is none.
struct TailcatDriver::State {
    std::shared_ptr<network::SecureStore> store;
    QString nameSpace;
    quint16 remotePort = 0;
    QHash<QString, QString> identities;
    quint64 handle = 0;
    qint64 generation = 0;

    // The field is zeroed before the close, so the state never names a handle that is being
    // closed.
    void closeCurrent() {
        quint64 h = handle;
        handle = 0;
        if (h != 0)
            BRTailcatClose(h);
    }
};

TailcatDriver::TailcatDriver(std::shared_ptr<network::SecureStore> store, QString identityNamespace,
                             quint16 remotePort)
    : state(std::make_shared<State>()) {
    state->store = std::move(store);
    state->nameSpace = std::move(identityNamespace);
    state->remotePort = remotePort;
}

TailcatDriver::~TailcatDriver() {
    // A start still in flight finds the generation moved on and closes its own handle.
    ++state->generation;
    state->closeCurrent();
}

QString TailcatDriver::identityKey(const QString& identityNamespace, const QString& serviceId) {
    return identityNamespace + QStringLiteral("|identity|") + serviceId;
}

quint64 TailcatDriver::currentHandle() const {
    return state->handle;
}

QCoro::Task<void> TailcatDriver::stop() {
    ++state->generation;
    state->closeCurrent();
    co_return;
}

QCoro::Task<QUrl> TailcatDriver::start(network::TCConfiguration configuration, tavori::CancelToken token) {
    return run(state, std::move(configuration), std::move(token));
}

QCoro::Task<QUrl> TailcatDriver::run(std::shared_ptr<State> s, network::TCConfiguration config,
                                     tavori::CancelToken token) {
    if (s->remotePort == 0)
        throw network::NetworkError::invalidConfiguration();
    // Claimed before the first await, so any start or stop that happens during the store calls
    // shows up as a changed generation.
    const qint64 g = ++s->generation;
    s->closeCurrent();

    const QString key = identityKey(s->nameSpace, config.service_id);
    QString keyText;
    // The cache spares a store round trip when the same service is started again on this driver.
    if (auto cached = s->identities.find(key); cached != s->identities.end()) {
        keyText = *cached;
    } else {
        std::optional<QByteArray> stored = co_await s->store->load(key);
        if (stored) {
            // Stored bytes that are not valid UTF-8 count as an unusable identity rather than
            // being decoded with replacement characters.
            QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
            keyText = utf8.decode(*stored);
            if (utf8.hasError())
                throw TailcatError::identity();
        } else {
            char* fresh = BRTailcatNewPrivateKey();
            if (!fresh)
                throw TailcatError::identity();
            keyText = QString::fromUtf8(fresh);
            BRTailcatFree(fresh);
            // The key is saved before it is used, so a failed save throws and the fresh identity
            // is neither used nor cached.
            co_await s->store->save(keyText.toUtf8(), key);
        }
        s->identities.insert(key, keyText);
    }

    token.throwIfCancelled();
    // A start or stop that ran during the store awaits wins; this start gives up before opening
    // any handle.
    if (s->generation != g)
        throw network::NetworkError::superseded();

    qint32 code = 0;
    const QByteArray address = config.tc.toUtf8(), privateKey = keyText.toUtf8();
    const quint64 h =
        BRTailcatCreateWithPort(address.constData(), privateKey.constData(), s->remotePort, &code);
    if (h == 0)
        std::rethrow_exception(mapped(code));
    // Recorded at once, so stop() or a newer start can close it while the start below blocks.
    s->handle = h;

    StartResult result;
    {
        // Cancelling closes the handle from whichever thread cancels; the bridge then ends the start.
        auto onCancel = token.onCancel([h] { BRTailcatClose(h); });
        // The blocking start runs off the main thread; leaving the block drops the cancel callback
        // before the result is examined.
        result = co_await QtConcurrent::run(&startPool(), [h] {
            StartResult r;
            r.port = BRTailcatStart(h, &r.code);
            return r;
        });
    }

    std::exception_ptr error;
    if (token.isCancelled())
        error = std::make_exception_ptr(tavori::Cancelled());
    else if (s->generation == g && s->handle == h) {
        if (result.port >= 1 && result.code == 0)
            co_return QUrl(QStringLiteral("http://127.0.0.1:") + QString::number(result.port) +
                           QStringLiteral("/"));
        error = mapped(result.code);
    } else {
        error = std::make_exception_ptr(network::NetworkError::superseded());
    }
    // The field is cleared only when no newer start has taken it over, because that start owns the
    // field then; this start's own handle is closed before the error is rethrown.
    if (s->generation == g)
        s->handle = 0;
    BRTailcatClose(h);
    std::rethrow_exception(error);
}

} // namespace brindle::tailcat

#include "core/routecheck.h"

#include "core/go2rtcclient.h"
#include "core/monitornetwork.h"

#include "platform/httpsession.h"
#include "platform/urlcomponents.h"
#include "platform/urlerror.h"

#include <brindle/network/networkerror.h>

#include <QNetworkProxy>
#include <QTcpSocket>
#include <qcoro/qcorosignal.h>

namespace tavori {

namespace {

using brindle::network::NetworkError;

// Lets only the first outcome of the TCP attempt through; later ones are ignored. Everything
// runs on the main thread, so a flag is the whole gate.
class ProbeGate : public QObject {
    Q_OBJECT
public:
    void finish(std::exception_ptr error) {
        if (done_)
            return;
        done_ = true;
        error_ = std::move(error);
        emit finished();
    }
    bool done() const { return done_; }
    std::exception_ptr error() const { return error_; }

signals:
    void finished();

private:
    bool done_ = false;
    std::exception_ptr error_;
};

QCoro::Task<void> connectOnce(QString host, quint16 port, std::shared_ptr<Clock> clock, CancelToken token) {
    // Both may be let go from inside their own signals: deleted later, never at once.
    const auto later = [](QObject* object) { object->deleteLater(); };
    auto gate = std::shared_ptr<ProbeGate>(new ProbeGate, later);
    auto socket = std::shared_ptr<QTcpSocket>(new QTcpSocket, later);
    socket->setProxy(QNetworkProxy::NoProxy);
    QObject::connect(socket.get(), &QTcpSocket::connected, gate.get(), [gate, socket] {
        gate->finish(nullptr);
        socket->abort();
    });
    QObject::connect(socket.get(), &QTcpSocket::errorOccurred, gate.get(),
                     [gate, socket](QAbstractSocket::SocketError error) {
                         gate->finish(std::make_exception_ptr(ConnectionError(error)));
                         socket->abort();
                     });
    const Scheduler::TimerId timer = clock->schedule(RouteCheck::connectTimeout, false, [gate, socket] {
        gate->finish(std::make_exception_ptr(UrlError(UrlError::Code::timedOut)));
        socket->abort();
    });
    // Cancellation may come from any thread: it only posts to the gate's thread.
    auto cancelled = token.onCancel([gate, socket] {
        QMetaObject::invokeMethod(gate.get(), [gate, socket] {
            gate->finish(std::make_exception_ptr(Cancelled()));
            socket->abort();
        });
    });
    socket->connectToHost(host, port);
    if (!gate->done())
        co_await qCoro(gate.get(), &ProbeGate::finished);
    cancelled.reset();
    clock->unschedule(timer);
    socket->disconnect();
    if (gate->error())
        std::rethrow_exception(gate->error());
}

} // namespace

QCoro::Task<void> RouteCheck::checked(MonitorRoutePair pair, MonitorServer server, QString password,
                                      std::shared_ptr<Clock> clock, CancelToken token) {
    MonitorServer candidate = server;
    candidate.apiURL = pair.api;
    candidate.rtspURL = pair.rtsp;

    HttpSessionOptions options;
    options.followRedirects = false;
    options.cookies = false;
    options.clock = clock;
    {
        // The session ends with this scope in every outcome, taking anything outstanding with it.
        Go2RTCClient client(std::make_shared<HttpSession>(std::move(options)), false, resourceTimeout);
        co_await client.testConnection(candidate, password, token);
    }

    const auto url = UrlComponents::parse(pair.rtsp);
    if (!url || !url->percentEncodedHost || url->percentEncodedHost->isEmpty())
        throw NetworkError::invalidConfiguration();
    // Probed where the player will connect: its stream library's default for the scheme.
    const bool secure = url->scheme && url->scheme->compare(QLatin1String("rtsps"), Qt::CaseInsensitive) == 0;
    const qint64 port = url->port().value_or(secure ? defaultRtspsPort : defaultRtspPort);
    if (port < 1 || port > 65535)
        throw NetworkError::invalidConfiguration();
    QString host = *url->percentEncodedHost;
    if (host.startsWith(u'[') && host.endsWith(u']'))
        host = host.mid(1, host.size() - 2);
    co_await connectOnce(QUrl::fromPercentEncoding(host.toUtf8()), quint16(port), std::move(clock),
                         std::move(token));
}

} // namespace tavori

#include "routecheck.moc"

#pragma once

// The peers of the remote-access tests, all local: the NAS simulator behind two relays that a
// test can take away (the LAN entry on 127.0.0.1, the WAN entry on 127.0.0.2), the platform
// simulator over TLS serving the tunnel configuration, and the NAS-side tunnel node forwarding
// to the simulator's API and RTSP ports.

#include "../tailcatbridge/peerprocess.h"

#include "core/monitornetwork.h"
#include "core/monitorstore.h"

#include "platform/clock.h"
#include "platform/waitfor.h"

#include "nassimprocess.h"
#include "platformsimulator.h"
#include "testcertificates.h"

#include <brindle/network/keychainstore.h>
#include <brindle/network/platformclient.h>
#include <brindle/network/tcconfiguration.h>

#include <QDir>
#include <QFile>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QRandomGenerator>
#include <QSet>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <vector>

namespace remoteaccess {

// Virtual time that also tells which waits are pending, by their length: the loop's 5 s, the
// second look's 0.5 s, the debounce's 0.15 s.
class TestClock final : public tavori::Clock {
public:
    double uptime() const override { return manual_.uptime(); }
    double wallNow() const override { return manual_.wallNow(); }
    TimerId schedule(double seconds, bool repeating, std::function<void()> callback) override {
        auto id = std::make_shared<TimerId>(0);
        *id = manual_.schedule(seconds, repeating, [this, id, repeating, callback] {
            if (!repeating)
                pending_.remove(*id);
            callback();
        });
        pending_.insert(*id, seconds);
        scheduled_[seconds] += 1;
        return *id;
    }
    void unschedule(TimerId id) override {
        pending_.remove(id);
        manual_.unschedule(id);
    }
    void advance(double seconds) { manual_.advance(seconds); }
    bool waiting(double seconds) const {
        for (double s : pending_)
            if (qFuzzyCompare(s, seconds))
                return true;
        return false;
    }
    // How many waits of this length were ever scheduled.
    int scheduled(double seconds) const { return scheduled_.value(seconds); }

private:
    tavori::ManualClock manual_;
    QHash<TimerId, double> pending_;
    QHash<double, int> scheduled_;
};

// Runs `start` and waits (real time) until the loop sleeps its 5 seconds once more: the pass
// that `start` began has ended. A second look at a failed pair runs out as it comes.
template <typename F>
bool pass(TestClock& clock, F start) {
    const int waits = clock.scheduled(5.0);
    start();
    const auto ended = [&] { return clock.scheduled(5.0) > waits && clock.waiting(5.0); };
    while (QTest::qWaitFor([&] { return ended() || clock.waiting(0.5); }, 60000)) {
        if (ended())
            return true;
        clock.advance(0.5);
    }
    return false;
}

// The next pass: the loop's wait runs out, then the pass runs against the peers.
inline bool nextPass(TestClock& clock) {
    return clock.waiting(5.0) && pass(clock, [&] { clock.advance(5.0); });
}

// A TCP entry that forwards to a local port and can be taken away (connections refused, open
// ones cut) and brought back on the same address and port.
class TcpRelay : public QObject {
public:
    TcpRelay(QHostAddress address, quint16 target) : address_(std::move(address)), target_(target) {
        connect(&server_, &QTcpServer::newConnection, this, &TcpRelay::accept);
    }
    // The first open picks a port below the system's ephemeral range: closed in between, a port
    // from that range can become another connection's local port, and the entry could not come
    // back on it.
    bool open() {
        if (port_ != 0)
            return server_.listen(address_, port_);
        const quint32 start = QRandomGenerator::global()->bounded(quint32(firstPort), quint32(lastPort) + 1);
        for (quint32 i = 0; i <= lastPort - firstPort; ++i) {
            const auto port = quint16(firstPort + (start - firstPort + i) % (lastPort - firstPort + 1));
            if (server_.listen(address_, port)) {
                port_ = port;
                return true;
            }
        }
        return false;
    }
    void close() {
        server_.close();
        for (const auto& socket : std::as_const(sockets_))
            if (socket)
                socket->abort();
        sockets_.clear();
    }
    quint16 port() const { return port_; }
    int accepted() const { return accepted_; }
    QString host() const { return address_.toString(); }

private:
    static constexpr quint16 firstPort = 20000, lastPort = 32767;

    void accept() {
        while (QTcpSocket* in = server_.nextPendingConnection()) {
            ++accepted_;
            auto* out = new QTcpSocket(this);
            in->setParent(this);
            sockets_ << in << out;
            auto pending = std::make_shared<QByteArray>();
            connect(in, &QTcpSocket::readyRead, this, [in, out, pending] {
                if (out->state() == QAbstractSocket::ConnectedState)
                    out->write(in->readAll());
                else
                    *pending += in->readAll();
            });
            connect(out, &QTcpSocket::connected, this, [out, pending] { out->write(*pending); });
            connect(out, &QTcpSocket::readyRead, this, [in, out] { in->write(out->readAll()); });
            connect(in, &QTcpSocket::disconnected, out, &QTcpSocket::disconnectFromHost);
            connect(out, &QTcpSocket::disconnected, in, &QTcpSocket::disconnectFromHost);
            connect(out, &QTcpSocket::errorOccurred, in, [in] { in->disconnectFromHost(); });
            connect(in, &QTcpSocket::disconnected, in, &QObject::deleteLater);
            connect(out, &QTcpSocket::disconnected, out, &QObject::deleteLater);
            out->connectToHost(QHostAddress::LocalHost, target_);
        }
    }

    QHostAddress address_;
    quint16 target_;
    quint16 port_ = 0;
    int accepted_ = 0;
    QTcpServer server_;
    QList<QPointer<QTcpSocket>> sockets_;
};

// A TCP port that never answers. Its accept queue is full and nothing accepts, so the kernel
// drops every further SYN; a port where nothing listens would refuse at once instead.
class SilentListener {
public:
    explicit SilentListener(const QHostAddress& host) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(host.toIPv4Address());
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd_, 0) != 0)
            return;
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        // Connections complete until the queue is full; the first one that does not was dropped.
        for (int i = 0; i < 8 && !silent_; ++i) {
            auto filler = std::make_unique<QTcpSocket>();
            filler->connectToHost(host, port_);
            if (filler->waitForConnected(1000))
                fillers_.push_back(std::move(filler));
            else
                silent_ = true;
        }
    }
    ~SilentListener() {
        fillers_.clear();
        if (fd_ >= 0)
            ::close(fd_);
    }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    bool isSilent() const { return silent_; }
    quint16 port() const { return port_; }

private:
    int fd_ = -1;
    quint16 port_ = 0;
    bool silent_ = false;
    std::vector<std::unique_ptr<QTcpSocket>> fillers_;
};

// This process's sockets as the kernel lists them: listeners on TCP and UDP sockets (a tunnel
// node holds UDP sockets while it lives), and TCP connections still waiting for an answer.
struct SocketCensus {
    int tcpListeners = 0;
    int udp = 0;
    int connecting = 0;
    friend bool operator==(const SocketCensus&, const SocketCensus&) = default;

    // Listeners on `ignored` ports (the test's own entries) are left out.
    static SocketCensus now(const QSet<quint16>& ignored = {}) {
        QSet<QByteArray> own;
        const QDir fds(QStringLiteral("/proc/self/fd"));
        for (const QString& name : fds.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
            char buffer[128] = {};
            const QByteArray path = QFile::encodeName(fds.filePath(name));
            const ssize_t n = readlink(path.constData(), buffer, sizeof(buffer) - 1);
            const QByteArray text(buffer, n > 0 ? int(n) : 0);
            if (text.startsWith("socket:["))
                own.insert(text.mid(8, text.size() - 9));
        }
        SocketCensus census;
        // `state` as the kernel writes it ("0A" listening, "02" a SYN sent); empty for any.
        const auto count = [&own, &ignored](const char* file, const QByteArray& state) {
            QFile table(QString::fromLatin1(file));
            int n = 0;
            if (!table.open(QIODevice::ReadOnly))
                return n;
            table.readLine();
            while (!table.atEnd()) {
                const QList<QByteArray> fields = table.readLine().simplified().split(' ');
                if (fields.size() <= 9 || !own.contains(fields.at(9)))
                    continue;
                const quint16 localPort = fields.at(1).split(':').value(1).toUShort(nullptr, 16);
                if ((state.isEmpty() || fields.at(3) == state) && !ignored.contains(localPort))
                    ++n;
            }
            return n;
        };
        census.tcpListeners = count("/proc/net/tcp", "0A") + count("/proc/net/tcp6", "0A");
        census.udp = count("/proc/net/udp", {}) + count("/proc/net/udp6", {});
        census.connecting = count("/proc/net/tcp", "02") + count("/proc/net/tcp6", "02");
        return census;
    }
};

// A loaded machine can take long to start the simulator and its cameras.
constexpr int simulatorStartLimitMs = 60000;

struct Peers {
    QTemporaryDir folder;
    tavori::nassim::NasSimProcess sim;
    std::unique_ptr<TcpRelay> lanApi, lanRtsp, wanApi, wanRtsp;
    std::unique_ptr<PeerProcess> node;
    platformsim::TestCertificates certificates;
    std::unique_ptr<platformsim::PlatformSimulator> platform;
    QUuid service = QUuid::createUuid();
    QString platformBase;
    QString error;

    // Everything up; false with the reason in `error`.
    bool start(const QStringList& simArguments, const std::vector<std::string>& extraNodeArguments = {}) {
        if (!sim.start(QStringList{QStringLiteral("--user"), QStringLiteral("admin"),
                                   QStringLiteral("--password"), QStringLiteral("pw")} +
                           simArguments,
                       &error, simulatorStartLimitMs))
            return false;
        lanApi = std::make_unique<TcpRelay>(QHostAddress(QStringLiteral("127.0.0.1")), sim.apiPort());
        lanRtsp = std::make_unique<TcpRelay>(QHostAddress(QStringLiteral("127.0.0.1")), sim.rtspPort());
        wanApi = std::make_unique<TcpRelay>(QHostAddress(QStringLiteral("127.0.0.2")), sim.apiPort());
        wanRtsp = std::make_unique<TcpRelay>(QHostAddress(QStringLiteral("127.0.0.2")), sim.rtspPort());
        for (auto* relay : {lanApi.get(), lanRtsp.get(), wanApi.get(), wanRtsp.get()})
            if (!relay->open()) {
                error = QStringLiteral("a relay cannot listen");
                return false;
            }
        std::vector<std::string> arguments = {
            TUNNEL_PEER, "node",
            "--forward", "1987=127.0.0.1:" + std::to_string(sim.apiPort()),
            "--forward", "18554=127.0.0.1:" + std::to_string(sim.rtspPort())};
        arguments.insert(arguments.end(), extraNodeArguments.begin(), extraNodeArguments.end());
        node = std::make_unique<PeerProcess>(arguments);
        if (!node->ready()) {
            error = QStringLiteral("the tunnel node did not start");
            return false;
        }
        certificates = platformsim::TestCertificates::create(folder.path());
        if (!certificates.isValid()) {
            error = QStringLiteral("no test certificates: ") + certificates.error;
            return false;
        }
        platform = std::make_unique<platformsim::PlatformSimulator>();
        platform->addAccount(QStringLiteral("alice"), QStringLiteral("secret"));
        platform->addService(
            {{"id", service.toString(QUuid::WithoutBraces).toUpper()},
             {"name", "Home NAS"},
             {"available", true},
             {"revision", 1}},
            brindle::network::TCConfiguration(service, 1, QString::fromStdString((*node)["address"]))
                .toJson());
        platform->server().useTls({certificates.leaf}, certificates.key);
        if (!platform->server().listen(QHostAddress::LocalHost)) {
            error = QStringLiteral("the platform cannot listen");
            return false;
        }
        platformBase = QStringLiteral("https://127.0.0.1:%1").arg(platform->server().port());
        tavori::HttpSessionOptions options;
        options.caCertificates = {certificates.ca};
        tavori::MonitorNetwork::shared().setPlatformSessionOptions(options);
        return true;
    }

    // A session stored for the account, as the sign-in screen leaves it.
    void signIn() {
        auto client = brindle::network::PlatformClient::create(
            platformBase, QStringLiteral("alice"),
            brindle::network::KeychainStore::create(tavori::MonitorNetwork::platformNamespace()),
            tavori::MonitorNetwork::shared().platformSessionOptions());
        tavori::waitFor(client->login(QStringLiteral("alice"), QStringLiteral("secret")));
    }

    // How many tunnel configurations the platform handed out.
    int connectionRequests() {
        int n = 0;
        for (const auto& request : platform->server().requests())
            if (request.path.endsWith("/connection"))
                ++n;
        return n;
    }

    QSet<quint16> relayPorts() const {
        QSet<quint16> ports;
        for (const auto* relay : {lanApi.get(), lanRtsp.get(), wanApi.get(), wanRtsp.get()})
            if (relay)
                ports.insert(relay->port());
        return ports;
    }

    QString lanAPI() const { return QStringLiteral("http://127.0.0.1:%1").arg(lanApi->port()); }
    QString lanRTSP() const { return QStringLiteral("rtsp://127.0.0.1:%1").arg(lanRtsp->port()); }
    QString wanAPI() const { return QStringLiteral("http://127.0.0.2:%1").arg(wanApi->port()); }
    QString wanRTSP() const { return QStringLiteral("rtsp://127.0.0.2:%1").arg(wanRtsp->port()); }

    // The settings of a bound server with every route configured.
    void configure(tavori::SettingsStore defaults, const QUuid& server) {
        defaults.setBool(QStringLiteral("network.enabled"), true);
        defaults.setString(QStringLiteral("network.serverID"),
                           server.toString(QUuid::WithoutBraces).toUpper());
        defaults.setString(QStringLiteral("network.platformURL"), platformBase);
        defaults.setString(QStringLiteral("network.platformAccount"), QStringLiteral("alice"));
        defaults.setString(QStringLiteral("network.selectedService"),
                           service.toString(QUuid::WithoutBraces).toUpper());
        defaults.setString(QStringLiteral("network.wanAPI"), wanAPI());
        defaults.setString(QStringLiteral("network.wanRTSP"), wanRTSP());
    }
};

} // namespace remoteaccess

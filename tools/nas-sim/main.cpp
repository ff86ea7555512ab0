// nas-sim: a local NAS for tests and the demo. See README.md for the command line and the
// control channel.

#include "nassimulator.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QRegularExpression>

#include <cstdio>

using namespace tavori::nassim;

namespace {

// Port 0 is accepted and lets the listener pick any free port. toUInt fails on negative or
// non-numeric text, and both cases get the same error.
quint16 portValue(const QCommandLineParser& parser, const QString& name) {
    bool ok = false;
    const uint port = parser.value(name).toUInt(&ok);
    if (!ok || port > 65535)
        throw ConfigError("--" + name.toStdString() + " takes a port from 0 to 65535");
    return static_cast<quint16>(port);
}

QSize sizeValue(const QCommandLineParser& parser, const QString& name) {
    // Each side needs two to four digits and must be even. "1280x720" is accepted; "1281x720" and
    // "8x8" are refused.
    static const QRegularExpression pattern(QStringLiteral("^(\\d{2,4})x(\\d{2,4})$"));
    const auto match = pattern.match(parser.value(name));
    if (!match.hasMatch() || match.captured(1).toInt() % 2 || match.captured(2).toInt() % 2)
        throw ConfigError("--" + name.toStdString() + " takes WIDTHxHEIGHT with even numbers, e.g. 1280x720");
    return {match.captured(1).toInt(), match.captured(2).toInt()};
}

QString basePathValue(QString path) {
    // Trailing slashes are dropped, so "/nas/" becomes "/nas", and "" or "/" serve the API at the
    // root.
    while (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    if (path.isEmpty())
        return {};
    // Each segment must begin with "/" and hold at least one allowed character, so "nas" and
    // "/nas//x" are refused.
    static const QRegularExpression pattern(QStringLiteral("^(/[A-Za-z0-9._~!$&'()*+,;=:@%-]+)+$"));
    if (!pattern.match(path).hasMatch())
        throw ConfigError("--base-path takes a path such as /nas");
    return path;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("nas-sim"));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("A local NAS: catalog API, go2rtc api, RTSP test cameras."));
    parser.addHelpOption();
    const QList<QCommandLineOption> options{
        {"port", "Port of the API (0 = any free port).", "port", "0"},
        {"alt-port", "Port of the second origin (0 = any free port).", "port", "0"},
        {"rtsp-port", "Port of the RTSP cameras (0 = any free port).", "port", "0"},
        {"control-port", "Port of the control channel (0 = any free port).", "port", "0"},
        {"user", "User for HTTP Basic and RTSP authentication.", "user"},
        {"password", "Password for HTTP Basic and RTSP authentication.", "password"},
        {"open", "Serve without authentication."},
        {"auth-failure", "Status for missing or wrong credentials: 401 or 403.", "status", "401"},
        {"no-challenge", "Send no WWW-Authenticate header with a 401."},
        {"base-path", "Serve the API under this path, e.g. /nas.", "path"},
        {"seed", "JSON file with the initial state.", "file"},
        {"revision", "Initial catalog revision.", "n"},
        {"version", "go2rtc version text that \"api\" answers.", "text"},
        {"control-token", "Secret of the control channel (random when not given).", "token"},
        {"no-rtsp", "Serve no RTSP cameras."},
        {"size", "Picture size of the main streams.", "WxH", "1280x720"},
        {"preview-size", "Picture size of the preview streams.", "WxH", "640x360"},
        {"fps", "Frames per second of every stream.", "n", "25"},
        {"picture", "What the cameras show: still (red over blue) or moving (title and clock).", "kind",
         "still"},
    };
    parser.addOptions(options);
    // process() handles --help and unknown options itself, before any of the checks below run.
    parser.process(app);

    SimulatorConfig config;
    try {
        if (!parser.positionalArguments().isEmpty())
            throw ConfigError("unexpected argument " + parser.positionalArguments().first().toStdString());
        // The seed is read first, so the options below override its user, password, revision and
        // version. --open can only switch on, so it never clears an open state taken from the
        // seed.
        if (parser.isSet("seed"))
            applySeedFile(parser.value("seed"), config);
        // Every port is always taken from its option, whose default is 0, so a port is never left
        // unset.
        config.apiPort = portValue(parser, "port");
        config.altPort = portValue(parser, "alt-port");
        config.rtspPort = portValue(parser, "rtsp-port");
        config.controlPort = portValue(parser, "control-port");
        if (parser.isSet("user"))
            config.user = parser.value("user");
        if (parser.isSet("password"))
            config.password = parser.value("password");
        if (parser.isSet("open"))
            config.open = true;
        // Auth failure and challenge come from the command line alone; the seed has no say in
        // them.
        const QString failure = parser.value("auth-failure");
        if (failure != "401" && failure != "403")
            throw ConfigError("--auth-failure takes 401 or 403");
        config.authFailure = failure.toInt();
        config.challenge = !parser.isSet("no-challenge");
        config.basePath = basePathValue(parser.value("base-path"));
        if (parser.isSet("revision")) {
            bool ok = false;
            config.revision = parser.value("revision").toLongLong(&ok);
            if (!ok)
                throw ConfigError("--revision takes an integer");
        }
        if (parser.isSet("version"))
            config.version = parser.value("version");
        // An unset token is empty text here, and the simulator then draws a random one.
        config.controlToken = parser.value("control-token");
        config.rtsp = !parser.isSet("no-rtsp");
        config.size = sizeValue(parser, "size");
        config.previewSize = sizeValue(parser, "preview-size");
        bool ok = false;
        config.fps = parser.value("fps").toInt(&ok);
        if (!ok || config.fps < 1 || config.fps > 60)
            throw ConfigError("--fps takes 1 to 60");
        const QString picture = parser.value("picture");
        if (picture != "still" && picture != "moving")
            throw ConfigError("--picture takes still or moving");
        config.picture = picture == "moving" ? Picture::moving : Picture::still;

        // The simulator's constructor checks the seeded cameras and start() binds the listeners;
        // both can throw ConfigError, which ends in exit code 2 like a bad option.
        NasSimulator simulator(config);
        simulator.start();
        // The ready line is flushed at once because a parent process waiting on the pipe starts
        // its test only when it sees this line.
        std::printf("%s\n", simulator.readyLine().toUtf8().constData());
        std::fflush(stdout);
        return app.exec();
    } catch (const ConfigError& error) {
        std::fprintf(stderr, "nas-sim: %s\n", error.what());
        // Exit code 2 marks a configuration error, distinct from whatever app.exec() returns.
        return 2;
    }
}

// The platform simulator as a program: serves the platform API over HTTPS on 127.0.0.1 with a
// throw-away certificate authority, for trying the client by hand.
#include "platformsimulator.h"
#include "testcertificates.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTextStream>
#include <QUuid>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Local HTTPS stand-in for the tunnel platform"));
    parser.addHelpOption();
    parser.addOption({"port", "Port on 127.0.0.1 (0 = any free one).", "port", "0"});
    parser.addOption({"account", "An account as user:password (repeatable).", "user:password"});
    parser.addOption(
        {"service", "A service as id:name:tc (repeatable); revision 1, available.", "id:name:tc"});
    parser.addOption({"token-lifetime", "Seconds a token lives.", "seconds", "3600"});
    parser.process(app);

    // openssl writes its files into this temporary folder, which is removed when main returns.
    QTemporaryDir folder;
    const auto certificates = platformsim::TestCertificates::create(folder.path());
    QTextStream out(stdout), err(stderr);
    if (!certificates.isValid()) {
        err << certificates.error << Qt::endl;
        return 1;
    }
    platformsim::PlatformSimulator simulator;
    // The value is parsed as a double, so fractional seconds are accepted.
    simulator.setTokenLifetime(parser.value("token-lifetime").toDouble());
    for (const QString& account : parser.values("account")) {
        // Splits at the first colon, so a password can contain colons. With no colon, indexOf
        // gives -1 and both user and password become the whole text.
        const qsizetype colon = account.indexOf(QLatin1Char(':'));
        simulator.addAccount(account.left(colon), account.mid(colon + 1));
    }
    for (const QString& service : parser.values("service")) {
        const QStringList parts = service.split(QLatin1Char(':'));
        const QString id = parts.value(0);
        // "a:b:c" gives id "a", name "b" and tc "c"; missing parts are empty. addService keys the
        // connection by the lower-case id, as the configuration's service_id is here.
        QJsonObject configuration{{"service_id", id.toLower()}, {"revision", 1}, {"tc", parts.value(2)}};
        simulator.addService({{"id", id}, {"name", parts.value(1)}, {"available", true}, {"revision", 1}},
                             QJsonDocument(configuration).toJson(QJsonDocument::Compact));
    }
    // Only the leaf is sent, so clients must trust the CA printed below.
    simulator.server().useTls({certificates.leaf}, certificates.key);
    // Port 0 lets the system pick a port; origin() then prints the one actually bound.
    if (!simulator.server().listen(QHostAddress::LocalHost, quint16(parser.value("port").toUInt()))) {
        err << "cannot listen" << Qt::endl;
        return 1;
    }
    QFile ca(certificates.caPath);
    ca.open(QIODevice::ReadOnly);
    // The CA's PEM text goes to standard output so the user can add it as a trusted root.
    out << "listening on " << simulator.server().origin() << "\n"
        << "trust this CA:\n"
        << ca.readAll();
    out.flush();
    return app.exec();
}

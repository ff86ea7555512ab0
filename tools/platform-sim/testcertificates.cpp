/*
 * Makes a certificate authority and a server certificate with the openssl command, in three steps.
 * The first makes a self-signed CA; the second makes the server key and a signing request; the
 * third signs the leaf with the CA, taking extensions from server.ext. The && chain stops at the
 * first step that fails and leaves its message in error. The PEM files are then loaded into Qt
 * types. The paths are filled in even when a step fails.
 */
#include "testcertificates.h"

#include <QDir>
#include <QFile>
#include <QProcess>

namespace platformsim {

namespace {

bool openssl(const QStringList& arguments, QString* error) {
    QProcess process;
    process.start(QStringLiteral("openssl"), arguments);
    // Waits up to 30 seconds. A timeout, a crash or a nonzero exit all fail, and the message names
    // the subcommand (the first argument) together with openssl's standard error.
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        *error = QStringLiteral("openssl %1: %2")
                     .arg(arguments.value(0), QString::fromLocal8Bit(process.readAllStandardError()));
        return false;
    }
    return true;
}

QByteArray readAll(const QString& path) {
    QFile file(path);
    // An unreadable file gives an empty array and so a null certificate or key, which isValid
    // catches.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

TestCertificates TestCertificates::create(const QString& folder) {
    TestCertificates out;
    const QDir dir(folder);
    const QString caKey = dir.filePath(QStringLiteral("ca.key"));
    out.caPath = dir.filePath(QStringLiteral("ca.pem"));
    out.keyPath = dir.filePath(QStringLiteral("server.key"));
    out.leafPath = dir.filePath(QStringLiteral("server.pem"));
    const QString csr = dir.filePath(QStringLiteral("server.csr"));
    const QString extensions = dir.filePath(QStringLiteral("server.ext"));
    {
        QFile file(extensions);
        if (!file.open(QIODevice::WriteOnly)) {
            out.error = QStringLiteral("cannot write %1").arg(extensions);
            return out;
        }
        file.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n"
                   "extendedKeyUsage=serverAuth\n"
                   "basicConstraints=CA:FALSE\n");
    }
    // Both certificates are valid for two days. -nodes leaves the keys unencrypted, so QSslKey can
    // read them without a passphrase.
    const bool made =
        openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", caKey, "-out", out.caPath,
                 "-days", "2", "-subj", "/CN=Tavori throw-away test CA", "-addext",
                 "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
                &out.error) &&
        openssl({"req", "-newkey", "rsa:2048", "-nodes", "-keyout", out.keyPath, "-out", csr, "-subj",
                 "/CN=localhost"},
                &out.error) &&
        openssl({"x509", "-req", "-in", csr, "-CA", out.caPath, "-CAkey", caKey, "-CAcreateserial", "-out",
                 out.leafPath, "-days", "2", "-extfile", extensions},
                &out.error);
    if (!made)
        return out;
    out.ca = QSslCertificate(readAll(out.caPath), QSsl::Pem);
    out.leaf = QSslCertificate(readAll(out.leafPath), QSsl::Pem);
    // QSsl::Rsa matches the rsa:2048 keys made above.
    out.key = QSslKey(readAll(out.keyPath), QSsl::Rsa, QSsl::Pem);
    if (!out.isValid())
        out.error = QStringLiteral("openssl wrote files Qt cannot read");
    return out;
}

} // namespace platformsim

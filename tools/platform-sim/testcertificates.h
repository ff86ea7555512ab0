#pragma once

#include <QList>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>

namespace platformsim {

// A throw-away certificate authority and a server certificate for 127.0.0.1 and localhost,
// made with the openssl command in `folder`. Empty `ca` when openssl failed.
struct TestCertificates {
    QSslCertificate ca;
    QSslCertificate leaf;
    QSslKey key;
    QString caPath, leafPath, keyPath;
    QString error; // what went wrong, when it did

    static TestCertificates create(const QString& folder);
    bool isValid() const { return !ca.isNull() && !leaf.isNull() && !key.isNull(); }
};

} // namespace platformsim

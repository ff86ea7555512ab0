#include "core/credentialstore.h"

#include "core/monitorerror.h"

#include <QStringDecoder>

namespace tavori {

const QString KeychainCredentialStore::schemaName = QStringLiteral("org.tavori.Credential");

KeychainCredentialStore::KeychainCredentialStore(QString service)
    : service_(std::move(service)), secrets_(schemaName) {}

std::optional<QString> KeychainCredentialStore::password(const QString& account) {
    std::optional<QByteArray> data;
    try {
        data = secrets_.lookup(service_, account);
    } catch (const SecretError& e) {
        throw MonitorError::credential(QString::number(e.code));
    }
    if (!data)
        return std::nullopt;
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(*data);
    if (decoder.hasError())
        throw MonitorError::credential(QStringLiteral("0"));
    return text;
}

void KeychainCredentialStore::setPassword(const QString& password, const QString& account) {
    try {
        if (password.isEmpty())
            secrets_.clear(service_, account);
        else
            secrets_.store(service_, account, password.toUtf8(), QStringLiteral("Tavori password"));
    } catch (const SecretError& e) {
        throw MonitorError::credential(QString::number(e.code));
    }
}

void KeychainCredentialStore::removePassword(const QString& account) {
    try {
        secrets_.clear(service_, account);
    } catch (const SecretError& e) {
        throw MonitorError::credential(QString::number(e.code));
    }
}

std::optional<QString> MemoryCredentialStore::password(const QString& account) {
    const auto it = values_.constFind(account);
    if (it == values_.constEnd())
        return std::nullopt;
    return *it;
}

void MemoryCredentialStore::setPassword(const QString& password, const QString& account) {
    if (password.isEmpty())
        values_.remove(account);
    else
        values_.insert(account, password);
}

void MemoryCredentialStore::removePassword(const QString& account) {
    values_.remove(account);
}

} // namespace tavori

#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QUuid>

namespace brindle::network {

// The tunnel configuration of one platform service. The same JSON object is the platform's
// reply and the cached keychain value: {"service_id": text, "revision": integer, "tc": text}.
struct TCConfiguration {
    QString service_id;  // a UUID in text form, as received
    qint64 revision = 0; // higher is newer
    QString tc;          // the tunnel address text

    TCConfiguration() = default;
    TCConfiguration(QString serviceIdText, qint64 revision, QString tc)
        : service_id(std::move(serviceIdText)), revision(revision), tc(std::move(tc)) {}
    // Takes the service as a UUID and keeps its canonical text in lower case.
    TCConfiguration(const QUuid& serviceID, qint64 revision, QString tc);

    // Throw `tavori::DecodingError` for a missing member or one of the wrong type; unknown
    // members are ignored.
    static TCConfiguration fromJson(const QByteArray& bytes);
    static TCConfiguration fromJsonObject(const QJsonObject& object);
    QJsonObject toJsonObject() const;
    QByteArray toJson() const; // compact

    friend bool operator==(const TCConfiguration&, const TCConfiguration&) = default;
};

// One service that the signed-in platform account may use.
struct PlatformService {
    QString id; // a UUID in text form
    QString name;
    bool available = false;
    qint64 revision = 0;

    PlatformService() = default;
    PlatformService(QString id, QString name, bool available, qint64 revision)
        : id(std::move(id)), name(std::move(name)), available(available), revision(revision) {}

    // All four members are required; throws `tavori::DecodingError`.
    static PlatformService fromJsonObject(const QJsonObject& object);

    friend bool operator==(const PlatformService&, const PlatformService&) = default;
};

} // namespace brindle::network

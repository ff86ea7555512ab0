#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QUuid>

#include <optional>

namespace tavori::nassim {

struct CatalogEntry {
    QUuid id;
    QString title;
    QString group;
    bool enabled = true;
    QString streamName;
    QString previewStreamName;
    QString sourceURL; // where the NAS pulls from; never part of a snapshot
};

// A write as a client sends it. Fields left out (only the control channel may leave
// any out) keep the camera's current value, or the default for a new camera.
struct CatalogWrite {
    std::optional<QString> title, group, streamName, previewStreamName, sourceURL;
    std::optional<bool> enabled;

    // Strict body of a client's write: all six members with their exact JSON types.
    static CatalogWrite fromClientBody(const QByteArray& body);
    // The control channel's form: any subset of the members.
    static CatalogWrite fromPartialBody(const QByteArray& body);
};

struct Refusal {
    int status;
    QString message;
};

// The catalog as the NAS keeps it: a revision and cameras in order. Every entry it holds
// passes the rules the clients apply when they merge it, so no client ever refuses it.
class CatalogState {
public:
    qint64 revision = 0;
    QList<CatalogEntry> entries;

    // Adds or changes one camera and raises the revision; the state is untouched on refusal.
    std::optional<Refusal> write(const QUuid& id, const CatalogWrite& write);
    std::optional<Refusal> remove(const QUuid& id);

    const CatalogEntry* find(const QUuid& id) const;

    // {"revision":…,"cameras":[…]}, as every catalog call answers.
    QJsonObject snapshot() const;
    // The same with each camera's source address, for the control channel only.
    QJsonObject privateView() const;

private:
    QString assignStreamName(const QUuid& id) const;
    bool streamNameTaken(const QString& name, const QUuid& except) const;
};

} // namespace tavori::nassim

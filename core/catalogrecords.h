#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUuid>

#include "core/monitorrecords.h"

namespace tavori {

// One camera of a NAS's shared catalog.
struct CatalogCamera {
    QUuid id;
    QString title;
    QString group;
    bool enabled = true;
    QString streamName;
    QString previewStreamName;
    friend bool operator==(const CatalogCamera&, const CatalogCamera&) = default;

    // How a client reads this entry: a go2rtc camera of the server that answered (not yet normalised).
    CameraSource asCameraOf(const QUuid& serverID) const;
};

// The NAS's answer to every catalog call: the whole catalog at one revision.
struct CatalogSnapshot {
    qint64 revision = 0;
    QList<CatalogCamera> cameras;
    friend bool operator==(const CatalogSnapshot&, const CatalogSnapshot&) = default;

    // Strict decoding; throws `DecodingError`.
    static CatalogSnapshot fromJson(const QByteArray& body);
};

// The body of a catalog write. `sourceURL` is an address for the NAS to pull from, or empty.
struct CatalogMutation {
    QString title;
    QString group;
    bool enabled = true;
    QString streamName;
    QString previewStreamName;
    QString sourceURL;

    // Compact JSON with the keys in field order.
    QByteArray toJson() const;
};

} // namespace tavori

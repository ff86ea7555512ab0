#pragma once

#include <QMetaType>
#include <QString>
#include <QUuid>

#include <optional>

namespace tavori {

// One go2rtc server on the NAS. Its password lives in the credential store, never here.
struct MonitorServer {
    Q_GADGET
    Q_PROPERTY(QUuid id MEMBER id)
    Q_PROPERTY(QString name MEMBER name)
    Q_PROPERTY(QString apiURL MEMBER apiURL)
    Q_PROPERTY(QString rtspURL MEMBER rtspURL)
    Q_PROPERTY(QString username MEMBER username)

public:
    QUuid id;
    QString name;
    QString apiURL;
    QString rtspURL;
    QString username;

    friend bool operator==(const MonitorServer&, const MonitorServer&) = default;
};

enum class SourceKind { go2rtc, direct };
enum class StreamQuality { fluid, high };

QString rawValue(SourceKind kind);
std::optional<SourceKind> sourceKindFromRaw(const QString& text);
QString rawValue(StreamQuality quality);
std::optional<StreamQuality> streamQualityFromRaw(const QString& text);

// One camera: a go2rtc stream of a server, or a direct address.
struct CameraSource {
    Q_GADGET
    Q_PROPERTY(QUuid id MEMBER id)
    Q_PROPERTY(QString title MEMBER title)
    Q_PROPERTY(QString group MEMBER group)
    Q_PROPERTY(bool enabled MEMBER enabled)
    Q_PROPERTY(QString kind READ kindText)
    Q_PROPERTY(QString serverIDText READ serverIDText)
    Q_PROPERTY(QString streamName MEMBER streamName)
    Q_PROPERTY(QString previewStreamName MEMBER previewStreamName)
    Q_PROPERTY(QString directURL MEMBER directURL)
    Q_PROPERTY(QString username MEMBER username)

public:
    QUuid id;
    QString title;
    QString group;
    bool enabled = true;
    SourceKind kind = SourceKind::go2rtc;
    std::optional<QUuid> serverID;
    QString streamName;
    QString previewStreamName;
    QString directURL;
    QString username;

    QString kindText() const { return rawValue(kind); }
    // Upper-case UUID text, or empty for a direct camera.
    QString serverIDText() const;

    friend bool operator==(const CameraSource&, const CameraSource&) = default;
};

} // namespace tavori

Q_DECLARE_METATYPE(tavori::MonitorServer)
Q_DECLARE_METATYPE(tavori::CameraSource)

#include <QJsonObject>
#include <QJsonValue>

namespace tavori {

// The JSON form of the library record: field names as keys, upper-case UUID text, no
// "serverID" key for a direct camera. Decoding throws `DecodingError`.
QJsonObject toJson(const MonitorServer& server);
QJsonObject toJson(const CameraSource& camera);
MonitorServer monitorServerFromJson(const QJsonValue& value, const QString& path = {});
CameraSource cameraSourceFromJson(const QJsonValue& value, const QString& path = {});

} // namespace tavori

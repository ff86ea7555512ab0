// The go2rtc "api" answer as a server may send it: no crash, no leak, and a version only from
// an object whose "version" is that non-empty text.
#include "core/go2rtcclient.h"
#include "core/monitorerror.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <cstdlib>

using namespace tavori;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray body(reinterpret_cast<const char*>(data), qsizetype(size));
    QString version;
    try {
        version = Go2RTCClient::versionFrom(body);
    } catch (const MonitorError&) {
        return 0;
    }
    const QJsonDocument document = QJsonDocument::fromJson(body);
    if (version.isEmpty() || !document.isObject() ||
        document.object().value(QStringLiteral("version")) != version)
        std::abort();
    return 0;
}

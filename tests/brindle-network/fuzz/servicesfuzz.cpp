// The service list: no crash, no leak, one service for each entry.
#include "replyfuzz.h"

#include "brindle/network/networkerror.h"
#include "platformreplies.h"

#include <QJsonArray>

using namespace brindle::network;
using namespace tavori;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::optional<QJsonObject> reply = replyObject(data, size);
    if (!reply)
        return 0;
    QList<PlatformService> services;
    try {
        services = replies::services(*reply);
    } catch (const DecodingError&) {
        return 0;
    } catch (const NetworkError&) {
        return 0;
    }
    require(services.size() == reply->value(QStringLiteral("services")).toArray().size());
    return 0;
}

// The service list: no crash, no leak, one service for each entry.
#include "replyfuzz.h"

#include "platformreplies.h"

#include <QJsonArray>

using namespace brindle::network;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qsizetype entries = -1;
    const auto services = accepted(data, size, [&entries](const QJsonObject& reply) {
        entries = reply.value(QStringLiteral("services")).toArray().size();
        return replies::services(reply);
    });
    if (services)
        require(services->size() == entries);
    return 0;
}

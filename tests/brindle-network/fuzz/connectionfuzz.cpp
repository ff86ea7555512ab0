// A service's connection answer: no crash, no leak; an accepted configuration is that service's
// and is cached in a form that reads back to the same configuration.
#include "replyfuzz.h"

#include "platformreplies.h"

using namespace brindle::network;
using namespace tavori;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QUuid service = *json::parseUuid(u"6B29FC40-CA47-1067-B31D-00DD010662DA");
    const auto configuration = accepted(
        data, size, [&service](const QJsonObject& reply) { return replies::connection(reply, service); });
    if (!configuration)
        return 0;
    require(json::parseUuid(configuration->service_id) == service);
    require(TCConfiguration::fromJson(configuration->toJson()) == *configuration);
    require(replies::connection(json::parseObject(configuration->toJson()), service) == *configuration);
    return 0;
}

// The sign-in answer: no crash, no leak; an accepted session is stored in a form that reads back
// to the same token and expiry.
#include "replyfuzz.h"

#include "platformreplies.h"

#include "platform/orderedjson.h"

using namespace brindle::network;
using namespace tavori;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const double now = 1.7e9;
    const auto session =
        accepted(data, size, [now](const QJsonObject& reply) { return replies::login(reply, now); });
    if (!session)
        return 0;
    const auto& [token, expiresAt] = *session;
    require(!token.isEmpty() && expiresAt > now);
    const QByteArray stored =
        json::orderedObject({{"token", json::valueText(token)}, {"expires_at", json::valueText(expiresAt)}});
    const QJsonObject back = json::parseObject(stored);
    require(json::requireString(back, QStringLiteral("token")) == token);
    require(json::requireDouble(back, QStringLiteral("expires_at")) == expiresAt);
    return 0;
}

// The sign-in answer: no crash, no leak; an accepted session is stored in a form that reads back
// to the same token and expiry.
#include "replyfuzz.h"

#include "brindle/network/networkerror.h"
#include "orderedjson.h"
#include "platformreplies.h"

using namespace brindle::network;
using namespace tavori;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::optional<QJsonObject> reply = replyObject(data, size);
    if (!reply)
        return 0;
    const double now = 1.7e9;
    QString token;
    double expiresAt = 0;
    try {
        std::tie(token, expiresAt) = replies::login(*reply, now);
    } catch (const DecodingError&) {
        return 0;
    } catch (const NetworkError&) {
        return 0;
    }
    require(!token.isEmpty() && expiresAt > now);
    const QByteArray stored = detail::jsonObject(
        {{"token", detail::jsonValue(token)}, {"expires_at", detail::jsonValue(expiresAt)}});
    const QJsonObject back = json::parseObject(stored);
    require(json::requireString(back, QStringLiteral("token")) == token);
    require(json::requireDouble(back, QStringLiteral("expires_at")) == expiresAt);
    return 0;
}

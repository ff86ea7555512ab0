#pragma once

#include "brindle/network/networkerror.h"

#include "platform/strictjson.h"

#include <QByteArray>
#include <QJsonObject>

#include <cstdint>
#include <cstdlib>
#include <optional>

// Reads the body as the client reads every answer (one strict JSON object) and hands it to
// `decode`; nothing when either refuses it as they may, with a decoding or an invalid-answer error.
template <typename Decode>
auto accepted(const std::uint8_t* data, std::size_t size, Decode decode)
    -> std::optional<decltype(decode(QJsonObject()))> {
    try {
        return decode(
            tavori::json::parseObject(QByteArray(reinterpret_cast<const char*>(data), qsizetype(size))));
    } catch (const tavori::DecodingError&) {
        return std::nullopt;
    } catch (const brindle::network::NetworkError&) {
        return std::nullopt;
    }
}

inline void require(bool holds) {
    if (!holds)
        std::abort();
}

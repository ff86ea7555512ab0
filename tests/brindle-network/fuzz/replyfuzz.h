#pragma once

#include <strictjson.h>

#include <QByteArray>
#include <QJsonObject>

#include <cstdint>
#include <cstdlib>
#include <optional>

// The body as the client reads every answer: one strict JSON object, or nothing.
inline std::optional<QJsonObject> replyObject(const std::uint8_t* data, std::size_t size) {
    try {
        return tavori::json::parseObject(QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)));
    } catch (const tavori::DecodingError&) {
        return std::nullopt;
    }
}

inline void require(bool holds) {
    if (!holds)
        std::abort();
}

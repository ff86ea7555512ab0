// libsecret first: its GLib headers use "signals" as a name, which Qt defines as a keyword.
#include <libsecret/secret.h>

#include "platform/secretservice.h"

namespace tavori {

namespace {

struct Schema {
    explicit Schema(const QByteArray& name) {
        schema.name = name.constData();
        schema.flags = SECRET_SCHEMA_NONE;
        schema.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        schema.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        schema.attributes[2] = {nullptr, SecretSchemaAttributeType(0)};
    }
    SecretSchema schema{};
};

void throwIf(GError* error) {
    if (error) {
        const int code = error->code;
        g_error_free(error);
        throw SecretError(code);
    }
}

} // namespace

SecretService::SecretService(QString schemaName) : schemaName_(schemaName.toUtf8()) {}

std::optional<QByteArray> SecretService::lookup(const QString& service, const QString& account) const {
    Schema schema(schemaName_);
    GError* error = nullptr;
    const QByteArray s = service.toUtf8(), a = account.toUtf8();
    SecretValue* value = secret_password_lookup_binary_sync(&schema.schema, nullptr, &error, "service",
                                                            s.constData(), "account", a.constData(), nullptr);
    throwIf(error);
    if (!value)
        return std::nullopt;
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    QByteArray secret(bytes, qsizetype(length));
    secret_value_unref(value);
    return secret;
}

void SecretService::store(const QString& service, const QString& account, const QByteArray& secret,
                          const QString& label) const {
    Schema schema(schemaName_);
    GError* error = nullptr;
    const QByteArray s = service.toUtf8(), a = account.toUtf8(), l = label.toUtf8();
    SecretValue* value = secret_value_new(secret.constData(), secret.size(), "application/octet-stream");
    secret_password_store_binary_sync(&schema.schema, SECRET_COLLECTION_DEFAULT, l.constData(), value,
                                      nullptr, &error, "service", s.constData(), "account", a.constData(),
                                      nullptr);
    secret_value_unref(value);
    throwIf(error);
}

void SecretService::clear(const QString& service, const QString& account) const {
    Schema schema(schemaName_);
    GError* error = nullptr;
    const QByteArray s = service.toUtf8(), a = account.toUtf8();
    secret_password_clear_sync(&schema.schema, nullptr, &error, "service", s.constData(), "account",
                               a.constData(), nullptr);
    throwIf(error);
}

} // namespace tavori

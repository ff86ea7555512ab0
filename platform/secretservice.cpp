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
        const int code =
            g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED) ? SecretError::cancelled : error->code;
        g_error_free(error);
        throw SecretError(code);
    }
}

struct Items {
    GList* list = nullptr;
    ~Items() { g_list_free_full(list, g_object_unref); }
};

struct Attributes {
    GHashTable* table;
    ~Attributes() { g_hash_table_unref(table); }
};

// The items matching the attributes, each asked to unlock when it is locked. libsecret's own
// lookup and clear take a dismissed unlock prompt for "no item", which would read as "no
// password" or a removal that did not happen; here a locked item stays visible.
void search(const SecretSchema& schema, const QString& service, const QString& account, bool all,
            GCancellable* cancellable, Items& out) {
    GError* error = nullptr;
    ::SecretService* secrets = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, cancellable, &error);
    throwIf(error);
    const QByteArray s = service.toUtf8(), a = account.toUtf8();
    const Attributes attributes{
        secret_attributes_build(&schema, "service", s.constData(), "account", a.constData(), nullptr)};
    const int flags = SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS | (all ? SECRET_SEARCH_ALL : 0);
    out.list = secret_service_search_sync(secrets, &schema, attributes.table, SecretSearchFlags(flags),
                                          cancellable, &error);
    g_object_unref(secrets);
    throwIf(error);
    for (GList* at = out.list; at; at = at->next) {
        if (secret_item_get_locked(SECRET_ITEM(at->data)))
            throw SecretError(SecretError::refused);
    }
}

} // namespace

SecretService::SecretService(QString schemaName)
    : schemaName_(schemaName.toUtf8()), cancellable_(g_cancellable_new(), g_object_unref) {}

std::optional<QByteArray> SecretService::lookup(const QString& service, const QString& account) const {
    Schema schema(schemaName_);
    Items items;
    search(schema.schema, service, account, false, cancellable_.get(), items);
    if (!items.list)
        return std::nullopt;
    SecretValue* value = secret_item_get_secret(SECRET_ITEM(items.list->data));
    // An unlocked item whose secret did not load.
    if (!value)
        throw SecretError(SecretError::refused);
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
    const gboolean stored = secret_password_store_binary_sync(
        &schema.schema, SECRET_COLLECTION_DEFAULT, l.constData(), value, cancellable_.get(), &error,
        "service", s.constData(), "account", a.constData(), nullptr);
    secret_value_unref(value);
    throwIf(error);
    // A dismissed prompt ends the store with no error and nothing stored, and a service may
    // answer a creation with no item and no error at all: only the item read back counts.
    if (!stored || lookup(service, account) != secret)
        throw SecretError(SecretError::refused);
}

void SecretService::clear(const QString& service, const QString& account) const {
    Schema schema(schemaName_);
    Items items;
    search(schema.schema, service, account, true, cancellable_.get(), items);
    for (GList* at = items.list; at; at = at->next) {
        GError* error = nullptr;
        const gboolean deleted = secret_item_delete_sync(SECRET_ITEM(at->data), cancellable_.get(), &error);
        throwIf(error);
        if (!deleted)
            throw SecretError(SecretError::refused);
    }
}

void SecretService::cancel() const {
    g_cancellable_cancel(cancellable_.get());
}

std::function<SecretOutcome()> lookupJob(SecretService secrets, QString service, QString account) {
    return [secrets, service, account] {
        SecretOutcome outcome;
        try {
            outcome.secret = secrets.lookup(service, account);
        } catch (const SecretError& error) {
            outcome.failure = error;
        }
        return outcome;
    };
}

std::function<SecretOutcome()> storeJob(SecretService secrets, QString service, QString account,
                                        std::optional<QByteArray> secret, QString label) {
    return [secrets, service, account, secret, label] {
        SecretOutcome outcome;
        try {
            if (secret)
                secrets.store(service, account, *secret, label);
            else
                secrets.clear(service, account);
        } catch (const SecretError& error) {
            outcome.failure = error;
        }
        return outcome;
    };
}

} // namespace tavori

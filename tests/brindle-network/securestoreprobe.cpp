// Started by the keychain tests in a session of their making (no bus at all, or a bus without a
// Secret Service): runs the secure store and the platform client over that session's keychain
// and prints one line per call, "<call> <outcome>", where the outcome is "nothing", "data",
// "ok", a count, "storage <status>", "loginRequired" or "other".
#include <brindle/network/keychainstore.h>
#include <brindle/network/networkerror.h>
#include <brindle/network/platformclient.h>

#include "platform/waitfor.h"

#include <QCoreApplication>

#include <cstdio>
#include <functional>

using namespace brindle::network;

namespace {

void print(const char* call, const std::function<QByteArray()>& body) {
    QByteArray outcome;
    try {
        outcome = body();
    } catch (const NetworkError& error) {
        if (error.kind == NetworkError::Kind::storage)
            outcome = "storage " + QByteArray::number(error.storageStatus);
        else if (error.kind == NetworkError::Kind::loginRequired)
            outcome = "loginRequired";
        else
            outcome = "other";
    } catch (...) {
        outcome = "other";
    }
    std::printf("%s %s\n", call, outcome.constData());
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    const QString nameSpace = application.arguments().value(1);
    const QString key = QStringLiteral("probe");
    auto store = KeychainStore::create(nameSpace);
    print("load",
          [&] { return tavori::waitFor(store->load(key)) ? QByteArray("data") : QByteArray("nothing"); });
    print("save", [&] {
        tavori::waitFor(store->save(QByteArray("x"), key));
        return QByteArray("ok");
    });
    print("delete", [&] {
        tavori::waitFor(store->save(std::nullopt, key));
        return QByteArray("ok");
    });
    // Nothing listens on port 9: the client may only get as far as its stored session.
    auto client =
        PlatformClient::create(QStringLiteral("https://127.0.0.1:9"), QStringLiteral("alice"), store);
    print("services", [&] { return QByteArray::number(tavori::waitFor(client->services()).size()); });
    return 0;
}

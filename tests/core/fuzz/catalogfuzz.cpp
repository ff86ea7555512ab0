// The catalog answer as a NAS may send it: decoded as the client decodes it, then merged into a
// library that already holds another server's cameras. No crash, no leak; only an answer with a
// camera the library cannot hold is refused, and that leaves the library as it was; an accepted
// one replaces exactly this server's cameras in their places, keeps the others, and is saved in a
// form that loads back to the same library.
#include "core/cameracatalogclient.h"
#include "core/monitorerror.h"
#include "core/monitorstore.h"
#include "core/sourcevalidation.h"
#include "platform/strictjson.h"
#include "platform/waitfor.h"

#include <QSet>
#include <QTemporaryDir>

#include <cstdlib>

using namespace tavori;

namespace {

const QString suiteName = QStringLiteral("fuzz.catalog");

MonitorServer otherServer() {
    MonitorServer server;
    server.id = *json::parseUuid(u"0B1D5E3A-6C0F-4E4B-9A57-3C2D1F0E9B11");
    server.name = QStringLiteral("second");
    server.apiURL = QStringLiteral("http://127.0.0.1:1984");
    server.rtspURL = QStringLiteral("rtsp://127.0.0.1:8554");
    server.username = QStringLiteral("admin");
    return server;
}

// Another server's catalog: one camera of its own, and one with an identifier the fuzzed answer
// may take over.
const QByteArray otherCatalog =
    R"({"revision":3,"cameras":[)"
    R"({"id":"5A1C0F6E-0D4B-4C1E-8E0A-1B2C3D4E5F60","title":"Gate","group":"Out","enabled":true,"streamName":"gate","previewStreamName":"gate_sub"},)"
    R"({"id":"7D3E2F1A-9B8C-4D5E-A6F7-0817263544A3","title":"Hall","group":"","enabled":false,"streamName":"hall","previewStreamName":""}]})";

void require(bool holds) {
    if (!holds)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The library record goes to a settings folder of this run only.
    static QTemporaryDir folder;
    qputenv("XDG_CONFIG_HOME", folder.path().toUtf8());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray body(reinterpret_cast<const char*>(data), qsizetype(size));
    CatalogSnapshot snapshot;
    try {
        snapshot = CameraCatalogClient::decodeAnswer(body);
    } catch (const DecodingError&) {
        return 0;
    } catch (const MonitorError&) {
        return 0;
    }
    QSet<QUuid> listed;
    for (const CatalogCamera& camera : snapshot.cameras)
        listed.insert(camera.id);
    require(snapshot.revision >= 0 && listed.size() == snapshot.cameras.size());

    SettingsStore defaults = SettingsStore::suite(suiteName);
    defaults.wipe();
    auto credentials = std::make_shared<MemoryCredentialStore>();
    MonitorStore store(defaults, credentials, true);
    const MonitorServer home = MonitorStore::defaultServer();
    tavori::waitFor(store.upsertServer(otherServer()));
    store.applyCatalog(CameraCatalogClient::decodeAnswer(otherCatalog), otherServer());
    require(store.cameras().size() == 2);
    const QList<CameraSource> before = store.cameras();
    const std::optional<QByteArray> savedBefore = defaults.data(QLatin1String(MonitorStore::libraryKey));

    // Only a camera that the library cannot hold may make the merge refuse the answer.
    bool holdable = true;
    for (const CatalogCamera& camera : snapshot.cameras) {
        try {
            SourceValidation::normalizedCamera(camera.asCameraOf(home.id), store.servers());
        } catch (const MonitorError&) {
            holdable = false;
        }
    }
    try {
        store.applyCatalog(snapshot, home);
    } catch (const MonitorError&) {
        require(!holdable);
        require(store.cameras() == before);
        require(defaults.data(QLatin1String(MonitorStore::libraryKey)) == savedBefore);
        return 0;
    }
    const QList<CameraSource>& after = store.cameras();
    // The answer's cameras that the library held fill, in the answer's order, the places of
    // those they take over; new ones follow the last place taken, or the list when none is.
    QSet<QUuid> known;
    for (const CameraSource& camera : before)
        known.insert(camera.id);
    QList<QUuid> survivors, added;
    for (const CatalogCamera& camera : snapshot.cameras)
        (known.contains(camera.id) ? survivors : added).append(camera.id);
    QList<QUuid> order;
    qsizetype next = 0, newAt = -1;
    for (const CameraSource& camera : before) {
        if (!listed.contains(camera.id)) {
            order.append(camera.id);
            continue;
        }
        order.append(survivors.at(next++));
        newAt = order.size();
    }
    if (newAt < 0)
        newAt = order.size();
    for (const QUuid& id : added)
        order.insert(newAt++, id);
    require(after.size() == order.size());
    for (qsizetype i = 0; i < after.size(); ++i) {
        const CameraSource& camera = after[i];
        require(camera.id == order[i]);
        if (listed.contains(camera.id))
            require(camera.serverID == home.id && camera.kind == SourceKind::go2rtc);
        else
            require(before.contains(camera));
    }
    require(store.catalogRevisions().value(home.id) == snapshot.revision);

    MonitorStore reloaded(SettingsStore::suite(suiteName), credentials, false);
    require(!reloaded.errorMessage());
    require(reloaded.cameras() == after && reloaded.servers() == store.servers());
    return 0;
}

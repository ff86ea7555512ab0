// The coordinator with a real store whose server is the NAS simulator, and real players.
#include "app/monitorcoordinator.h"
#include "core/catalogrecords.h"
#include "core/credentialstore.h"
#include "core/monitorerror.h"
#include "core/monitorstore.h"
#include "platform/settingsstore.h"
#include "platform/waitfor.h"
#include "playback/videohostview.h"
#include "playbacktestsupport.h"
#include "skiporfail.h"

#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>

using namespace tavori;

namespace {

const QUuid serverID = QUuid::fromString(u"7A1C0D2E-0000-4000-8000-00000000A001");
const QUuid frontID = QUuid::fromString(u"7A1C0D2E-0000-4000-8000-00000000C001");
const QUuid yardID = QUuid::fromString(u"7A1C0D2E-0000-4000-8000-00000000C002");
const QUuid gateID = QUuid::fromString(u"7A1C0D2E-0000-4000-8000-00000000C003");

// Passwords that can be locked, as a keychain can be.
class LockableCredentials final : public CredentialStore {
public:
    // A test sets this to make every password read throw a credential error, as a locked keychain
    // would; writes and removals still reach memory.
    bool locked = false;
    QCoro::Task<std::optional<QString>> password(QString account) override {
        if (locked)
            throw MonitorError::credential(QStringLiteral("locked"));
        co_return co_await memory.password(account);
    }
    QCoro::Task<void> setPassword(QString password, QString account) override {
        return memory.setPassword(password, account);
    }
    QCoro::Task<void> removePassword(QString account) override { return memory.removePassword(account); }
    MemoryCredentialStore memory;
};

// Returns the store's cameras in the order of ids, not the store's order. An id the store lacks is
// skipped, and an id given twice yields its camera twice.
QList<CameraSource> camerasOf(MonitorStore& store, const QList<QUuid>& ids) {
    QList<CameraSource> result;
    for (const QUuid& id : ids)
        for (const auto& camera : store.cameras())
            if (camera.id == id)
                result << camera;
    return result;
}

} // namespace

class MonitorCoordinatorTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        // The simulator serves four streams; front_sub is the second stream that fluid quality
        // picks for front in qualitySwitchRestartsOnlyWhereTheAddressDiffers.
        cameras_ = std::make_unique<test::Cameras>(QStringList{"front", "front_sub", "yard", "gate"});
        if (!cameras_->isReady())
            TAVORI_SKIP_OR_FAIL(qPrintable("the NAS simulator does not run here: " + cameras_->error()));
    }

    void init() {
        // The suite is wiped before the store opens it, so each test starts with no server or
        // camera left by the previous one.
        SettingsStore::suite(QStringLiteral("tst.coordinator")).wipe();
        credentials_ = std::make_shared<LockableCredentials>();
        store_ = std::make_unique<MonitorStore>(SettingsStore::suite(QStringLiteral("tst.coordinator")),
                                                credentials_, false);
        // The server's RTSP base takes the simulator's port from the front stream's URL, so the
        // camera paths front, yard and gate resolve on the simulator.
        const QUrl rtsp(cameras_->url("front"));
        MonitorServer server{serverID, QStringLiteral("NAS"), QStringLiteral("http://127.0.0.1:1987"),
                             QStringLiteral("rtsp://127.0.0.1:%1").arg(rtsp.port()), test::Cameras::user};
        // waitFor blocks until the upsert finishes, so the server and its password exist before
        // applyCatalog reads servers().first().
        tavori::waitFor(store_->upsertServer(server, test::Cameras::password));
        applyCatalog(1, true);
        // The coordinator gets this manual clock, so reconnect delays pass only when a test
        // advances or pumps it.
        clock_ = std::make_shared<ManualClock>();
        coordinator_ = std::make_unique<MonitorCoordinator>(clock_);
    }
    void cleanup() {
        // The coordinator goes before the store whose cameras it was configured from.
        coordinator_.reset();
        store_.reset();
    }

    void configureCreatesPlayersForEnabledCamerasOnly() {
        coordinator_->setStreaming(true, frontID);
        // Revision 2 disables gate, so only front and yard get players below.
        applyCatalog(2, false); // gate disabled
        coordinator_->configure(camerasOf(*store_, {frontID, yardID, gateID}), *store_, StreamQuality::high);
        QCOMPARE(coordinator_->players().size(), 2);
        QVERIFY(!coordinator_->player(gateID));
        QCOMPARE(coordinator_->player(frontID)->phase(), PlaybackPhase::Connecting);
        // Not requested: stopped, with its address kept for when it is switched on.
        CameraPlayback* yard = coordinator_->player(yardID);
        QCOMPARE(yard->phase(), PlaybackPhase::Stopped);
        QCOMPARE(yard->message(), QStringLiteral("已暂停拉流"));
        QVERIFY(yard->currentURL().has_value());
        QVERIFY(yard->currentURL()->endsWith(QStringLiteral("/yard")));

        // The same cameras again start nothing.
        QSignalSpy frontPhases(coordinator_->player(frontID), &CameraPlayback::phaseChanged);
        QSignalSpy playersChanged(coordinator_.get(), &MonitorCoordinator::playersChanged);
        // Configuring the unchanged cameras again must emit no phase change for front and no
        // playersChanged.
        coordinator_->configure(camerasOf(*store_, {frontID, yardID, gateID}), *store_, StreamQuality::high);
        QCOMPARE(frontPhases.count(), 0);
        QCOMPARE(playersChanged.count(), 0);

        // Switched on later, the stopped one starts its kept address.
        coordinator_->setStreaming(true, yardID);
        QCOMPARE(yard->phase(), PlaybackPhase::Connecting);
    }

    // Front has a distinct second stream, so switching to fluid moves it from /front to
    // /front_sub. Yard's second stream is empty, so its address stays /yard and it must not
    // restart.
    void qualitySwitchRestartsOnlyWhereTheAddressDiffers() {
        coordinator_->setStreaming(true, frontID);
        coordinator_->setStreaming(true, yardID);
        coordinator_->configure(camerasOf(*store_, {frontID, yardID}), *store_, StreamQuality::high);
        CameraPlayback* front = coordinator_->player(frontID);
        CameraPlayback* yard = coordinator_->player(yardID);
        QVERIFY(QUrl(*front->currentURL()).path().endsWith(QStringLiteral("/front")));
        QSignalSpy yardPhases(yard, &CameraPlayback::phaseChanged);
        coordinator_->configure(camerasOf(*store_, {frontID, yardID}), *store_, StreamQuality::fluid);
        QVERIFY(QUrl(*front->currentURL()).path().endsWith(QStringLiteral("/front_sub")));
        QVERIFY(QUrl(*yard->currentURL()).path().endsWith(QStringLiteral("/yard")));
        QCOMPARE(yardPhases.count(), 0);
    }

    void pagesKeepTheirPlayersUntilTheCameraIsDisabled() {
        coordinator_->configure(camerasOf(*store_, {frontID}), *store_, StreamQuality::high);
        // Passes with different camera lists add up players rather than replacing them: front from
        // the first pass, yard and gate from the second, three in all.
        coordinator_->configure(camerasOf(*store_, {yardID, gateID}), *store_, StreamQuality::fluid);
        QCOMPARE(coordinator_->players().size(), 3);

        applyCatalog(2, false);
        // Only gate is dropped. Front is checked against high quality, its own pass, not against
        // the fluid quality of the last pass.
        coordinator_->refreshConfiguration(*store_);
        QCOMPARE(coordinator_->players().size(), 2);
        QVERIFY(!coordinator_->player(gateID));
        // Refresh compares each live player with its address at its own quality.
        QVERIFY(QUrl(*coordinator_->player(frontID)->currentURL()).path().endsWith(QStringLiteral("/front")));
        QVERIFY(QUrl(*coordinator_->player(yardID)->currentURL()).path().endsWith(QStringLiteral("/yard")));
    }

    // A camera disabled and enabled again gets a new player that starts at once: nothing of the
    // old player's address is left to make the new one look started already.
    void cameraDisabledAndEnabledAgainStartsAfresh() {
        coordinator_->setStreaming(true, gateID);
        coordinator_->configure(camerasOf(*store_, {gateID}), *store_, StreamQuality::high);
        // A QPointer turns null once the player object is deleted; deletion comes later than
        // removal, hence the QTRY_VERIFY below.
        QPointer<CameraPlayback> old = coordinator_->player(gateID);
        QCOMPARE(old->phase(), PlaybackPhase::Connecting);
        applyCatalog(2, false);
        coordinator_->refreshConfiguration(*store_);
        QVERIFY(!coordinator_->player(gateID));
        QCOMPARE(old->phase(), PlaybackPhase::Stopped);
        QTRY_VERIFY(old.isNull());

        // A higher revision, 3, enables gate again.
        applyCatalog(3, true);
        coordinator_->configure(camerasOf(*store_, {gateID}), *store_, StreamQuality::high);
        CameraPlayback* fresh = coordinator_->player(gateID);
        QVERIFY(fresh);
        QCOMPARE(fresh->phase(), PlaybackPhase::Connecting);
        QVERIFY(fresh->currentURL()->endsWith(QStringLiteral("/gate")));
        // The same player serves the next pass.
        coordinator_->configure(camerasOf(*store_, {gateID}), *store_, StreamQuality::high);
        // Pointer equality: the next pass reuses the player instead of making another.
        QCOMPARE(coordinator_->player(gateID), fresh);
    }

    void addressThatCannotBeBuiltStopsThePlayer() {
        coordinator_->setStreaming(true, frontID);
        // With the password unreadable the stream address cannot be built.
        credentials_->locked = true;
        coordinator_->configure(camerasOf(*store_, {frontID}), *store_, StreamQuality::high);
        CameraPlayback* front = coordinator_->player(frontID);
        QCOMPARE(front->phase(), PlaybackPhase::Stopped);
        // Stopped without a message, unlike a camera that was simply never requested.
        QVERIFY(!front->hasMessage());
        // Nothing was remembered, so the next pass tries again.
        credentials_->locked = false;
        coordinator_->configure(camerasOf(*store_, {frontID}), *store_, StreamQuality::high);
        QCOMPARE(front->phase(), PlaybackPhase::Connecting);
        // The same for a player that played its address before: the address it had is
        // forgotten with it, so the same address starts again once it can be built.
        credentials_->locked = true;
        coordinator_->configure(camerasOf(*store_, {frontID}), *store_, StreamQuality::high);
        QCOMPARE(front->phase(), PlaybackPhase::Stopped);
        credentials_->locked = false;
        coordinator_->configure(camerasOf(*store_, {frontID}), *store_, StreamQuality::high);
        QCOMPARE(front->phase(), PlaybackPhase::Connecting);
    }

    void inactiveDropsEveryPlayerAndTheRequestsSurvive() {
        coordinator_->setStreaming(true, frontID);
        coordinator_->configure(camerasOf(*store_, {frontID, yardID}), *store_, StreamQuality::high);
        QPointer<CameraPlayback> front = coordinator_->player(frontID);
        // Inactive first, then stopAll: every player goes, and configure passes while inactive
        // create none.
        coordinator_->setActive(false);
        coordinator_->stopAll();
        QVERIFY(coordinator_->players().isEmpty());
        QCOMPARE(front->phase(), PlaybackPhase::Stopped);
        coordinator_->configure(camerasOf(*store_, {frontID, yardID}), *store_, StreamQuality::high);
        QVERIFY(coordinator_->players().isEmpty());
        QTRY_VERIFY(front.isNull());

        coordinator_->setActive(true);
        coordinator_->configure(camerasOf(*store_, {frontID, yardID}), *store_, StreamQuality::high);
        QCOMPARE(coordinator_->player(frontID)->phase(), PlaybackPhase::Connecting);
        QCOMPARE(coordinator_->player(yardID)->message(), QStringLiteral("已暂停拉流"));
        // Only front was ever requested, and that request outlived the inactive period.
        QCOMPARE(coordinator_->requestedCameras(), QSet<QUuid>{frontID});
    }

    // A refresh while inactive, with players still live, drops them all and makes none.
    void inactiveRefreshDropsEveryPlayer() {
        coordinator_->setStreaming(true, frontID);
        coordinator_->configure(camerasOf(*store_, {frontID, yardID}), *store_, StreamQuality::high);
        QCOMPARE(coordinator_->players().size(), 2);
        QPointer<CameraPlayback> front = coordinator_->player(frontID);
        coordinator_->setActive(false);
        coordinator_->refreshConfiguration(*store_);
        QVERIFY(coordinator_->players().isEmpty());
        QTRY_VERIFY(front.isNull());
    }

    void reconnectAllRestartsOnlyStreamsThatAreOn() {
        // Neither camera is requested yet, so the first reconnectAll must leave front's phase
        // untouched.
        coordinator_->configure(camerasOf(*store_, {frontID, yardID}), *store_, StreamQuality::high);
        QSignalSpy frontPhases(coordinator_->player(frontID), &CameraPlayback::phaseChanged);
        coordinator_->reconnectAll();
        QCOMPARE(frontPhases.count(), 0);

        coordinator_->setStreaming(true, frontID);
        CameraPlayback* front = coordinator_->player(frontID);
        // Only a player that is seen reaches playing.
        QQuickWindow window;
        window.resize(320, 240);
        VideoHostView host(window.contentItem());
        host.setSize(QSizeF(320, 240));
        window.show();
        host.bind(front);
        QVERIFY(test::pumpUntil(*clock_, [&] { return front->phase() == PlaybackPhase::Playing; }));
        QCOMPARE(coordinator_->playingCount(), 1);
        coordinator_->reconnectAll();
        // reconnectAll puts the playing front straight back to Connecting, which drops
        // playingCount to zero; yard, never requested, stays Stopped.
        QCOMPARE(front->phase(), PlaybackPhase::Connecting);
        QCOMPARE(coordinator_->player(yardID)->phase(), PlaybackPhase::Stopped);
        // The wall's summary counts only players that play.
        QCOMPARE(coordinator_->playingCount(), 0);
    }

    void failedPlayerStartsAfreshOnTheNextConfigure() {
        coordinator_->setStreaming(true, frontID);
        // A port where nothing listens fails every attempt at once.
        MonitorServer server = store_->servers().first();
        // Nothing listens on port 1, so every connection attempt fails at once.
        server.rtspURL = QStringLiteral("rtsp://127.0.0.1:1");
        tavori::waitFor(store_->upsertServer(server));
        coordinator_->configure(camerasOf(*store_, {frontID}), *store_, StreamQuality::high);
        CameraPlayback* front = coordinator_->player(frontID);
        // Virtual waits of 2, 4, 8, 15, 30 and 30 seconds. Before each, the test expects the
        // player to be in Reconnecting, and each is pumped past by 0.1 s. After the sixth the
        // player must reach Failed.
        for (int delay : {2, 4, 8, 15, 30, 30}) {
            QVERIFY(test::pumpUntil(*clock_, [&] { return front->phase() == PlaybackPhase::Reconnecting; }));
            test::advanceInSteps(*clock_, delay + 0.1);
        }
        QVERIFY(test::pumpUntil(*clock_, [&] { return front->phase() == PlaybackPhase::Failed; }));
        // A configure pass restarts a failed player even though its cameras did not change, unlike
        // the unchanged pass in the first test.
        coordinator_->configure(camerasOf(*store_, {frontID}), *store_, StreamQuality::high);
        QCOMPARE(front->phase(), PlaybackPhase::Connecting);
    }

    // Players stopped together go down side by side; each still frees its render context before
    // its handle is destroyed (libmpv would never finish destroying a handle whose render
    // context lives), so every handle is gone soon after, and new players start as before.
    void stopAllLetsEveryPlayingPlayerGo() {
        // Three hosts of 160 by 120 side by side in a 480 by 120 window, so every player is seen
        // and can reach Playing.
        const QList<QUuid> ids{frontID, yardID, gateID};
        QQuickWindow window;
        window.resize(480, 120);
        std::vector<std::unique_ptr<VideoHostView>> hosts;
        for (int i = 0; i < ids.size(); ++i) {
            hosts.push_back(std::make_unique<VideoHostView>(window.contentItem()));
            hosts.back()->setPosition(QPointF(i * 160, 0));
            hosts.back()->setSize(QSizeF(160, 120));
        }
        window.show();
        auto playAll = [&] {
            for (const QUuid& id : ids)
                coordinator_->setStreaming(true, id);
            coordinator_->configure(camerasOf(*store_, ids), *store_, StreamQuality::high);
            for (int i = 0; i < ids.size(); ++i)
                hosts[std::size_t(i)]->bind(coordinator_->player(ids[i]));
            // Returns whether all three play before pumpUntil gives up, so each round can be
            // checked with QVERIFY.
            return test::pumpUntil(*clock_, [&] { return coordinator_->playingCount() == ids.size(); });
        };
        QVERIFY(playAll());
        QList<QPointer<CameraPlayback>> players;
        for (const QUuid& id : ids)
            players << coordinator_->player(id);

        coordinator_->stopAll();
        for (const auto& player : players)
            QCOMPARE(player->phase(), PlaybackPhase::Stopped);
        // Blocks until the stopped players' handles are destroyed, failing if the bound of 20000
        // passes first.
        QVERIFY(CameraPlayback::waitForRetiredHandles(20000));
        QTRY_VERIFY(std::all_of(players.begin(), players.end(), [](const auto& p) { return p.isNull(); }));

        // A second full round shows that new players still start after the mass stop.
        QVERIFY(playAll());
        coordinator_->stopAll();
        QVERIFY(CameraPlayback::waitForRetiredHandles(20000));
    }

    void playerChangesReachTheCoordinatorOneTurnLater() {
        coordinator_->configure(camerasOf(*store_, {frontID}), *store_, StreamQuality::high);
        // Flushes what the configure pass queued, so the spy below counts only what setStreaming
        // causes.
        QCoreApplication::processEvents();
        QSignalSpy changed(coordinator_.get(), &MonitorCoordinator::changed);
        coordinator_->setStreaming(true, frontID);
        // Right after setStreaming nothing has arrived yet; the change reaches the coordinator
        // only once the event loop turns, which QTRY_VERIFY lets happen.
        QCOMPARE(changed.count(), 0);
        QTRY_VERIFY(changed.count() > 0);
    }

private:
    // Three cameras in each snapshot. Front alone has a second stream name, and gate's enabled
    // field follows gateEnabled while the others are always enabled.
    void applyCatalog(qint64 revision, bool gateEnabled) {
        CatalogSnapshot snapshot;
        snapshot.revision = revision;
        snapshot.cameras = {
            CatalogCamera{frontID, QStringLiteral("Front"), QString(), true, QStringLiteral("front"),
                          QStringLiteral("front_sub")},
            CatalogCamera{yardID, QStringLiteral("Yard"), QString(), true, QStringLiteral("yard"), QString()},
            CatalogCamera{gateID, QStringLiteral("Gate"), QString(), gateEnabled, QStringLiteral("gate"),
                          QString()},
        };
        // The snapshot goes to the one server that init added; servers() must not be empty here.
        store_->applyCatalog(snapshot, store_->servers().first());
    }

    std::unique_ptr<test::Cameras> cameras_;
    // Shared with store_, so a test can lock it while the store holds it.
    std::shared_ptr<LockableCredentials> credentials_;
    std::unique_ptr<MonitorStore> store_;
    std::shared_ptr<ManualClock> clock_;
    std::unique_ptr<MonitorCoordinator> coordinator_;
};

TAVORI_PLAYBACK_TEST_MAIN(MonitorCoordinatorTest)
#include "tst_monitorcoordinator.moc"

#include "platform/settingsstore.h"

#include <QFile>
#include <QSettings>
#include <QStandardPaths>
#include <QTest>

using tavori::SettingsStore;

class TestSettingsStore : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }
    void init() {
        SettingsStore::suite(QStringLiteral("tst.suite")).wipe();
        SettingsStore::standard().wipe();
    }

    void readsDataOnlyAsData() {
        auto store = SettingsStore::suite(QStringLiteral("tst.suite"));
        store.setString(QStringLiteral("k"), QStringLiteral("{\"version\":1}"));
        QVERIFY(!store.data(QStringLiteral("k")));
        store.setData(QStringLiteral("k"), QByteArray("{\"version\":1}\n\0x", 16));
        QCOMPARE(store.data(QStringLiteral("k")), QByteArray("{\"version\":1}\n\0x", 16));
        // A text that looks like Qt's own data marker stays text.
        store.setString(QStringLiteral("k"), QStringLiteral("@ByteArray(x)"));
        QVERIFY(!store.data(QStringLiteral("k")));
        QCOMPARE(store.string(QStringLiteral("k")), QStringLiteral("@ByteArray(x)"));
    }

    void readsBooleansAsThePlatform_data() {
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<bool>("expected");
        QTest::newRow("true") << QVariant(true) << true;
        QTest::newRow("false") << QVariant(false) << false;
        QTest::newRow("YES") << QVariant(QStringLiteral("YES")) << true;
        QTest::newRow("true text") << QVariant(QStringLiteral("True")) << true;
        QTest::newRow("number text") << QVariant(QStringLiteral("2")) << true;
        QTest::newRow("zero text") << QVariant(QStringLiteral("0")) << false;
        QTest::newRow("other text") << QVariant(QStringLiteral("abc")) << false;
        QTest::newRow("number") << QVariant(3) << true;
        QTest::newRow("data") << QVariant(QByteArray("true")) << false;
    }
    void readsBooleansAsThePlatform() {
        QFETCH(QVariant, stored);
        auto store = SettingsStore::suite(QStringLiteral("tst.suite"));
        {
            QSettings raw(store.fileName(), QSettings::NativeFormat);
            raw.setValue(QStringLiteral("b"), stored);
        }
        // A fresh store reads what is on disk, as the next start would.
        QTEST(SettingsStore::suite(QStringLiteral("tst.suite")).boolean(QStringLiteral("b"), true),
              "expected");
        QCOMPARE(store.boolean(QStringLiteral("absent"), true), true);
        QCOMPARE(store.boolean(QStringLiteral("absent"), false), false);
    }

    void suitesAreApartAndWipe() {
        auto standard = SettingsStore::standard();
        auto suite = SettingsStore::suite(QStringLiteral("tst.suite"));
        standard.setString(QStringLiteral("network.serverID"), QStringLiteral("A"));
        suite.setBool(QStringLiteral("flag"), true);
        QVERIFY(!suite.contains(QStringLiteral("network.serverID")));
        QVERIFY(!standard.contains(QStringLiteral("flag")));
        suite.wipe();
        QVERIFY(!SettingsStore::suite(QStringLiteral("tst.suite")).contains(QStringLiteral("flag")));
        QCOMPARE(SettingsStore::standard().string(QStringLiteral("network.serverID")), QStringLiteral("A"));
    }

    void writesReachTheDiskAtOnce() {
        auto store = SettingsStore::suite(QStringLiteral("tst.suite"));
        store.setData(QStringLiteral("Tavori.library.v1"), "{}");
        QSettings raw(store.fileName(), QSettings::NativeFormat);
        QCOMPARE(raw.value(QStringLiteral("Tavori.library.v1")).toByteArray(), QByteArray("{}"));
    }
};

QTEST_GUILESS_MAIN(TestSettingsStore)
#include "tst_settingsstore.moc"

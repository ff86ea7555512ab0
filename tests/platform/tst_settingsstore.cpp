/*
 * Tests SettingsStore's per-suite settings files: reading data, text and Booleans back, and
 * keeping suites apart. It checks that every write is on disk when it returns, and that a write
 * the folder refuses changes neither the file nor any store in the process. QStandardPaths test
 * mode keeps the files away from the user's real configuration. init wipes the test suite and the
 * standard store before every test, so no test sees another's keys. The disk is checked as raw
 * bytes through QFile, because QSettings objects in one process share state they have not written.
 */
#include "platform/settingsstore.h"

#include "refusingfolder.h"
#include "skiporfail.h"

#include <QFile>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <QTest>

using tavori::SettingsStore;
using tavori::testing::RefusingFolder;

namespace {

// The key's line in the file as it is on disk (settings objects of one process share what they
// have not written, so only the bytes tell); empty when the key is not there.
QString lineOnDisk(const QString& file, const QString& key) {
    QFile f(file);
    // A missing or unreadable file reads as the key being absent.
    if (!f.open(QIODevice::ReadOnly))
        return {};
    const QStringList lines = QString::fromUtf8(f.readAll()).split(u'\n');
    // The key is escaped and anchored at line start with '=' after it, so its dots are not
    // wildcards and a longer key sharing the prefix cannot match.
    const QStringList found = lines.filter(QRegularExpression(u'^' + QRegularExpression::escape(key) + u'='));
    // Only the first matching line is returned.
    return found.isEmpty() ? QString() : found.first();
}

// Makes one write of the named kind and returns whether it succeeded. Any kind other than data,
// bool or string is a removal, which covers the "remove" rows.
bool writeKind(SettingsStore& store, const QString& kind, const QString& key) {
    if (kind == QLatin1String("data"))
        return store.setData(key, "{}");
    if (kind == QLatin1String("bool"))
        return store.setBool(key, true);
    if (kind == QLatin1String("string"))
        return store.setString(key, QStringLiteral("after"));
    return store.remove(key);
}

} // namespace

class TestSettingsStore : public QObject {
    Q_OBJECT

private slots:
    // Test mode points QStandardPaths at test-only folders, so the wipes below never touch the
    // user's settings.
    void initTestCase() { QStandardPaths::setTestModeEnabled(true); }
    void init() {
        // Both stores start every test with no keys, whatever the previous test or run left.
        SettingsStore::suite(QStringLiteral("tst.suite")).wipe();
        SettingsStore::standard().wipe();
    }

    void readsDataOnlyAsData() {
        auto store = SettingsStore::suite(QStringLiteral("tst.suite"));
        store.setString(QStringLiteral("k"), QStringLiteral("{\"version\":1}"));
        // Text that happens to be JSON is not data: data() gives nothing for a key written with
        // setString.
        QVERIFY(!store.data(QStringLiteral("k")));
        // The explicit length of 16 keeps the embedded NUL and the 'x' after it, so the round trip
        // checks bytes past the first NUL.
        store.setData(QStringLiteral("k"), QByteArray("{\"version\":1}\n\0x", 16));
        QCOMPARE(store.data(QStringLiteral("k")), QByteArray("{\"version\":1}\n\0x", 16));
        // A text that looks like Qt's own data marker stays text.
        store.setString(QStringLiteral("k"), QStringLiteral("@ByteArray(x)"));
        QVERIFY(!store.data(QStringLiteral("k")));
        // The marker text still reads back as the same string, so it is kept as text both ways.
        QCOMPARE(store.string(QStringLiteral("k")), QStringLiteral("@ByteArray(x)"));
    }

    void readsBooleansAsThePlatform_data() {
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<bool>("expected");
        QTest::newRow("true") << QVariant(true) << true;
        QTest::newRow("false") << QVariant(false) << false;
        QTest::newRow("YES") << QVariant(QStringLiteral("YES")) << true;
        QTest::newRow("true text") << QVariant(QStringLiteral("True")) << true;
        // Numeric text counts by value, with nonzero meaning true: "2", "-1" and "0.5" are true,
        // "0" and "0.0" false, and words such as "abc" false.
        QTest::newRow("number text") << QVariant(QStringLiteral("2")) << true;
        QTest::newRow("zero text") << QVariant(QStringLiteral("0")) << false;
        QTest::newRow("other text") << QVariant(QStringLiteral("abc")) << false;
        QTest::newRow("number") << QVariant(3) << true;
        // Bytes are never read as a Boolean, even when they spell "true".
        QTest::newRow("data") << QVariant(QByteArray("true")) << false;
        QTest::newRow("yes in small letters") << QVariant(QStringLiteral("yes")) << true;
        QTest::newRow("true with blanks around") << QVariant(QStringLiteral(" true ")) << true;
        QTest::newRow("negative number text") << QVariant(QStringLiteral("-1")) << true;
        QTest::newRow("fraction text") << QVariant(QStringLiteral("0.5")) << true;
        QTest::newRow("zero fraction text") << QVariant(QStringLiteral("0.0")) << false;
        QTest::newRow("no") << QVariant(QStringLiteral("no")) << false;
        QTest::newRow("false text") << QVariant(QStringLiteral("false")) << false;
        QTest::newRow("empty text") << QVariant(QString()) << false;
    }
    void readsBooleansAsThePlatform() {
        QFETCH(QVariant, stored);
        auto store = SettingsStore::suite(QStringLiteral("tst.suite"));
        {
            // A raw QSettings in native format writes the value with its own type, bypassing the
            // store's setters. Closing the scope destroys it, which flushes the value to the file
            // before the read.
            QSettings raw(store.fileName(), QSettings::NativeFormat);
            raw.setValue(QStringLiteral("b"), stored);
        }
        // A fresh store reads what is on disk, as the next start would.
        QTEST(SettingsStore::suite(QStringLiteral("tst.suite")).boolean(QStringLiteral("b"), true),
              "expected");
        // An absent key yields the given default either way, so no built-in value overrides the
        // caller's default.
        QCOMPARE(store.boolean(QStringLiteral("absent"), true), true);
        QCOMPARE(store.boolean(QStringLiteral("absent"), false), false);
    }

    void suitesAreApartAndWipe() {
        auto standard = SettingsStore::standard();
        auto suite = SettingsStore::suite(QStringLiteral("tst.suite"));
        standard.setString(QStringLiteral("network.serverID"), QStringLiteral("A"));
        suite.setBool(QStringLiteral("flag"), true);
        // Each suite has its own file, so a key written in one store is invisible to the other.
        QVERIFY(!suite.contains(QStringLiteral("network.serverID")));
        QVERIFY(!standard.contains(QStringLiteral("flag")));
        suite.wipe();
        // Wiping the suite drops only its keys: a fresh suite store sees no flag, while the
        // standard store keeps its server ID.
        QVERIFY(!SettingsStore::suite(QStringLiteral("tst.suite")).contains(QStringLiteral("flag")));
        QCOMPARE(SettingsStore::standard().string(QStringLiteral("network.serverID")), QStringLiteral("A"));
    }

    // Every kind of write is on disk when it returns, while the store that made it lives on. The
    // file is read as bytes: settings objects of one process share what they have not written.
    void writesReachTheDiskAtOnce_data() {
        QTest::addColumn<QString>("write");
        QTest::addColumn<QString>("line"); // the key's line in the file; empty: the key is gone
        QTest::newRow("data") << "data"
                              << "Tavori.library.v1=@ByteArray({})";
        QTest::newRow("Boolean") << "bool"
                                 << "Tavori.library.v1=true";
        QTest::newRow("text") << "string"
                              << "Tavori.library.v1=10.0.0.2";
        QTest::newRow("removal") << "remove"
                                 << "";
        QTest::newRow("wipe") << "wipe"
                              << "";
    }
    void writesReachTheDiskAtOnce() {
        QFETCH(QString, write);
        QFETCH(QString, line);
        const QString key = QStringLiteral("Tavori.library.v1");
        auto store = SettingsStore::suite(QStringLiteral("tst.suite"));
        // Every row first writes "before". A write that never reached the disk would leave that
        // old line and fail the comparison, rather than slip by as an empty file.
        store.setString(key, QStringLiteral("before"));
        if (write == QLatin1String("data"))
            store.setData(key, "{}");
        else if (write == QLatin1String("bool"))
            store.setBool(key, true);
        else if (write == QLatin1String("string"))
            store.setString(key, QStringLiteral("10.0.0.2"));
        else if (write == QLatin1String("remove"))
            store.remove(key);
        else
            store.wipe();
        QFile file(store.fileName());
        QStringList lines;
        // A file that does not open gives no lines, which counts as the key being gone.
        if (file.open(QIODevice::ReadOnly))
            lines = QString::fromUtf8(file.readAll()).split(u'\n');
        const QStringList keyLines =
            lines.filter(QRegularExpression(QStringLiteral("^Tavori\\.library\\.v1=")));
        // Removal and wipe rows expect no line at all. The other rows expect exactly one line, so
        // a duplicate line would also fail.
        QCOMPARE(keyLines, line.isEmpty() ? QStringList() : QStringList{line});
    }

    // A folder that refuses the write (full, read-only) makes the write say so and leaves the
    // disk and every store of the process as they were: the next write of another key must not
    // carry the refused value along, and the same write made again once the folder takes it
    // lands.
    void refusedWritesChangeNothing_data() {
        QTest::addColumn<QString>("refusal");
        QTest::addColumn<QString>("write");
        QTest::addColumn<QString>("line"); // the key's line once the write lands; empty: gone
        for (const char* refusal : {"full", "read-only"}) {
            QTest::addRow("%s, data", refusal) << refusal << "data"
                                               << "Tavori.library.v1=@ByteArray({})";
            QTest::addRow("%s, Boolean", refusal) << refusal << "bool"
                                                  << "Tavori.library.v1=true";
            QTest::addRow("%s, text", refusal) << refusal << "string"
                                               << "Tavori.library.v1=after";
            QTest::addRow("%s, removal", refusal) << refusal << "remove"
                                                  << "";
        }
    }
    void refusedWritesChangeNothing() {
        QFETCH(QString, refusal);
        QFETCH(QString, write);
        QFETCH(QString, line);
        // The folder's refuse(kind) and refuse(kind, false) below switch the chosen refusal on and
        // off for the settings files.
        TAVORI_REFUSING_SETTINGS_FOLDER(folder);
        const QString key = QStringLiteral("Tavori.library.v1");
        // A second key lets the test see whether a later, unrelated write carries the refused
        // value to disk with it.
        const QString other = QStringLiteral("Tavori.catalog.api1987");
        auto store = SettingsStore::suite(QStringLiteral("tst.suite"));
        QVERIFY(store.setString(key, QStringLiteral("before")));
        QVERIFY(store.setBool(other, false));
        const QString before = QStringLiteral("Tavori.library.v1=before");
        // Both keys are written and "before" is confirmed on disk before any refusal, so there is
        // a known line to compare against.
        QCOMPARE(lineOnDisk(store.fileName(), key), before);

        QVERIFY(folder.refuse(refusal));
        // A refused write must report the failure through its return value.
        QVERIFY(!writeKind(store, write, key));
        QCOMPARE(lineOnDisk(store.fileName(), key), before);
        // Neither this store nor a fresh one for the same suite may hold the refused value in
        // memory.
        QCOMPARE(store.string(key), QStringLiteral("before"));
        QCOMPARE(SettingsStore::suite(QStringLiteral("tst.suite")).string(key), QStringLiteral("before"));
        // While the refusal lasts, a write of the other key fails too.
        QVERIFY(!store.setBool(other, true));

        QVERIFY(folder.refuse(refusal, false));
        QVERIFY(store.setBool(other, true));
        QCOMPARE(lineOnDisk(store.fileName(), other), QStringLiteral("Tavori.catalog.api1987=true"));
        // Once the folder accepts writes again, the other key lands while this key's line is still
        // "before". So the refused value was not kept pending and written along with it.
        QCOMPARE(lineOnDisk(store.fileName(), key), before);
        QVERIFY(writeKind(store, write, key));
        // The same write repeated now succeeds and leaves the row's expected line, or no line for
        // a removal.
        QCOMPARE(lineOnDisk(store.fileName(), key), line);
    }

    // The files stay where earlier runs left them: a store that looked elsewhere would start
    // with an empty library.
    void filesLiveInTheConfigurationFolder() {
        const QString folder = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
        // The standard file is named after TAVORI_APP_ID and each suite after its own name, both
        // as .conf in the generic configuration folder.
        QCOMPARE(SettingsStore::standard().fileName(),
                 folder + QStringLiteral("/") + QStringLiteral(TAVORI_APP_ID) + QStringLiteral(".conf"));
        QCOMPARE(SettingsStore::suite(QStringLiteral("tst.suite")).fileName(),
                 folder + QStringLiteral("/tst.suite.conf"));
        {
            // A file written directly in INI format, as earlier runs left it, must be read back as
            // data by a new store.
            QSettings earlier(folder + QStringLiteral("/tst.suite.conf"), QSettings::IniFormat);
            earlier.setValue(QStringLiteral("Tavori.library.v1"), QByteArray("{\"version\":1}"));
        }
        QCOMPARE(SettingsStore::suite(QStringLiteral("tst.suite")).data(QStringLiteral("Tavori.library.v1")),
                 QByteArray("{\"version\":1}"));
    }
};

QTEST_GUILESS_MAIN(TestSettingsStore)
#include "tst_settingsstore.moc"

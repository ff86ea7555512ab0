#include "core/walllayout.h"

#include <QTest>

using namespace tavori;

namespace {

QList<CameraSource> cameras(const QStringList& groups, const QList<bool>& enabled = {}) {
    QList<CameraSource> list;
    for (int i = 0; i < groups.size(); ++i) {
        CameraSource camera;
        camera.id = QUuid::createUuid();
        camera.title = QStringLiteral("cam %1").arg(i);
        camera.group = groups[i];
        camera.enabled = i < enabled.size() ? enabled[i] : true;
        list.append(camera);
    }
    return list;
}

} // namespace

class TestWallLayout : public QObject {
    Q_OBJECT

private slots:
    void paging_data() {
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("page");
        QTest::addColumn<int>("pageCount");
        QTest::addColumn<int>("lastPage");
        QTest::addColumn<int>("visible");
        QTest::addColumn<QString>("pager");
        QTest::addColumn<bool>("canNext");
        QTest::newRow("none") << 0 << 0 << 0 << 0 << 0 << "1 / 1" << false;
        QTest::newRow("six never page") << 6 << 0 << 1 << 0 << 6 << "1 / 1" << false;
        QTest::newRow("seven, first page") << 7 << 0 << 2 << 1 << 6 << "1 / 2" << true;
        QTest::newRow("seven, second page") << 7 << 1 << 2 << 1 << 1 << "2 / 2" << false;
        QTest::newRow("page beyond the last is shown clamped") << 7 << 5 << 2 << 1 << 1 << "2 / 2" << false;
        QTest::newRow("twelve") << 12 << 1 << 2 << 1 << 6 << "2 / 2" << false;
        QTest::newRow("thirteen") << 13 << 1 << 3 << 2 << 6 << "2 / 3" << true;
    }
    void paging() {
        QFETCH(int, count);
        QFETCH(int, page);
        const QList<CameraSource> all = cameras(QStringList(count, QString()));
        const int pages = WallLayout::pageCount(count);
        QTEST(pages, "pageCount");
        QTEST(WallLayout::lastPage(pages), "lastPage");
        const QList<CameraSource> shown = WallLayout::visible(all, page);
        QTEST(int(shown.size()), "visible");
        // The pager shows where the clamp put the wall.
        QTEST(WallLayout::pagerText(std::min(page, WallLayout::lastPage(pages)), pages), "pager");
        QTEST(WallLayout::canGoNext(std::min(page, WallLayout::lastPage(pages)), pages), "canNext");
        if (!shown.isEmpty())
            QCOMPARE(shown.first().id, all[6 * std::min(page, WallLayout::lastPage(pages))].id);
    }

    void groupsAndFilter() {
        const QList<CameraSource> all =
            cameras({"室外", "", "B", "室外", "A", "z"}, {true, true, true, false, false, true});
        // Disabled cameras' groups are listed too; plain code-point order, "全部" first.
        QCOMPARE(WallLayout::groups(all), (QStringList{"全部", "A", "B", "z", "室外"}));
        QCOMPARE(WallLayout::filtered(all, "全部").size(), 4);
        QCOMPARE(WallLayout::filtered(all, "室外").size(), 1);
        QCOMPARE(WallLayout::filtered(all, "A").size(), 0);
    }

    void requestIdentity() {
        QList<CameraSource> shown = cameras({"", ""});
        shown[0].id = QUuid::fromString(QStringLiteral("d74eed68-b63a-4696-86e3-040b81277581"));
        shown[1].id = QUuid::fromString(QStringLiteral("11111111-2222-3333-4444-555555555555"));
        QCOMPARE(WallLayout::requestID(true, 3, StreamQuality::high, shown),
                 QStringLiteral("true-3-high-D74EED68-B63A-4696-86E3-040B81277581,"
                                "11111111-2222-3333-4444-555555555555"));
        QCOMPARE(WallLayout::requestID(false, 0, StreamQuality::fluid, {}), QStringLiteral("false-0-fluid-"));
    }

    void grid_data() {
        QTest::addColumn<double>("width");
        QTest::addColumn<double>("height");
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("columns");
        QTest::addColumn<QString>("rows");
        QTest::newRow("portrait six: 3 rows of 2") << 390.0 << 844.0 << 6 << 2 << "0,1|2,3|4,5";
        QTest::newRow("landscape six: 3 columns") << 1280.0 << 800.0 << 6 << 3 << "0,1,2|3,4,5";
        QTest::newRow("landscape five: spacer") << 1280.0 << 800.0 << 5 << 3 << "0,1,2|3,4,-1";
        QTest::newRow("landscape four: 2 columns") << 1280.0 << 800.0 << 4 << 2 << "0,1|2,3";
        QTest::newRow("three: one spacer") << 390.0 << 844.0 << 3 << 2 << "0,1|2,-1";
        QTest::newRow("one fills alone") << 1280.0 << 800.0 << 1 << 2 << "0";
        QTest::newRow("just under 1.15 is portrait") << 1149.0 << 1000.0 << 6 << 2 << "0,1|2,3|4,5";
    }
    void grid() {
        QFETCH(double, width);
        QFETCH(double, height);
        QFETCH(int, count);
        const int columns = WallLayout::columns(WallLayout::isLandscape(width, height), count);
        QTEST(columns, "columns");
        QStringList rows;
        for (const QList<int>& row : WallLayout::gridRows(count, columns)) {
            QStringList cells;
            for (int cell : row)
                cells.append(QString::number(cell));
            rows.append(cells.join(','));
        }
        QTEST(rows.join('|'), "rows");
    }

    void geometry() {
        QCOMPARE(WallLayout::stripExtent(false, 390, 844), 844 * 0.18);
        QVERIFY(qFuzzyCompare(WallLayout::stripExtent(false, 390, 844), 151.92));
        QVERIFY(qFuzzyCompare(WallLayout::stripExtent(true, 844, 390), 194.12));
        QCOMPARE(WallLayout::stripExtent(true, 400, 100), 145.0);
        QCOMPARE(WallLayout::stripExtent(false, 100, 400), 95.0);
        QCOMPARE(WallLayout::spacing(true, true), 2.0);
        QCOMPARE(WallLayout::spacing(false, true), 8.0);
        QCOMPARE(WallLayout::spacing(false, false), 10.0);
        QCOMPARE(WallLayout::margins(false, 601), (WallLayout::Margins{28, 10, 28, 8}));
        QCOMPARE(WallLayout::margins(false, 600), (WallLayout::Margins{18, 10, 18, 8}));
        QCOMPARE(WallLayout::margins(true, 1280), (WallLayout::Margins{0, 0, 0, 0}));
    }

    void texts_data() {
        QTest::addColumn<double>("zoom");
        QTest::addColumn<QString>("text");
        QTest::newRow("1x") << 1.0 << "100%";
        QTest::newRow("half rounds away from zero") << 1.125 << "113%";
        QTest::newRow("just under half") << 1.0049 << "100%";
        QTest::newRow("6x") << 6.0 << "600%";
    }
    void texts() {
        QFETCH(double, zoom);
        QTEST(WallLayout::zoomText(zoom), "text");
        QCOMPARE(WallLayout::summary(6, 2), QStringLiteral("6 路 · 2 路播放中"));
        QCOMPARE(WallLayout::framesValue(12345), QStringLiteral("已显示 12345 帧"));
    }
};

QTEST_GUILESS_MAIN(TestWallLayout)
#include "tst_walllayout.moc"

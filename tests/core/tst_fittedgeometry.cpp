#include "core/fittedgeometry.h"

#include <QTest>

#include <limits>

using namespace tavori;

class FittedGeometryTest : public QObject {
    Q_OBJECT

private slots:
    void videoSize_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QSizeF>("expected");
        const QSizeF fallback(16, 9);
        QTest::newRow("player text") << QStringLiteral("1920 × 1080") << QSizeF(1920, 1080);
        QTest::newRow("no blanks") << QStringLiteral("640×360") << QSizeF(640, 360);
        QTest::newRow("fractions and wide blanks") << QStringLiteral(" 4.5 ×\u3000 3 ") << QSizeF(4.5, 3);
        QTest::newRow("empty") << QString() << fallback;
        QTest::newRow("no separator") << QStringLiteral("1920") << fallback;
        QTest::newRow("latin x") << QStringLiteral("1920 x 1080") << fallback;
        QTest::newRow("zero side") << QStringLiteral("0 × 1080") << fallback;
        QTest::newRow("missing side") << QStringLiteral(" × 1080") << fallback;
        QTest::newRow("three pieces") << QStringLiteral("1 × 2 × 3") << fallback;
        QTest::newRow("negative") << QStringLiteral("-4 × 3") << fallback;
        QTest::newRow("not a number") << QStringLiteral("wide × 3") << fallback;
        QTest::newRow("trailing text") << QStringLiteral("4px × 3") << fallback;
        QTest::newRow("infinite") << QStringLiteral("inf × 3") << fallback;
        QTest::newRow("blank piece") << QStringLiteral("4 ×   × 3") << fallback;
    }
    void videoSize() {
        QFETCH(QString, text);
        QFETCH(QSizeF, expected);
        QCOMPARE(SingleCameraGeometry::videoSize(text), expected);
    }

    void fittedSize_data() {
        const qreal nan = std::numeric_limits<qreal>::quiet_NaN();
        const qreal inf = std::numeric_limits<qreal>::infinity();
        QTest::addColumn<QSizeF>("video");
        QTest::addColumn<QSizeF>("viewport");
        QTest::addColumn<QSizeF>("expected");
        QTest::newRow("wide video, square viewport")
            << QSizeF(1920, 1080) << QSizeF(1000, 1000) << QSizeF(1000, 562.5);
        QTest::newRow("tall video") << QSizeF(1080, 1920) << QSizeF(1600, 900) << QSizeF(506.25, 900);
        QTest::newRow("same aspect") << QSizeF(320, 240) << QSizeF(640, 480) << QSizeF(640, 480);
        QTest::newRow("empty viewport") << QSizeF(1920, 1080) << QSizeF(0, 500) << QSizeF(0, 0);
        QTest::newRow("negative viewport") << QSizeF(1920, 1080) << QSizeF(500, -1) << QSizeF(0, 0);
        QTest::newRow("nan viewport") << QSizeF(1920, 1080) << QSizeF(nan, 500) << QSizeF(0, 0);
        QTest::newRow("infinite viewport") << QSizeF(1920, 1080) << QSizeF(500, inf) << QSizeF(0, 0);
        QTest::newRow("no video size") << QSizeF(0, 0) << QSizeF(1600, 900) << QSizeF(1600, 900);
        QTest::newRow("nan video") << QSizeF(nan, 9) << QSizeF(1600, 1600) << QSizeF(1600, 900);
    }
    void fittedSize() {
        QFETCH(QSizeF, video);
        QFETCH(QSizeF, viewport);
        QFETCH(QSizeF, expected);
        QCOMPARE(SingleCameraGeometry::fittedSize(video, viewport), expected);
    }
};

QTEST_GUILESS_MAIN(FittedGeometryTest)
#include "tst_fittedgeometry.moc"

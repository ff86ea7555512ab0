/*
 * Sizes a single camera's video on screen. videoSize reads a player's "W × H" text and falls back
 * to 16 × 9, and fittedSize scales that aspect ratio to the largest size that fits a viewport.
 */
#include "core/fittedgeometry.h"

#include <QLocale>
#include <QStringList>

#include <algorithm>
#include <cmath>

namespace tavori::SingleCameraGeometry {

namespace {

const QSizeF fallback(16, 9);

bool isPositive(qreal value) {
    return std::isfinite(value) && value > 0;
}

} // namespace

QSizeF videoSize(const QString& dimensions) {
    // The text is split on the multiplication sign U+00D7, not the letter x, and empty pieces are
    // dropped.
    const QStringList pieces = dimensions.split(QChar(0x00D7), Qt::SkipEmptyParts);
    if (pieces.size() != 2)
        return fallback;
    const QLocale c = QLocale::c();
    bool widthOk = false, heightOk = false;
    const double width = c.toDouble(pieces[0].trimmed(), &widthOk);
    const double height = c.toDouble(pieces[1].trimmed(), &heightOk);
    // A zero, negative, infinite or NaN side falls back just as unparsable text does.
    if (!widthOk || !heightOk || !isPositive(width) || !isPositive(height))
        return fallback;
    return {width, height};
}

QSizeF fittedSize(QSizeF video, QSizeF viewport) {
    if (!isPositive(viewport.width()) || !isPositive(viewport.height()))
        return {0, 0};
    const QSizeF source = isPositive(video.width()) && isPositive(video.height()) ? video : fallback;
    // The smaller ratio wins so that both sides fit. For example, 1920 × 1080 in an 800 × 800
    // viewport gives min(0.4167, 0.7407) = 0.4167, which yields 800 × 450.
    const qreal scale = std::min(viewport.width() / source.width(), viewport.height() / source.height());
    return {source.width() * scale, source.height() * scale};
}

} // namespace tavori::SingleCameraGeometry

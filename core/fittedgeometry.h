#pragma once

#include <QSizeF>
#include <QString>

namespace tavori::SingleCameraGeometry {

// The video size in a player's `dimensions` text ("1920 × 1080"); 16 × 9 when it holds none.
QSizeF videoSize(const QString& dimensions);

// The largest size of the video's aspect that fits the viewport; zero for an empty viewport.
QSizeF fittedSize(QSizeF video, QSizeF viewport);

} // namespace tavori::SingleCameraGeometry

#pragma once

#include "core/monitorrecords.h"

#include <QList>
#include <QString>
#include <QStringList>

namespace tavori::WallLayout {

inline constexpr int pageSize = 6;
inline const QString allGroups = QStringLiteral("全部");

// "全部" first, then every distinct non-empty group of all cameras, in code-point order.
QStringList groups(const QList<CameraSource>& cameras);
// The enabled cameras of a group in store order; "全部" takes every enabled camera.
QList<CameraSource> filtered(const QList<CameraSource>& cameras, const QString& group);
int pageCount(int filteredCount);
int lastPage(int pageCount);
// At most six cameras from the page, clamped to the last page.
QList<CameraSource> visible(const QList<CameraSource>& filtered, int page);
QString requestID(bool active, qint64 revision, StreamQuality quality, const QList<CameraSource>& visible);

// The layout of the wall for an area of W × H.
bool isLandscape(double width, double height);
int columns(bool landscape, int visibleCount);
// Rows of camera positions; a short last row is filled up with spacers (-1) when there are at
// least two cameras.
QList<QList<int>> gridRows(int visibleCount, int columns);
double spacing(bool fullscreen, bool focusLayout);
// The focus strip's width (landscape) or height (portrait).
double stripExtent(bool landscape, double width, double height);
struct Margins {
    double left, top, right, bottom;
    friend bool operator==(const Margins&, const Margins&) = default;
};
Margins margins(bool fullscreen, double width);

// Footer pager.
QString pagerText(int page, int pageCount);
bool canGoPrevious(int page);
bool canGoNext(int page, int pageCount);
QString summary(int visibleCount, int playingCount);

// Single-camera screen.
QString zoomText(double zoom);
QString framesValue(int frames);

} // namespace tavori::WallLayout

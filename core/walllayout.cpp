/*
 * Computes the camera wall's view state as plain functions with no shared state. Callers pass
 * cameras through groups and filtered, then pageCount and visible for pages of six, and then
 * columns and gridRows for the grid. requestID keys the visible set. The remaining functions give
 * the wall's spacing, margins and footer and zoom texts.
 */
#include "core/walllayout.h"

#include "platform/strictjson.h"

#include <QSet>

#include <algorithm>
#include <cmath>

namespace tavori::WallLayout {

// Duplicates are dropped through the set, and the sort runs before the "all" entry is prepended so
// that it stays first.
QStringList groups(const QList<CameraSource>& cameras) {
    QStringList names;
    QSet<QString> seen;
    for (const CameraSource& camera : cameras)
        if (!camera.group.isEmpty() && !seen.contains(camera.group)) {
            seen.insert(camera.group);
            names.append(camera.group);
        }
    // Plain UTF-16 comparison, no locale rules.
    std::sort(names.begin(), names.end(), [](const QString& a, const QString& b) { return a < b; });
    names.prepend(allGroups);
    return names;
}

// Disabled cameras are left out even when the group is "all".
QList<CameraSource> filtered(const QList<CameraSource>& cameras, const QString& group) {
    QList<CameraSource> result;
    for (const CameraSource& camera : cameras)
        if (camera.enabled && (group == allGroups || camera.group == group))
            result.append(camera);
    return result;
}

int pageCount(int filteredCount) {
    // Ceiling division: 7 cameras give (7+5)/6 = 2 pages, and 0 cameras give 0.
    return (filteredCount + pageSize - 1) / pageSize;
}

int lastPage(int pageCount) {
    // Zero pages and one page both give last page 0.
    return pageCount < 2 ? 0 : pageCount - 1;
}

QList<CameraSource> visible(const QList<CameraSource>& filtered, int page) {
    // An out-of-range page is clamped: with 7 cameras, page 5 becomes page 1, which starts at 6
    // and shows one camera; a negative page gives a negative start that is raised to 0.
    const int start = pageSize * std::min(lastPage(pageCount(int(filtered.size()))), page);
    return filtered.mid(std::max(start, 0), pageSize);
}

// Any change in activity, revision, quality, or the set or order of visible IDs gives a different
// string, such as "true-3-…-id1,id2".
QString requestID(bool active, qint64 revision, StreamQuality quality, const QList<CameraSource>& visible) {
    QStringList ids;
    for (const CameraSource& camera : visible)
        ids.append(json::uuidText(camera.id));
    return QStringLiteral("%1-%2-%3-%4")
        .arg(active ? QStringLiteral("true") : QStringLiteral("false"))
        .arg(revision)
        .arg(rawValue(quality), ids.join(QLatin1Char(',')));
}

bool isLandscape(double width, double height) {
    // Width must exceed height by more than 15%: 1150×1000 is portrait, and 1151×1000 is
    // landscape.
    return width > height * 1.15;
}

int columns(bool landscape, int visibleCount) {
    // Three columns only in landscape with five or six cameras.
    return landscape && visibleCount > 4 ? 3 : 2;
}

QList<QList<int>> gridRows(int visibleCount, int columns) {
    QList<QList<int>> rows;
    // A single camera gets one unpadded cell, and zero cameras give no rows; 5 cameras in 3
    // columns give [0,1,2] and [3,4,-1].
    if (visibleCount == 1)
        return {{0}};
    for (int start = 0; start < visibleCount; start += columns) {
        QList<int> row;
        for (int i = start; i < std::min(start + columns, visibleCount); ++i)
            row.append(i);
        while (visibleCount >= 2 && row.size() < columns)
            row.append(-1);
        rows.append(row);
    }
    return rows;
}

double spacing(bool fullscreen, bool focusLayout) {
    if (fullscreen)
        return 2;
    return focusLayout ? 8 : 10;
}

double stripExtent(bool landscape, double width, double height) {
    // Floors of 145 and 95 keep the strip usable on small areas.
    return landscape ? std::max(width * 0.23, 145.0) : std::max(height * 0.18, 95.0);
}

Margins margins(bool fullscreen, double width) {
    if (fullscreen)
        return {0, 0, 0, 0};
    const double side = width > 600 ? 28 : 18;
    return {side, 10, side, 8};
}

QString pagerText(int page, int pageCount) {
    // With zero pages the text reads "1 / 1", and a page past the end shows the last page.
    const int count = std::max(pageCount, 1);
    return QStringLiteral("%1 / %2").arg(std::min(page + 1, count)).arg(count);
}

bool canGoPrevious(int page) {
    return page != 0;
}

bool canGoNext(int page, int pageCount) {
    // With zero pages, counted as one, page 0 cannot go forward.
    return page < std::max(pageCount, 1) - 1;
}

QString summary(int visibleCount, int playingCount) {
    return QStringLiteral("%1 路 · %2 路播放中").arg(visibleCount).arg(playingCount);
}

// For example, 1.25 gives "125%" and 0.5 gives "50%".
QString zoomText(double zoom) {
    // std::round takes halves away from zero.
    return QStringLiteral("%1%").arg(qint64(std::round(zoom * 100)));
}

QString framesValue(int frames) {
    return QStringLiteral("已显示 %1 帧").arg(frames);
}

} // namespace tavori::WallLayout

#pragma once

#include <QAbstractListModel>
#include <QList>
#include <QPointer>
#include <QSortFilterProxyModel>
#include <QString>
#include <QUuid>

namespace tavori {

class CameraPlayback;

// One visible camera of the wall.
struct WallCell {
    QUuid id;
    QString title;
    // Null until the coordinator has made the camera's player.
    QPointer<CameraPlayback> player;
    bool focused = false;
    // Open in the single-camera screen.
    bool single = false;
};

// The wall's visible cameras in page order, one row each.
class WallCellModel : public QAbstractListModel {
    Q_OBJECT

public:
    enum Role { IdRole = Qt::UserRole + 1, TitleRole, PlayerRole, FocusedRole, SingleRole };
    Q_ENUM(Role)

    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    const QList<WallCell>& cells() const { return cells_; }
    // The same cameras in the same order change row by row, so the view keeps its tiles; any
    // other set of cameras resets the model.
    void setCells(const QList<WallCell>& cells);

private:
    QList<WallCell> cells_;
};

// One side of the focus layout: the focused camera, or the strip of the others in wall order.
class WallCellFilter : public QSortFilterProxyModel {
    Q_OBJECT

public:
    WallCellFilter(bool focused, WallCellModel* cells, QObject* parent = nullptr);

protected:
    bool filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const override;

private:
    bool focused_;
};

} // namespace tavori

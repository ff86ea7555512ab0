/*
 * Serves the wall's visible cameras to QML as a list model, with a proxy that splits them by
 * focus. setCells compares the camera ids in order. When the sequence is the same, it updates only
 * the rows that changed and names only the roles that changed; any other sequence resets the
 * model. Each WallCellFilter keeps the rows whose focused flag equals its own, so two filters with
 * opposite flags split the same cells between them.
 */
#include "app/wallcellmodel.h"

#include "platform/strictjson.h"
#include "playback/cameraplayback.h"

#include <algorithm>

namespace tavori {

namespace {

// Compares players by pointer. A new title and focus on the same player gives TitleRole and
// FocusedRole.
QList<int> changedRoles(const WallCell& from, const WallCell& to) {
    QList<int> roles;
    if (from.title != to.title)
        roles.append(WallCellModel::TitleRole);
    if (from.player.data() != to.player.data())
        roles.append(WallCellModel::PlayerRole);
    if (from.focused != to.focused)
        roles.append(WallCellModel::FocusedRole);
    if (from.single != to.single)
        roles.append(WallCellModel::SingleRole);
    return roles;
}

} // namespace

int WallCellModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(cells_.size());
}

QVariant WallCellModel::data(const QModelIndex& index, int role) const {
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const WallCell& cell = cells_[index.row()];
    switch (role) {
    case IdRole:
        return json::uuidText(cell.id);
    case TitleRole:
        return cell.title;
    case PlayerRole:
        return QVariant::fromValue(cell.player.data());
    case FocusedRole:
        return cell.focused;
    case SingleRole:
        return cell.single;
    default:
        return {};
    }
}

QHash<int, QByteArray> WallCellModel::roleNames() const {
    // "id" cannot name a property in QML, so the identifier role is the tile's own name for it.
    return {{IdRole, "cameraID"},
            {TitleRole, "title"},
            {PlayerRole, "player"},
            {FocusedRole, "focused"},
            {SingleRole, "single"}};
}

void WallCellModel::setCells(const QList<WallCell>& cells) {
    // The four-iterator std::equal also needs equal lengths, so [A,B] to [A,B,C] and [A,B] to
    // [B,A] both reset.
    const bool sameCameras = std::equal(cells_.begin(), cells_.end(), cells.begin(), cells.end(),
                                        [](const WallCell& a, const WallCell& b) { return a.id == b.id; });
    if (!sameCameras) {
        beginResetModel();
        cells_ = cells;
        endResetModel();
        return;
    }
    for (int row = 0; row < cells.size(); ++row) {
        const QList<int> roles = changedRoles(cells_[row], cells[row]);
        if (roles.isEmpty())
            continue;
        // Ids already match here, so the roles compared cover every other field of the cell.
        cells_[row] = cells[row];
        emit dataChanged(index(row), index(row), roles);
    }
}

WallCellFilter::WallCellFilter(bool focused, WallCellModel* cells, QObject* parent)
    : QSortFilterProxyModel(parent), focused_(focused) {
    // The filter reads this role, so a change of focus filters the changed rows again.
    setFilterRole(WallCellModel::FocusedRole);
    setSourceModel(cells);
}

bool WallCellFilter::filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const {
    // A row goes to this side only when its focus flag matches focused_.
    return sourceModel()->index(sourceRow, 0, sourceParent).data(WallCellModel::FocusedRole).toBool() ==
           focused_;
}

} // namespace tavori

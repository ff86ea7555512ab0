#pragma once

#include <QAbstractListModel>
#include <QList>
#include <QSet>

namespace tavori {

// A list of rows, each named by its `key`, that follows a new list by the least change it can
// see: rows that left are removed, new ones inserted, moved ones moved and changed ones
// reported, so a view keeps every row that did not change. A `Row` has `key`, equality and
// `static QList<int> changedRoles(const Row& from, const Row& to)`.
template <typename Row>
class KeyedListModel : public QAbstractListModel {
public:
    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex& parent = {}) const override {
        return parent.isValid() ? 0 : int(rows_.size());
    }
    const QList<Row>& rows() const { return rows_; }

    void setRows(const QList<Row>& rows) {
        using Key = decltype(Row::key);
        QSet<Key> wanted;
        wanted.reserve(rows.size());
        for (const Row& row : rows)
            wanted.insert(row.key);
        // Runs of rows that left, from the end so the rows before keep their places.
        for (qsizetype last = rows_.size() - 1; last >= 0; --last) {
            if (wanted.contains(rows_[last].key))
                continue;
            qsizetype first = last;
            while (first > 0 && !wanted.contains(rows_[first - 1].key))
                --first;
            beginRemoveRows({}, int(first), int(last));
            rows_.remove(first, last - first + 1);
            endRemoveRows();
            last = first;
        }
        QSet<Key> held;
        held.reserve(rows_.size());
        for (const Row& row : std::as_const(rows_))
            held.insert(row.key);
        for (qsizetype at = 0; at < rows.size();) {
            if (at < rows_.size() && rows_[at].key == rows[at].key) {
                update(at, rows[at]);
                ++at;
                continue;
            }
            if (!held.contains(rows[at].key)) {
                qsizetype end = at + 1;
                while (end < rows.size() && !held.contains(rows[end].key))
                    ++end;
                beginInsertRows({}, int(at), int(end - 1));
                rows_ = rows_.mid(0, at) + rows.mid(at, end - at) + rows_.mid(at);
                endInsertRows();
                at = end;
                continue;
            }
            // Held further down: it moves up to here.
            qsizetype from = at + 1;
            while (rows_[from].key != rows[at].key)
                ++from;
            beginMoveRows({}, int(from), int(from), {}, int(at));
            rows_.move(from, at);
            endMoveRows();
            update(at, rows[at]);
            ++at;
        }
    }

protected:
    QList<Row> rows_;

private:
    void update(qsizetype at, const Row& row) {
        const QList<int> roles = Row::changedRoles(rows_[at], row);
        if (roles.isEmpty())
            return;
        rows_[at] = row;
        emit dataChanged(index(int(at)), index(int(at)), roles);
    }
};

} // namespace tavori

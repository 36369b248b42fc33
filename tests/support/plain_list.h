#pragma once

// The list page written the plain Qt way: records kept as maps, each cell worked out in data(),
// Qt's own proxy for the mark filter and its stable sort. Tests and the fuzzer hold the page's
// model and proxy against it; the benchmark times it beside them.

#include "common/safety_mark.h"
#include "components/extensions_data_table.h"

#include <QAbstractTableModel>
#include <QSortFilterProxyModel>
#include <QStringList>
#include <QVariantMap>

namespace plainqt {

class ListModel : public QAbstractTableModel {
public:
    using TimeText = QString (*)(const QString &);
    // `time_text` shows an update time; the benchmark passes Qt's own conversion.
    explicit ListModel(TimeText time_text = &ExtensionsDataTable::iso2custom)
        : time_text(time_text) {}

    void update_data(const QVariantList &list) {
        beginResetModel();
        rows.clear();
        rows.reserve(list.size());
        for (const QVariant &r : list) {
            rows.append(r.toMap());
        }
        endResetModel();
    }
    void set_rows(QList<QVariantMap> records) {
        beginResetModel();
        rows = std::move(records);
        endResetModel();
    }

    int rowCount(const QModelIndex &parent = {}) const override {
        return parent.isValid() ? 0 : int(rows.size());
    }
    int columnCount(const QModelIndex &parent = {}) const override {
        return parent.isValid() ? 0 : 5;
    }
    // The record as a map under Qt::UserRole, the shown text under Qt::DisplayRole.
    QVariant data(const QModelIndex &index, int role) const override {
        static const QString members[] = {"ID", "NAME", "SAFE", "UPDATE_DATE", "NOTES"};
        const QVariantMap &r = rows.at(index.row());
        if (role == Qt::UserRole) {
            return r;
        }
        if (role != Qt::DisplayRole) {
            return {};
        }
        const QVariant v = r.value(members[index.column()]);
        if (index.column() == 2) {
            const auto mark = safe_mark(v);
            return mark ? QVariant(SAFE_MAP.value(*mark)) : QVariant();
        }
        if (v.typeId() != QMetaType::QString) {
            return {};
        }
        return index.column() == 3 ? QVariant(time_text(v.toString())) : v;
    }

private:
    QList<QVariantMap> rows;
    TimeText time_text;
};

class MarkProxy : public QSortFilterProxyModel {
public:
    void set_marks(const QList<int> &marks) {
        accepted = marks;
        invalidateFilter();
    }
    // As the list page's proxy did it before: filter and sort again in one go.
    void set_marks_and_resort(const QList<int> &marks) {
        accepted = marks;
        invalidate();
    }

protected:
    bool filterAcceptsRow(int row, const QModelIndex &parent) const override {
        const QVariantMap rec = sourceModel()->index(row, 0, parent).data(Qt::UserRole).toMap();
        const auto mark = safe_mark(rec.value(QStringLiteral("SAFE")));
        return mark && accepted.contains(*mark);
    }

private:
    QList<int> accepted = SAFE;
};

// Plain Qt's search on top of the marks, as one would write it: every word in ID, name or notes.
class SearchProxy : public MarkProxy {
public:
    void set_search(const QString &text) {
        words = text.split(u' ', Qt::SkipEmptyParts);
        invalidateFilter();
    }

protected:
    bool filterAcceptsRow(int row, const QModelIndex &parent) const override {
        if (!MarkProxy::filterAcceptsRow(row, parent)) {
            return false;
        }
        for (const QString &word : words) {
            bool found = false;
            for (const int column : {0, 1, 4}) {
                found = found || sourceModel()
                                     ->index(row, column, parent)
                                     .data()
                                     .toString()
                                     .contains(word, Qt::CaseInsensitive);
            }
            if (!found) {
                return false;
            }
        }
        return true;
    }

private:
    QStringList words;
};

} // namespace plainqt

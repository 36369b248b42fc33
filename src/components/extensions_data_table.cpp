/*
 * Serves the service's records to the views as a table and tints rows changed elsewhere for a
 * moment. The records sit in one shared RecordTable that is exchanged whole: update_table() resets
 * the model, while apply_patch() goes through a layout change and carries persistent indexes and
 * lit rows to their new places. The lit map and the clock link three methods: apply_patch() notes
 * when a row was lit, data() turns that time into a tint, and fade_lit() asks for repaints and
 * drops the rows whose time is up.
 */
#include "components/extensions_data_table.h"

#include "common/list_columns.h"
#include "common/new_york_time.h"
#include "common/protocol.h"
#include "common/safety_mark.h"
#include "common/safety_mark_icons.h"

#include "fluent/icon.h"
#include "fluent/theme.h"

#include <QColor>
#include <QTimer>

#include <algorithm>

QStringList column_headings() {
    QStringList headings;
    for (const ListColumn &c : list_columns) {
        headings << QString::fromUtf16(c.heading.data(), qsizetype(c.heading.size()));
    }
    return headings;
}

QStringList column_members() {
    QStringList members;
    for (const ListColumn &c : list_columns) {
        members << protocol_text(c.member);
    }
    return members;
}

ExtensionsDataTable::ExtensionsDataTable(const QVariantList &ext_data, QObject *parent)
    : QAbstractTableModel(parent)
    , ext_data(RecordTable::from_variants(ext_data))
    , fade(new QTimer(this)) {
    // Queued connections, such as those from a worker thread, can carry these types only once they
    // are registered under the names used in the signatures.
    qRegisterMetaType<RecordTableRef>("RecordTableRef");
    qRegisterMetaType<TablePatch>("TablePatch");
    clock.start();
    fade->setInterval(40);
    connect(fade, &QTimer::timeout, this, &ExtensionsDataTable::fade_lit);
}

int ExtensionsDataTable::rowCount(const QModelIndex &parent) const {
    return parent.isValid() ? 0 : ext_data->size();
}

int ExtensionsDataTable::columnCount(const QModelIndex &parent) const {
    return parent.isValid() ? 0 : int(headers.size());
}

QVariant ExtensionsDataTable::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || section < 0 || section >= headers.size())
        return {};
    if (role == Qt::DisplayRole)
        return headers.at(section);
    // The cells say nothing of their zone, so the heading does.
    if (role == Qt::ToolTipRole && section == time_column)
        return QString::fromUtf16(nytime::zone_note);
    return {};
}

QVariant ExtensionsDataTable::data(const QModelIndex &index, int role) const {
    if (!index.isValid() || index.row() >= ext_data->size() || index.column() >= col_map.size())
        return {};
    switch (role) {
    case Qt::UserRole:
        return ext_data->record(index.row());
    case Qt::DisplayRole:
        return ext_data->display(index.row(), index.column());
    case Qt::BackgroundRole: {
        const auto it = lit.constFind(index.row());
        if (it == lit.cend())
            return {};
        // Full for the first half of its time, then fading out.
        const qint64 left = lit_ms - (clock.elapsed() - *it);
        // With lit_ms at 2500 the divisor is 1250: after 500 ms, 2000 are left, and 1.6 is clamped
        // to 1; after 1875 ms, 625 are left, which gives 0.5. A late repaint gives a negative
        // value, clamped to 0.
        const double strength = std::clamp(double(left) / (lit_ms / 2), 0.0, 1.0);
        // The notices' warm tint: apart from the selection's accent at a glance.
        QColor color = fluent::palette().severityBackground(fluent::Severity::Warning);
        color.setAlphaF(float(strength * color.alphaF()));
        return color;
    }
    case Qt::DecorationRole:
        if (index.column() == mark_column) {
            const int mark = ext_data->mark_index(index.row());
            if (mark >= 0)
                return fluent::icon(SAFE_MAP_ICON.value(SAFE[mark]));
        }
        return {};
    case Qt::AccessibleDescriptionRole:
        // Heard cell by cell, a time says its zone, which the heading's tip shows the eye.
        if (index.column() == time_column && ext_data->display(index.row(), time_column).isValid())
            return QString::fromUtf16(nytime::zone_note);
        return {};
    default:
        return {};
    }
}

QString ExtensionsDataTable::iso2custom(const QString &iso_time) {
    const auto shown = nytime::shown_seconds(iso_time);
    if (!shown)
        return iso_time;
    // "yyyy-MM-dd HH:mm:ss" has 19 characters. The string starts uninitialized, so format() has to
    // fill every one of them.
    QString text(19, Qt::Uninitialized);
    nytime::format(*shown, reinterpret_cast<char16_t *>(text.data()));
    return text;
}

void ExtensionsDataTable::update_data(const QVariantList &ext_data) {
    update_table(RecordTable::from_variants(ext_data));
}

void ExtensionsDataTable::update_table(RecordTableRef table) {
    if (!table)
        table = RecordTable::empty();
    beginResetModel();
    // The swap leaves the old table in the parameter, which keeps it alive until the function
    // returns. Lit rows are keyed by row number, which means nothing in the new table, so they are
    // cleared within the same reset.
    ext_data.swap(table);
    lit.clear();
    fade->stop();
    endResetModel();
    // The old table goes here, after the views have let go of it.
}

bool ExtensionsDataTable::apply_patch(const TablePatch &patch) {
    if (patch.base != ext_data || !patch.table)
        return false;
    if (patch.empty())
        return true;
    emit patchAboutToBeApplied(patch);
    emit layoutAboutToBeChanged();
    // Taken after layoutAboutToBeChanged(), since views and proxies may create persistent indexes
    // in answer to that signal, and those must be moved too.
    const QModelIndexList from = persistentIndexList();
    RecordTableRef old = std::exchange(ext_data, patch.table);
    QModelIndexList to;
    to.reserve(from.size());
    for (const QModelIndex &index : from) {
        const int row = patch.row_after(index.row());
        // A negative row means the record is gone; its index becomes invalid, which drops it from
        // a selection. The two lists must stay the same length and in the same order.
        to.append(row >= 0 ? createIndex(row, index.column()) : QModelIndex());
    }
    changePersistentIndexList(from, to);
    QHash<int, qint64> still;
    for (auto it = lit.cbegin(); it != lit.cend(); ++it) {
        if (const int row = patch.row_after(it.key()); row >= 0)
            still.insert(row, it.value());
    }
    const qint64 now = clock.elapsed();
    // Changed rows go in last, so a row that was still lit gets the new time in place of its old
    // one and starts again at full strength.
    for (const int row : patch.changed)
        still.insert(row, now);
    lit.swap(still);
    emit layoutChanged();
    emit patchApplied(patch);
    if (!lit.isEmpty() && !fade->isActive())
        fade->start();
    return true;
    // The old table goes here, after the views have let go of it.
}

void ExtensionsDataTable::fade_lit() {
    const qint64 now = clock.elapsed();
    QList<int> rows;
    for (auto it = lit.begin(); it != lit.end();) {
        // Noted before the erase, so that a row whose time has just run out is repainted once more
        // and loses its tint. The signals wait until the loop is over, because a slot may read the
        // lit map through data().
        rows.append(it.key());
        it = now - it.value() >= lit_ms ? lit.erase(it) : std::next(it);
    }
    if (lit.isEmpty())
        fade->stop();
    for (const int row : std::as_const(rows))
        emit dataChanged(index(row, 0), index(row, columnCount() - 1), {Qt::BackgroundRole});
}

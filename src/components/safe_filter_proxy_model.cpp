#include "components/safe_filter_proxy_model.h"

#include "common/list_columns.h"
#include "common/safety_mark.h"
#include "components/extensions_data_table.h"

#include <algorithm>
#include <array>
#include <thread>

namespace {

// A value per row of a patch's base table, moved in place to the rows of its result; rows new
// to the table get `fill`.
template <typename Vector>
void carry(Vector &values, const TablePatch &patch, typename Vector::value_type fill) {
    if (!patch.removed.empty()) {
        auto gone = patch.removed.begin();
        std::size_t to = std::size_t(*gone);
        for (std::size_t row = to; row < values.size(); ++row) {
            if (gone != patch.removed.end() && std::size_t(*gone) == row) {
                ++gone;
                continue;
            }
            values[to++] = values[row];
        }
        values.resize(to);
    }
    values.resize(std::size_t(patch.table->size()), fill);
}

// Runs `work(begin, end, part)` over [0, count) in a few parts at once, each on a thread of its
// own, when there are enough rows to pay for the threads: a search looks at each row alone,
// and the table does not change while it runs. Returns the number of parts.
constexpr std::size_t max_search_parts = 8;

template <typename Work> std::size_t in_parts(std::size_t count, Work work) {
    constexpr std::size_t rows_per_part = 32768;
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t parts =
        std::clamp<std::size_t>(count / rows_per_part, 1, std::min(cores, max_search_parts));
    std::vector<std::thread> others;
    others.reserve(parts - 1);
    for (std::size_t part = 1; part < parts; ++part)
        others.emplace_back(work, count * part / parts, count * (part + 1) / parts, part);
    work(std::size_t(0), count / parts, std::size_t(0));
    for (std::thread &t : others)
        t.join();
    return parts;
}

// The rows `row_at(i)` for i in [0, count) that `holds` accepts, in that order.
template <typename RowAt, typename Holds>
std::vector<int> rows_where(std::size_t count, RowAt row_at, Holds holds) {
    std::array<std::vector<int>, max_search_parts> found_in;
    const std::size_t parts =
        in_parts(count, [&](std::size_t begin, std::size_t end, std::size_t part) {
            std::vector<int> &out = found_in[part];
            for (std::size_t i = begin; i < end; ++i) {
                const int row = row_at(i);
                if (holds(row))
                    out.push_back(row);
            }
        });
    std::vector<int> rows = std::move(found_in[0]);
    for (std::size_t part = 1; part < parts; ++part)
        rows.insert(rows.end(), found_in[part].begin(), found_in[part].end());
    return rows;
}

// Without a sort column Qt's proxy keeps the list order, whichever the order.
bool sorts_descending(int column, Qt::SortOrder order) {
    return order == Qt::DescendingOrder && column >= 0 && column < list_column_count;
}

} // namespace

SafeFilterProxyModel::SafeFilterProxyModel(QObject *parent)
    : QAbstractProxyModel(parent) {}

bool SafeFilterProxyModel::accepts(int source_row) const {
    const int mark = table_model->table().mark_index(source_row);
    return mark >= 0 && (accepted_marks >> mark & 1u) &&
           (query.empty() || found[std::size_t(source_row)]);
}

void SafeFilterProxyModel::set_search_text(const QString &text) {
    TextQuery next(text);
    const Refined refined = refine_search(next);
    if (refined == Refined::No) {
        query = std::move(next);
        search_table();
    }
    if (table_model)
        refilter(refined == Refined::Narrowed);
}

// A query that narrows one typed before is looked for among that one's rows; one typed before
// takes its rows back. No when neither holds, and nothing changed: a whole search is due.
SafeFilterProxyModel::Refined SafeFilterProxyModel::refine_search(const TextQuery &next) {
    const RecordTableRef table_ref = table_model ? table_model->table_ref() : nullptr;
    if (next.empty() || query.empty() || !table_ref || marked_table.lock() != table_ref ||
        found.size() != std::size_t(table_ref->size()))
        return Refined::No;
    if (steps.empty()) {
        // After a patch: the current query's rows, as carried over.
        std::vector<int> rows;
        for (std::size_t row = 0; row < found.size(); ++row) {
            if (found[row])
                rows.push_back(int(row));
        }
        steps.push_back({query, std::move(rows)});
    }
    std::size_t base = steps.size();
    while (base > 0 && !next.same_words(steps[base - 1].query) &&
           !next.narrows(steps[base - 1].query))
        --base;
    if (base == 0)
        return Refined::No;
    // From the current rows, only some may go; from an earlier query's, others may come back.
    const Refined refined = base == steps.size() ? Refined::Narrowed : Refined::Other;
    steps.resize(base);
    query = next;
    if (!next.same_words(steps.back().query)) {
        const RecordTable &table = *table_ref;
        const std::vector<int> &candidates = steps.back().rows;
        std::vector<int> rows = rows_where(
            candidates.size(), [&candidates](std::size_t i) { return candidates[i]; },
            [this, &table](int row) {
                return holds_query(table, row, row_marks[std::size_t(row)]);
            });
        // A long run of typing keeps only its latest steps.
        constexpr std::size_t kept_steps = 32;
        if (steps.size() == kept_steps)
            steps.erase(steps.begin());
        steps.push_back({next, std::move(rows)});
    }
    mark_found(steps.back().rows);
    return refined;
}

void SafeFilterProxyModel::mark_found(const std::vector<int> &rows) {
    found.assign(found.size(), false);
    for (const int row : rows)
        found[std::size_t(row)] = true;
}

// Which rows hold every word of the query, each word in any searchable column.
void SafeFilterProxyModel::search_table() {
    found.clear();
    steps.clear();
    const RecordTableRef table_ref = table_model ? table_model->table_ref() : nullptr;
    if (marked_table.lock() != table_ref || !table_ref) {
        row_marks = {}; // of a table no longer shown
        marked_table.reset();
    }
    if (query.empty() || !table_ref)
        return;
    const RecordTable &table = *table_ref;
    const int rows = table.size();
    if (marked_table.expired()) {
        // Once per table, on its first search: what folding would change in each row, so
        // that no keystroke folds a text that folding leaves as it is.
        row_marks.assign(std::size_t(rows), 0);
        in_parts(std::size_t(rows),
                 [this, &table](std::size_t begin, std::size_t end, std::size_t) {
                     for (std::size_t row = begin; row < end; ++row)
                         row_marks[row] = fold_marks(table, int(row));
                 });
        marked_table = table_ref;
    }
    found.assign(std::size_t(rows), false);
    steps.push_back({query, rows_where(
                                std::size_t(rows), [](std::size_t i) { return int(i); },
                                [this, &table](int row) {
                                    return holds_query(table, row, row_marks[std::size_t(row)]);
                                })});
    mark_found(steps.back().rows);
}

std::uint64_t SafeFilterProxyModel::fold_marks(const RecordTable &table, int row) {
    std::uint64_t marks = 0;
    for (int c = 0; c < list_column_count; ++c) {
        if (list_columns[std::size_t(c)].searchable) {
            if (const auto text = table.utf8_text(row, c))
                marks |= TextQuery::fold_marks(*text);
        }
    }
    return marks;
}

bool SafeFilterProxyModel::holds_query(const RecordTable &table, int row) const {
    const bool marked = marked_table.lock().get() == &table && row < int(row_marks.size());
    return holds_query(table, row, marked ? row_marks[std::size_t(row)] : fold_marks(table, row));
}

bool SafeFilterProxyModel::holds_query(const RecordTable &table, int row,
                                       std::uint64_t marks) const {
    for (std::size_t w = 0; w < query.word_count(); ++w) {
        bool here = false;
        for (int c = 0; c < list_column_count && !here; ++c) {
            if (!list_columns[std::size_t(c)].searchable)
                continue;
            if (const auto text = table.utf8_text(row, c)) {
                here = query.word_in(w, *text, marks);
            } else if (const QVariant shown = table.display(row, c); shown.isValid()) {
                here = query.word_in(w, shown.toString()); // a text kept apart
            }
        }
        if (!here)
            return false;
    }
    return true;
}

void SafeFilterProxyModel::begin_patch() {
    emit layoutAboutToBeChanged({}, NoLayoutChangeHint);
    patch_from = persistentIndexList();
    patch_rows.clear();
    patch_rows.reserve(std::size_t(patch_from.size()));
    for (const QModelIndex &index : std::as_const(patch_from))
        patch_rows.push_back(index.row() < int(shown.size()) ? shown[std::size_t(index.row())]
                                                             : -1);
}

// Changes put into the source: rows that stay keep their order (their keys still order them as
// before), the changed rows that pass are sorted in, each where a full sort would put it.
void SafeFilterProxyModel::end_patch(const TablePatch &patch) {
    const RecordTable &table = *patch.table;
    // What folding would change in each row, and which rows hold the query: carried over to
    // the new table, worked out for the changed rows only.
    if (!row_marks.empty() && marked_table.lock() == patch.base) {
        carry(row_marks, patch, std::uint64_t(0));
        for (const int row : patch.changed)
            row_marks[std::size_t(row)] = fold_marks(table, row);
        marked_table = patch.table;
    }
    if (!query.empty()) {
        carry(found, patch, false);
        for (const int row : patch.changed)
            found[std::size_t(row)] = holds_query(table, row);
    }
    steps.clear(); // their rows are the old table's; the next refinement starts from `found`

    // The places shown that go: removed rows, and changed rows that were there before (they
    // come back below, where their new texts sort). `places` is still the old table's.
    const int old_rows = int(places.size());
    const int kept_rows = old_rows - int(patch.removed.size()); // rows copied, changed or not
    std::vector<int> dropped;
    for (const int row : patch.removed)
        dropped.push_back(places[std::size_t(row)]);
    for (const int row : patch.changed) {
        if (row >= kept_rows)
            continue; // new to the table
        int old = row;
        for (const int gone : patch.removed)
            old += gone <= old ? 1 : 0;
        dropped.push_back(places[std::size_t(old)]);
    }
    dropped.erase(std::remove(dropped.begin(), dropped.end(), -1), dropped.end());
    std::sort(dropped.begin(), dropped.end());
    dropped.push_back(int(shown.size()));

    // Kept from one patch to the next: fresh pages for a million rows cost more than the copy.
    std::vector<int> &staying = patch_staying;
    staying.clear();
    staying.reserve(shown.size());
    if (patch.removed.empty()) {
        int at = 0;
        for (const int end : dropped) {
            staying.insert(staying.end(), shown.begin() + at, shown.begin() + end);
            at = end + 1;
        }
    } else {
        // The removed rows counted by blocks of rows, so that a row's new index takes a look
        // at the few removed in its own block only (a search per row costs more than the rest
        // of the patch at a million rows).
        constexpr int block_bits = 12;
        std::vector<int> first_in_block(std::size_t(old_rows >> block_bits) + 2);
        for (std::size_t b = 0; b < first_in_block.size(); ++b) {
            first_in_block[b] = int(
                std::lower_bound(patch.removed.begin(), patch.removed.end(), int(b << block_bits)) -
                patch.removed.begin());
        }
        int at = 0;
        for (const int end : dropped) {
            for (; at < end; ++at) {
                const int row = shown[std::size_t(at)];
                const std::size_t block = std::size_t(row >> block_bits);
                int below = first_in_block[block];
                const int last = first_in_block[block + 1];
                while (below < last && patch.removed[std::size_t(below)] < row)
                    ++below;
                staying.push_back(row - below);
            }
            at = end + 1;
        }
    }
    std::vector<int> coming;
    for (const int row : patch.changed) {
        if (accepts(row))
            coming.push_back(row);
    }
    // Equal keys keep list order, in both directions.
    const bool descending = sorts_descending(sort_column, sort_order);
    const auto before = [&](int a, int b) {
        const std::uint32_t ka = sort_key(a);
        const std::uint32_t kb = sort_key(b);
        if (ka != kb)
            return descending ? ka > kb : ka < kb;
        return a < b;
    };
    std::sort(coming.begin(), coming.end(), before);
    shown.clear();
    shown.reserve(staying.size() + coming.size());
    auto from = staying.begin();
    for (const int row : coming) {
        const auto at = std::upper_bound(from, staying.end(), row, before);
        shown.insert(shown.end(), from, at);
        shown.push_back(row);
        from = at;
    }
    shown.insert(shown.end(), from, staying.end());
    rebuild_places();

    QModelIndexList to;
    to.reserve(patch_from.size());
    for (qsizetype i = 0; i < patch_from.size(); ++i) {
        const int old_row = patch_rows[std::size_t(i)];
        const int row = old_row >= 0 ? patch.row_after(old_row) : -1;
        const int place = row >= 0 ? places[std::size_t(row)] : -1;
        to.append(place >= 0 ? createIndex(place, patch_from[i].column()) : QModelIndex());
    }
    changePersistentIndexList(patch_from, to);
    patch_from.clear();
    patch_rows.clear();
    emit layoutChanged({}, NoLayoutChangeHint);
}

void SafeFilterProxyModel::set_accepted_status(const QList<int> &status) {
    accepted_status = QSet<int>(status.begin(), status.end());
    accepted_marks = 0;
    for (int i = 0; i < int(SAFE.size()); ++i) {
        if (accepted_status.contains(SAFE[i]))
            accepted_marks |= std::uint8_t(1u << i);
    }
    if (!table_model)
        return;
    refilter();
}

// After a change of pills or search: rows that stay keep their order; rows that come back
// follow the rows equal to them, in list order: they are sorted among themselves and merged in.
void SafeFilterProxyModel::refilter(bool narrowing) {
    if (narrowing) {
        // Rows only go: those that stay keep their order, and no other row is looked at.
        relayout(NoLayoutChangeHint, [this] {
            std::size_t kept = 0;
            for (const int row : shown) {
                if (accepts(row)) {
                    places[std::size_t(row)] = int(kept);
                    shown[kept++] = row;
                } else {
                    places[std::size_t(row)] = -1;
                }
            }
            shown.resize(kept);
        });
        return;
    }
    relayout(NoLayoutChangeHint, [this] {
        const int rows = table_model->rowCount();
        std::vector<int> staying;
        staying.reserve(shown.size());
        for (const int row : shown) {
            if (accepts(row))
                staying.push_back(row);
        }
        std::vector<int> returning;
        for (int row = 0; row < rows; ++row) {
            if (places[std::size_t(row)] < 0 && accepts(row))
                returning.push_back(row);
        }
        sort_rows(returning);
        shown.clear();
        shown.reserve(staying.size() + returning.size());
        const bool descending = sorts_descending(sort_column, sort_order);
        auto s = staying.begin();
        auto r = returning.begin();
        while (s != staying.end() && r != returning.end()) {
            const std::uint32_t ks = sort_key(*s);
            const std::uint32_t kr = sort_key(*r);
            if (descending ? ks >= kr : ks <= kr)
                shown.push_back(*s++);
            else
                shown.push_back(*r++);
        }
        shown.insert(shown.end(), s, staying.end());
        shown.insert(shown.end(), r, returning.end());
        rebuild_places();
    });
}

std::uint32_t SafeFilterProxyModel::sort_key(int source_row) const {
    if (sort_column >= 0 && sort_column < list_column_count)
        return table_model->table().key(source_row, sort_column);
    return std::uint32_t(source_row); // no sort column: the list order
}

std::uint32_t SafeFilterProxyModel::sort_key_limit() const {
    if (sort_column >= 0 && sort_column < list_column_count)
        return table_model->table().key_limit(sort_column);
    return std::uint32_t(table_model->rowCount());
}

// Stable: rows with equal keys keep the order they come in, in both directions.
void SafeFilterProxyModel::sort_rows(std::vector<int> &rows) const {
    const std::uint32_t limit = sort_key_limit();
    const bool descending = sorts_descending(sort_column, sort_order);
    if (rows.size() < 2)
        return;
    if (rows.size() * 8 < limit) {
        // Few rows over many keys: counting would cost more than comparing.
        std::stable_sort(rows.begin(), rows.end(), [&](int a, int b) {
            return descending ? sort_key(a) > sort_key(b) : sort_key(a) < sort_key(b);
        });
        return;
    }
    std::vector<std::uint32_t> keys(rows.size());
    std::vector<std::uint32_t> start(std::size_t(limit) + 1, 0);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::uint32_t k = sort_key(rows[i]);
        keys[i] = descending ? limit - 1 - k : k;
        ++start[keys[i] + 1];
    }
    for (std::size_t k = 1; k < start.size(); ++k)
        start[k] += start[k - 1];
    std::vector<int> sorted(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i)
        sorted[start[keys[i]]++] = rows[i];
    rows.swap(sorted);
}

void SafeFilterProxyModel::rebuild_places() {
    places.assign(table_model ? std::size_t(table_model->rowCount()) : 0, -1);
    for (std::size_t i = 0; i < shown.size(); ++i)
        places[std::size_t(shown[i])] = int(i);
}

// Filters the source in list order and sorts what passes.
void SafeFilterProxyModel::rebuild() {
    shown.clear();
    if (table_model) {
        const int rows = table_model->rowCount();
        for (int row = 0; row < rows; ++row) {
            if (accepts(row))
                shown.push_back(row);
        }
        sort_rows(shown);
    }
    rebuild_places();
}

template <typename Change>
void SafeFilterProxyModel::relayout(LayoutChangeHint hint, Change change) {
    emit layoutAboutToBeChanged({}, hint);
    const QModelIndexList from = persistentIndexList();
    std::vector<int> source_rows;
    source_rows.reserve(std::size_t(from.size()));
    for (const QModelIndex &index : from)
        source_rows.push_back(index.row() < int(shown.size()) ? shown[std::size_t(index.row())]
                                                              : -1);
    change();
    QModelIndexList to;
    to.reserve(from.size());
    for (qsizetype i = 0; i < from.size(); ++i) {
        const int row = source_rows[std::size_t(i)];
        const int place = row >= 0 ? places[std::size_t(row)] : -1;
        to.append(place >= 0 ? createIndex(place, from[i].column()) : QModelIndex());
    }
    changePersistentIndexList(from, to);
    emit layoutChanged({}, hint);
}

void SafeFilterProxyModel::sort(int column, Qt::SortOrder order) {
    if (column == sort_column && order == sort_order)
        return;
    sort_column = column;
    sort_order = order;
    if (!table_model)
        return;
    relayout(VerticalSortHint, [this] {
        sort_rows(shown);
        rebuild_places();
    });
}

void SafeFilterProxyModel::setSourceModel(QAbstractItemModel *source_model) {
    beginResetModel();
    for (const auto &connection : std::as_const(source_connections))
        disconnect(connection);
    source_connections.clear();
    QAbstractProxyModel::setSourceModel(source_model);
    table_model = qobject_cast<ExtensionsDataTable *>(source_model);
    if (source_model && !table_model)
        qWarning("SafeFilterProxyModel: the source must be an ExtensionsDataTable");
    if (table_model) {
        source_connections << connect(table_model, &QAbstractItemModel::modelAboutToBeReset, this,
                                      [this] { beginResetModel(); });
        source_connections << connect(table_model, &QAbstractItemModel::modelReset, this, [this] {
            search_table();
            rebuild();
            endResetModel();
        });
        source_connections << connect(table_model, &ExtensionsDataTable::patchAboutToBeApplied,
                                      this, [this] { begin_patch(); });
        source_connections << connect(table_model, &ExtensionsDataTable::patchApplied, this,
                                      [this](const TablePatch &patch) { end_patch(patch); });
        // Only a few rows at a time change in place (those lit after a patch).
        source_connections << connect(
            table_model, &QAbstractItemModel::dataChanged, this,
            [this](const QModelIndex &top_left, const QModelIndex &bottom_right,
                   const QList<int> &roles) {
                for (int row = top_left.row(); row <= bottom_right.row(); ++row) {
                    const int place = row < int(places.size()) ? places[std::size_t(row)] : -1;
                    if (place >= 0)
                        emit dataChanged(index(place, top_left.column()),
                                         index(place, bottom_right.column()), roles);
                }
            });
        source_connections << connect(table_model, &QObject::destroyed, this, [this] {
            table_model = nullptr;
            shown.clear();
            places.clear();
            found.clear();
            steps.clear();
        });
    }
    search_table();
    rebuild();
    endResetModel();
}

QModelIndex SafeFilterProxyModel::mapToSource(const QModelIndex &proxy_index) const {
    if (!table_model || !proxy_index.isValid() || proxy_index.model() != this ||
        proxy_index.row() >= int(shown.size()))
        return {};
    return table_model->index(shown[std::size_t(proxy_index.row())], proxy_index.column());
}

QModelIndex SafeFilterProxyModel::mapFromSource(const QModelIndex &source_index) const {
    if (!table_model || !source_index.isValid() || source_index.model() != table_model ||
        source_index.row() >= int(places.size()))
        return {};
    const int place = places[std::size_t(source_index.row())];
    return place >= 0 ? createIndex(place, source_index.column()) : QModelIndex();
}

QModelIndex SafeFilterProxyModel::index(int row, int column, const QModelIndex &parent) const {
    if (parent.isValid() || row < 0 || column < 0 || row >= rowCount() || column >= columnCount())
        return {};
    return createIndex(row, column);
}

QModelIndex SafeFilterProxyModel::parent(const QModelIndex &) const {
    return {};
}

QModelIndex SafeFilterProxyModel::sibling(int row, int column, const QModelIndex &idx) const {
    return idx.isValid() ? index(row, column) : QModelIndex();
}

int SafeFilterProxyModel::rowCount(const QModelIndex &parent) const {
    return parent.isValid() ? 0 : int(shown.size());
}

int SafeFilterProxyModel::columnCount(const QModelIndex &parent) const {
    return parent.isValid() || !table_model ? 0 : table_model->columnCount();
}

bool SafeFilterProxyModel::hasChildren(const QModelIndex &parent) const {
    return !parent.isValid() && rowCount() > 0 && columnCount() > 0;
}

QVariant SafeFilterProxyModel::headerData(int section, Qt::Orientation orientation,
                                          int role) const {
    if (!table_model)
        return {};
    if (orientation == Qt::Horizontal)
        return table_model->headerData(section, orientation, role);
    if (section < 0 || section >= int(shown.size()))
        return {};
    return table_model->headerData(shown[std::size_t(section)], orientation, role);
}

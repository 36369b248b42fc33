#pragma once

#include "common/record_table.h"
#include "common/text_search.h"

#include <QAbstractProxyModel>
#include <QList>
#include <QSet>

#include <cstdint>
#include <memory>
#include <vector>

class ExtensionsDataTable;

// Passes the rows whose mark is switched on, and sorts them as a QSortFilterProxyModel would
// by what the cells show (stable, by character code, empty cells last; column 0 descending is
// the view's default). It sorts by the table's integer keys, and a change of pills hides rows
// or merges the returning ones in, instead of sorting everything again. Its source is an
// ExtensionsDataTable.
class SafeFilterProxyModel : public QAbstractProxyModel {
    Q_OBJECT
public:
    explicit SafeFilterProxyModel(QObject *parent = nullptr);

    void set_accepted_status(const QList<int> &status);
    // Narrows the rows further to those whose ID, name or notes hold every word of `text`,
    // ignoring case (white space separates the words); an empty text narrows nothing.
    void set_search_text(const QString &text);

    void setSourceModel(QAbstractItemModel *source_model) override;
    QModelIndex mapToSource(const QModelIndex &proxy_index) const override;
    QModelIndex mapFromSource(const QModelIndex &source_index) const override;
    QModelIndex index(int row, int column,
                      const QModelIndex &parent = QModelIndex()) const override;
    QModelIndex parent(const QModelIndex &child) const override;
    QModelIndex sibling(int row, int column, const QModelIndex &idx) const override;
    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    bool hasChildren(const QModelIndex &parent = QModelIndex()) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;
    void sort(int column, Qt::SortOrder order = Qt::AscendingOrder) override;

    // The source row of each row shown, in the order shown.
    const std::vector<int> &source_rows() const { return shown; }

    int sortColumn() const { return sort_column; }
    Qt::SortOrder sortOrder() const { return sort_order; }

private:
    bool accepts(int source_row) const;
    // `narrowing`: rows can only leave (the search narrowed what was shown).
    void refilter(bool narrowing = false);
    void search_table();
    enum class Refined { No, Narrowed, Other };
    Refined refine_search(const TextQuery &next);
    void mark_found(const std::vector<int> &rows);
    std::uint32_t sort_key(int source_row) const;
    std::uint32_t sort_key_limit() const;
    void sort_rows(std::vector<int> &rows) const;
    void rebuild();
    void rebuild_places();
    bool holds_query(const RecordTable &table, int row) const;
    bool holds_query(const RecordTable &table, int row, std::uint64_t marks) const;
    static std::uint64_t fold_marks(const RecordTable &table, int row);
    void begin_patch();
    void end_patch(const TablePatch &patch);
    template <typename Change> void relayout(LayoutChangeHint hint, Change change);

    QSet<int> accepted_status;
    std::uint8_t accepted_marks = 0; // bit i: the mark SAFE[i] passes
    TextQuery query;
    std::vector<bool> found; // by source row, while a query is set: it holds every word
    // The queries typed since the field held a query that narrows none of them, each with the
    // rows it found (source rows, ascending) in the table shown: a query that narrows one is
    // looked for among that one's rows only, and one typed before comes back as it was. Only
    // the current query survives a change of the table (its rows then come from `found`).
    struct SearchStep {
        TextQuery query;
        std::vector<int> rows;
    };
    std::vector<SearchStep> steps;
    // TextQuery::fold_marks() of each row's searchable texts, for the table `marked_table`.
    std::vector<std::uint64_t> row_marks;
    std::weak_ptr<const RecordTable> marked_table;
    int sort_column = -1;
    Qt::SortOrder sort_order = Qt::AscendingOrder;
    const ExtensionsDataTable *table_model = nullptr;
    std::vector<int> shown;  // source row of each row shown, in order
    std::vector<int> places; // row shown of each source row, -1 while hidden
    QList<QMetaObject::Connection> source_connections;
    // While a patch is put in: the persistent indexes and the source row each stood for.
    QModelIndexList patch_from;
    std::vector<int> patch_rows;
    std::vector<int> patch_staying; // scratch of end_patch()
};

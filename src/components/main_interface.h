#pragma once

#include "common/record_table.h"
#include "common/text_search.h"

#include <QAbstractProxyModel>
#include <QAbstractTableModel>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QSet>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>
#include <QWidget>

#include <cstdint>
#include <memory>
#include <vector>

class Config;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QTimer;
class QVBoxLayout;

namespace fluent {
class IndeterminateProgressBar;
class PillPushButton;
class PrimaryPushButton;
class SearchLineEdit;
class TableView;
class TransparentToolButton;
} // namespace fluent

// The records the service returned last, one row each, five columns. They are held by
// column (RecordTable), which also knows how each column sorts; labels, icons and shown times
// are worked out on every request for a cell.
QStringList column_headings();
QStringList column_members();

class ExtensionsDataTable : public QAbstractTableModel {
    Q_OBJECT
public:
    explicit ExtensionsDataTable(const QVariantList &ext_data = {}, QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;

    // A service time (ISO 8601, read as UTC unless it carries an offset) as
    // New York local time, "yyyy-MM-dd HH:mm:ss". Text that is no such time
    // comes back unchanged.
    static QString iso2custom(const QString &iso_time);

    // The records as they stand, shared: it never changes, a reload replaces it.
    const RecordTable &table() const { return *ext_data; }
    RecordTableRef table_ref() const { return ext_data; }

    // Views of the column table (list_columns.h): each column's heading, and its member.
    const QStringList headers = column_headings();
    const QStringList col_map = column_members();

    // How long a row changed elsewhere stays lit, fading out towards the end.
    static constexpr int lit_ms = 2500;
    // The rows lit now, by row.
    QList<int> lit_rows() const { return lit.keys(); }

public slots:
    void update_data(const QVariantList &ext_data);
    // The same, for records already read into a table (by the worker, off this thread).
    void update_table(RecordTableRef table);
    // Puts in changes made elsewhere without a reset: views keep their selection and place,
    // and the changed rows are lit for a moment. False, and nothing done, when the patch is
    // for another table than the one held (a reload came in between).
    bool apply_patch(const TablePatch &patch);

signals:
    // Around the exchange of the table in apply_patch(), for the proxy above.
    void patchAboutToBeApplied(const TablePatch &patch);
    void patchApplied(const TablePatch &patch);

private:
    void fade_lit();

    RecordTableRef ext_data;
    QHash<int, qint64> lit; // row -> when it was lit (ms of `clock`)
    QElapsedTimer clock;
    QTimer *fade = nullptr;
};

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

// The extension list: command buttons, a search field, mark pills and an export button above
// a sortable table, and below it how many rows it shows.
class MainInterface : public QWidget {
    Q_OBJECT
public:
    // The table's scrolling follows `settings` (cfg() when none is given).
    explicit MainInterface(const QVariantList &ext_data = {}, QWidget *parent = nullptr,
                           Config *settings = nullptr);

    // Shows or hides the page's quiet indicator of a request under way.
    void set_busy(bool busy);
    bool is_busy() const;

    QVBoxLayout *vly_m = nullptr;
    QHBoxLayout *hly_top = nullptr;
    fluent::PrimaryPushButton *pbn_refresh = nullptr;
    fluent::PrimaryPushButton *pbn_add = nullptr;
    fluent::PrimaryPushButton *pbn_delete = nullptr;
    fluent::SearchLineEdit *lne_search = nullptr;
    QList<fluent::PillPushButton *> safe_switches;
    fluent::TransparentToolButton *pbn_export = nullptr;
    fluent::IndeterminateProgressBar *busy_bar = nullptr;
    fluent::TableView *tbv_m = nullptr;
    QLabel *lbl_count = nullptr; // "显示 … / 共 … 个插件"
    QLabel *lbl_empty = nullptr; // in the table's middle when it shows no row
    ExtensionsDataTable *ext_model = nullptr;
    SafeFilterProxyModel *fil_model = nullptr;

public slots:
    void update_filter(bool checked);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    // A narrow page: the pills give up their words (not their icons) while the row would not
    // hold them, then the command buttons theirs.
    void resizeEvent(QResizeEvent *event) override;

private:
    void update_count();
    void place_empty_hint();
    // 0: every word shown; 1: the pills' words dropped; 2: the command buttons' too.
    void set_compact(int level);
    int compact_level = 0;
    int pill_words = 0;   // how much wider the row is with the pills' words
    int button_words = 0; // ... with the command buttons' words
    bool loaded = false;  // a list has arrived: before it, an empty table says nothing
};

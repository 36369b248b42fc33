#pragma once

#include <QAbstractTableModel>
#include <QList>
#include <QSet>
#include <QSortFilterProxyModel>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>
#include <QWidget>

class QHBoxLayout;
class QPushButton;
class QVBoxLayout;

namespace fluent {
class IndeterminateProgressBar;
class PillPushButton;
class PrimaryPushButton;
class TableView;
} // namespace fluent

// The records the service returned last, one row each, five columns.
// Labels, icons and shown times are worked out on every request for a cell.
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

    const QStringList headers{QStringLiteral("ID"), QStringLiteral("名称"),
                              QStringLiteral("安全性"), QStringLiteral("更新日期"),
                              QStringLiteral("备注")};
    const QStringList col_map{QStringLiteral("ID"), QStringLiteral("NAME"), QStringLiteral("SAFE"),
                              QStringLiteral("UPDATE_DATE"), QStringLiteral("NOTES")};

public slots:
    void update_data(const QVariantList &ext_data);

private:
    QList<QVariantMap> ext_data;
};

// Passes the rows whose mark is switched on; sorts by what the cells show.
class SafeFilterProxyModel : public QSortFilterProxyModel {
    Q_OBJECT
public:
    explicit SafeFilterProxyModel(QObject *parent = nullptr);

    void set_accepted_status(const QList<int> &status);

    void setSourceModel(QAbstractItemModel *source_model) override;

protected:
    bool filterAcceptsRow(int source_row, const QModelIndex &source_parent) const override;
    // The default order by the display role, unchanged; but each cell of the sort column is
    // read once per sort instead of twice per comparison, which is what makes a large list
    // sort in a moment.
    bool lessThan(const QModelIndex &source_left, const QModelIndex &source_right) const override;

private:
    const QVariant &sort_key(int row, int column) const;
    void forget_sort_keys();
    bool before_among_equals(int left_row, int right_row) const;

    QSet<int> accepted_status;
    // What the cells of one column show, by source row; refilled when the source changes.
    mutable QList<QVariant> sort_keys;
    mutable int sort_keys_column = -1;
    mutable int sort_keys_role = -1;
    // While the pills change: each source row's place before the change (-1: it was hidden).
    QList<int> previous_place;
    int previous_count = 0;
};

// The extension list: command buttons and mark pills above a sortable table.
class MainInterface : public QWidget {
    Q_OBJECT
public:
    explicit MainInterface(const QVariantList &ext_data = {}, QWidget *parent = nullptr);

    // Shows or hides the page's quiet indicator of a request under way.
    void set_busy(bool busy);
    bool is_busy() const;

    QVBoxLayout *vly_m = nullptr;
    QHBoxLayout *hly_top = nullptr;
    fluent::PrimaryPushButton *pbn_refresh = nullptr;
    fluent::PrimaryPushButton *pbn_add = nullptr;
    fluent::PrimaryPushButton *pbn_delete = nullptr;
    QList<fluent::PillPushButton *> safe_switches;
    fluent::IndeterminateProgressBar *busy_bar = nullptr;
    fluent::TableView *tbv_m = nullptr;
    ExtensionsDataTable *ext_model = nullptr;
    SafeFilterProxyModel *fil_model = nullptr;

public slots:
    void update_filter(bool checked);
};

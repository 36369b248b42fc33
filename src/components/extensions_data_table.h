#pragma once

#include "common/record_table.h"

#include <QAbstractTableModel>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QStringList>
#include <QVariantList>

class QTimer;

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

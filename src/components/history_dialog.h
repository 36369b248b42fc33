#pragma once

#include "fluent/overlay_dialog.h"

#include <QAbstractTableModel>
#include <QList>
#include <QVariantMap>

class QLabel;
class QPushButton;
class QWidget;

namespace fluent {
class TableView;
}

// An entry's history as the service pages it out, newest first: one row per change, four
// columns (时间, 账号, 操作, 变更). The whole item stays under Qt::UserRole.
class HistoryModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { TimeColumn, AccountColumn, OperationColumn, ChangeColumn, ColumnCount };

    explicit HistoryModel(QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;

    // Appends a page's items, in the order given.
    void append(const QVariantList &items);

    // The item's record after the change; empty for a delete (or an item without one).
    QVariantMap after(int row) const;

private:
    struct Entry {
        QVariantMap item;
        QString time;
        QString account;
        QString operation;
        QString change_line; // fits one line of the cell
        QString change_full; // every change whole, one per line
    };
    static Entry entry_of(const QVariantMap &item);

    QList<Entry> entries;
};

// An entry's history in a table, with a way to put back one of its versions. Pages come in
// through add_page(); as the user scrolls near the end of what is shown, and the last page said
// there is more, it asks for the next with more_wanted(), one request at a time.
class HistoryDialog : public fluent::OverlayDialog {
    Q_OBJECT
public:
    HistoryDialog(const QString &item_id, const QString &name, QWidget *parent = nullptr);
    // Cuts the table's signals first: its children outlive this part of the dialog.
    ~HistoryDialog() override;

    // A page of the service's answer: {"items": [...], "more": bool, "next": seq}. It also
    // ends the request that more_wanted() started.
    void add_page(const QVariantMap &page);
    // Says in the dialog that a page could not be loaded. Requests resume as the user scrolls.
    void show_error(const QString &text);

    const QString item_id;
    QLabel *lbl_title = nullptr;
    fluent::TableView *tbv_history = nullptr;
    HistoryModel *history_model = nullptr;
    QLabel *lbl_empty = nullptr; // over the table while it has no rows
    QLabel *lbl_error = nullptr;
    QWidget *error_row = nullptr;
    QPushButton *pbn_restore = nullptr;
    QPushButton *pbn_close = nullptr;
    QWidget *cw = nullptr;

Q_SIGNALS:
    // The next page is wanted: the items older than `before`.
    void more_wanted(qlonglong before);
    // The user chose to put back the version an item left: its "NAME", "SAFE" and "NOTES".
    void restore_requested(const QVariantMap &values);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void maybe_want_more();
    void update_restore();
    void update_empty_hint();
    void restore_selected();
    bool can_restore(int row) const;
    int selected_row() const;

    bool loaded = false;  // the first page has come
    bool more = false;    // the last page said there is more
    qlonglong next = 0;   // where the next page starts
    bool waiting = false; // a request is out
    bool paused = false;  // a page failed; wait for the user to scroll
};

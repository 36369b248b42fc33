#pragma once

#include "components/extensions_data_table.h"
#include "components/safe_filter_proxy_model.h"

#include <QList>
#include <QVariantList>
#include <QWidget>

class Config;
class QHBoxLayout;
class QLabel;
class QVBoxLayout;

namespace fluent {
class IndeterminateProgressBar;
class PillPushButton;
class PrimaryPushButton;
class SearchLineEdit;
class TableView;
class TransparentToolButton;
} // namespace fluent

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

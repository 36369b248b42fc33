/*
 * Builds the extension list page and keeps its parts in step. The source model holds the list, the
 * proxy filters it, and the table shows the proxy. The search field and the pills change what the
 * proxy accepts, and the proxy's signals then refresh the count line and the hint that lies over
 * an empty table. The constructor measures once how much width the words in the top row need, and
 * each resize uses those figures to choose which words to show. The page sends no request itself:
 * its command buttons are public members for the owner to connect.
 */
#include "components/main_interface.h"

#include "common/config.h"
#include "common/list_columns.h"
#include "common/utils.h"

#include "fluent/icon.h"
#include "fluent/progress_bar.h"
#include "fluent/push_button.h"
#include "fluent/search_line_edit.h"
#include "fluent/table_view.h"
#include "fluent/tool_button.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QHelpEvent>
#include <QLabel>
#include <QToolTip>
#include <QVBoxLayout>

#include <array>

MainInterface::MainInterface(const QVariantList &ext_data, QWidget *parent, Config *settings)
    : QWidget(parent) {
    setObjectName(QStringLiteral("main"));
    vly_m = new QVBoxLayout(this);
    vly_m->setContentsMargins(24, 20, 24, 24);
    vly_m->setSpacing(12);
    hly_top = new QHBoxLayout;
    hly_top->setSpacing(8);

    pbn_refresh = new fluent::PrimaryPushButton(fluent::icon(fluent::Icon::Sync),
                                                QStringLiteral("刷新"), this);
    pbn_add = new fluent::PrimaryPushButton(fluent::icon(fluent::Icon::Add), QStringLiteral("添加"),
                                            this);
    pbn_delete = new fluent::PrimaryPushButton(fluent::icon(fluent::Icon::Delete),
                                               QStringLiteral("删除"), this);
    for (const int mark : SAFE) {
        auto *pill = new fluent::PillPushButton(fluent::icon(SAFE_MAP_ICON.value(mark)),
                                                SAFE_MAP.value(mark), this);
        // The mark travels with the button, so set_compact() and update_filter() find it without
        // relying on the pill's position or its text, which may be empty.
        pill->setProperty("mark", mark);
        pill->setAccessibleName(SAFE_MAP.value(mark));
        pill->setAccessibleDescription(QStringLiteral("按安全状态筛选：选中时列表显示此类插件"));
        // update_filter() uses fil_model, which does not exist yet. The pills therefore stay
        // unchecked here and are checked near the end of the constructor.
        connect(pill, &QAbstractButton::toggled, this, &MainInterface::update_filter);
        safe_switches.append(pill);
    }

    lne_search = new fluent::SearchLineEdit(this);
    lne_search->setPlaceholderText(QStringLiteral("搜索 ID、名称或备注"));
    // Filters at every key: a key that types on looks only among the rows already found, and
    // one that takes a key back finds its rows kept, so no pause is needed to save work.
    lne_search->setSearchDelay(0);
    lne_search->setMinimumWidth(96); // narrow windows; it widens first when there is room
    lne_search->setMaximumWidth(320);
    lne_search->setAccessibleName(QStringLiteral("搜索"));
    pbn_export = new fluent::TransparentToolButton(fluent::icon(fluent::Icon::Export), this);
    pbn_export->setAccessibleName(QStringLiteral("导出为 CSV"));
    pbn_export->setAccessibleDescription(QStringLiteral("把列表中显示的插件保存为 CSV 文件"));

    hly_top->addWidget(pbn_refresh);
    hly_top->addWidget(pbn_add);
    hly_top->addWidget(pbn_delete);
    hly_top->addStretch(1);
    hly_top->addWidget(lne_search, 2);
    hly_top->addSpacing(4);
    for (auto *pill : std::as_const(safe_switches))
        hly_top->addWidget(pill);
    hly_top->addWidget(pbn_export);
    vly_m->addLayout(hly_top);

    for (auto *button : {pbn_refresh, pbn_add, pbn_delete})
        button->setAccessibleName(button->text());
    // The page is as narrow as the row with icons only; the words come back, the pills' last,
    // as the row holds them.
    const auto widths = [](const auto &buttons) {
        int sum = 0;
        for (const QWidget *b : buttons)
            sum += b->sizeHint().width();
        return sum;
    };
    const std::array<QPushButton *, 3> commands{pbn_refresh, pbn_add, pbn_delete};
    // Measured with all words, then again with none; the difference is what the words alone add,
    // as icons and padding cancel out. If the pills take 300 with words and 120 without,
    // pill_words ends as 180.
    pill_words = widths(safe_switches);
    button_words = widths(commands);
    set_compact(2);
    pill_words -= widths(safe_switches);
    button_words -= widths(commands);
    const QMargins margins = vly_m->contentsMargins();
    // Taken while the row shows icons only, so the page can shrink that far. Putting the words
    // back first would make them part of the minimum, and resizeEvent() would never have a reason
    // to drop them.
    setMinimumWidth(hly_top->minimumSize().width() + margins.left() + margins.right());
    set_compact(0);

    tbv_m = new fluent::TableView(this);
    ext_model = new ExtensionsDataTable(ext_data, this);
    fil_model = new SafeFilterProxyModel(this);
    fil_model->setSourceModel(ext_model);
    tbv_m->setModel(fil_model);
    tbv_m->setAccessibleName(QStringLiteral("插件列表"));
    // Tab leaves the table; the arrows move in it.
    tbv_m->setTabKeyNavigation(false);

    // The view's own default sort indicator (column 0, descending) applies.
    tbv_m->setSortingEnabled(true);
    tbv_m->setEditTriggers(QAbstractItemView::NoEditTriggers);
    tbv_m->setSelectionBehavior(QAbstractItemView::SelectRows);
    tbv_m->setSelectionMode(QAbstractItemView::SingleSelection);
    tbv_m->verticalHeader()->hide();
    tbv_m->setBorderVisible(true);
    tbv_m->setBorderRadius(4);
    tbv_m->horizontalHeader()->setStretchLastSection(true);
    for (int c = 0; c < list_column_count; ++c) {
        // A column without a width of its own keeps the header's default.
        if (list_columns[std::size_t(c)].width > 0) {
            tbv_m->setColumnWidth(c, list_columns[std::size_t(c)].width);
        }
    }
    // Read once: a later change on the settings page waits for the next start.
    const Config &store = settings != nullptr ? *settings : cfg();
    tbv_m->setSmoothMode(store.smooth_mode.valueAs<fluent::SmoothMode>());

    // Work under way shows as a thin bar right above the table; it never takes input.
    busy_bar = new fluent::IndeterminateProgressBar(this);
    vly_m->addWidget(busy_bar);
    vly_m->addWidget(tbv_m, 1);

    lbl_count = new QLabel(this);
    lbl_count->setForegroundRole(QPalette::PlaceholderText); // quiet, in every theme
    vly_m->addWidget(lbl_count);
    // A child of the viewport, so it covers the rows and not the header. No layout manages it:
    // place_empty_hint() sizes it, on each count and each resize of the viewport.
    lbl_empty = new QLabel(tbv_m->viewport());
    lbl_empty->setForegroundRole(QPalette::PlaceholderText);
    lbl_empty->setAlignment(Qt::AlignCenter);
    lbl_empty->setAttribute(Qt::WA_TransparentForMouseEvents);
    QFont hint_font = lbl_empty->font();
    hint_font.setPointSizeF(hint_font.pointSizeF() * 1.2);
    lbl_empty->setFont(hint_font);
    lbl_empty->hide();
    tbv_m->viewport()->installEventFilter(this);

    connect(lne_search, &fluent::SearchLineEdit::searchChanged, fil_model,
            &SafeFilterProxyModel::set_search_text);
    connect(ext_model, &QAbstractItemModel::modelReset, this, [this] { loaded = true; });
    connect(fil_model, &QAbstractItemModel::modelReset, this, &MainInterface::update_count);
    connect(fil_model, &QAbstractItemModel::layoutChanged, this, &MainInterface::update_count);
    connect(fil_model, &QAbstractItemModel::rowsInserted, this, &MainInterface::update_count);
    connect(fil_model, &QAbstractItemModel::rowsRemoved, this, &MainInterface::update_count);

    // Each check fires toggled() and so update_filter(), which takes the proxy from one accepted
    // mark to all of them. This has to come after fil_model is made.
    for (auto *pill : std::as_const(safe_switches))
        pill->setChecked(true);
    update_count();

    // Tab follows the row as it reads, then the table; the pills were made before the field.
    QWidget *previous = pbn_delete;
    // Links the previous widget to the next and moves on, so the calls below must stand in the
    // order Tab should take.
    const auto then = [&previous](QWidget *next) {
        setTabOrder(previous, next);
        previous = next;
    };
    then(lne_search);
    for (auto *pill : std::as_const(safe_switches))
        then(pill);
    then(pbn_export);
    then(tbv_m);
}

// Applies a level and records it, so that resizeEvent() can skip the work when nothing changes. A
// pill gets its word back from its mark, a command button from its accessible name. The
// constructor copies that name from the text before the first call; without the copy, level 2
// would lose the words for good. A pill's tooltip carries its word while the button does not.
void MainInterface::set_compact(int level) {
    compact_level = level;
    for (auto *pill : std::as_const(safe_switches)) {
        const QString label = SAFE_MAP.value(pill->property("mark").toInt());
        pill->setText(level >= 1 ? QString() : label);
        pill->setToolTip(level >= 1 ? label : QString());
    }
    // Their tooltips already name them, with their keys.
    for (auto *button : {pbn_refresh, pbn_add, pbn_delete})
        button->setText(level >= 2 ? QString() : button->accessibleName());
}

void MainInterface::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    // The width beyond the icons-only row. With button_words 90 and pill_words 180, a room of 270
    // or more shows all words, 90 to 269 drops the pills' words, and less than 90 drops the
    // command buttons' too.
    const int room = width() - minimumWidth();
    const int level = room >= button_words + pill_words ? 0 : room >= button_words ? 1 : 2;
    if (level != compact_level)
        set_compact(level);
}

void MainInterface::update_count() {
    const int shown = fil_model->rowCount();
    const int total = ext_model->rowCount();
    lbl_count->setText(QStringLiteral("显示 %1 / 共 %2 个插件").arg(shown).arg(total));
    // An empty list and a filter that hides all of it look the same in the table, so the hint
    // tells them apart by the source model's count.
    lbl_empty->setText(total == 0 ? QStringLiteral("注册表中还没有插件")
                                  : QStringLiteral("没有符合条件的插件"));
    lbl_empty->setVisible(loaded && shown == 0);
    place_empty_hint();
}

void MainInterface::place_empty_hint() {
    lbl_empty->setGeometry(tbv_m->viewport()->rect());
}

// A resize is observed and passed on. A tooltip request is answered here in full and returns true,
// so the view's own tooltip handling does not run for it.
bool MainInterface::eventFilter(QObject *watched, QEvent *event) {
    if (watched != tbv_m->viewport()) {
        return QWidget::eventFilter(watched, event);
    }
    if (event->type() == QEvent::Resize) {
        place_empty_hint();
    } else if (event->type() == QEvent::ToolTip) {
        // A cell whose text is cut off shows it whole, as plain text.
        const auto *help = static_cast<QHelpEvent *>(event);
        const QModelIndex index = tbv_m->indexAt(help->pos());
        const QString text = index.data(Qt::DisplayRole).toString();
        // Away from the cells the index is invalid and the text empty, so the test below hides a
        // tip left from another cell.
        const QSize needed = index.isValid() ? tbv_m->sizeHintForIndex(index) : QSize();
        const QRect cell = tbv_m->visualRect(index);
        if (text.isEmpty() ||
            (needed.width() <= cell.width() && needed.height() <= cell.height())) {
            QToolTip::hideText();
            event->ignore();
            return true;
        }
        constexpr qsizetype kMaxTip = 2000; // a tip is for reading, not for a whole document
        // A text of 2000 characters is shown whole; one of 2001 is cut to 2000 and gets an
        // ellipsis.
        const QString shown = text.size() > kMaxTip ? text.left(kMaxTip) + QChar(0x2026) : text;
        // QToolTip would render text that looks like markup, so the cell's text is escaped first.
        // The cell's rectangle makes the tip go away once the mouse leaves that cell.
        QToolTip::showText(help->globalPos(), Qt::convertFromPlainText(shown, Qt::WhiteSpaceNormal),
                           tbv_m->viewport(), cell);
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void MainInterface::set_busy(bool busy) {
    busy_bar->setRunning(busy);
}

bool MainInterface::is_busy() const {
    return busy_bar->isRunning();
}

void MainInterface::update_filter(bool) {
    // The list is rebuilt from all pills at each toggle, so the signal's argument is not needed.
    // With no pill checked the proxy gets an empty list.
    QList<int> marks;
    for (const auto *pill : std::as_const(safe_switches)) {
        if (pill->isChecked())
            marks.append(pill->property("mark").toInt());
    }
    fil_model->set_accepted_status(marks);
}

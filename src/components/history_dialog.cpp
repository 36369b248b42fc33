/*
 * Lists the past changes of one record and lets the user put an earlier state back. Pages are
 * handed in through add_page(), failures through show_error(); HistoryModel turns each item into
 * finished texts once and keeps the raw item beside them. After the first page the dialog asks for
 * more with more_wanted() when scrolling, resizing or showing brings the end of the rows near, and
 * the flags loaded, more, waiting and paused decide whether it may. A restore reads the selected
 * row's "after" values, emits them with restore_requested() and closes the dialog accepted; the
 * dialog itself writes nothing to the service.
 */
#include "components/history_dialog.h"
#include "components/dialog_title.h"
#include "components/icon_box.h"

#include "common/protocol.h"
#include "common/utils.h"
#include "components/extensions_data_table.h"

#include "fluent/icon.h"
#include "fluent/table_view.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QTextDocument>
#include <QVBoxLayout>

namespace {

const QString kName = QStringLiteral("名称");
const QString kSafe = QStringLiteral("安全性");
const QString kNotes = QStringLiteral("备注");
const QString kArrow = QStringLiteral(" → ");

constexpr qsizetype kCellValue = 20; // characters of one value in the one-line cell
constexpr qsizetype kMaxTip = 2000;  // a tip is for reading, not for a whole document
constexpr qsizetype kTitleName = 40; // characters of the name in the title
constexpr int kRowsAhead = 5;        // ask for the next page this many rows before the end

QString or_empty(const QString &text) {
    return text.isEmpty() ? QStringLiteral("（空）") : text;
}

// A value on one line: the first line of it, cut short, with an ellipsis where text was left.
QString one_line(const QString &text) {
    qsizetype end = text.size();
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c == u'\n' || c == u'\r' || c == QChar::LineSeparator ||
            c == QChar::ParagraphSeparator) {
            end = i;
            break;
        }
    }
    // With a limit of 20, a line of 25 characters keeps 20 and gets the ellipsis, while one of
    // exactly 20 is returned whole. "ab\ncd" stops at 2, which is less than its size of 5, and
    // becomes "ab…". Text that begins with a line break gives the ellipsis alone, so it still
    // differs from an empty value.
    const qsizetype keep = qMin(end, kCellValue);
    if (keep == text.size()) {
        return or_empty(text);
    }
    return text.left(keep) + QChar(0x2026);
}

int mark_of(const QVariantMap &record) {
    // A mark that is absent or not known counts as unrecorded, so two records with different
    // unknown marks compare as equal here.
    return safe_mark(record.value(field::SAFE)).value_or(protocol::mark::unrecorded);
}

QString plain_tip(const QString &text) {
    const QString shown = text.size() > kMaxTip ? text.left(kMaxTip) + QChar(0x2026) : text;
    // The conversion escapes the text, so a name or note that looks like markup is shown
    // literally; handed over raw, a tool tip might render it as rich text. As rich text the tip
    // also wraps long lines.
    return Qt::convertFromPlainText(shown, Qt::WhiteSpaceNormal);
}

// A change of one field, for the cell and for the tip.
struct Change {
    QString line;
    QString full;
};

Change text_change(const QString &label, const QString &from, const QString &to) {
    return {label + QStringLiteral("：") + one_line(from) + kArrow + one_line(to),
            label + QStringLiteral("：") + or_empty(from) + kArrow + or_empty(to)};
}

Change text_value(const QString &label, const QString &value) {
    return {label + QStringLiteral("：") + one_line(value),
            label + QStringLiteral("：") + or_empty(value)};
}

// Tall enough for about ten rows when the window allows it.
class HistoryTable : public fluent::TableView {
public:
    using fluent::TableView::TableView;
    QSize sizeHint() const override { return QSize(840, 36 + 10 * RowHeight + 2); }
};

} // namespace

HistoryModel::HistoryModel(QObject *parent)
    : QAbstractTableModel(parent) {}

int HistoryModel::rowCount(const QModelIndex &parent) const {
    return parent.isValid() ? 0 : int(entries.size());
}

int HistoryModel::columnCount(const QModelIndex &parent) const {
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant HistoryModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) {
        return {};
    }
    switch (section) {
    case TimeColumn:
        return QStringLiteral("时间");
    case AccountColumn:
        return QStringLiteral("账号");
    case OperationColumn:
        return QStringLiteral("操作");
    case ChangeColumn:
        return QStringLiteral("变更");
    default:
        return {};
    }
}

QVariant HistoryModel::data(const QModelIndex &index, int role) const {
    // Besides the range, this refuses an index with a parent or from another model, so
    // entries.at() below always gets an existing row.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) {
        return {};
    }
    const Entry &e = entries.at(index.row());
    switch (role) {
    case Qt::DisplayRole:
        switch (index.column()) {
        case TimeColumn:
            return e.time;
        case AccountColumn:
            return e.account;
        case OperationColumn:
            return e.operation;
        case ChangeColumn:
            return e.change_line;
        default:
            return {};
        }
    case Qt::ToolTipRole:
        // An operation this client does not know has no change text, and its cell then gets no
        // tip.
        if (index.column() == ChangeColumn && !e.change_full.isEmpty()) {
            return plain_tip(e.change_full);
        }
        if (index.column() == AccountColumn && e.item.contains(QStringLiteral("address"))) {
            return plain_tip(e.account + QStringLiteral("\n地址：") +
                             e.item.value(QStringLiteral("address")).toString());
        }
        return {};
    case Qt::UserRole:
        return e.item;
    default:
        return {};
    }
}

// Builds the texts of a row once, when its page arrives, so that data() only hands them out. The
// item is kept whole because after() and the address tip read it later.
HistoryModel::Entry HistoryModel::entry_of(const QVariantMap &item) {
    Entry e;
    e.item = item;
    e.time = ExtensionsDataTable::iso2custom(item.value(QStringLiteral("time")).toString());
    e.account = item.value(QStringLiteral("account")).toString();
    const QString operation = item.value(QStringLiteral("operation")).toString();
    const QVariantMap before = item.value(QStringLiteral("before")).toMap();
    const QVariantMap after = item.value(QStringLiteral("after")).toMap();

    QList<Change> changes;
    if (operation == QLatin1String("add")) {
        e.operation = QStringLiteral("添加");
        changes << text_value(kName, after.value(field::NAME).toString());
        changes << text_value(kSafe, SAFE_MAP.value(mark_of(after)));
        // An added entry without notes leaves them out, whereas an update that empties the notes
        // does list them, with the placeholder on the right of the arrow.
        if (const QString notes = after.value(field::NOTES).toString(); !notes.isEmpty()) {
            changes << text_value(kNotes, notes);
        }
    } else if (operation == QLatin1String("update")) {
        e.operation = QStringLiteral("修改");
        const QString name_from = before.value(field::NAME).toString();
        const QString name_to = after.value(field::NAME).toString();
        if (name_from != name_to) {
            changes << text_change(kName, name_from, name_to);
        }
        // The marks are compared after mark_of(), so a missing mark that became an explicit
        // "unrecorded" is no change. If nothing else differs either, the row says that the content
        // stayed the same.
        if (mark_of(before) != mark_of(after)) {
            changes << text_change(kSafe, SAFE_MAP.value(mark_of(before)),
                                   SAFE_MAP.value(mark_of(after)));
        }
        const QString notes_from = before.value(field::NOTES).toString();
        const QString notes_to = after.value(field::NOTES).toString();
        if (notes_from != notes_to) {
            changes << text_change(kNotes, notes_from, notes_to);
        }
        if (changes.isEmpty()) {
            changes << Change{QStringLiteral("内容未变"), QStringLiteral("内容未变")};
        }
    } else if (operation == QLatin1String("delete")) {
        e.operation = QStringLiteral("删除");
        changes << Change{QStringLiteral("已删除"), QStringLiteral("已删除")};
    } else {
        e.operation = operation; // one this client does not know: shown as the service says it
    }
    QStringList lines;
    QStringList full;
    for (const Change &c : std::as_const(changes)) {
        lines << c.line;
        full << c.full;
    }
    e.change_line = lines.join(QStringLiteral("；"));
    e.change_full = full.join(QLatin1Char('\n'));
    return e;
}

void HistoryModel::append(const QVariantList &items) {
    // beginInsertRows() needs a last row that is not before the first, which an empty page could
    // not give. With 50 rows held and 20 items, the range is 50 to 69.
    if (items.isEmpty()) {
        return;
    }
    const int first = int(entries.size());
    beginInsertRows({}, first, first + int(items.size()) - 1);
    for (const QVariant &item : items) {
        entries.append(entry_of(item.toMap()));
    }
    endInsertRows();
}

QVariantMap HistoryModel::after(int row) const {
    if (row < 0 || row >= entries.size()) {
        return {};
    }
    // An entry without an "after" gives an empty map, the same answer as a row out of range;
    // can_restore() relies on that.
    return entries.at(row).item.value(QStringLiteral("after")).toMap();
}

HistoryDialog::HistoryDialog(const QString &item_id, const QString &name, QWidget *parent)
    : fluent::OverlayDialog(parent)
    , item_id(item_id) {
    setCardWidthRange(640, 880);

    const QString shown_name =
        name.size() > kTitleName ? name.left(kTitleName) + QChar(0x2026) : name;
    lbl_title = dialog_title(QStringLiteral("历史记录 – ") + shown_name, this);
    lbl_title->setAccessibleName(QStringLiteral("历史记录 – ") + name.left(kMaxTip));
    if (shown_name != name) {
        lbl_title->setToolTip(plain_tip(name));
    }

    tbv_history = new HistoryTable(this);
    history_model = new HistoryModel(this);
    tbv_history->setModel(history_model);
    tbv_history->setAccessibleName(QStringLiteral("历史记录"));
    tbv_history->setEditTriggers(QAbstractItemView::NoEditTriggers);
    tbv_history->setSelectionBehavior(QAbstractItemView::SelectRows);
    tbv_history->setSelectionMode(QAbstractItemView::SingleSelection);
    tbv_history->setTabKeyNavigation(false); // Tab leaves the table for the buttons
    tbv_history->verticalHeader()->hide();
    tbv_history->setBorderVisible(true);
    tbv_history->setBorderRadius(4);
    tbv_history->horizontalHeader()->setStretchLastSection(true);
    tbv_history->setColumnWidth(HistoryModel::TimeColumn, 164);
    tbv_history->setColumnWidth(HistoryModel::AccountColumn, 112);
    tbv_history->setColumnWidth(HistoryModel::OperationColumn, 68);
    tbv_history->setMinimumHeight(36 + 4 * fluent::TableView::RowHeight);
    tbv_history->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);

    // The label lies on the viewport without a layout, so update_empty_hint() and the resize
    // branch of eventFilter() set its geometry by hand.
    lbl_empty = new QLabel(QStringLiteral("正在加载…"), tbv_history->viewport());
    lbl_empty->setForegroundRole(QPalette::PlaceholderText);
    lbl_empty->setAlignment(Qt::AlignCenter);
    lbl_empty->setAttribute(Qt::WA_TransparentForMouseEvents);
    QFont hint_font = lbl_empty->font();
    hint_font.setPointSizeF(hint_font.pointSizeF() * 1.2);
    lbl_empty->setFont(hint_font);
    tbv_history->viewport()->installEventFilter(this);
    tbv_history->installEventFilter(this); // Enter on a row

    error_row = new QWidget(this);
    auto *error_layout = new QHBoxLayout(error_row);
    error_layout->setContentsMargins(0, 0, 0, 0);
    error_layout->setSpacing(8);
    lbl_error = new QLabel(error_row);
    lbl_error->setTextFormat(Qt::PlainText); // the service's words, never markup
    lbl_error->setWordWrap(true);
    lbl_error->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    error_layout->addWidget(new IconBox(fluent::Icon::Error, error_row), 0, Qt::AlignTop);
    error_layout->addWidget(lbl_error, 1);
    error_row->hide();

    cw = new QWidget(this);
    auto *cw_layout = new QVBoxLayout(cw);
    cw_layout->setContentsMargins(0, 0, 0, 0);
    cw_layout->setSpacing(8);
    cw_layout->addWidget(tbv_history, 1);
    cw_layout->addWidget(error_row);

    viewLayout()->addWidget(lbl_title);
    viewLayout()->addWidget(cw, 1);

    pbn_restore = yesButton();
    pbn_close = cancelButton();
    pbn_restore->setText(QStringLiteral("恢复此版本"));
    pbn_close->setText(QStringLiteral("关闭"));
    pbn_restore->setAccessibleName(pbn_restore->text());
    pbn_close->setAccessibleName(pbn_close->text());
    pbn_restore->setEnabled(false);
    // The confirm button restores the selected version rather than asking the base's check.
    disconnect(pbn_restore, &QPushButton::clicked, this, nullptr);
    // This has to follow the disconnect above, which removes every connection from the button's
    // click to this dialog and would take this one as well.
    connect(pbn_restore, &QPushButton::clicked, this, &HistoryDialog::restore_selected);

    // setModel() gives the view a new selection model, so this connection can only be made after
    // the model is set.
    connect(tbv_history->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &HistoryDialog::update_restore);
    QScrollBar *bar = tbv_history->verticalScrollBar();
    connect(bar, &QScrollBar::valueChanged, this, [this] {
        paused = false; // the user moved on: try again after a failed page
        maybe_want_more();
    });
    // New rows or a new height change the range, so a page too short to fill the table leads to
    // the next request without any scrolling. Unlike the slot above, this one leaves paused alone:
    // a change of layout does not retry a failed page.
    connect(bar, &QScrollBar::rangeChanged, this, &HistoryDialog::maybe_want_more);
}

HistoryDialog::~HistoryDialog() {
    // The base classes delete the table later, and its scroll bar and selection still signal
    // then, while this object is no longer a HistoryDialog.
    tbv_history->verticalScrollBar()->disconnect(this);
    tbv_history->selectionModel()->disconnect(this);
}

void HistoryDialog::add_page(const QVariantMap &page) {
    const bool first = !loaded;
    loaded = true;
    waiting = false;
    paused = false;
    // Without a "next" position there is nothing to ask with, so "more" alone does not count.
    more = page.value(QStringLiteral("more")).toBool() && page.contains(QStringLiteral("next"));
    next = page.value(QStringLiteral("next")).toLongLong();
    error_row->hide();
    // The flags and the next position are already those of this page, because inserting rows can
    // change the scroll range and thereby call maybe_want_more() before append() returns.
    history_model->append(page.value(QStringLiteral("items")).toList());
    if (first && history_model->rowCount() > 0) {
        tbv_history->selectRow(0); // the keyboard starts at the newest
    }
    update_empty_hint();
    update_restore();
    maybe_want_more();
}

void HistoryDialog::show_error(const QString &text) {
    lbl_error->setText(text);
    error_row->show();
    waiting = false;
    // Stops the automatic requests, which would otherwise repeat a failing one at each layout
    // change. Moving the scroll bar or a page that arrives lifts the pause. If the first page
    // failed, loaded is still false and this dialog asks for nothing by itself.
    paused = true;
    update_empty_hint();
}

void HistoryDialog::maybe_want_more() {
    // Until it is shown the dialog has no settled height to measure against, so showEvent() calls
    // this again. The first page is not requested here either, since loaded is set only by
    // add_page().
    if (!loaded || !more || waiting || paused || !isVisible()) {
        return;
    }
    // The row at the bottom edge; none when the rows end above it.
    const int bottom = tbv_history->rowAt(tbv_history->viewport()->height() - 1);
    // With 50 rows the limit is 44: while row 43 is at the bottom edge nothing happens, and at row
    // 44, with five rows still below it, the next page is asked for. A bottom of -1 means there is
    // room left to fill, so it asks too.
    if (bottom >= 0 && bottom < history_model->rowCount() - 1 - kRowsAhead) {
        return;
    }
    // Set before the signal: a slot that answers at once through add_page() or show_error() clears
    // it, and setting it afterwards would block all later requests.
    waiting = true;
    emit more_wanted(next);
}

int HistoryDialog::selected_row() const {
    const QModelIndexList rows = tbv_history->selectionModel()->selectedRows();
    return rows.size() == 1 ? rows.first().row() : -1;
}

// The newest entry is the version in force; a delete left no version to put back.
bool HistoryDialog::can_restore(int row) const {
    // Row 0 is the newest, and selected_row() gives -1 when no single row is selected, so one
    // comparison rules out both.
    return row > 0 && !history_model->after(row).isEmpty();
}

void HistoryDialog::update_restore() {
    pbn_restore->setEnabled(can_restore(selected_row()));
}

void HistoryDialog::restore_selected() {
    const int row = selected_row();
    // Checked again because Enter in the table comes here directly, without regard to whether the
    // button is enabled.
    if (!can_restore(row)) {
        return;
    }
    const QVariantMap after = history_model->after(row);
    const QVariant mark = after.value(field::SAFE);
    const std::optional<int> known = safe_mark(mark);
    emit restore_requested({
        {field::NAME, after.value(field::NAME).toString()},
        {field::SAFE, known ? QVariant(*known) : mark},
        {field::NOTES, after.value(field::NOTES).toString()},
    });
    accept();
}

void HistoryDialog::update_empty_hint() {
    QString hint;
    if (history_model->rowCount() == 0) {
        if (loaded) {
            hint = QStringLiteral("暂无历史记录");
        } else if (error_row->isHidden()) {
            // isHidden() tells whether the row itself was hidden, while isVisible() would also be
            // false as long as the dialog is not on screen. After a failed first page the hint
            // stays empty, since the error row speaks instead; show_error() therefore shows that
            // row before it calls this.
            hint = QStringLiteral("正在加载…");
        }
    }
    lbl_empty->setText(hint);
    lbl_empty->setVisible(!hint.isEmpty());
    lbl_empty->setGeometry(tbv_history->viewport()->rect());
}

void HistoryDialog::showEvent(QShowEvent *event) {
    fluent::OverlayDialog::showEvent(event);
    // The base would focus the first button; the rows are what the keys are for. Tab still
    // leads on to the buttons, which follow the table around the card.
    tbv_history->setFocus(Qt::OtherFocusReason);
    update_empty_hint();
    maybe_want_more();
}

bool HistoryDialog::eventFilter(QObject *watched, QEvent *event) {
    // Handled here rather than through the default button, which stops being the default once
    // Tab has passed over it.
    if (watched == tbv_history && event->type() == QEvent::KeyPress) {
        const auto *key = static_cast<QKeyEvent *>(event);
        if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) &&
            (key->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
            // Enter on the keypad carries the keypad modifier, which the mask above ignores. The
            // key is consumed even when the row cannot be restored, so it does not go on to the
            // table or a default button.
            restore_selected();
            return true;
        }
    }
    if (watched == tbv_history->viewport() && event->type() == QEvent::Resize) {
        lbl_empty->setGeometry(tbv_history->viewport()->rect());
        // A taller viewport can bring the last rows into view without the scroll bar's value
        // moving.
        maybe_want_more();
    }
    return fluent::OverlayDialog::eventFilter(watched, event);
}

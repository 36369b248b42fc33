#include "components/ext_dialog.h"

#include "common/protocol.h"
#include "common/utils.h"

#include "fluent/callout.h"
#include "fluent/combo_box.h"
#include "fluent/icon.h"
#include "fluent/line_edit.h"
#include "fluent/plain_text_edit.h"

#include <QFormLayout>
#include <QKeyEvent>
#include <QPushButton>
#include <QTextDocument>
#include <QVBoxLayout>

#include <limits>

SafeStatusListModel::SafeStatusListModel(QObject *parent)
    : QAbstractListModel(parent)
    , safe_status(SAFE) {}

// A flat list: rows have no children, or views that walk the tree would find the four marks
// below every mark.
int SafeStatusListModel::rowCount(const QModelIndex &parent) const {
    return parent.isValid() ? 0 : int(safe_status.size());
}

int SafeStatusListModel::columnCount(const QModelIndex &parent) const {
    return parent.isValid() ? 0 : 1;
}

QVariant SafeStatusListModel::data(const QModelIndex &index, int role) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= safe_status.size()) {
        return {};
    }
    const int mark = safe_status.at(index.row());
    switch (role) {
    case Qt::EditRole:
    case Qt::AccessibleTextRole: // what a screen reader says for the row in the open list
        return SAFE_MAP.value(mark);
    case Qt::DecorationRole:
        return fluent::icon(SAFE_MAP_ICON.value(mark));
    case Qt::UserRole:
        return mark;
    default:
        return {};
    }
}

ExtensionDialog::ExtensionDialog(const std::optional<QVariantMap> &extension_data, QWidget *parent)
    : fluent::OverlayDialog(parent)
    , is_edit_mode(extension_data.has_value()) {
    setMinimumWidth(400);

    lne_id = new fluent::LineEdit(this);
    lne_name = new fluent::LineEdit(this);
    safe_combo = new fluent::ComboBox(this);
    notes_edit = new fluent::PlainTextEdit(this);
    safe_combo->setModel(new SafeStatusListModel(this));
    // The form's labels end in a colon; the names say the field alone.
    lne_id->setAccessibleName(QStringLiteral("ID"));
    lne_name->setAccessibleName(QStringLiteral("名称"));
    safe_combo->setAccessibleName(QStringLiteral("安全状态"));
    notes_edit->setAccessibleName(QStringLiteral("备注"));
    notes_edit->setAccessibleDescription(QStringLiteral("Tab 移到下一项，Ctrl+Tab 输入制表符"));
    // IDs and names have no length limit; QLineEdit would cut them at 32767 characters.
    // Enter in either confirms.
    for (fluent::LineEdit *field : {lne_id, lne_name}) {
        field->setMaxLength(std::numeric_limits<int>::max());
        field->installEventFilter(this);
    }
    // Tab leaves the notes like any other field; Ctrl+Tab puts a tab into them.
    notes_edit->setTabChangesFocus(true);
    notes_edit->installEventFilter(this);

    auto *form = new QFormLayout;
    form->setLabelAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    form->addRow(QStringLiteral("ID:"), lne_id);
    form->addRow(QStringLiteral("名称:"), lne_name);
    form->addRow(QStringLiteral("安全状态:"), safe_combo);
    form->addRow(QStringLiteral("备注:"), notes_edit);

    cw = new QWidget(this);
    auto *cw_layout = new QVBoxLayout(cw);
    cw_layout->setContentsMargins(0, 0, 0, 0);
    cw_layout->addLayout(form);
    viewLayout()->addWidget(cw);

    show_mark({});
    if (is_edit_mode) {
        const ExtensionRecord record = ExtensionRecord::from_map(*extension_data);
        lne_id->setText(record.id);
        lne_id->setReadOnly(true);
        restore_input(record);
    }
}

// A missing mark, or one that is none of the four (the list never shows such a record),
// shows as "未记录" rather than failing.
void ExtensionDialog::show_mark(const QVariant &value) {
    safe_combo->setCurrentIndex(
        int(SAFE.indexOf(safe_mark(value).value_or(protocol::mark::unrecorded))));
}

void ExtensionDialog::restore_input(const ExtensionRecord &input) {
    if (!is_edit_mode) {
        lne_id->setText(input.id);
    }
    lne_name->setText(input.name);
    show_mark(input.safe);
    notes_edit->setPlainText(input.notes);
}

void ExtensionDialog::restore_input(const QVariantMap &input) {
    ExtensionRecord record = ExtensionRecord::from_map(input);
    if (!input.contains(field::ID)) {
        record.id = lne_id->text();
    }
    restore_input(record);
}

bool ExtensionDialog::eventFilter(QObject *watched, QEvent *event) {
    if (event->type() == QEvent::KeyPress) {
        const auto *key = static_cast<QKeyEvent *>(event);
        if ((watched == lne_id || watched == lne_name) &&
            (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) &&
            key->modifiers() == Qt::NoModifier) {
            yesButton()->click();
            return true;
        }
        if (watched == notes_edit && key->key() == Qt::Key_Tab &&
            key->modifiers() == Qt::ControlModifier) {
            notes_edit->insertPlainText(QStringLiteral("\t"));
            return true;
        }
    }
    return fluent::OverlayDialog::eventFilter(watched, event);
}

// White space alone (any, the ideographic space too) is no ID and no name; what was typed
// otherwise is kept as it is, spaces around it included.
bool ExtensionDialog::validate() {
    if (lne_id->text().trimmed().isEmpty()) {
        show_error(lne_id, QStringLiteral("ID 不能为空！"));
        return false;
    }
    // The service would refuse it; said here at once, in characters as typed. An edit's ID
    // is already stored.
    if (const auto over = is_edit_mode ? std::nullopt : id_overflow(lne_id->text())) {
        show_error(lne_id, QStringLiteral("ID 过长：共 %1 个字符，最多只能保留前 %2 个字符。")
                               .arg(over->characters)
                               .arg(over->fitting));
        return false;
    }
    if (lne_name->text().trimmed().isEmpty()) {
        show_error(lne_name, QStringLiteral("名称不能为空！"));
        return false;
    }
    return true;
}

void ExtensionDialog::show_error(QWidget *field, const QString &text) {
    // A new refusal replaces the callout of the last one instead of piling up on it.
    if (callout) {
        callout->dismiss();
    }
    callout = fluent::Callout::create(field, QStringLiteral("错误"), text,
                                      fluent::icon(SAFE_MAP_ICON.value(-1)), true, 2000,
                                      fluent::CalloutTail::Bottom, this);
}

int ExtensionDialog::current_mark() const {
    return safe_combo->currentData(Qt::UserRole).toInt();
}

QString ExtensionDialog::notes_text() const {
    // The document's raw text keeps every character as typed (toPlainText() would turn
    // no-break spaces into spaces); only the block separators become line feeds.
    QString text = notes_edit->document()->toRawText();
    text.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
    return text;
}

ExtensionRecord ExtensionDialog::input() const {
    return {.id = lne_id->text(),
            .name = lne_name->text(),
            .safe = current_mark(),
            .notes = notes_text()};
}

QVariantMap ExtensionDialog::get_data() const {
    return input().add_body();
}

QVariantMap ExtensionDialog::get_update_payload() const {
    return input().update_payload();
}

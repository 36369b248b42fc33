#include "components/conflict_dialog.h"
#include "components/dialog_title.h"
#include "components/icon_box.h"

#include "common/protocol.h"
#include "common/utils.h"

#include "fluent/icon.h"
#include "fluent/push_button.h"
#include "fluent/scroll_area.h"
#include "fluent/theme.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QResizeEvent>
#include <QTextLayout>
#include <QVBoxLayout>
#include <QtMath>

namespace {

constexpr int kCardMinWidth = 600;
constexpr int kCardMaxWidth = 720;
// Laying out a label with hundreds of thousands of characters would stall the dialog.
constexpr qsizetype kMaxShown = 10000;

QString shown_text(const QString &text) {
    return text.size() > kMaxShown ? text.left(kMaxShown) + QChar(0x2026) : text;
}

// The comparison. Rows that differ get a warning tint and a bar at their left edge, read from
// the theme when painted; their field names are bold and carry a warning icon as well, so the
// mark does not rest on colour alone.
class ComparisonGrid : public QWidget {
public:
    explicit ComparisonGrid(QWidget *parent)
        : QWidget(parent)
        , grid(new QGridLayout(this)) {
        grid->setContentsMargins(12, 6, 10, 6);
        grid->setHorizontalSpacing(16);
        grid->setVerticalSpacing(14);
        grid->setColumnStretch(1, 1);
        grid->setColumnStretch(2, 1);
    }

    QGridLayout *const grid;
    std::array<bool, ConflictDialog::RowCount> differs{};

protected:
    void paintEvent(QPaintEvent *) override {
        const fluent::Palette &pal = fluent::palette();
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        for (int row = 0; row < ConflictDialog::RowCount; ++row) {
            if (!differs[std::size_t(row)]) {
                continue;
            }
            // The cells' own geometry: cellRect() knows no row heights in a height-for-width
            // layout.
            QRect band;
            for (int column = 0; column < 3; ++column) {
                if (QLayoutItem *cell = grid->itemAtPosition(row + 1, column)) {
                    band |= cell->geometry();
                }
            }
            if (!band.isValid()) {
                continue;
            }
            band = QRect(0, band.top() - 6, width(), band.height() + 12);
            QPainterPath path;
            path.addRoundedRect(QRectF(band), 4, 4);
            p.fillPath(path, pal.severityBackground(fluent::Severity::Warning));
            QPainterPath bar;
            bar.addRoundedRect(QRectF(band.left(), band.top() + 4, 3, band.height() - 8), 1.5, 1.5);
            p.fillPath(bar, pal.severity(fluent::Severity::Warning));
        }
    }
};

// Holds the comparison. It asks for the height of all of it, so the card grows with it until
// the window stops it; from there on it scrolls, and the buttons stay in reach.
class ComparisonArea : public fluent::ScrollArea {
public:
    ComparisonArea(QWidget *content, QWidget *parent)
        : fluent::ScrollArea(parent) {
        setWidgetResizable(true);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setWidget(content);
        QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
        setFocusPolicy(Qt::NoFocus);
        setAccessibleName(QStringLiteral("修改对比"));
    }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override {
        return widget()->heightForWidth(width) + 2 * frameWidth();
    }
    QSize sizeHint() const override { return QSize(kCardMaxWidth, heightForWidth(kCardMaxWidth)); }
    QSize minimumSizeHint() const override {
        return QSize(200, qMin(heightForWidth(kCardMinWidth), 6 * fontMetrics().height()));
    }

protected:
    bool event(QEvent *event) override {
        // Decided from the full width: a bar shown once narrows the content, makes it taller
        // and so would keep itself shown.
        if (event->type() == QEvent::Resize) {
            const QSize size = static_cast<QResizeEvent *>(event)->size();
            const bool fits = widget()->heightForWidth(size.width()) <= size.height();
            setVerticalScrollBarPolicy(fits ? Qt::ScrollBarAlwaysOff : Qt::ScrollBarAsNeeded);
            // A stop for Tab only when there is something to scroll with the keys.
            setFocusPolicy(fits ? Qt::NoFocus : Qt::StrongFocus);
        }
        return fluent::ScrollArea::event(event);
    }
};

// A label for the values: it breaks a line inside a word too long for the column (an ID-like
// name, a URL), where QLabel would let the word run out of sight. The text stays as given, so
// assistive technology reads what the user wrote.
class ValueLabel : public QLabel {
public:
    using QLabel::QLabel;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override { return lay_out(width, nullptr); }
    QSize sizeHint() const override { return QSize(160, heightForWidth(160)); }
    QSize minimumSizeHint() const override { return QSize(32, fontMetrics().height()); }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.setPen(palette().color(foregroundRole()));
        lay_out(width(), &p);
    }

private:
    // The height of the text laid out at `width`; drawn with `painter` when one is given.
    int lay_out(int width, QPainter *painter) const {
        QString shown = text();
        shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
        shown.replace(QLatin1Char('\r'), QLatin1Char('\n'));
        shown.replace(QLatin1Char('\n'), QChar::LineSeparator);
        QTextOption option(Qt::AlignLeft);
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        QTextLayout layout(shown, font());
        layout.setTextOption(option);
        layout.beginLayout();
        qreal y = 0;
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLineWidth(qMax(1, width));
            line.setPosition(QPointF(0, y));
            y += line.height();
        }
        layout.endLayout();
        if (painter) {
            layout.draw(painter, QPointF(0, 0));
        }
        return qMax(qCeil(y), fontMetrics().height());
    }
};

QLabel *plain_label(const QString &text, QWidget *parent) {
    auto *label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText); // the user's or the service's words, never markup
    label->setText(text);
    return label;
}

QLabel *value_label(const QString &text, QWidget *parent) {
    auto *label = new ValueLabel(parent);
    label->setTextFormat(Qt::PlainText); // the user's or the service's words, never markup
    label->setText(shown_text(text));
    label->setWordWrap(true);
    // The columns share the width evenly, whatever the texts would like.
    label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    return label;
}

int mark_of(const QVariantMap &record) {
    return safe_mark(record.value(field::SAFE)).value_or(protocol::mark::unrecorded);
}

// The mark: its icon and its label.
QWidget *mark_cell(int mark, QLabel **label, QWidget *parent) {
    auto *cell = new QWidget(parent);
    auto *row = new QHBoxLayout(cell);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    row->addWidget(new IconBox(SAFE_MAP_ICON.value(mark), cell), 0, Qt::AlignVCenter);
    *label = plain_label(SAFE_MAP.value(mark), cell);
    row->addWidget(*label, 1);
    return cell;
}

} // namespace

ConflictDialog::ConflictDialog(const QVariantMap &mine, const QVariantMap &theirs, Mode mode,
                               QWidget *parent)
    : fluent::OverlayDialog(parent)
    , mode(mode)
    , chosen(mode == Mode::Update ? Choice::BackToEditor : Choice::Cancel) {
    setCardWidthRange(kCardMinWidth, kCardMaxWidth);
    const bool update = mode == Mode::Update;

    lbl_title = dialog_title(QStringLiteral("此插件已被他人修改"), this);

    lbl_hint = plain_label(update ? QStringLiteral("你编辑期间，其他人修改了这个插件。"
                                                   "请选择如何处理你的修改。")
                                  : QStringLiteral("你选择删除后，其他人修改了这个插件。"
                                                   "请确认是否仍要删除。"),
                           this);
    lbl_hint->setWordWrap(true);
    lbl_hint->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);

    auto *comparison = new ComparisonGrid(this);
    QGridLayout *grid = comparison->grid;
    const QString mine_heading =
        update ? QStringLiteral("我的修改") : QStringLiteral("删除时看到的");
    const QString theirs_heading = QStringLiteral("服务器上的当前版本");
    int column = 1;
    for (const QString &heading : {mine_heading, theirs_heading}) {
        QLabel *label = plain_label(heading, comparison);
        QFont bold = label->font();
        bold.setWeight(QFont::DemiBold);
        label->setFont(bold);
        label->setForegroundRole(QPalette::PlaceholderText);
        label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        grid->addWidget(label, 0, column++);
    }

    const QString names[RowCount] = {QStringLiteral("名称"), QStringLiteral("安全性"),
                                     QStringLiteral("备注")};
    const int mine_mark = mark_of(mine);
    const int theirs_mark = mark_of(theirs);
    const QString mine_notes = mine.value(field::NOTES).toString();
    const QString theirs_notes = theirs.value(field::NOTES).toString();
    comparison->differs = {
        mine.value(field::NAME).toString() != theirs.value(field::NAME).toString(),
        mine_mark != theirs_mark,
        mine_notes != theirs_notes,
    };
    for (int row = 0; row < RowCount; ++row) {
        const std::size_t r = std::size_t(row);
        const bool differs = comparison->differs[r];
        auto *name_cell = new QWidget(comparison);
        auto *name_row = new QHBoxLayout(name_cell);
        name_row->setContentsMargins(0, 0, 0, 0);
        name_row->setSpacing(6);
        auto *warning = new IconBox(fluent::Icon::Warning, name_cell);
        QSizePolicy keep = warning->sizePolicy();
        keep.setRetainSizeWhenHidden(true); // the names stay aligned
        warning->setSizePolicy(keep);
        warning->setVisible(differs);
        lbl_field[r] = plain_label(names[row], name_cell);
        if (differs) {
            QFont bold = lbl_field[r]->font();
            bold.setWeight(QFont::Bold);
            lbl_field[r]->setFont(bold);
        }
        name_row->addWidget(warning, 0, Qt::AlignVCenter);
        name_row->addWidget(lbl_field[r]);
        name_row->addStretch(1);
        grid->addWidget(name_cell, row + 1, 0, Qt::AlignTop);

        QWidget *mine_cell = nullptr;
        QWidget *theirs_cell = nullptr;
        if (row == SafeRow) {
            mine_cell = mark_cell(mine_mark, &lbl_mine[r], comparison);
            theirs_cell = mark_cell(theirs_mark, &lbl_theirs[r], comparison);
        } else {
            const QString &key = row == NameRow ? field::NAME : field::NOTES;
            mine_cell = lbl_mine[r] = value_label(mine.value(key).toString(), comparison);
            theirs_cell = lbl_theirs[r] = value_label(theirs.value(key).toString(), comparison);
        }
        if (row == NotesRow) {
            // An empty note says so, quietly, instead of leaving a gap that reads as missing.
            for (QLabel *label : {lbl_mine[r], lbl_theirs[r]}) {
                if (label->text().isEmpty()) {
                    label->setText(QStringLiteral("（无）"));
                    label->setForegroundRole(QPalette::PlaceholderText);
                }
            }
        }
        grid->addWidget(mine_cell, row + 1, 1, Qt::AlignTop);
        grid->addWidget(theirs_cell, row + 1, 2, Qt::AlignTop);

        // A label's name is what a screen reader says for it: the column and the field, then
        // the value itself.
        lbl_mine[r]->setAccessibleName(
            QStringLiteral("%1，%2：%3").arg(mine_heading, names[row], lbl_mine[r]->text()));
        lbl_theirs[r]->setAccessibleName(
            QStringLiteral("%1，%2：%3").arg(theirs_heading, names[row], lbl_theirs[r]->text()));
        if (differs) {
            for (QLabel *label : {lbl_field[r], lbl_mine[r], lbl_theirs[r]}) {
                label->setAccessibleDescription(QStringLiteral("不同"));
            }
        }
    }

    cw = new QWidget(this);
    auto *cw_layout = new QVBoxLayout(cw);
    cw_layout->setContentsMargins(0, 0, 0, 0);
    cw_layout->setSpacing(12);
    cw_layout->addWidget(new ComparisonArea(comparison, cw), 1);

    viewLayout()->addWidget(lbl_title);
    viewLayout()->addWidget(lbl_hint);
    viewLayout()->addWidget(cw, 1);

    pbn_primary = yesButton();
    pbn_back = cancelButton();
    pbn_primary->setText(update ? QStringLiteral("用我的修改覆盖") : QStringLiteral("仍然删除"));
    pbn_back->setText(update ? QStringLiteral("返回编辑") : QStringLiteral("取消"));
    // The confirm button closes with a choice, not through the base's check.
    disconnect(pbn_primary, &QPushButton::clicked, this, nullptr);
    connect(pbn_primary, &QPushButton::clicked, this,
            [this, update] { finish(update ? Choice::Overwrite : Choice::DeleteAnyway); });
    if (update) {
        pbn_take_theirs = new fluent::PushButton(QStringLiteral("采用服务器上的版本"),
                                                 pbn_primary->parentWidget());
        buttonLayout()->insertWidget(1, pbn_take_theirs, 1);
        setTabOrder(pbn_primary, pbn_take_theirs);
        setTabOrder(pbn_take_theirs, pbn_back);
        connect(pbn_take_theirs, &QPushButton::clicked, this,
                [this] { finish(Choice::TakeTheirs); });
    }
    for (QPushButton *button : {pbn_primary, pbn_take_theirs, pbn_back}) {
        if (button) {
            button->setAccessibleName(button->text());
        }
    }
}

ConflictDialog::Choice ConflictDialog::safe_choice() const {
    return mode == Mode::Update ? Choice::BackToEditor : Choice::Cancel;
}

void ConflictDialog::finish(Choice choice) {
    chosen = choice;
    const bool acts = choice == Choice::Overwrite || choice == Choice::TakeTheirs ||
                      choice == Choice::DeleteAnyway;
    done(acts ? QDialog::Accepted : QDialog::Rejected);
}

// Esc, the cancel button and a close all come here: none of them may overwrite or delete.
void ConflictDialog::reject() {
    chosen = safe_choice();
    fluent::OverlayDialog::reject();
}

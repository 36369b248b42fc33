/*
 * Supplies the parts from which the gallery's pages are put together: themed labels, titled
 * sections, colour chips, a drawn sheet of icons, a small list model and a dialog. Colours are
 * read from the current theme rather than stored: the painted widgets ask for them in
 * paintEvent(), and labels are recoloured through tint() when the theme reports a change. Widgets
 * are created without a parent and get one when a layout that holds them is installed, so a caller
 * has to place what label() and section() return.
 */
#include "gallery_widgets.h"

#include "fluent/combo_box.h"
#include "fluent/icon.h"
#include "fluent/line_edit.h"
#include "fluent/plain_text_edit.h"

#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

using fluent::ColorRole;
using fluent::Icon;
using fluent::Theme;

namespace gallery {

namespace {

// Sets the text colour now and again on every theme change, calling `color` anew each time. The
// label is the connection's context object, so the connection ends with it and the captured
// pointer is not used after its deletion.
void tint(QLabel *l, std::function<QColor()> color) {
    const auto apply = [l, color] {
        QPalette p = l->palette();
        p.setColor(QPalette::WindowText, color());
        l->setPalette(p);
    };
    apply();
    QObject::connect(Theme::instance(), &Theme::changed, l, apply);
}

} // namespace

// The order counts: the gallery's table page picks a row of this list by its position, 0 to 3.
QList<EditRoleModel::Row> safetyMarks() {
    return {{QStringLiteral("安全"), fluent::icon(Icon::Success)},
            {QStringLiteral("可疑"), fluent::icon(Icon::Warning)},
            {QStringLiteral("危险"), fluent::icon(Icon::Error)},
            {QStringLiteral("未知"), fluent::icon(Icon::Information)}};
}

// Plain text is set so that markup in a caption shows as typed. The scale works on the point size,
// which Qt reports as -1 for a font sized in pixels, so the inherited font has to be sized in
// points.
QLabel *label(const QString &text, ColorRole role, qreal scale, QFont::Weight weight) {
    auto *l = new QLabel(text);
    l->setTextFormat(Qt::PlainText);
    QFont f = l->font();
    f.setPointSizeF(f.pointSizeF() * scale);
    f.setWeight(weight);
    l->setFont(f);
    tint(l, [role] { return fluent::palette().color(role); });
    return l;
}

// The layout is installed on the inner panel, which thereby becomes the parent of the widgets in
// it. It must not already belong to another widget, and margins the caller has set on it are
// overwritten here.
QWidget *section(const QString &title, QLayout *content, bool card) {
    auto *box = new QWidget;
    auto *layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    layout->addWidget(label(title, ColorRole::TextPrimary, 1.1, QFont::DemiBold));
    QWidget *panel = card ? new Panel : new QWidget;
    if (card)
        content->setContentsMargins(20, 16, 20, 16);
    else
        content->setContentsMargins(0, 0, 0, 0);
    panel->setLayout(content);
    layout->addWidget(panel);
    return box;
}

void Panel::paintEvent(QPaintEvent *) {
    const fluent::Palette &pal = fluent::palette();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    // The inset of half a pixel keeps the 1 px border inside the widget and on whole pixels: at a
    // width of 100 the outline runs from 0.5 to 99.5, and the pen covers 0 to 1 and 99 to 100.
    path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
    p.fillPath(path, pal.color(ColorRole::CardBackground));
    p.setPen(QPen(pal.color(ColorRole::CardBorder), 1.0));
    p.drawPath(path);
}

namespace {
constexpr int kChipDiameter = 28;
constexpr int kChipWidth = 76;
} // namespace

// `color` must hold a callable, because paintEvent() calls it without checking. The chip is not
// checkable until the caller makes it so.
ColorChip::ColorChip(std::function<QColor()> color, const QString &name, QWidget *parent)
    : QAbstractButton(parent)
    , m_color(std::move(color)) {
    setText(name);
    setCursor(Qt::PointingHandCursor);
}

QSize ColorChip::sizeHint() const {
    // The 10 are the 3 px above the circle and the 7 px between it and the name, as paintEvent()
    // lays them out. Change the two together, or the name is cut off.
    return {kChipWidth, kChipDiameter + 10 + fontMetrics().height()};
}

void ColorChip::paintEvent(QPaintEvent *) {
    const fluent::Palette &pal = fluent::palette();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF circle((width() - kChipDiameter) / 2.0, 3, kChipDiameter, kChipDiameter);
    if (isChecked()) {
        p.setPen(QPen(pal.color(ColorRole::TextPrimary), 2.0));
        p.setBrush(Qt::NoBrush);
        // The ring runs 3 px outside the circle and is 2 px wide, which leaves a gap of 2 px
        // between the two.
        p.drawEllipse(circle.adjusted(-3, -3, 3, 3));
    }
    p.setPen(QPen(pal.color(ColorRole::ControlStrongBorder), 1.0));
    p.setBrush(m_color());
    p.drawEllipse(circle.adjusted(0.5, 0.5, -0.5, -0.5));
    p.setPen(pal.color(ColorRole::TextSecondary));
    // The circle ends at 3 + 28 = 31, so the name starts at 38. A name wider than the chip is
    // shortened with an ellipsis.
    const QRect textRect(0, int(circle.bottom()) + 7, width(), fontMetrics().height());
    p.drawText(textRect, Qt::AlignHCenter | Qt::AlignTop,
               fontMetrics().elidedText(text(), Qt::ElideRight, width()));
}

namespace {

struct IconEntry {
    Icon icon;
    const char *name;
};
// Drawn in this order, down the left block first and then down the right. A new icon needs only a
// line here, since the counts and the sheet's height are derived from the array.
constexpr IconEntry kIcons[] = {
    {Icon::Home, "Home"},
    {Icon::HomeFilled, "HomeFilled"},
    {Icon::Settings, "Settings"},
    {Icon::Sync, "Sync"},
    {Icon::Add, "Add"},
    {Icon::Delete, "Delete"},
    {Icon::Brush, "Brush"},
    {Icon::Palette, "Palette"},
    {Icon::Scroll, "Scroll"},
    {Icon::Leaf, "Leaf"},
    {Icon::Edit, "Edit"},
    {Icon::Copy, "Copy"},
    {Icon::Export, "Export"},
    {Icon::Account, "Account"},
    {Icon::History, "History"},
    {Icon::Success, "Success"},
    {Icon::Warning, "Warning"},
    {Icon::Error, "Error"},
    {Icon::Information, "Information"},
    {Icon::Close, "Close"},
    {Icon::ChevronDown, "ChevronDown"},
    {Icon::ChevronUp, "ChevronUp"},
    {Icon::ChevronRight, "ChevronRight"},
    {Icon::Check, "Check"},
    {Icon::Search, "Search"},
};
constexpr int kIconCount = int(std::size(kIcons));
constexpr int kBlocks = 2;
// Rounded up, so that an odd count fits: 25 icons in 2 blocks give 13 rows, with 12 icons in the
// second block.
constexpr int kRowsPerBlock = (kIconCount + kBlocks - 1) / kBlocks;
constexpr int kNameWidth = 112;
constexpr int kCell = 48;
constexpr int kRow = 44;
constexpr int kHeader = 28;
constexpr int kBlockGap = 48;
// A size plus the 4 px of accent around it on each side has to fit into kCell and kRow: 32 + 8 =
// 40, against 48 and 44.
constexpr int kSizes[] = {16, 32};
constexpr int kBlockWidth = kNameWidth + 3 * 2 * kCell;

} // namespace

QSize IconSheet::sizeHint() const {
    // With 25 icons: 2 * 400 + 48 = 848 wide and 28 + 13 * 44 = 600 high.
    return {kBlocks * kBlockWidth + (kBlocks - 1) * kBlockGap, kHeader + kRowsPerBlock * kRow};
}

void IconSheet::paintEvent(QPaintEvent *) {
    const fluent::Palette &pal = fluent::palette();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const std::pair<QIcon::Mode, QString> modes[] = {{QIcon::Normal, QStringLiteral("正常")},
                                                     {QIcon::Disabled, QStringLiteral("禁用")},
                                                     {QIcon::Selected, QStringLiteral("选中")}};
    for (int block = 0; block < kBlocks; ++block) {
        const int x0 = block * (kBlockWidth + kBlockGap);
        p.setPen(pal.color(ColorRole::TextSecondary));
        for (int m = 0; m < 3; ++m)
            p.drawText(QRect(x0 + kNameWidth + m * 2 * kCell, 0, 2 * kCell, kHeader),
                       Qt::AlignCenter, modes[m].second);
        for (int row = 0; row < kRowsPerBlock; ++row) {
            // Counts down the blocks, so row 0 of the second block is icon 13. The last block can
            // run out early, which the check below catches.
            const int i = block * kRowsPerBlock + row;
            if (i >= kIconCount)
                break;
            const int y = kHeader + row * kRow;
            p.setPen(pal.color(ColorRole::Divider));
            p.drawLine(QPointF(x0, y + 0.5), QPointF(x0 + kBlockWidth, y + 0.5));
            p.setPen(pal.color(ColorRole::TextPrimary));
            p.drawText(QRect(x0, y, kNameWidth, kRow), Qt::AlignLeft | Qt::AlignVCenter,
                       QString::fromLatin1(kIcons[i].name));
            const QIcon icon = fluent::icon(kIcons[i].icon);
            for (int m = 0; m < 3; ++m) {
                for (int s = 0; s < 2; ++s) {
                    const int size = kSizes[s];
                    // Every mode has two cells, one for each size. The 16 px icon of the second
                    // mode in the first row is centred at x = 112 + 2 * 48 + 24 = 232 and y = 28 +
                    // 22 = 50.
                    const QPoint centre(x0 + kNameWidth + (2 * m + s) * kCell + kCell / 2,
                                        y + kRow / 2);
                    const QRect box(centre - QPoint(size / 2, size / 2), QSize(size, size));
                    // The accent goes down before the icon, which would otherwise be covered by
                    // it.
                    if (modes[m].first == QIcon::Selected) {
                        QPainterPath fill;
                        fill.addRoundedRect(QRectF(box.adjusted(-4, -4, 4, 4)), 4, 4);
                        p.fillPath(fill, pal.accent(fluent::AccentRole::Fill));
                    }
                    icon.paint(&p, box, Qt::AlignCenter, modes[m].first);
                }
            }
        }
    }
}

EditRoleModel::EditRoleModel(QList<Row> rows, QObject *parent)
    : QAbstractListModel(parent)
    , m_rows(std::move(rows)) {}

int EditRoleModel::rowCount(const QModelIndex &parent) const {
    // A flat list: rows have no children, so a valid parent has none.
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant EditRoleModel::data(const QModelIndex &index, int role) const {
    // Turns away invalid indexes and those out of range or of another model, so that at() below
    // stays within the list.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid))
        return {};
    const Row &row = m_rows.at(index.row());
    if (role == Qt::EditRole)
        return row.label;
    if (role == Qt::DecorationRole)
        return row.icon;
    // Qt::DisplayRole ends here too, so a view that asks only for that role shows no text.
    return {};
}

// The fields come from outside in: the base class supplies the layout, and the inputs become the
// dialog's children by being added to it. Only the name and the hint are kept in members; the mark
// and the note are not read back.
NewPluginDialog::NewPluginDialog(QWidget *parent)
    : fluent::OverlayDialog(parent)
    , m_name(new fluent::LineEdit)
    , m_hint(new QLabel) {
    auto *view = viewLayout();
    view->addWidget(
        label(QStringLiteral("新建插件"), ColorRole::TextPrimary, 1.5, QFont::DemiBold));
    const auto field = [view](const QString &caption, QWidget *input) {
        auto *pair = new QVBoxLayout;
        pair->setSpacing(6);
        pair->addWidget(label(caption, ColorRole::TextSecondary));
        pair->addWidget(input);
        view->addLayout(pair);
    };
    m_name->setPlaceholderText(QStringLiteral("例如：翻译助手"));
    field(QStringLiteral("名称"), m_name);
    auto *marks = new fluent::ComboBox;
    // The combo box is the model's parent, so the model is deleted with it.
    marks->setModel(new EditRoleModel(safetyMarks(), marks));
    field(QStringLiteral("安全标记"), marks);
    auto *note = new fluent::PlainTextEdit;
    note->setPlaceholderText(QStringLiteral("可选"));
    note->setFixedHeight(84);
    field(QStringLiteral("备注"), note);
    m_hint->setTextFormat(Qt::PlainText);
    tint(m_hint, [] { return fluent::palette().severity(fluent::Severity::Error); });
    // Stays hidden until validate() first refuses a name.
    m_hint->hide();
    view->addWidget(m_hint);
}

QString NewPluginDialog::name() const {
    // Trimmed, so a name of nothing but spaces counts as empty in validate().
    return m_name->text().trimmed();
}

// On an empty name it shows the hint, puts the cursor back into the name field and returns false;
// otherwise it returns true and changes nothing.
bool NewPluginDialog::validate() {
    if (!name().isEmpty())
        return true;
    m_hint->setText(QStringLiteral("请填写名称。"));
    m_hint->show();
    m_name->setFocus(Qt::OtherFocusReason);
    return false;
}

} // namespace gallery

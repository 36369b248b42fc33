/*
 * Paints a combo box and the rows of its drop-down list in the theme's colours. The closed box and
 * the list's delegate both take their text from labelOf(), so a row reads the same in either
 * place. contentRect() and the size hints are built from the same paddings and must change
 * together, or labels would be elided at the hinted width. The open state is not stored:
 * paintEvent() looks at the view's visibility, and showPopup() and hidePopup() ask for the
 * repaint.
 */
#include "fluent/combo_box.h"

#include "fluent/icon.h"
#include "fluent/theme.h"

#include "accessible.h"
#include "floating_popup.h"
#include "focus_ring.h"

#include <QAbstractItemView>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QStyledItemDelegate>

namespace fluent {

namespace {

constexpr int kHeight = 32;
constexpr int kPaddingLeft = 12;
constexpr int kPaddingRight = 10;
constexpr int kIconSpacing = 8;
constexpr int kChevronSize = 12;
constexpr int kChevronGap = 10;
constexpr int kRowHeight = 34;
constexpr int kRowPaddingX = 10;

// Rows of the drop-down list: icon and label by the combo box's own rule, a
// fill under the mouse and an accent mark at the chosen row.
class ComboItemDelegate : public QStyledItemDelegate {
public:
    explicit ComboItemDelegate(ComboBox *combo)
        : QStyledItemDelegate(combo)
        , m_combo(combo) {}

    void paint(QPainter *painter, const QStyleOptionViewItem &option,
               const QModelIndex &index) const override {
        const Palette &pal = fluent::palette();
        // The view uses one painter for many rows, so the font, pen and brush set here must not
        // leak into the next.
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);

        const bool enabled = option.state & QStyle::State_Enabled;
        const bool chosen = m_combo && index.row() == m_combo->currentIndex();
        // The view's selected row follows the keyboard or the mouse while the list is open; the
        // chosen row is the combo box's current index. One row can be both, and then the hover
        // fill wins.
        const bool hot =
            enabled && (option.state & (QStyle::State_Selected | QStyle::State_MouseOver));
        // One pixel off the top and bottom leaves a gap of 2 px between the fills of neighbouring
        // rows.
        const QRectF r = QRectF(option.rect).adjusted(0, 1, 0, -1);
        if (hot || chosen) {
            QPainterPath path;
            path.addRoundedRect(r, 4, 4);
            painter->fillPath(
                path, pal.color(hot ? ColorRole::SubtleFillHover : ColorRole::SubtleFillSelected));
        }
        if (chosen) {
            // A row of 34 px leaves 32 here, so the bar is 16 high; in a row of 24 px it shrinks
            // to 22 - 12 = 10.
            const qreal h = qMin<qreal>(16, r.height() - 12);
            const QRectF bar(r.left(), r.center().y() - h / 2, 3, h);
            painter->setPen(Qt::NoPen);
            painter->setBrush(pal.accent(AccentRole::Text));
            painter->drawRoundedRect(bar, 1.5, 1.5);
        }

        int x = option.rect.left() + kRowPaddingX;
        const QIcon icon = decorationOf(index);
        const QSize iconSize =
            option.decorationSize.isValid() ? option.decorationSize : QSize(16, 16);
        if (!icon.isNull()) {
            // center() rounds down, hence the 1: in a 34 px row at the top it gives y = 16, and 16
            // - 8 + 1 = 9 leaves 9 px above and below a 16 px icon.
            const QRect iconRect(x, option.rect.center().y() - iconSize.height() / 2 + 1,
                                 iconSize.width(), iconSize.height());
            icon.paint(painter, iconRect, Qt::AlignCenter,
                       enabled ? QIcon::Normal : QIcon::Disabled);
            x += iconSize.width() + kIconSpacing;
        }
        // QRect::right() is left + width - 1, so 1 is added back: a 200 px row without an icon has
        // its text from x = 10 with 199 - 10 - 10 + 1 = 180 px.
        const QRect textRect(x, option.rect.top(), option.rect.right() - kRowPaddingX - x + 1,
                             option.rect.height());
        painter->setFont(option.font);
        painter->setPen(pal.color(enabled ? ColorRole::TextPrimary : ColorRole::TextDisabled));
        const QFontMetrics fm(option.font);
        painter->drawText(
            textRect, Qt::AlignVCenter | Qt::AlignLeft,
            fm.elidedText(ComboBox::labelOf(index), Qt::ElideRight, textRect.width()));
        painter->restore();
    }

    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override {
        const QFontMetrics fm(option.font);
        int w = 2 * kRowPaddingX + fm.horizontalAdvance(ComboBox::labelOf(index));
        if (!decorationOf(index).isNull())
            w += 16 + kIconSpacing;
        return QSize(w, qMax(kRowHeight, fm.height() + 12));
    }

    // The model may supply a pixmap or an icon. Without a decoration the result is a null icon,
    // for which paint() and sizeHint() reserve no room.
    static QIcon decorationOf(const QModelIndex &index) {
        const QVariant v = index.data(Qt::DecorationRole);
        if (v.userType() == QMetaType::QPixmap)
            return QIcon(v.value<QPixmap>());
        return v.value<QIcon>();
    }

private:
    QPointer<ComboBox> m_combo;
};

} // namespace

ComboBox::ComboBox(QWidget *parent)
    : QComboBox(parent) {
    setAttribute(Qt::WA_Hover);
    detail::trackFocusSource(this);
    detail::useAccessibleInterfaces();
    setEditable(false);
    setIconSize(QSize(16, 16));
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setItemDelegate(new ComboItemDelegate(this));
    // The list's frame and rounded shape come from the style sheet; its window would paint a
    // square menu panel behind them.
    detail::makeFloatingPopup(view()->window(), 8, false);
    // With tracking on, mouse moves reach the view without a button held, so the hover fill can
    // follow them.
    view()->setMouseTracking(true);
}

// Falls back to the edit role when the display text is empty; an invalid index gives an empty
// label.
QString ComboBox::labelOf(const QModelIndex &index) {
    if (!index.isValid())
        return {};
    const QString display = index.data(Qt::DisplayRole).toString();
    if (!display.isEmpty())
        return display;
    return index.data(Qt::EditRole).toString();
}

QString ComboBox::itemLabel(int row) const {
    if (!model() || row < 0)
        return {};
    // Honours the model column and root index, so tables and subtrees work too. A row past the end
    // yields an invalid index and so an empty label.
    return labelOf(model()->index(row, modelColumn(), rootModelIndex()));
}

QString ComboBox::currentLabel() const {
    return itemLabel(currentIndex());
}

QSize ComboBox::sizeHint() const {
    const QFontMetrics fm = fontMetrics();
    int widest = 0;
    bool anyIcon = false;
    // Measures every row, not just the current one, so the box keeps its width as the selection
    // changes. One row with an icon is enough to reserve icon space.
    for (int row = 0, n = count(); row < n; ++row) {
        widest = qMax(widest, fm.horizontalAdvance(itemLabel(row)));
        anyIcon = anyIcon || !itemIcon(row).isNull();
    }
    // With no rows or only blank labels, room for six average characters stands in for the text.
    if (widest == 0)
        widest = fm.averageCharWidth() * 6;
    // For a widest label of 100 px this is 12 + 100 + 10 + 12 + 10 = 144, or 168 with a 16 px icon
    // and its spacing.
    int w = kPaddingLeft + widest + kChevronGap + kChevronSize + kPaddingRight;
    if (anyIcon)
        w += iconSize().width() + kIconSpacing;
    return QSize(qMax(w, 80), qMax(kHeight, fm.height() + 12));
}

QSize ComboBox::minimumSizeHint() const {
    const QFontMetrics fm = fontMetrics();
    // Always counts an icon and adds three average characters; a longer label is elided when
    // painted.
    const int w = kPaddingLeft + iconSize().width() + kIconSpacing + fm.averageCharWidth() * 3 +
                  kChevronGap + kChevronSize + kPaddingRight;
    return QSize(w, qMax(kHeight, fm.height() + 12));
}

void ComboBox::showPopup() {
    QComboBox::showPopup();
    update(); // drawn pressed while the list is open
}

void ComboBox::hidePopup() {
    QComboBox::hidePopup();
    update();
}

QRect ComboBox::contentRect() const {
    // Takes off 12 px on the left and 32 on the right, so a box of 144 px leaves exactly the 100
    // px label that sizeHint() allowed for.
    return rect().adjusted(kPaddingLeft, 0, -(kPaddingRight + kChevronSize + kChevronGap), 0);
}

void ComboBox::paintEvent(QPaintEvent *) {
    const Palette &pal = fluent::palette();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);

    const bool enabled = isEnabled();
    const bool open = view() && view()->isVisible();
    const bool hovered = enabled && underMouse();

    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath path;
    path.addRoundedRect(r, 5, 5);
    // The order matters: disabled outranks open, and open outranks hovered, so the pressed look
    // stays while the mouse is over the box.
    p.fillPath(path, pal.color(!enabled  ? ColorRole::ControlFillDisabled
                               : open    ? ColorRole::ControlFillPressed
                               : hovered ? ColorRole::ControlFillHover
                                         : ColorRole::ControlFill));
    const QColor edge = pal.color(ColorRole::ControlBorder);
    // The edge colour holds for the upper 85 percent and then blends into the bottom colour. While
    // the list is open both ends are the same, which gives an even outline.
    QLinearGradient border(r.topLeft(), r.bottomLeft());
    border.setColorAt(0.0, edge);
    border.setColorAt(0.85, edge);
    border.setColorAt(1.0, open ? edge : pal.color(ColorRole::ControlBorderBottom));
    p.setPen(QPen(QBrush(border), 1.0));
    p.drawPath(path);

    if (detail::showsFocusRing(this)) {
        QPainterPath ring;
        ring.addRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 5, 5);
        p.setPen(QPen(pal.color(ColorRole::FocusRing), 2.0));
        p.drawPath(ring);
    }

    const QRect content = contentRect();
    int x = content.left();
    const int row = currentIndex();
    const QIcon rowIcon = row >= 0 ? itemIcon(row) : QIcon();
    if (!rowIcon.isNull()) {
        const QRect iconRect(x, (height() - iconSize().height()) / 2, iconSize().width(),
                             iconSize().height());
        rowIcon.paint(&p, iconRect, Qt::AlignCenter, enabled ? QIcon::Normal : QIcon::Disabled);
        x += iconSize().width() + kIconSpacing;
    }
    const QRect textRect(x, 0, content.right() - x + 1, height());
    // Without a current row the placeholder text takes the label's place, in a fainter colour.
    const QString label = row >= 0 ? currentLabel() : placeholderText();
    const bool placeholder = row < 0;
    p.setPen(pal.color(!enabled      ? ColorRole::TextDisabled
                       : placeholder ? ColorRole::TextTertiary
                                     : ColorRole::TextPrimary));
    p.drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft,
               fontMetrics().elidedText(label, Qt::ElideRight, textRect.width()));

    // Sits in the strip that contentRect() keeps free on the right, so the label does not run
    // under it.
    const QRect chevron(width() - kPaddingRight - kChevronSize, (height() - kChevronSize) / 2,
                        kChevronSize, kChevronSize);
    // Drawn in the secondary text colour: a quieter mark than the label.
    icon(Icon::ChevronDown, pal.color(enabled ? ColorRole::TextSecondary : ColorRole::TextDisabled))
        .paint(&p, chevron);
}

} // namespace fluent

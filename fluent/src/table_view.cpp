/*
 * Draws a table as a rounded card: the view paints the card, the headers and the delegate paint
 * translucent fills and text over it, and a child widget on top strokes the border. Child widgets
 * are square, so cell and section fills go through fillInside(), which cuts them to the rounded
 * outline, and scroll bar containers get a mask. Hover is one row in the view and one section in
 * each header; a change repaints the old and the new one. Colours are read from the theme at paint
 * time, so a theme change shows at the next repaint.
 */
#include "fluent/table_view.h"

#include "fluent/smooth_scroll.h"
#include "fluent/theme.h"

#include "corner_paint.h"

#include <QApplication>
#include <QBrush>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>

namespace fluent {

namespace {

constexpr int kPadding = 12;
constexpr int kIconSize = 16;
constexpr int kIconGap = 8;
constexpr int kHeaderHeight = 36;
constexpr int kChevronSpace = 20;

// The TableView that `w` belongs to: the view itself or one of its parts.
const TableView *owningView(const QWidget *w) {
    for (; w; w = w->parentWidget()) {
        if (auto *view = qobject_cast<const TableView *>(w))
            return view;
    }
    return nullptr;
}

QPainterPath outlineOf(const TableView *view) {
    QPainterPath path;
    const int r = view->borderRadius();
    path.addRoundedRect(QRectF(view->rect()), r, r);
    return path;
}

// The four `side` × `side` boxes at the corners of `r`.
QList<QRect> cornersOf(const QRect &r, int side) {
    // QRect::right() and bottom() are the last pixel inside, hence the + 1: for a rect 100 wide
    // starting at 0 and side 9, the right boxes start at 99 - 9 + 1 = 91 and cover 91 to 99.
    return {QRect(r.left(), r.top(), side, side), QRect(r.right() - side + 1, r.top(), side, side),
            QRect(r.left(), r.bottom() - side + 1, side, side),
            QRect(r.right() - side + 1, r.bottom() - side + 1, side, side)};
}

// Whether `rect` (in the view's coordinates) reaches into a rounded corner.
bool touchesCorner(const TableView *view, const QRect &rect) {
    // Tests the r × r squares that hold the arcs, not the arcs themselves, so a rect inside the
    // curve may still count as touching. That costs a slower fill but does not change the picture.
    const int r = view->borderRadius();
    if (r <= 0)
        return false;
    const QRect outer = view->rect();
    const QRect corners[] = {
        QRect(outer.topLeft(), QSize(r, r)),
        QRect(QPoint(outer.right() - r + 1, outer.top()), QSize(r, r)),
        QRect(QPoint(outer.left(), outer.bottom() - r + 1), QSize(r, r)),
        QRect(QPoint(outer.right() - r + 1, outer.bottom() - r + 1), QSize(r, r)),
    };
    for (const QRect &c : corners) {
        if (c.intersects(rect))
            return true;
    }
    return false;
}

// Fills `rect` of `widget` (a part of `view`), keeping out of the view's
// rounded corners; cells away from the corners take the fast path.
void fillInside(QPainter *p, const TableView *view, const QWidget *widget, const QRect &rect,
                const QColor &color) {
    const int r = view ? view->borderRadius() : 0;
    if (r <= 0) {
        p->fillRect(rect, color);
        return;
    }
    // mapTo() needs the widget to be a descendant of the view. With a viewport at (1, 37), its
    // cell at (0, 0) is tested as (1, 37).
    const QPoint offset = widget->mapTo(view, QPoint(0, 0));
    const QRect inView = rect.translated(offset);
    if (!touchesCorner(view, inView)) {
        p->fillRect(rect, color);
        return;
    }
    QPainterPath cell;
    cell.addRect(QRectF(inView));
    p->save();
    p->setRenderHint(QPainter::Antialiasing);
    // The path is in view coordinates while the painter's origin is the widget's, so the negative
    // offset brings them together: the view's (1, 37) lands on the widget's (0, 0) again.
    p->translate(-offset);
    p->fillPath(cell.intersected(outlineOf(view)), color);
    p->restore();
}

// The rounded 1 px border, drawn above the header, the rows and the scroll bars.
class BorderOverlay : public QWidget {
public:
    // The overlay covers the whole view, so it must let the mouse through, take no focus and leave
    // its background unpainted; otherwise it would block or hide the table beneath.
    explicit BorderOverlay(TableView *view)
        : QWidget(view)
        , m_view(view) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
        setFocusPolicy(Qt::NoFocus);
    }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        const QPen pen(fluent::palette().color(ColorRole::CardBorder), 1.0);
        const int radius = m_view->borderRadius();
        // The pen is centred on the path, so the path runs half a pixel inside the edge and the
        // line fills the outermost pixels. The radius shrinks by the same half, 8 becoming 7.5, to
        // keep the curve concentric with the card; qMax covers radius 0.
        const qreal r = qMax(0.0, radius - 0.5);
        const QRectF line = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        const auto draw = [&] {
            p.drawRoundedRect(line, r, r);
        };
        const QRect all = rect();
        const int box = radius + 1;
        const int w = all.width();
        const int h = all.height();
        // Corner boxes that would overlap would draw their common pixels twice.
        if (radius <= 0 || w < 2 * box || h < 2 * box) {
            p.setRenderHint(QPainter::Antialiasing);
            p.setPen(pen);
            p.setBrush(Qt::NoBrush);
            draw();
            return;
        }
        // Passes the corner boxes, the straight strips between them and the full stroke as a
        // callback. For radius 8 on a 100 × 50 view, box is 9, so the top strip covers x 9 to 90
        // and the left one y 9 to 40: strips and boxes meet without overlap.
        detail::strokeRoundedShape(
            p, pen, cornersOf(all, box),
            {QRect(0, box, 1, h - 2 * box), QRect(w - 1, box, 1, h - 2 * box),
             QRect(box, 0, w - 2 * box, 1), QRect(box, h - 1, w - 2 * box, 1)},
            draw);
    }

private:
    TableView *m_view;
};

} // namespace

// ---------------------------------------------------------------------------

TableHeaderView::TableHeaderView(Qt::Orientation orientation, QWidget *parent)
    : QHeaderView(orientation, parent) {
    setSectionsClickable(true);
    setHighlightSections(false);
    setMouseTracking(true);
    viewport()->setMouseTracking(true);
    setAutoFillBackground(false);
    viewport()->setAutoFillBackground(false);
    setDefaultAlignment(orientation == Qt::Horizontal ? Qt::AlignLeft | Qt::AlignVCenter
                                                      : Qt::AlignCenter);
    setTextElideMode(Qt::ElideRight);
    if (orientation == Qt::Horizontal)
        setMinimumSectionSize(2 * kPadding + kChevronSpace);
}

// Measuring and painting share this font; with a different one in either place, the size hints
// would not match the text drawn.
QFont TableHeaderView::sectionFont() const {
    QFont f = font();
    f.setWeight(QFont::DemiBold);
    return f;
}

// A horizontal section with 60 px of text asks for 60 + 24 + 20 = 104 px, a vertical one for 84.
// The chevron's space is included even when the column is not sorted, so sorting does not change
// the hint. The height is at least 36 and grows with the font: a 24 px line gives 40.
QSize TableHeaderView::sectionSizeFromContents(int logicalIndex) const {
    const QFontMetrics fm(sectionFont());
    const QString text =
        model() ? model()->headerData(logicalIndex, orientation(), Qt::DisplayRole).toString()
                : QString();
    const int height = qMax(kHeaderHeight, fm.height() + 16);
    if (orientation() == Qt::Horizontal)
        return QSize(fm.horizontalAdvance(text) + 2 * kPadding + kChevronSpace, height);
    return QSize(fm.horizontalAdvance(text) + 2 * kPadding, height);
}

void TableHeaderView::paintEvent(QPaintEvent *event) {
    // Painted whole by us: the base would draw the area past the last section
    // in the platform style.
    QPainter p(viewport());
    const Palette &pal = fluent::palette();
    const bool horizontal = orientation() == Qt::Horizontal;
    const QRect area = viewport()->rect();
    const QColor divider = pal.color(ColorRole::Divider);
    if (horizontal)
        p.fillRect(QRect(area.left(), area.bottom(), area.width(), 1), divider);
    else
        p.fillRect(QRect(area.right(), area.top(), 1, area.height()), divider);

    if (!model() || count() == 0)
        return;
    const QRect exposed = event->rect();
    // Narrows the loop to the exposed sections. visualIndexAt() gives -1 where there is no
    // section, for example past the last column; the loop then starts at the first or ends at the
    // last section instead.
    int first = visualIndexAt(horizontal ? exposed.left() : exposed.top());
    int last = visualIndexAt(horizontal ? exposed.right() : exposed.bottom());
    if (first < 0)
        first = 0;
    if (last < 0)
        last = count() - 1;
    for (int visual = first; visual <= last; ++visual) {
        const int logical = logicalIndex(visual);
        if (logical < 0 || isSectionHidden(logical))
            continue;
        const int pos = sectionViewportPosition(logical);
        const int size = sectionSize(logical);
        const QRect section =
            horizontal ? QRect(pos, 0, size, area.height()) : QRect(0, pos, area.width(), size);
        p.save();
        paintSection(&p, section, logical);
        p.restore();
    }
}

void TableHeaderView::paintSection(QPainter *painter, const QRect &rect, int logicalIndex) const {
    if (!rect.isValid() || !model())
        return;
    const Palette &pal = fluent::palette();
    const bool horizontal = orientation() == Qt::Horizontal;
    // Keep off the divider line.
    const QRect cell = horizontal ? rect.adjusted(0, 0, 0, -1) : rect.adjusted(0, 0, -1, 0);

    if (sectionsClickable() && isEnabled() &&
        (logicalIndex == m_hover || logicalIndex == m_pressed)) {
        fillInside(painter, owningView(this), viewport(), cell,
                   pal.color(logicalIndex == m_pressed ? ColorRole::SubtleFillPressed
                                                       : ColorRole::SubtleFillHover));
    }

    // A short separator after every section but the last visible one.
    int lastVisible = count() - 1;
    // Steps back over hidden sections at the end: with five columns whose last two are hidden,
    // lastVisible is 2, and separators follow visual positions 0 and 1.
    while (lastVisible > 0 && isSectionHidden(this->logicalIndex(lastVisible)))
        --lastVisible;
    if (horizontal && visualIndex(logicalIndex) < lastVisible) {
        const int h = qMax(0, cell.height() / 3);
        painter->fillRect(QRect(cell.right(), cell.top() + (cell.height() - h) / 2, 1, h),
                          pal.color(ColorRole::Divider));
    }

    const bool sorted =
        horizontal && isSortIndicatorShown() && sortIndicatorSection() == logicalIndex;
    QRect textRect = cell.adjusted(kPadding, 0, -kPadding, 0);
    // The text must end before the chevron. In a section 120 px wide starting at 0, it spans 12 to
    // 107 unsorted and 12 to 91 sorted, while the chevron is centred at 103 and reaches from 99 to
    // 107.
    if (sorted)
        textRect.setRight(textRect.right() - kChevronSpace + 4);

    Qt::Alignment align = defaultAlignment();
    const QVariant alignment =
        model()->headerData(logicalIndex, orientation(), Qt::TextAlignmentRole);
    if (alignment.isValid())
        align = Qt::Alignment(alignment.toInt());
    if (!(align & Qt::AlignVertical_Mask))
        align |= Qt::AlignVCenter;

    const QFont f = sectionFont();
    painter->setFont(f);
    painter->setPen(pal.color(isEnabled() ? ColorRole::TextSecondary : ColorRole::TextDisabled));
    const QString text =
        model()->headerData(logicalIndex, orientation(), Qt::DisplayRole).toString();
    const QString shown = QFontMetrics(f).elidedText(text, textElideMode(), textRect.width());
    painter->drawText(textRect, int(align) | Qt::TextSingleLine, shown);

    if (sorted) {
        // Up for ascending, down for descending.
        const QPointF c(cell.right() - kPadding - 4, cell.center().y() + 0.5);
        // y grows downwards, so dy = -2 puts the ends 2 px below the centre and the tip 2 px above
        // it.
        const qreal dx = 4, dy = sortIndicatorOrder() == Qt::AscendingOrder ? -2 : 2;
        QPainterPath chevron;
        chevron.moveTo(c.x() - dx, c.y() - dy);
        chevron.lineTo(c.x(), c.y() + dy);
        chevron.lineTo(c.x() + dx, c.y() - dy);
        painter->setRenderHint(QPainter::Antialiasing);
        QPen pen(pal.color(ColorRole::TextSecondary), 1.3);
        pen.setCapStyle(Qt::RoundCap);
        pen.setJoinStyle(Qt::RoundJoin);
        painter->setPen(pen);
        painter->setBrush(Qt::NoBrush);
        painter->drawPath(chevron);
    }
}

// Schedules a repaint of one section across the header's full thickness. The range check drops -1,
// which stands for no section, and an index remembered from before sections were removed.
void TableHeaderView::updateSection(int logicalIndex) {
    if (logicalIndex < 0 || logicalIndex >= count())
        return;
    const int pos = sectionViewportPosition(logicalIndex);
    const int size = sectionSize(logicalIndex);
    viewport()->update(orientation() == Qt::Horizontal ? QRect(pos, 0, size, viewport()->height())
                                                       : QRect(0, pos, viewport()->width(), size));
}

void TableHeaderView::setHover(int logicalIndex) {
    if (logicalIndex == m_hover)
        return;
    const int old = m_hover;
    m_hover = logicalIndex;
    updateSection(old);
    updateSection(m_hover);
}

void TableHeaderView::mouseMoveEvent(QMouseEvent *event) {
    QHeaderView::mouseMoveEvent(event);
    const QPoint pos = event->position().toPoint();
    setHover(logicalIndexAt(orientation() == Qt::Horizontal ? pos.x() : pos.y()));
}

void TableHeaderView::mousePressEvent(QMouseEvent *event) {
    QHeaderView::mousePressEvent(event);
    if (event->button() == Qt::LeftButton) {
        const QPoint pos = event->position().toPoint();
        m_pressed = logicalIndexAt(orientation() == Qt::Horizontal ? pos.x() : pos.y());
        updateSection(m_pressed);
    }
}

void TableHeaderView::mouseReleaseEvent(QMouseEvent *event) {
    QHeaderView::mouseReleaseEvent(event);
    // Releasing any button ends the pressed look. The old index is kept for the repaint because
    // the pointer may by now be over another section.
    const int old = m_pressed;
    m_pressed = -1;
    updateSection(old);
}

bool TableHeaderView::viewportEvent(QEvent *event) {
    if (event->type() == QEvent::Leave)
        setHover(-1);
    return QHeaderView::viewportEvent(event);
}

// ---------------------------------------------------------------------------

TableItemDelegate::TableItemDelegate(QObject *parent)
    : QStyledItemDelegate(parent) {}

// 80 px of text with an icon asks for 24 + 80 + 16 + 8 = 128 px. The height is the fixed row
// height, whatever the content.
QSize TableItemDelegate::sizeHint(const QStyleOptionViewItem &option,
                                  const QModelIndex &index) const {
    QStyleOptionViewItem opt(option);
    initStyleOption(&opt, index);
    int width = 2 * kPadding + opt.fontMetrics.horizontalAdvance(opt.text);
    if (opt.features & QStyleOptionViewItem::HasDecoration)
        width += kIconSize + kIconGap;
    return QSize(width, TableView::RowHeight);
}

// Paints from bottom to top: the model's mark, selection, hover, accent bar, then icon and text.
// The fills are laid over one another rather than chosen between, so a marked row stays
// recognisable under the translucent selection.
void TableItemDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option,
                              const QModelIndex &index) const {
    QStyleOptionViewItem opt(option);
    initStyleOption(&opt, index);
    const Palette &pal = fluent::palette();
    const auto *table = qobject_cast<const TableView *>(opt.widget);
    const QWidget *surface = table ? table->viewport() : nullptr;
    const QRect rect = opt.rect;

    const bool selected = opt.state & QStyle::State_Selected;
    const bool hovered =
        table ? table->hoveredRow() == index.row() : bool(opt.state & QStyle::State_MouseOver);
    const bool enabled = opt.state & QStyle::State_Enabled;

    auto fill = [&](const QColor &color) {
        if (table)
            fillInside(painter, table, surface, rect, color);
        else
            painter->fillRect(rect, color);
    };
    // A row the model marks (a change just come in, say) under the selection and the hover.
    const QVariant background = index.data(Qt::BackgroundRole);
    // The role may hold a brush or a colour; of a brush just the colour is used, not a gradient or
    // texture. An unset role gives an invalid QColor, which the test below drops.
    const QColor marked = background.typeId() == QMetaType::QBrush
                              ? background.value<QBrush>().color()
                              : background.value<QColor>();
    if (marked.isValid() && marked.alpha() > 0)
        fill(marked);
    if (selected)
        fill(pal.accent(AccentRole::Selection));
    if (hovered && enabled)
        fill(pal.color(ColorRole::SubtleFillHover));

    // The accent bar marks the row at its first visible column.
    if (selected && table) {
        const QHeaderView *header = table->horizontalHeader();
        // Searches in visual order, so the bar follows when columns are moved or hidden. If the
        // loop runs off the end, logicalIndex() gives -1, which matches no cell.
        int firstVisual = 0;
        while (firstVisual < header->count() &&
               header->isSectionHidden(header->logicalIndex(firstVisual)))
            ++firstVisual;
        if (header->logicalIndex(firstVisual) == index.column()) {
            // A 40 px row gets a 16 px bar 12 px down, a 20 px row a 12 px bar 4 px down. Lying 4
            // to 7 px from the left, the bar stays within the 12 px padding, clear of icon and
            // text.
            const int h = qMin(16, rect.height() - 8);
            const QRectF bar(rect.left() + 4, rect.top() + (rect.height() - h) / 2.0, 3, h);
            painter->save();
            painter->setRenderHint(QPainter::Antialiasing);
            painter->setPen(Qt::NoPen);
            painter->setBrush(pal.accent(AccentRole::Fill));
            painter->drawRoundedRect(bar, 1.5, 1.5);
            painter->restore();
        }
    }

    QRect content = rect.adjusted(kPadding, 0, -kPadding, 0);
    if (opt.features & QStyleOptionViewItem::HasDecoration) {
        const QRect iconRect(content.left(), rect.top() + (rect.height() - kIconSize) / 2,
                             kIconSize, kIconSize);
        opt.icon.paint(painter, iconRect, Qt::AlignCenter,
                       enabled ? QIcon::Normal : QIcon::Disabled);
        // For a cell starting at x 0 the icon takes 12 to 27, and the text starts at 27 + 1 + 8 =
        // 36.
        content.setLeft(iconRect.right() + 1 + kIconGap);
    }
    if (opt.text.isEmpty() || content.width() <= 0)
        return;

    QColor textColor = pal.color(enabled ? ColorRole::TextPrimary : ColorRole::TextDisabled);
    const QVariant foreground = index.data(Qt::ForegroundRole);
    if (enabled && foreground.isValid()) {
        if (foreground.canConvert<QBrush>())
            textColor = foreground.value<QBrush>().color();
    }
    // One line, shown as given: no markup, line breaks folded into spaces.
    QString text = opt.text;
    text.replace(QLatin1Char('\n'), QLatin1Char(' '))
        .replace(QChar::LineSeparator, QLatin1Char(' '));
    const QString shown = opt.fontMetrics.elidedText(text, Qt::ElideRight, content.width());
    Qt::Alignment align = opt.displayAlignment & Qt::AlignHorizontal_Mask;
    painter->save();
    painter->setFont(opt.font);
    painter->setPen(textColor);
    painter->drawText(content, int(align | Qt::AlignVCenter) | Qt::TextSingleLine, shown);
    painter->restore();
}

// ---------------------------------------------------------------------------

TableView::TableView(QWidget *parent)
    : QTableView(parent) {
    // The headers must be in place before the settings below, which go to whichever headers the
    // view has at that moment. The delegate needs the view as its parent, because
    // setItemDelegate() does not take ownership.
    setHorizontalHeader(new TableHeaderView(Qt::Horizontal, this));
    setVerticalHeader(new TableHeaderView(Qt::Vertical, this));
    setItemDelegate(new TableItemDelegate(this));

    // Uniform rows: no row is ever measured, so a million rows cost nothing.
    verticalHeader()->setMinimumSectionSize(RowHeight / 2);
    verticalHeader()->setDefaultSectionSize(RowHeight);
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    horizontalHeader()->setStretchLastSection(false);

    setShowGrid(false);
    setWordWrap(false);
    setTextElideMode(Qt::ElideRight);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    // Makes the scroll bars count in pixels; counting in rows, even a gradual scroll would jump a
    // whole row at a time.
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    setMouseTracking(true);
    viewport()->setMouseTracking(true);
    // The background is the card we paint behind the viewport.
    setAutoFillBackground(false);
    viewport()->setAutoFillBackground(false);
    // The 1 px frame reserves the strip where the overlay draws its line; event() keeps the frame
    // from being painted itself.
    setFrameShape(QFrame::Box);
    setFrameShadow(QFrame::Plain);
    setLineWidth(1);

    m_vScroll = new SmoothScroll(this, Qt::Vertical);
    m_vScroll->setMode(SmoothMode::Constant);
    m_hScroll = new SmoothScroll(this, Qt::Horizontal);
    m_hScroll->setMode(SmoothMode::NoSmooth);

    m_overlay = new BorderOverlay(this);
    m_overlay->setGeometry(rect());
    m_overlay->raise();
    watchScrollBarContainers();
}

TableView::~TableView() = default;

void TableView::setBorderVisible(bool visible) {
    if (visible == m_borderVisible)
        return;
    m_borderVisible = visible;
    // The line sits in the frame's 1 px, outside the header and the rows.
    setFrameShape(visible ? QFrame::Box : QFrame::NoFrame);
    m_overlay->setVisible(visible);
    update();
}

// Negative radii count as 0, meaning square corners. The card, the masks and the fills of cells
// and sections depend on the radius, so each of these surfaces is refreshed.
void TableView::setBorderRadius(int radius) {
    radius = qMax(0, radius);
    if (radius == m_radius)
        return;
    m_radius = radius;
    updateCornerMasks();
    update();
    viewport()->update();
    horizontalHeader()->viewport()->update();
    verticalHeader()->viewport()->update();
}

void TableView::setSmoothMode(SmoothMode mode, Qt::Orientation orientation) {
    smoothScroll(orientation)->setMode(mode);
}

SmoothMode TableView::smoothMode(Qt::Orientation orientation) const {
    return smoothScroll(orientation)->mode();
}

SmoothScroll *TableView::smoothScroll(Qt::Orientation orientation) const {
    return orientation == Qt::Vertical ? m_vScroll : m_hScroll;
}

void TableView::initViewItemOption(QStyleOptionViewItem *option) const {
    QTableView::initViewItemOption(option);
    // The platform style would fill selected rows with an opaque highlight
    // before the delegate runs; the delegate paints selection itself.
    option->palette.setBrush(QPalette::Highlight, Qt::transparent);
}

bool TableView::event(QEvent *event) {
    switch (event->type()) {
    case QEvent::Paint: {
        // The view's own surface: the card behind header and rows. The frame's
        // line is the overlay's, so it is drawn above them.
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QColor card = fluent::palette().color(ColorRole::CardBackground);
        const int box = m_radius + 1;
        // A plain rect does for square corners. The whole path is filled when the corner boxes
        // would overlap, which for radius 8 means a side below 18 px; otherwise the boxes are
        // passed separately.
        if (m_radius <= 0)
            p.fillRect(rect(), card);
        else if (width() < 2 * box || height() < 2 * box)
            p.fillPath(outlineOf(this), card);
        else
            detail::fillRoundedShape(p, outlineOf(this), rect(), cornersOf(rect(), box), card);
        // Returning here keeps the base class from drawing its frame over the card. Paint events
        // of the viewport arrive through viewportEvent() and are not affected.
        return true;
    }
    case QEvent::ChildAdded:
        // A header or scroll bar added later must not cover the border.
        if (m_overlay && static_cast<QChildEvent *>(event)->child() != m_overlay)
            m_overlay->raise();
        break;
    case QEvent::LayoutRequest:
    case QEvent::StyleChange:
        watchScrollBarContainers();
        break;
    default:
        break;
    }
    return QTableView::event(event);
}

bool TableView::viewportEvent(QEvent *event) {
    if (event->type() == QEvent::Leave)
        setHoveredRow(-1);
    return QTableView::viewportEvent(event);
}

void TableView::mouseMoveEvent(QMouseEvent *event) {
    QTableView::mouseMoveEvent(event);
    setHoveredRow(rowAt(event->position().toPoint().y()));
}

// The base call comes first, since rowAt() must see the new offset. An existing hover is followed,
// but none is started: at -1 the pointer was off the rows, and scrolling from the keyboard must
// not light one up. Horizontal scrolling does not change the row under the pointer.
void TableView::scrollContentsBy(int dx, int dy) {
    QTableView::scrollContentsBy(dx, dy);
    // Rows moved under a still mouse: the hover follows the row now beneath it.
    if (dy != 0 && m_hoverRow >= 0)
        setHoveredRow(rowAt(viewport()->mapFromGlobal(QCursor::pos()).y()));
}

void TableView::resizeEvent(QResizeEvent *event) {
    QTableView::resizeEvent(event);
    m_overlay->setGeometry(rect());
    updateCornerMasks();
}

// The delegate reads the stored row back through hoveredRow(). The two repaints are merely
// scheduled, so both rows are painted with the new value; -1 means no hover.
void TableView::setHoveredRow(int row) {
    if (row == m_hoverRow)
        return;
    const int old = m_hoverRow;
    m_hoverRow = row;
    updateRow(old);
    updateRow(row);
}

// The remembered row may be gone, for example row 9 after the model shrank to 5 rows, so it is
// checked against the model first. Rows out of sight are skipped; others are repainted at full
// width, as the hover spans the columns.
void TableView::updateRow(int row) {
    if (row < 0 || !model() || row >= model()->rowCount(rootIndex()))
        return;
    const int y = rowViewportPosition(row);
    const int h = rowHeight(row);
    if (y + h < 0 || y > viewport()->height())
        return;
    viewport()->update(QRect(0, y, viewport()->width(), h));
}

bool TableView::eventFilter(QObject *watched, QEvent *event) {
    switch (event->type()) {
    case QEvent::Move:
    case QEvent::Resize:
    case QEvent::Show:
        // A container can move or appear without the view being resized, for example when the
        // other scroll bar shows up, and its mask would then no longer fit. One update covers all
        // containers, hence the break.
        for (const auto &c : std::as_const(m_containers)) {
            if (c == watched) {
                updateCornerMasks();
                break;
            }
        }
        break;
    default:
        break;
    }
    return QTableView::eventFilter(watched, event);
}

void TableView::watchScrollBarContainers() {
    // Scroll bars sit in containers of the view; one reaching into a rounded
    // corner is masked, so its square end does not stick out.
    for (QScrollBar *bar : {verticalScrollBar(), horizontalScrollBar()}) {
        QWidget *container = bar ? bar->parentWidget() : nullptr;
        // With no container of its own, a bar's parent could be the view or viewport, and masking
        // that would cut the table itself.
        if (!container || container == this || container == viewport())
            continue;
        bool known = false;
        for (const auto &c : std::as_const(m_containers))
            known = known || c == container;
        // This runs again at later layout requests and style changes; without the check the list
        // would collect duplicates.
        if (!known) {
            container->installEventFilter(this);
            m_containers.append(container);
        }
    }
    updateCornerMasks();
}

void TableView::updateCornerMasks() {
    const QRegion outline(outlineOf(this).toFillPolygon().toPolygon(), Qt::WindingFill);
    for (const auto &c : std::as_const(m_containers)) {
        if (!c)
            continue;
        const QRect geometry = c->geometry();
        // Clearing matters when a container no longer reaches a corner or the radius drops to 0;
        // the old mask would otherwise stay.
        if (!touchesCorner(this, geometry))
            c->clearMask();
        else
            c->setMask(outline.intersected(geometry).translated(-geometry.topLeft()));
    }
}

} // namespace fluent

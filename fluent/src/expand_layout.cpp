/*
 * Stacks its items from top to bottom, each as wide as the layout or its own maximum allows and as
 * tall as it needs at that width. Empty items take neither height nor gap. Measuring and placing
 * use the same two helpers, so heightForWidth() agrees with what setGeometry() lays out. The last
 * computed height is cached until invalidate().
 */
#include "fluent/expand_layout.h"

#include <QStyle>
#include <QWidget>

namespace fluent {

namespace {

// An item is as wide as the layout, up to its own maximum width.
int itemWidth(const QLayoutItem *item, int width) {
    return qMin(width, item->maximumSize().width());
}

int itemHeight(const QLayoutItem *item, int width) {
    // The height must be asked for at the width the item will really get. An item capped at 300 in
    // a layout of 500 wraps its text at 300.
    width = itemWidth(item, width);
    return item->hasHeightForWidth() ? item->heightForWidth(width) : item->sizeHint().height();
}

} // namespace

ExpandLayout::ExpandLayout(QWidget *parent)
    : QLayout(parent) {}

// The layout owns its items and deletes them here; the widgets they manage are not deleted with
// them.
ExpandLayout::~ExpandLayout() {
    while (QLayoutItem *item = takeAt(0))
        delete item;
}

void ExpandLayout::addItem(QLayoutItem *item) {
    m_items.append(item);
    invalidate();
}

// An index out of range gives null, which is how Qt's loops over a layout find the end.
QLayoutItem *ExpandLayout::itemAt(int index) const {
    return m_items.value(index);
}

// The caller owns the item returned.
QLayoutItem *ExpandLayout::takeAt(int index) {
    if (index < 0 || index >= m_items.size())
        return nullptr;
    QLayoutItem *item = m_items.takeAt(index);
    invalidate();
    return item;
}

int ExpandLayout::count() const {
    return int(m_items.size());
}

Qt::Orientations ExpandLayout::expandingDirections() const {
    return Qt::Vertical;
}

bool ExpandLayout::hasHeightForWidth() const {
    return true;
}

int ExpandLayout::heightForWidth(int width) const {
    // One width is remembered. invalidate() sets it to -1, which forces a new computation at the
    // next real width.
    if (width != m_cachedWidth) {
        m_cachedHeight = contentHeight(width);
        m_cachedWidth = width;
    }
    return m_cachedHeight;
}

// With margins of 10 above and below, a gap of 8 and items 40 and 60 high, this gives 20 + 40 + 8
// + 60 = 128.
int ExpandLayout::contentHeight(int width) const {
    const QMargins m = contentsMargins();
    const int inner = qMax(0, width - m.left() - m.right());
    const int gap = verticalGap();
    int h = m.top() + m.bottom();
    bool first = true;
    for (const QLayoutItem *item : m_items) {
        if (item->isEmpty())
            continue;
        if (!first)
            h += gap;
        h += itemHeight(item, inner);
        first = false;
    }
    return h;
}

QSize ExpandLayout::sizeHint() const {
    const QMargins m = contentsMargins();
    int w = 0;
    for (const QLayoutItem *item : m_items) {
        if (!item->isEmpty())
            w = qMax(w, item->sizeHint().width());
    }
    w += m.left() + m.right();
    return QSize(w, heightForWidth(w));
}

QSize ExpandLayout::minimumSize() const {
    // Only the widths bound the minimum: the height comes from heightForWidth()
    // at the width actually given, so a wide page is not held at the height
    // the content would need when narrow.
    const QMargins m = contentsMargins();
    int w = 0;
    int h = 0;
    bool first = true;
    for (const QLayoutItem *item : m_items) {
        if (item->isEmpty())
            continue;
        const QSize min = item->minimumSize();
        w = qMax(w, min.width());
        h += min.height() + (first ? 0 : verticalGap());
        first = false;
    }
    return QSize(w + m.left() + m.right(), h + m.top() + m.bottom());
}

void ExpandLayout::setGeometry(const QRect &rect) {
    QLayout::setGeometry(rect);
    const QMargins m = contentsMargins();
    const QRect inner = rect.marginsRemoved(m);
    const int gap = verticalGap();
    int y = inner.top();
    for (QLayoutItem *item : std::as_const(m_items)) {
        if (item->isEmpty())
            continue;
        const int h = itemHeight(item, inner.width());
        const int w = itemWidth(item, inner.width());
        int x = inner.left();
        // A capped item may be narrower than the layout. At 300 in 500 it is shifted by 100 when
        // centred, by 200 when right-aligned, and otherwise stays left.
        if (item->alignment() & Qt::AlignHCenter)
            x += (inner.width() - w) / 2;
        else if (item->alignment() & Qt::AlignRight)
            x += inner.width() - w;
        item->setGeometry(QRect(x, y, w, h));
        y += h + gap;
    }
}

int ExpandLayout::verticalGap() const {
    // A negative spacing means none was set, so the style decides. The style may answer with a
    // negative number too, which counts as 0.
    if (spacing() >= 0)
        return spacing();
    const QWidget *w = parentWidget();
    return w ? qMax(0, w->style()->pixelMetric(QStyle::PM_LayoutVerticalSpacing, nullptr, w)) : 0;
}

void ExpandLayout::invalidate() {
    m_cachedWidth = -1;
    QLayout::invalidate();
}

} // namespace fluent

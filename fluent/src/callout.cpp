/*
 * Shows a floating card with a tail that points at a target widget, and keeps it there while the
 * target moves. Showing it positions it, starts the timer and fades it in; event filters on the
 * target and the widgets around it run updatePosition() again, which stores the result of
 * calloutGeometry() for paintEvent(). The close button and the timer lead to dismiss(), which
 * fades out and ends in finishDismiss(), where the callout deletes itself. Three nested rectangles
 * recur: the widget includes the shadow, the box is the widget less the shadow, and the card is
 * the box less the tail.
 */
#include "fluent/callout.h"

#include "fluent/icon.h"
#include "fluent/motion.h"
#include "fluent/theme.h"
#include "fluent/tool_button.h"
#include "overlay_layer.h"

#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QShowEvent>
#include <QTimer>
#include <QVBoxLayout>
#include <QVariantAnimation>

namespace fluent {

namespace {

constexpr int kGap = 2; // between the tail's tip and the anchor
constexpr int kRadius = 8;
constexpr int kTailHalfWidth = 8;
constexpr int kIconSize = 16;
constexpr int kPadding = 16;
constexpr int kCloseSize = 28;
constexpr int kMaxTextWidth = 280;
constexpr int kBoundsMargin = 4; // kept free between the callout and its parent's edges

// True when the callout sits above or below its anchor, so that its height is what must fit and
// the tail slides along x.
bool isVertical(CalloutTail tail) {
    return tail == CalloutTail::Top || tail == CalloutTail::Bottom;
}

CalloutTail opposite(CalloutTail tail) {
    switch (tail) {
    case CalloutTail::Top:
        return CalloutTail::Bottom;
    case CalloutTail::Bottom:
        return CalloutTail::Top;
    case CalloutTail::Left:
        return CalloutTail::Right;
    case CalloutTail::Right:
        return CalloutTail::Left;
    case CalloutTail::None:
        break;
    }
    return CalloutTail::None;
}

// Where a run of `length` starting at `start` must start to lie in [lo, hi];
// a run longer than the range starts at `lo`.
int clampStart(int start, int length, int lo, int hi) {
    // QRect edges are inclusive, hence the + 1. For lo 4 and hi 395, a run of 100 starting at 350
    // moves to 296 and ends at 395; a run of 400 starts at 4. Returning early also keeps qBound's
    // upper limit from falling below its lower one.
    if (length > hi - lo + 1)
        return lo;
    return qBound(lo, start, hi - length + 1);
}

// The width the text needs without wrapping, by its own line breaks. Two pixels are added, so an
// empty text gives 2.
int longestLine(const QString &text, const QFont &font) {
    const QFontMetrics fm(font);
    int width = 0;
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (const QString &line : lines)
        width = qMax(width, fm.horizontalAdvance(line));
    return width + 2;
}

} // namespace

// Anchor and bounds must be in the same coordinates; size is the box with its tail but without the
// shadow. Take an anchor at (100, 200) of 80 x 30, a box of 200 x 70 and bounds from 4 to 395
// across and 4 to 295 down. With the tail preferred at the top there are 295 - 229 - 2 = 64 rows
// below, too few for 70, while above there are 194. The box flips, lands at (40, 128), and its
// tail sits at the bottom with offset 100.
CalloutPlacement calloutGeometry(const QRect &anchor, const QSize &size, const QRect &bounds,
                                 CalloutTail preferred) {
    const int w = size.width();
    const int h = size.height();
    // Free room for the box on the side whose edge carries `tail`.
    const auto room = [&](CalloutTail tail) {
        switch (tail) {
        case CalloutTail::Bottom: // above the anchor
            return anchor.top() - kGap - bounds.top();
        case CalloutTail::Top: // below it
            return bounds.bottom() - anchor.bottom() - kGap;
        case CalloutTail::Right: // left of it
            return anchor.left() - kGap - bounds.left();
        case CalloutTail::Left: // right of it
            return bounds.right() - anchor.right() - kGap;
        case CalloutTail::None:
            break;
        }
        return 0;
    };

    // Without a tail the box is still placed above the anchor, and may flip like the others.
    CalloutTail side = preferred == CalloutTail::None ? CalloutTail::Bottom : preferred;
    const int needed = isVertical(side) ? h : w;
    // Flips when the other side fits, or when neither does but the other has more room. On a tie
    // the preferred side stays.
    if (room(side) < needed) {
        const CalloutTail other = opposite(side);
        if (room(other) >= needed || room(other) > room(side))
            side = other;
    }

    const QPoint centre(anchor.left() + anchor.width() / 2, anchor.top() + anchor.height() / 2);
    QRect rect(QPoint(), size);
    switch (side) {
    case CalloutTail::Bottom:
        rect.moveTop(anchor.top() - kGap - h);
        break;
    case CalloutTail::Top:
        // bottom() is the last row inside the anchor, so the + 1 leaves exactly kGap free rows
        // between the two.
        rect.moveTop(anchor.bottom() + 1 + kGap);
        break;
    case CalloutTail::Right:
        rect.moveLeft(anchor.left() - kGap - w);
        break;
    case CalloutTail::Left:
        rect.moveLeft(anchor.right() + 1 + kGap);
        break;
    case CalloutTail::None:
        break;
    }
    if (isVertical(side))
        rect.moveLeft(centre.x() - w / 2);
    else
        rect.moveTop(centre.y() - h / 2);
    // Staying inside the bounds comes before keeping clear of the anchor: when neither side has
    // enough room, this pushes the box over it.
    rect.moveLeft(clampStart(rect.left(), w, bounds.left(), bounds.right()));
    rect.moveTop(clampStart(rect.top(), h, bounds.top(), bounds.bottom()));

    CalloutPlacement placement;
    placement.rect = rect;
    if (preferred == CalloutTail::None)
        return placement;
    placement.tail = side;
    // The tail stays on the straight part of its edge, clear of the corners.
    const int length = isVertical(side) ? w : h;
    // Measured from the box's final position, so a box pushed sideways by the bounds still points
    // at the anchor's centre as far as the corners allow.
    const int tip = isVertical(side) ? centre.x() - rect.left() : centre.y() - rect.top();
    const int lo = kRadius + kTailHalfWidth;
    // The least offset is 8 + 8 = 16. With a length of 200 the tip stays within 16 to 184; an edge
    // shorter than 32 has no such range, so the tail goes to its middle.
    placement.tailOffset = length < 2 * lo ? length / 2 : qBound(lo, tip, length - lo);
    return placement;
}

// Returns null, with a warning, when there is no target. The callout deletes itself once
// dismissed, so a caller that keeps the pointer must let go of it by then.
Callout *Callout::create(QWidget *target, const QString &title, const QString &text,
                         const QIcon &icon, bool closable, int durationMs, CalloutTail tail,
                         QWidget *parent) {
    if (!target) {
        qWarning("fluent::Callout: no target to point at");
        return nullptr;
    }
    auto *callout = new Callout(target, title, text, icon, closable, durationMs, tail,
                                parent ? parent : target->window());
    callout->show();
    return callout;
}

// A negative duration is stored as -1 and means no timer; 0 is a real timeout that fires as soon
// as the event loop runs.
Callout::Callout(QWidget *target, const QString &title, const QString &text, const QIcon &icon,
                 bool closable, int durationMs, CalloutTail tail, QWidget *parent)
    : QWidget(parent ? parent : (target ? target->window() : nullptr))
    , m_target(target)
    , m_preferredTail(tail)
    , m_duration(durationMs < 0 ? -1 : durationMs)
    , m_icon(icon) {
    // Keeps clicks on the callout from reaching the parent widget beneath it.
    setAttribute(Qt::WA_NoMousePropagation);
    setFocusPolicy(Qt::NoFocus);
    m_placement.tail = tail;

    m_body = new QWidget(this);
    m_titleLabel = new QLabel(title, m_body);
    m_titleLabel->setObjectName(QStringLiteral("titleLabel"));
    m_titleLabel->setTextFormat(Qt::PlainText);
    m_titleLabel->setWordWrap(true);
    m_titleLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    QFont titleFont = m_titleLabel->font();
    titleFont.setWeight(QFont::DemiBold);
    m_titleLabel->setFont(titleFont);
    m_titleLabel->setVisible(!title.isEmpty());

    m_textLabel = new QLabel(text, m_body);
    m_textLabel->setObjectName(QStringLiteral("textLabel"));
    m_textLabel->setTextFormat(Qt::PlainText);
    m_textLabel->setWordWrap(true);
    m_textLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    m_textLabel->setVisible(!text.isEmpty());

    auto *texts = new QVBoxLayout(m_body);
    texts->setSpacing(4);
    const int firstLine = QFontMetrics(title.isEmpty() ? m_textLabel->font() : titleFont).height();
    // With a close button, the first line is centred on it (and so is the icon).
    texts->setContentsMargins(0, closable ? qMax(0, (kCloseSize - firstLine) / 2) : 0, 0, 0);
    texts->addWidget(m_titleLabel);
    texts->addWidget(m_textLabel);

    auto *row = new QHBoxLayout(this);
    row->setSpacing(8);
    row->addWidget(m_body, 1);
    if (closable) {
        auto *close = new TransparentToolButton(fluent::icon(Icon::Close), this);
        close->setObjectName(QStringLiteral("closeButton"));
        close->setIconSize(QSize(12, 12));
        close->setFixedSize(kCloseSize, kCloseSize);
        close->setFocusPolicy(Qt::NoFocus);
        close->setAccessibleName(tr("Close"));
        connect(close, &QAbstractButton::clicked, this, &Callout::dismiss);
        row->addWidget(close, 0, Qt::AlignTop);
        m_closeButton = close;
    }
    // Has to follow the creation of the close button, because boxPadding() picks the right margin
    // by m_closeButton.
    row->setContentsMargins(boxPadding(m_preferredTail));

    m_timer = new QTimer(this);
    m_timer->setSingleShot(true);
    connect(m_timer, &QTimer::timeout, this, &Callout::dismiss);

    if (m_target) {
        // Every widget between the target and our parent can move the target.
        for (QWidget *w = m_target; w && w != parentWidget(); w = w->parentWidget())
            w->installEventFilter(this);
        // With nothing left to follow, the callout goes at once, skipping the fade.
        connect(m_target, &QObject::destroyed, this, &Callout::finishDismiss);
    }
    // The loop above stops short of the parent, which needs the filter too: its size sets the
    // bounds, and its new children affect the stacking.
    if (QWidget *p = parentWidget()) {
        p->installEventFilter(this);
        if (p->isWindow())
            detail::setOverlayLayer(this, detail::OverlayLayer::Overlay);
    }
    // An explicit hide() keeps Qt from showing the callout along with its parent; it appears only
    // through show().
    hide();
}

// Margins from the widget's edge to the contents. With an icon the left one is 16 + 16 + 12 = 44,
// room that paintEvent() draws the icon into, as no child widget holds it. The tail's side grows
// by TailLength, and every side by ShadowMargin.
QMargins Callout::boxPadding(CalloutTail tail) const {
    const int left = kPadding + (m_icon.isNull() ? 0 : kIconSize + 12);
    const int right = m_closeButton ? 8 : kPadding;
    QMargins m(left, 12, right, 14);
    switch (tail) {
    case CalloutTail::Top:
        m.setTop(m.top() + TailLength);
        break;
    case CalloutTail::Bottom:
        m.setBottom(m.bottom() + TailLength);
        break;
    case CalloutTail::Left:
        m.setLeft(m.left() + TailLength);
        break;
    case CalloutTail::Right:
        m.setRight(m.right() + TailLength);
        break;
    case CalloutTail::None:
        break;
    }
    return m + QMargins(ShadowMargin, ShadowMargin, ShadowMargin, ShadowMargin);
}

// Uses the layout's current margins, so updatePosition() sets them before asking. Text is capped
// at 280 and wraps beyond that, which is why the height is then worked out for the final width. A
// close button adds 8 + 28 = 36.
QSize Callout::sizeHint() const {
    const QMargins m = layout()->contentsMargins();
    const int textWidth =
        qMin(kMaxTextWidth, qMax(longestLine(m_titleLabel->text(), m_titleLabel->font()),
                                 longestLine(m_textLabel->text(), m_textLabel->font())));
    const int closeWidth = m_closeButton ? layout()->spacing() + kCloseSize : 0;
    const int width = m.left() + textWidth + closeWidth + m.right();
    return QSize(width, layout()->totalHeightForWidth(width));
}

void Callout::updatePosition() {
    QWidget *parent = parentWidget();
    if (!m_target || !parent || m_positioning)
        return;
    // A geometry change below may lead back here; the flag makes such a nested call return at
    // once.
    m_positioning = true;
    // Mapping through global coordinates works even when the target is not a descendant of the
    // parent.
    const QRect anchor(parent->mapFromGlobal(m_target->mapToGlobal(QPoint(0, 0))),
                       m_target->size());
    const QRect bounds =
        parent->rect().adjusted(kBoundsMargin, kBoundsMargin, -kBoundsMargin, -kBoundsMargin);
    const QMargins shadow(ShadowMargin, ShadowMargin, ShadowMargin, ShadowMargin);

    // Flipping keeps the tail on the same axis, so the size does not change with it.
    layout()->setContentsMargins(boxPadding(m_preferredTail));
    QSize size = sizeHint();
    // Only the box has to fit the bounds; the shadow may reach past them. A narrower widget wraps
    // its text more, so the height is computed anew.
    const int maxWidth = bounds.width() + 2 * ShadowMargin;
    if (size.width() > maxWidth)
        size = QSize(maxWidth, layout()->totalHeightForWidth(maxWidth));
    const QSize box = size - QSize(2 * ShadowMargin, 2 * ShadowMargin);

    m_placement = calloutGeometry(anchor, box, bounds, m_preferredTail);
    // After a flip the tail's room moves to the opposite edge. The sum of the margins is the same,
    // so the size computed above still holds.
    layout()->setContentsMargins(boxPadding(m_placement.tail));
    setGeometry(m_placement.rect.marginsAdded(shadow));
    // A move alone need not repaint the widget, yet the tail's offset may have changed.
    update();
    m_positioning = false;
}

void Callout::showEvent(QShowEvent *event) {
    QWidget::showEvent(event);
    // Spontaneous events come from the window system, such as a window being restored, and must
    // not start the fade again.
    if (event->spontaneous())
        return;
    updatePosition();
    raise();
    if (parentWidget() && parentWidget()->isWindow())
        detail::restackOverlays(parentWidget());
    // A timer that is already running is left alone, so showing the callout again does not prolong
    // its stay.
    if (m_duration >= 0 && !m_dismissing && !m_timer->isActive())
        m_timer->start(m_duration);

    const int ms = motion::duration(motion::Fast);
    if (ms > 0 && !m_dismissing) {
        m_opacity = new QGraphicsOpacityEffect(this);
        m_opacity->setOpacity(0.0);
        setGraphicsEffect(m_opacity);
        auto *fadeIn = new QVariantAnimation(this);
        fadeIn->setStartValue(0.0);
        fadeIn->setEndValue(1.0);
        fadeIn->setDuration(ms);
        // Once dismissal has begun, the fade-out drives the same effect, and this animation must
        // no longer write to it.
        connect(fadeIn, &QVariantAnimation::valueChanged, this, [this](const QVariant &v) {
            if (m_opacity && !m_dismissing)
                m_opacity->setOpacity(v.toReal());
        });
        connect(fadeIn, &QVariantAnimation::finished, this, [this] {
            if (!m_dismissing) {
                // Setting a null effect deletes the installed one, so m_opacity is cleared along
                // with it. During a dismissal the effect stays, since the fade-out needs it.
                setGraphicsEffect(nullptr);
                m_opacity = nullptr;
            }
        });
        fadeIn->start(QAbstractAnimation::DeleteWhenStopped);
    }
}

// Repeated calls do nothing, so the timer and a click on the button may both arrive. Without
// animation, or while the callout is not visible, it finishes at once.
void Callout::dismiss() {
    if (m_dismissing)
        return;
    m_dismissing = true;
    m_timer->stop();
    const int ms = motion::duration(motion::Fast);
    if (ms <= 0 || !isVisible()) {
        finishDismiss();
        return;
    }
    if (!m_opacity) {
        m_opacity = new QGraphicsOpacityEffect(this);
        setGraphicsEffect(m_opacity);
    }
    m_fade = new QVariantAnimation(this);
    // Starts from the present opacity: a callout dismissed when its fade-in has reached 0.4 goes
    // from 0.4 to 0 without a jump.
    m_fade->setStartValue(m_opacity->opacity());
    m_fade->setEndValue(0.0);
    m_fade->setDuration(ms);
    connect(m_fade, &QVariantAnimation::valueChanged, this, [this](const QVariant &v) {
        if (m_opacity)
            m_opacity->setOpacity(v.toReal());
    });
    connect(m_fade, &QVariantAnimation::finished, this, &Callout::finishDismiss);
    m_fade->start();
}

// Sets the flag and stops the timer itself, because a destroyed target leads here without passing
// through dismiss(). closed() is emitted when the callout is already hidden but still alive;
// deletion waits for the event loop.
void Callout::finishDismiss() {
    m_dismissing = true;
    m_timer->stop();
    hide();
    emit closed();
    deleteLater();
}

bool Callout::eventFilter(QObject *watched, QEvent *event) {
    switch (event->type()) {
    case QEvent::Move:
    case QEvent::Resize:
        // isHidden() is true only for an explicit hide, so a callout whose window is not showing
        // still follows its target.
        if (!isHidden())
            updatePosition();
        break;
    case QEvent::ChildAdded:
        // A new child is placed on top of its siblings and would cover the callout until the
        // overlays are stacked again.
        if (watched == parentWidget() && parentWidget()->isWindow())
            detail::restackOverlays(parentWidget());
        break;
    default:
        break;
    }
    return QWidget::eventFilter(watched, event);
}

void Callout::paintEvent(QPaintEvent *) {
    const Palette &pal = fluent::palette();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);

    // The box (card and tail) fills the widget less the room for the shadow.
    const QRectF box =
        QRectF(rect()).adjusted(ShadowMargin, ShadowMargin, -ShadowMargin, -ShadowMargin);
    QRectF card = box;
    const CalloutTail tail = m_placement.tail;
    switch (tail) {
    case CalloutTail::Top:
        card.setTop(card.top() + TailLength);
        break;
    case CalloutTail::Bottom:
        card.setBottom(card.bottom() - TailLength);
        break;
    case CalloutTail::Left:
        card.setLeft(card.left() + TailLength);
        break;
    case CalloutTail::Right:
        card.setRight(card.right() - TailLength);
        break;
    case CalloutTail::None:
        break;
    }
    // Half a pixel inwards, so that the one pixel outline falls on whole pixels instead of
    // blurring over two.
    card.adjust(0.5, 0.5, -0.5, -0.5);

    QPainterPath shape;
    shape.addRoundedRect(card, kRadius, kRadius);
    if (tail != CalloutTail::None) {
        const qreal t = m_placement.tailOffset;
        QPolygonF triangle;
        switch (tail) {
        case CalloutTail::Top:
            // The base reaches one pixel into the card so that the two shapes overlap and merge.
            // With offset 100 it spans 92 to 108, and the tip at 100 lies half a pixel inside the
            // box's edge.
            triangle << QPointF(box.left() + t - kTailHalfWidth, card.top() + 1)
                     << QPointF(box.left() + t, box.top() + 0.5)
                     << QPointF(box.left() + t + kTailHalfWidth, card.top() + 1);
            break;
        case CalloutTail::Bottom:
            triangle << QPointF(box.left() + t - kTailHalfWidth, card.bottom() - 1)
                     << QPointF(box.left() + t, box.bottom() - 0.5)
                     << QPointF(box.left() + t + kTailHalfWidth, card.bottom() - 1);
            break;
        case CalloutTail::Left:
            triangle << QPointF(card.left() + 1, box.top() + t - kTailHalfWidth)
                     << QPointF(box.left() + 0.5, box.top() + t)
                     << QPointF(card.left() + 1, box.top() + t + kTailHalfWidth);
            break;
        case CalloutTail::Right:
            triangle << QPointF(card.right() - 1, box.top() + t - kTailHalfWidth)
                     << QPointF(box.right() - 0.5, box.top() + t)
                     << QPointF(card.right() - 1, box.top() + t + kTailHalfWidth);
            break;
        case CalloutTail::None:
            break;
        }
        QPainterPath tailPath;
        tailPath.addPolygon(triangle);
        tailPath.closeSubpath();
        // One united path gives a single outline, with no line between card and tail.
        shape = shape.united(tailPath);
    }

    // Drawn first, from the card's rectangle without the tail; the fill then goes over it.
    detail::paintSoftShadow(p, card, kRadius, pal.color(ColorRole::Shadow), ShadowMargin - 2, 2);
    p.fillPath(shape, pal.color(ColorRole::SolidBackground));
    p.setPen(QPen(pal.color(ColorRole::ControlBorder), 1));
    p.drawPath(shape);

    if (!m_icon.isNull()) {
        // Level with the first line of text.
        const QLabel *first = m_titleLabel->isVisible() ? m_titleLabel : m_textLabel;
        const int lineTop = first->mapTo(this, QPoint()).y();
        const int lineHeight = QFontMetrics(first->font()).height();
        const int x = qRound(card.left()) + kPadding;
        m_icon.paint(&p, QRect(x, lineTop + (lineHeight - kIconSize) / 2, kIconSize, kIconSize));
    }
}

} // namespace fluent

/*
 * Shows a setting card whose header opens a view of further rows below it. One number, m_progress,
 * from 0 for closed to 1 for open, drives the height of the card and the angle of the chevron. A
 * click on the header or the chevron toggles the state; setExpanded() then animates m_progress or
 * sets it at once, and each step goes through setProgress() to relayout(). The card paints
 * background and frame for header and view together, so it watches the header's hover events.
 */
#include "fluent/expand_setting_card.h"

#include "fluent/icon.h"
#include "fluent/motion.h"
#include "fluent/setting_card.h"
#include "fluent/theme.h"

#include "focus_ring.h"

#include <QAbstractButton>
#include <QEvent>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <QVariantAnimation>

namespace fluent {

namespace {

constexpr qreal kRadius = 6.0;

// The chevron at the right of the header; it turns as the card opens. It is a
// button so that the card can be opened from the keyboard.
class ChevronButton : public QAbstractButton {
public:
    // The button reads the number through the pointer at each paint and is not told of changes, so
    // the owner must call update() after changing it and must keep it alive.
    ChevronButton(const qreal *progress, QWidget *parent)
        : QAbstractButton(parent)
        , m_progress(progress) {
        setFixedSize(32, 32);
        setAttribute(Qt::WA_Hover);
        // Focus comes with the Tab key only; a mouse click does not take it from another widget.
        setFocusPolicy(Qt::TabFocus);
        detail::trackFocusSource(this);
        setCursor(Qt::ArrowCursor);
    }

protected:
    void paintEvent(QPaintEvent *) override {
        const Palette &pal = fluent::palette();
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        if (isEnabled() && (underMouse() || isDown())) {
            QPainterPath path;
            path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
            p.fillPath(path, pal.color(isDown() ? ColorRole::SubtleFillPressed
                                                : ColorRole::SubtleFillHover));
        }
        if (detail::showsFocusRing(this)) {
            p.setPen(QPen(pal.color(ColorRole::FocusRing), 1.5));
            p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 4, 4);
        }
        // With the origin in the middle, the icon turns about its own centre. At a progress of 0.5
        // it stands at 90 degrees, at 1 it points up.
        p.translate(width() / 2.0, height() / 2.0);
        p.rotate(180.0 * *m_progress);
        fluent::icon(Icon::ChevronDown)
            .paint(&p, QRect(-8, -8, 16, 16), Qt::AlignCenter,
                   isEnabled() ? QIcon::Normal : QIcon::Disabled);
    }

private:
    const qreal *m_progress;
};

} // namespace

ExpandSettingCard::ExpandSettingCard(const QIcon &icon, const QString &title,
                                     const QString &content, QWidget *parent)
    : QWidget(parent)
    , m_header(new SettingCard(icon, title, content, this))
    , m_view(new QWidget(this))
    , m_viewLayout(new QVBoxLayout(m_view))
    , m_animation(new QVariantAnimation(this)) {
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    m_header->m_framed = false;
    m_header->installEventFilter(this);

    auto *chevron = new ChevronButton(&m_progress, m_header);
    // The button shows only an icon, so the card's title gives screen readers a name for it.
    chevron->setAccessibleName(title);
    chevron->setAccessibleDescription(content);
    connect(chevron, &QAbstractButton::clicked, this, &ExpandSettingCard::toggleExpanded);
    m_chevron = chevron;
    m_header->addControl(m_chevron);
    // The chevron sits closer to the edge than a control would.
    m_header->layout()->setContentsMargins(16, 0, 8, 0);

    // Rows of the view line up with the header's texts.
    m_viewLayout->setContentsMargins(50, 12, 16, 12);
    m_viewLayout->setSpacing(12);
    // The filter sees the view's layout requests, through which the card learns that its rows
    // changed.
    m_view->installEventFilter(this);
    // Hidden while closed, so that Tab does not reach controls that cannot be seen.
    m_view->hide();

    m_animation->setEasingCurve(QEasingCurve::OutCubic);
    connect(m_animation, &QVariantAnimation::valueChanged, this,
            [this](const QVariant &value) { setProgress(value.toReal()); });
    // The view must stay shown while the card shrinks over it, so it is hidden only at the end. An
    // opening run ends here too, hence the test.
    connect(m_animation, &QVariantAnimation::finished, this, [this] {
        if (!m_expanded)
            m_view->hide();
    });
    relayout();
}

void ExpandSettingCard::addHeaderWidget(QWidget *widget) {
    if (!widget)
        return;
    auto *controls = m_header->controlLayout();
    // Inserting before the chevron keeps it last, and several widgets stand in the order they were
    // added.
    controls->insertWidget(controls->indexOf(m_chevron), widget, 0, Qt::AlignVCenter);
}

void ExpandSettingCard::setExpanded(bool expanded) {
    if (expanded == m_expanded)
        return;
    m_expanded = expanded;
    // A run under way is cut short and the new one starts from m_progress. Closing a card that is
    // 0.4 open runs from 0.4 to 0, without a jump.
    m_animation->stop();
    if (expanded)
        m_view->show();
    const qreal target = expanded ? 1.0 : 0.0;
    // A card that is not visible changes at once, as it does when the motion duration is 0.
    const int ms = isVisible() ? motion::duration(motion::Normal) : 0;
    if (ms > 0) {
        m_animation->setDuration(ms);
        m_animation->setStartValue(m_progress);
        m_animation->setEndValue(target);
        m_animation->start();
    } else {
        setProgress(target);
        // No animation runs on this path, so its finished handler cannot hide the view.
        if (!expanded)
            m_view->hide();
    }
    // Emitted when the change begins; an animation may still be running.
    Q_EMIT expandedChanged(expanded);
}

void ExpandSettingCard::setProgress(qreal progress) {
    m_progress = progress;
    relayout();
    m_chevron->update();
    update();
}

// Gives the height of the fully open view, whatever the progress. Before the card has a width, its
// hinted width is used. Without height-for-width rows the layout's plain size hint decides.
int ExpandSettingCard::viewHeight() const {
    const int w = width() > 0 ? width() : sizeHint().width();
    const int forWidth =
        m_viewLayout->hasHeightForWidth() ? m_viewLayout->totalHeightForWidth(w) : -1;
    return forWidth >= 0 ? forWidth : m_viewLayout->totalSizeHint().height();
}

void ExpandSettingCard::relayout() {
    const int headerHeight = m_header->maximumHeight();
    const int open = viewHeight();
    m_header->setGeometry(0, 0, width(), headerHeight);
    // The view stays in place and is revealed as the card grows.
    m_view->setGeometry(0, headerHeight, width(), open);
    // A header of 70 and a view of 200 give 170 at half progress. The view keeps its full height,
    // and the part beyond the card's edge is clipped.
    setFixedHeight(headerHeight + qRound(open * m_progress));
}

QSize ExpandSettingCard::sizeHint() const {
    const int w = qMax(m_header->sizeHint().width(), m_viewLayout->totalSizeHint().width());
    // relayout() fixes the height, so maximumHeight() is the current height and the hint follows
    // the animation.
    return {w, maximumHeight()};
}

QSize ExpandSettingCard::minimumSizeHint() const {
    const int w =
        qMax(m_header->minimumSizeHint().width(), m_viewLayout->totalMinimumSize().width());
    return {w, maximumHeight()};
}

void ExpandSettingCard::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    // A new width can wrap rows differently and so change the view's height. relayout() alters
    // only the card's height, so the resize it causes settles.
    relayout();
}

bool ExpandSettingCard::eventFilter(QObject *watched, QEvent *event) {
    if (watched == m_header) {
        switch (event->type()) {
        case QEvent::HoverEnter:
        case QEvent::HoverLeave:
        case QEvent::Enter:
        case QEvent::Leave:
            // The hover fill is painted by the card, not the header, so the card must repaint.
            update();
            break;
        case QEvent::MouseButtonRelease: {
            auto *mouse = static_cast<QMouseEvent *>(event);
            // The button must be released inside the header; dragging out of it before letting go
            // cancels the click.
            if (mouse->button() == Qt::LeftButton &&
                m_header->rect().contains(mouse->position().toPoint()))
                toggleExpanded();
            break;
        }
        default:
            break;
        }
    } else if (watched == m_view && event->type() == QEvent::LayoutRequest) {
        // Rows were added or changed height.
        relayout();
    }
    // Passing the event on lets the header and the view handle it as usual.
    return QWidget::eventFilter(watched, event);
}

void ExpandSettingCard::paintEvent(QPaintEvent *) {
    const Palette &pal = fluent::palette();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Half a pixel inwards, a pen of width 1 covers whole pixels and the border stays sharp.
    const QRectF frame = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath path;
    path.addRoundedRect(frame, kRadius, kRadius);

    // The header takes the hover fill in place of the card's own.
    const int headerHeight = m_header->height();
    const bool hovered = isEnabled() && m_header->underMouse();
    QPainterPath top;
    top.addRect(QRectF(0, 0, width(), headerHeight));
    // Intersecting with the rounded path keeps the card's corners round although each part is
    // filled as a rectangle.
    p.fillPath(path.intersected(top),
               pal.color(hovered ? ColorRole::CardBackgroundHover : ColorRole::CardBackground));
    if (height() > headerHeight) {
        QPainterPath bottom;
        bottom.addRect(QRectF(0, headerHeight, width(), height() - headerHeight));
        p.fillPath(path.intersected(bottom), pal.color(ColorRole::CardBackground));
    }
    // The divider lies on the header's last row of pixels and appears as soon as any of the view
    // shows.
    if (height() > headerHeight) {
        p.setPen(QPen(pal.color(ColorRole::Divider), 1.0));
        p.drawLine(QPointF(1, headerHeight - 0.5), QPointF(width() - 1, headerHeight - 0.5));
    }
    // The border comes last, so neither the fills nor the ends of the divider cover it.
    p.setPen(QPen(pal.color(ColorRole::CardBorder), 1.0));
    p.setBrush(Qt::NoBrush);
    p.drawPath(path);
}

} // namespace fluent

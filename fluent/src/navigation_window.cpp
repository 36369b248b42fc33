/*
 * Builds a window with a narrow bar of buttons at the left and a stack of pages beside it. A click
 * on an item goes through switchTo() to showPage(), the one place that moves the stack, the bar's
 * selection and m_current together and then announces the page. The bar slides its indicator to
 * the selected item, while PageTransition plays a snapshot of the new page over the stack. Both
 * animations are decoration: the real state is set before they start, so either can be stopped at
 * any moment. A destroyed page takes its entry and item with it through forgetPage().
 */
#include "fluent/navigation_window.h"

#include "fluent/motion.h"
#include "fluent/theme.h"

#include "accessible.h"
#include "corner_paint.h"
#include "focus_ring.h"

#include <QAccessible>
#include <QEasingCurve>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLayout>
#include <QPainter>
#include <QPainterPath>
#include <QStackedWidget>
#include <QStyleOption>
#include <QVBoxLayout>

namespace fluent {

namespace {

constexpr int kBarWidth = 68;
constexpr int kBarMargin = 4;
// 68 less a margin of 4 on both sides leaves 60.
constexpr int kItemWidth = kBarWidth - 2 * kBarMargin;
constexpr int kIconSize = 20;
constexpr int kItemRadius = 6;
constexpr int kLayerRadius = 8;
constexpr int kIndicatorWidth = 3;
constexpr int kIndicatorHeight = 16;
constexpr int kSlideDistance = 24; // how far a new page rises while it fades in

// Shrinks the font to four fifths in whichever unit it was set, with a floor so the label stays
// legible: 10 pt gives 8, while 8 pt would give 6.4 and is held at 7. A font has either a point or
// a pixel size, the other reading -1, hence the two branches.
QFont labelFont(const QFont &base) {
    QFont f = base;
    if (f.pointSizeF() > 0)
        f.setPointSizeF(qMax(7.0, f.pointSizeF() * 0.8));
    else if (f.pixelSize() > 0)
        f.setPixelSize(qMax(9, f.pixelSize() * 4 / 5));
    return f;
}

// The page area's outline: a rectangle whose top-left corner is rounded.
QPainterPath layerPath(const QRectF &r) {
    QPainterPath path;
    path.moveTo(r.right(), r.top());
    path.lineTo(r.right(), r.bottom());
    path.lineTo(r.left(), r.bottom());
    path.lineTo(r.left(), r.top() + kLayerRadius);
    // Starts at 180 degrees, the leftmost point of the circle, and sweeps clockwise to its top, so
    // it joins the left edge without a gap; closing the path then draws the top edge.
    path.arcTo(QRectF(r.left(), r.top(), 2 * kLayerRadius, 2 * kLayerRadius), 180, -90);
    path.closeSubpath();
    return path;
}

class Indicator : public QWidget {
public:
    explicit Indicator(QWidget *parent)
        : QWidget(parent) {
        // The indicator lies over the items, so clicks on it must reach the item beneath.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setFocusPolicy(Qt::NoFocus);
        resize(kIndicatorWidth, kIndicatorHeight);
    }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(fluent::palette().accent(AccentRole::Text));
        // Half the width as radius turns both ends into half circles.
        const qreal r = width() / 2.0;
        p.drawRoundedRect(QRectF(rect()), r, r);
    }
};

// The page area: a layer with its own background, a rounded top-left corner
// and a fine border along its top and left edges.
class PageLayer : public QWidget {
public:
    explicit PageLayer(QWidget *parent)
        : QWidget(parent) {}

protected:
    void paintEvent(QPaintEvent *) override {
        const Palette &pal = fluent::palette();
        QPainter p(this);
        // Only the top-left corner is round: the rest is painted as rectangles.
        const QRect corner(0, 0, kLayerRadius + 1, kLayerRadius + 1);
        // The corner box is 9 px square, one more than the radius, because the border's arc below
        // is shifted by half a pixel and ends at 8.5. A box of 8 would cut it off.
        detail::fillRoundedShape(p, layerPath(QRectF(rect())), rect(), {corner},
                                 pal.color(ColorRole::LayerBackground));
        // Half a pixel inwards puts the 1 px line on pixel centres, so its straight runs cover
        // whole pixels and match the plain fills passed as straight runs.
        const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, 0, 0);
        QPainterPath edge;
        edge.moveTo(r.left(), r.bottom() + 1);
        edge.lineTo(r.left(), r.top() + kLayerRadius);
        edge.arcTo(QRectF(r.left(), r.top(), 2 * kLayerRadius, 2 * kLayerRadius), 180, -90);
        edge.lineTo(r.right() + 1, r.top());
        // The two runs begin where the corner box ends. For a layer 100 px high the left one
        // starts at row 9 and is 91 px long, reaching row 99; overlapping the box would blend a
        // translucent border colour twice.
        detail::strokeRoundedShape(p, QPen(pal.color(ColorRole::LayerBorder), 1.0), {corner},
                                   {QRect(0, corner.bottom() + 1, 1, height() - corner.height()),
                                    QRect(corner.right() + 1, 0, width() - corner.width(), 1)},
                                   [&] { p.drawPath(edge); });
    }
};

} // namespace

// Covers the stack while a switch runs, showing a snapshot of the new page
// that rises and fades in over the layer's background. The real page is
// already in place beneath it, so hiding the cover lands the switch exactly.
class PageTransition : public QWidget {
public:
    explicit PageTransition(QWidget *layer)
        : QWidget(layer) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setFocusPolicy(Qt::NoFocus);
        hide();
        m_animation.setStartValue(0.0);
        m_animation.setEndValue(1.0);
        m_animation.setEasingCurve(QEasingCurve::OutCubic);
        QObject::connect(&m_animation, &QVariantAnimation::valueChanged, this,
                         [this](const QVariant &v) {
                             m_progress = v.toReal();
                             update();
                         });
        // Reaching the end hides the cover and frees the snapshot. The stop() inside finish() does
        // nothing then, as the animation has already stopped.
        QObject::connect(&m_animation, &QVariantAnimation::finished, this, [this] { finish(); });
    }

    bool isRunning() const { return m_animation.state() == QAbstractAnimation::Running; }

    // The page must already have its final size and layout, since the snapshot is taken once,
    // here, and not refreshed while the animation runs. A transition still running is dropped
    // first.
    void start(QWidget *page, const QRect &geometry, int duration) {
        finish();
        setGeometry(geometry);
        const qreal dpr = page->devicePixelRatioF();
        // Sized in device pixels to stay sharp: a page of 400 x 300 at a ratio of 1.5 needs 600 x
        // 450. Setting the ratio afterwards lets it be drawn in logical coordinates.
        m_snapshot = QPixmap(page->size() * dpr);
        m_snapshot.setDevicePixelRatio(dpr);
        m_snapshot.fill(Qt::transparent);
        // Children only: the page's background is the layer, painted by us.
        page->render(&m_snapshot, QPoint(), QRegion(), QWidget::DrawChildren);
        // Reset before show(), or the first frame could use the progress left by the previous run.
        m_progress = 0.0;
        raise();
        show();
        m_animation.setDuration(duration);
        m_animation.start();
    }

    // Can be called at any time, running or not. Stopping midway does not emit finished(), so this
    // does not call itself again.
    void finish() {
        m_animation.stop();
        m_snapshot = QPixmap();
        hide();
    }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QPoint offset = pos();
        // layerPath() is in the layer's coordinates and this widget sits inside the layer, so the
        // painter is moved to the layer's origin for the clip and back again for the drawing.
        // Without the clip the cover would square off the rounded corner.
        p.translate(-offset);
        p.setClipPath(layerPath(QRectF(parentWidget()->rect())));
        p.translate(offset);
        p.fillRect(rect(), fluent::palette().color(ColorRole::LayerBackground));
        p.setOpacity(m_progress);
        // At a progress of 0.25 the page is drawn 18 px low at a quarter of its opacity; at 1 it
        // lies exactly over the real one.
        p.drawPixmap(QPointF(0, (1.0 - m_progress) * kSlideDistance), m_snapshot);
    }

private:
    QVariantAnimation m_animation;
    QPixmap m_snapshot;
    qreal m_progress = 0.0;
};

// ---------------------------------------------------------------------------

NavigationItem::NavigationItem(const QIcon &icon, const QString &text, const QIcon &selectedIcon,
                               QWidget *parent)
    : QAbstractButton(parent)
    , m_selectedIcon(selectedIcon) {
    setIcon(icon);
    setText(text);
    setToolTip(text);
    setAccessibleName(text);
    setIconSize(QSize(kIconSize, kIconSize));
    setAttribute(Qt::WA_Hover);
    setFocusPolicy(Qt::StrongFocus);
    detail::trackFocusSource(this);
    detail::useAccessibleInterfaces();
    setCursor(Qt::ArrowCursor);
    // Fixed both ways, so the bar's layout gives the item exactly its sizeHint().
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void NavigationItem::setSelectedIcon(const QIcon &icon) {
    m_selectedIcon = icon;
    update();
}

void NavigationItem::setSelected(bool selected) {
    // Returning early keeps repeated calls from sending assistive technology a change that did not
    // happen.
    if (selected == m_selected)
        return;
    m_selected = selected;
    update();
    QAccessible::State changed;
    // Marks which state has changed, not its new value, so it is true for deselection as well.
    changed.selected = true;
    QAccessibleStateChangeEvent event(this, changed);
    QAccessible::updateAccessibility(&event);
}

void NavigationItem::keyPressEvent(QKeyEvent *event) {
    // Enter opens the page as Space does.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
        !(event->modifiers() & ~Qt::KeypadModifier)) {
        // A held key repeats: the repeats are consumed without a click, so one press opens the
        // page once. Enter with a modifier such as Ctrl goes to the base class, while the keypad's
        // own flag is tolerated.
        if (!event->isAutoRepeat())
            click();
        event->accept();
        return;
    }
    QAbstractButton::keyPressEvent(event);
}

QIcon NavigationItem::currentIcon() const {
    // Without a separate icon for the selected state the ordinary one serves for both.
    return m_selected && !m_selectedIcon.isNull() ? m_selectedIcon : icon();
}

QSize NavigationItem::sizeHint() const {
    const QFontMetrics fm(labelFont(font()));
    // Padding, icon, gap, label and padding from top to bottom: a label 12 px high gives 8 + 20 +
    // 4 + 12 + 8 = 52. paintEvent() uses the same gap and font, so a change here must be made
    // there too.
    return QSize(kItemWidth, 8 + iconSize().height() + 4 + fm.height() + 8);
}

void NavigationItem::paintEvent(QPaintEvent *) {
    const Palette &pal = fluent::palette();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QStyleOption opt;
    opt.initFrom(this);
    const bool enabled = isEnabled();
    const bool hovered = enabled && (opt.state & QStyle::State_MouseOver);

    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    // Stays invalid, and so paints nothing, for an item at rest. Pressed wins over selected and
    // selected over hovered, but a selected item under the mouse takes the hover fill.
    QColor fill;
    if (enabled && isDown())
        fill = pal.color(ColorRole::SubtleFillPressed);
    else if (m_selected)
        fill = pal.color(hovered ? ColorRole::SubtleFillHover : ColorRole::SubtleFillSelected);
    else if (hovered)
        fill = pal.color(ColorRole::SubtleFillHover);
    if (fill.isValid()) {
        QPainterPath path;
        path.addRoundedRect(r, kItemRadius, kItemRadius);
        p.fillPath(path, fill);
    }
    if (detail::showsFocusRing(this)) {
        p.setPen(QPen(pal.color(ColorRole::FocusRing), 2.0));
        // The pen is 2 px wide and centred on its path, so an inset of 1 keeps the whole ring
        // inside the widget.
        p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), kItemRadius, kItemRadius);
    }

    const QFont font = labelFont(this->font());
    const QFontMetrics fm(font);
    const int contentHeight = iconSize().height() + 4 + fm.height();
    // Icon and label are centred as one block, so spare height is shared above and below.
    const int top = (height() - contentHeight) / 2;
    const QRect iconRect(QPoint((width() - iconSize().width()) / 2, top), iconSize());
    // The opacity stays set for the rest of the method, so a pressed item dims its label along
    // with its icon.
    if (isDown())
        p.setOpacity(0.75);
    currentIcon().paint(&p, iconRect, Qt::AlignCenter, enabled ? QIcon::Normal : QIcon::Disabled,
                        m_selected ? QIcon::On : QIcon::Off);

    // QRect::bottom() is the icon's last row, hence the 1 before the gap of 4.
    const QRect textRect(2, iconRect.bottom() + 1 + 4, width() - 4, fm.height());
    p.setFont(font);
    p.setPen(pal.color(!enabled     ? ColorRole::TextDisabled
                       : m_selected ? ColorRole::TextPrimary
                                    : ColorRole::TextSecondary));
    p.drawText(textRect, Qt::AlignHCenter | Qt::AlignVCenter | Qt::TextSingleLine,
               fm.elidedText(text(), Qt::ElideRight, textRect.width()));
}

// ---------------------------------------------------------------------------

NavigationBar::NavigationBar(QWidget *parent)
    : QWidget(parent) {
    detail::useAccessibleInterfaces();
    setAccessibleName(tr("Navigation"));
    setFixedWidth(kBarWidth);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(kBarMargin, kBarMargin, kBarMargin, kBarMargin);
    layout->setSpacing(4);
    m_topGroup = new QVBoxLayout;
    m_topGroup->setSpacing(4);
    m_bottomGroup = new QVBoxLayout;
    m_bottomGroup->setSpacing(4);
    layout->addLayout(m_topGroup);
    // The stretch takes all spare height and so pushes the second group to the bottom.
    layout->addStretch(1);
    layout->addLayout(m_bottomGroup);

    m_indicator = new Indicator(this);
    m_indicator->hide();
    m_slide.setEasingCurve(QEasingCurve::OutCubic);
    connect(&m_slide, &QVariantAnimation::valueChanged, this,
            [this](const QVariant &v) { m_indicator->move(v.toPoint()); });
    // The slide's target was fixed when it started; placing the indicator again at the end takes
    // the item's geometry as it is now.
    connect(&m_slide, &QVariantAnimation::finished, this, [this] { placeIndicator(); });
}

void NavigationBar::addItem(NavigationItem *item, NavigationPosition position) {
    if (!item)
        return;
    QVBoxLayout *group = position == NavigationPosition::Top ? m_topGroup : m_bottomGroup;
    group->addWidget(item, 0, Qt::AlignHCenter);
    // Lets eventFilter() see the item move or resize, which the layout may do without resizing the
    // bar.
    item->installEventFilter(this);
    // A child added later is stacked above earlier ones and would cover the indicator.
    m_indicator->raise();
}

// Takes the item out but does not delete it: it is left without a parent, and the caller decides
// its fate. It must still be alive here, as clearing the selection calls setSelected() on it.
// Removing it from both groups is harmless, since the one that lacks it does nothing.
void NavigationBar::removeItem(NavigationItem *item) {
    if (!item)
        return;
    item->removeEventFilter(this);
    m_topGroup->removeWidget(item);
    m_bottomGroup->removeWidget(item);
    if (item->parentWidget() == this) {
        item->hide();
        item->setParent(nullptr);
    }
    if (m_selected == item)
        setSelectedItem(nullptr);
}

QList<NavigationItem *> NavigationBar::items(NavigationPosition position) const {
    const QVBoxLayout *group = position == NavigationPosition::Top ? m_topGroup : m_bottomGroup;
    QList<NavigationItem *> result;
    for (int i = 0; i < group->count(); ++i) {
        if (auto *item = qobject_cast<NavigationItem *>(group->itemAt(i)->widget()))
            result.append(item);
    }
    return result;
}

bool NavigationBar::isIndicatorMoving() const {
    return m_slide.state() == QAbstractAnimation::Running;
}

QRect NavigationBar::indicatorRect(const NavigationItem *item) const {
    // In the bar's coordinates, as the indicator is the item's sibling. An item at (4, 4) and 52
    // px high puts it at x = 7 and y = 4 + (52 - 16) / 2 = 22.
    const QRect g = item->geometry();
    return QRect(g.left() + 3, g.top() + (g.height() - kIndicatorHeight) / 2, kIndicatorWidth,
                 kIndicatorHeight);
}

void NavigationBar::setSelectedItem(NavigationItem *item) {
    if (item == m_selected)
        return;
    NavigationItem *previous = m_selected;
    if (previous)
        previous->setSelected(false);
    m_selected = item;
    // placeIndicator() refuses to act during a slide, so an earlier one has to stop before the
    // branches below.
    m_slide.stop();
    if (!item) {
        m_indicator->hide();
        return;
    }
    item->setSelected(true);
    const int ms = motion::duration(motion::Normal);
    // Jumps when there is no visible starting point, when motion has no duration or when nobody
    // could see the slide.
    if (!previous || !m_indicator->isVisible() || ms == 0 || !isVisible()) {
        placeIndicator();
        return;
    }
    // Starts from where the indicator is now, so a selection changed in mid-slide continues from
    // there without a leap.
    m_slide.setStartValue(m_indicator->pos());
    m_slide.setEndValue(indicatorRect(item).topLeft());
    m_slide.setDuration(ms);
    m_slide.start();
}

// Does nothing while a slide runs, so that it does not fight the animation; a caller that needs
// the indicator placed at once stops the slide first.
void NavigationBar::placeIndicator() {
    if (isIndicatorMoving())
        return;
    if (!m_selected) {
        m_indicator->hide();
        return;
    }
    m_indicator->setGeometry(indicatorRect(m_selected));
    m_indicator->show();
    m_indicator->raise();
}

bool NavigationBar::eventFilter(QObject *watched, QEvent *event) {
    // The bottom group moves with the window's height: the indicator goes with it.
    if ((event->type() == QEvent::Move || event->type() == QEvent::Resize) &&
        watched == m_selected) {
        m_slide.stop();
        placeIndicator();
    }
    // The event is only observed: the base class returns false and the item still receives it.
    return QWidget::eventFilter(watched, event);
}

void NavigationBar::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    m_slide.stop();
    placeIndicator();
}

// ---------------------------------------------------------------------------

NavigationWindow::NavigationWindow(QWidget *parent)
    : QWidget(parent, Qt::Window) {
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    m_bar = new NavigationBar(this);
    m_layer = new PageLayer(this);
    layout->addWidget(m_bar);
    layout->addWidget(m_layer, 1);

    auto *layerLayout = new QVBoxLayout(m_layer);
    // Keep clear of the border line at the top and left.
    layerLayout->setContentsMargins(1, 1, 0, 0);
    m_stack = new QStackedWidget(m_layer);
    layerLayout->addWidget(m_stack);
    // Belongs to no layout; start() gives it the stack's geometry each time.
    m_transition = new PageTransition(m_layer);

    connect(m_stack, &QStackedWidget::currentChanged, this, [this] {
        // A page removed or deleted behind our back: follow the stack.
        QWidget *shown = m_stack->currentWidget();
        // showPage() sets m_current before it touches the stack, so the changes it makes itself
        // are ignored here, as is an empty stack.
        if (shown != m_current && navigationItem(shown))
            showPage(shown, false);
    });
}

NavigationWindow::~NavigationWindow() {
    // Pages die with the stack after this body has run: nothing of theirs may
    // reach back into the half-destroyed window.
    disconnect(m_stack, nullptr, this, nullptr);
    for (const Entry &e : std::as_const(m_entries)) {
        if (e.page)
            disconnect(e.page, nullptr, this, nullptr);
    }
}

// The object name must be present and unique among the pages. All checks come before anything is
// created, so a null result leaves the window and the page untouched.
NavigationItem *NavigationWindow::addPage(QWidget *page, const QIcon &icon, const QString &text,
                                          NavigationPosition position, const QIcon &selectedIcon) {
    if (!page) {
        qWarning("NavigationWindow::addPage: the page is null");
        return nullptr;
    }
    const QString key = page->objectName();
    if (key.isEmpty()) {
        qWarning("NavigationWindow::addPage: a page needs an object name");
        return nullptr;
    }
    for (const Entry &e : std::as_const(m_entries)) {
        if (e.page && e.page->objectName() == key) {
            qWarning("NavigationWindow::addPage: a page named '%s' is already added",
                     qPrintable(key));
            return nullptr;
        }
    }

    auto *item = new NavigationItem(icon, text, selectedIcon, m_bar);
    m_bar->addItem(item, position);
    // Appended before the stack gets the page: the first page added becomes current at once, and
    // the currentChanged handler must find its entry. That handler then shows it, so
    // currentPageChanged can be emitted before addPage() returns. The page is stored twice: `key`
    // is only compared by address, `page` is tested before use.
    m_entries.append({page, page, item});
    m_stack->addWidget(page);
    // The connection lives as long as the item, which may outlast the page, so the lambda holds a
    // guarded pointer.
    QPointer<QWidget> guarded(page);
    connect(item, &QAbstractButton::clicked, this, [this, guarded] {
        if (guarded)
            switchTo(guarded);
    });
    connect(page, &QObject::destroyed, this, [this](QObject *dying) { forgetPage(dying); });

    if (!m_current)
        showPage(page, false);
    return item;
}

NavigationItem *NavigationWindow::navigationItem(const QWidget *page) const {
    if (!page)
        return nullptr;
    for (const Entry &e : m_entries) {
        if (e.key == page)
            return e.item;
    }
    return nullptr;
}

void NavigationWindow::switchTo(QWidget *page) {
    if (!navigationItem(page)) {
        qWarning("NavigationWindow::switchTo: the page was not added to this window");
        return;
    }
    // Choosing the current page again neither restarts the animation nor emits a signal.
    if (page == m_current)
        return;
    showPage(page, m_animate);
}

void NavigationWindow::showPage(QWidget *page, bool animated) {
    m_transition->finish();
    // Set before the stack changes, as setCurrentWidget() calls the currentChanged handler
    // directly and that compares against it.
    m_current = page;
    m_stack->setCurrentWidget(page);
    m_bar->setSelectedItem(navigationItem(page));

    const int ms = animated ? motion::duration(motion::Normal) : 0;
    // With no duration, or a stack that is hidden or has no size, the switch is complete already
    // and needs no cover.
    if (ms > 0 && m_stack->isVisible() && !m_stack->size().isEmpty()) {
        // Lay the page out where it will stay, so the snapshot matches it.
        page->setGeometry(m_stack->contentsRect());
        // Layouts normally run later from the event loop; activating now puts the children in
        // place before the snapshot is taken.
        if (page->layout())
            page->layout()->activate();
        m_transition->start(page, m_stack->geometry(), ms);
    }
    Q_EMIT currentPageChanged(page);
}

// The page is being destroyed when this runs, so its address is compared but never dereferenced.
void NavigationWindow::forgetPage(const QObject *page) {
    for (qsizetype i = 0; i < m_entries.size(); ++i) {
        if (m_entries[i].key != page)
            continue;
        NavigationItem *item = m_entries[i].item;
        m_entries.removeAt(i);
        m_bar->removeItem(item);
        // Deferred, because the page may be dying in response to this item's own click, with its
        // code still on the call stack.
        item->deleteLater();
        if (m_current == page || !m_current) {
            m_current = nullptr;
            m_transition->finish();
            // Falls back to the page added earliest: with A, B and C added in that order and C
            // still current when it dies, A is shown. When none is left, listeners are told with a
            // null page.
            if (!m_entries.isEmpty() && m_entries.first().page)
                showPage(m_entries.first().page, false);
            else
                Q_EMIT currentPageChanged(nullptr);
        }
        return;
    }
}

void NavigationWindow::setSwitchAnimationEnabled(bool enabled) {
    m_animate = enabled;
    // Ends a running transition too; the new page is already in place beneath it.
    if (!enabled)
        m_transition->finish();
}

bool NavigationWindow::isSwitchAnimationRunning() const {
    return m_transition->isRunning();
}

void NavigationWindow::paintEvent(QPaintEvent *) {
    QPainter p(this);
    // Shows behind the bar's items and in the corner the page layer leaves uncovered.
    p.fillRect(rect(), fluent::palette().color(ColorRole::WindowBackground));
}

} // namespace fluent

/*
 * Covers a window with a mask and centres a card with content and two buttons on it; without a
 * parent it is a frameless top-level dialog filled by the card. setVisible notes the focus, covers
 * the window and lays out the card before QDialog shows it, then showEvent moves the focus into
 * the card and starts the reveal. Window resizes, layout requests and animation steps end in
 * layoutCard, the one place that positions the card. Confirming passes through validate, while
 * cancelling or clicking the mask rejects.
 */
#include "fluent/overlay_dialog.h"

#include "fluent/motion.h"
#include "fluent/push_button.h"
#include "fluent/theme.h"
#include "fluent/translator.h"
#include "overlay_layer.h"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QVBoxLayout>
#include <QVariantAnimation>

namespace fluent {

namespace {

constexpr int kRadius = 8;
constexpr int kMaskMargin = 24; // the card keeps this far from the window's edges
constexpr int kShadowBlur = 28;
constexpr int kRiseDistance = 16; // how far the card rises while it fades in

// The card: opaque surface, rounded, with a quiet border.
class OverlayCard : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *) override {
        const Palette &pal = fluent::palette();
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        // The half-pixel inset centres the 1-pixel border on the outermost pixels, so it is
        // neither blurred nor clipped.
        path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), kRadius, kRadius);
        p.fillPath(path, pal.color(ColorRole::SolidBackground));
        p.setPen(QPen(pal.color(ColorRole::ControlBorder), 1.0));
        p.drawPath(path);
    }
};

// The footer under the content: a slightly different surface with a divider,
// its lower corners following the card's.
class OverlayFooter : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *) override {
        const Palette &pal = fluent::palette();
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF r = rect();
        // The footer sits 1 pixel inside the card, so its corners need a radius of 7 to run
        // parallel to the card's 8.
        const qreal radius = kRadius - 1;
        QPainterPath path;
        path.moveTo(r.topLeft());
        path.lineTo(r.topRight());
        path.lineTo(r.right(), r.bottom() - radius);
        // Angles count from three o'clock and a negative sweep runs clockwise: this arc goes from
        // the right edge to the bottom, and the next one from the bottom to the left edge.
        path.arcTo(QRectF(r.right() - 2 * radius, r.bottom() - 2 * radius, 2 * radius, 2 * radius),
                   0, -90);
        path.lineTo(r.left() + radius, r.bottom());
        path.arcTo(QRectF(r.left(), r.bottom() - 2 * radius, 2 * radius, 2 * radius), -90, -90);
        path.closeSubpath();
        p.fillPath(path, pal.color(ColorRole::SolidBackgroundAlt));
        // Without antialiasing the divider fills exactly one row of pixels.
        p.setRenderHint(QPainter::Antialiasing, false);
        p.setPen(pal.color(ColorRole::Divider));
        p.drawLine(QPoint(0, 0), QPoint(width() - 1, 0));
    }
};

bool takesTabFocus(const QWidget *w) {
    // A widget with a focus proxy hands its focus on, so it is not a stop of its own. isVisibleTo
    // leaves out explicitly hidden widgets, such as a cancel button after hideCancelButton.
    return (w->focusPolicy() & Qt::TabFocus) == Qt::TabFocus && !w->focusProxy() &&
           w->isVisibleTo(w->window()) && w->isEnabled();
}

// A field the user types into (read-only ones do not count).
bool isTextInput(const QWidget *w) {
    if (auto *e = qobject_cast<const QLineEdit *>(w))
        return !e->isReadOnly();
    if (auto *e = qobject_cast<const QAbstractSpinBox *>(w))
        return !e->isReadOnly();
    if (auto *e = qobject_cast<const QPlainTextEdit *>(w))
        return !e->isReadOnly();
    if (auto *e = qobject_cast<const QTextEdit *>(w))
        return !e->isReadOnly();
    return false;
}

} // namespace

// Whatever widget is passed as parent, the dialog attaches to that widget's top-level window, so
// the mask covers all of it.
OverlayDialog::OverlayDialog(QWidget *parent)
    : QDialog(parent ? parent->window() : nullptr)
    , m_window(parent ? parent->window() : nullptr)
    , m_fallbackWindow(parent == nullptr) {
    if (m_fallbackWindow) {
        setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    } else {
        // A child of the window rather than a window: a plain widget lying over it.
        setWindowFlags(Qt::Widget);
        // Mouse events the dialog leaves unhandled would otherwise travel on to the window
        // beneath.
        setAttribute(Qt::WA_NoMousePropagation);
        detail::setOverlayLayer(this, detail::OverlayLayer::Overlay);
        // eventFilter needs the window's resize and child events to keep the mask fitted and in
        // its place in the stack.
        m_window->installEventFilter(this);
    }
    m_card = new OverlayCard(this);
    auto *cardLayout = new QVBoxLayout(m_card);
    // The 1-pixel margin keeps the view and footer from painting over the card's border.
    cardLayout->setContentsMargins(1, 1, 1, 1);
    cardLayout->setSpacing(0);

    auto *view = new QWidget(m_card);
    m_viewLayout = new QVBoxLayout(view);
    m_viewLayout->setContentsMargins(24, 24, 24, 24);
    m_viewLayout->setSpacing(12);
    cardLayout->addWidget(view, 1);

    auto *footer = new OverlayFooter(m_card);
    m_buttonLayout = new QHBoxLayout(footer);
    m_buttonLayout->setContentsMargins(24, 24, 24, 24);
    m_buttonLayout->setSpacing(12);
    cardLayout->addWidget(footer, 0);

    // The captions are remembered so that changeEvent can tell them from texts set later.
    m_okCaption = okText();
    m_cancelCaption = cancelText();
    m_yesButton = new PrimaryPushButton(m_okCaption, footer);
    m_cancelButton = new PushButton(m_cancelCaption, footer);
    m_yesButton->setObjectName(QStringLiteral("yesButton"));
    m_cancelButton->setObjectName(QStringLiteral("cancelButton"));
    m_yesButton->setDefault(true);
    m_buttonLayout->addWidget(m_yesButton, 1);
    m_buttonLayout->addWidget(m_cancelButton, 1);

    connect(m_yesButton, &QPushButton::clicked, this, &OverlayDialog::onConfirm);
    connect(m_cancelButton, &QPushButton::clicked, this, &OverlayDialog::reject);

    // Hidden until shown on purpose; without this the window would show it with itself.
    setVisible(false);
}

OverlayDialog::~OverlayDialog() = default;

void OverlayDialog::hideCancelButton() {
    m_cancelButton->hide();
}

void OverlayDialog::setClosableOnMaskClicked(bool closable) {
    m_closableOnMask = closable;
}

int OverlayDialog::minimumCardWidth() const {
    return qMax(m_cardMinWidth, minimumWidth());
}

// onConfirm accepts only on true, so a false result keeps the dialog open.
bool OverlayDialog::validate() {
    return true;
}

void OverlayDialog::setCardWidthRange(int minimum, int maximum) {
    // The two clamps keep 0 <= minimum <= maximum: a range of 400 to 300 becomes 400 to 400.
    m_cardMinWidth = qMax(0, minimum);
    m_cardMaxWidth = qMax(m_cardMinWidth, maximum);
    if (!isHidden())
        layoutCard();
}

void OverlayDialog::onConfirm() {
    if (validate())
        accept();
}

// The order matters: the old focus is read before showing moves it, and it is given back only once
// the dialog is hidden. Repeated calls with the same state skip both steps.
void OverlayDialog::setVisible(bool visible) {
    const bool showing = visible && isHidden();
    const bool hiding = !visible && !isHidden();
    if (showing) {
        // When no widget of the application has the focus, the window's own remembered focus
        // widget stands in. The dialog and its children are ruled out, since they will be hidden
        // when the focus is due to return.
        QWidget *focus = QApplication::focusWidget();
        if (!focus && m_window)
            focus = m_window->focusWidget();
        m_focusBeforeShow = (focus && focus != this && !isAncestorOf(focus)) ? focus : nullptr;
        ensurePolished();
        if (m_window) {
            coverWindow();
            raise();
            // raise() also lifts the dialog over the notices; restacking puts those back on top.
            detail::restackOverlays(m_window);
        }
        layoutCard();
    }
    // Stopping partway does not emit finished, so the offset and opacity effect are cleared by
    // hand.
    if (hiding && m_reveal) {
        m_reveal->stop();
        finishReveal();
    }
    QDialog::setVisible(visible);
    if (hiding && m_focusBeforeShow && m_focusBeforeShow->isVisible() &&
        m_focusBeforeShow->isEnabled())
        m_focusBeforeShow->setFocus(Qt::OtherFocusReason);
}

void OverlayDialog::coverWindow() {
    if (!m_window)
        return;
    setGeometry(m_window->rect());
    layoutCard();
}

// Over an 800 by 600 window the card may take up to 752 by 552, less if the width range says so;
// one of 400 by 200 lands at (200, 200).
QRect OverlayDialog::cardTargetGeometry() const {
    const int minWidth = minimumCardWidth();
    int maxWidth = m_cardMaxWidth;
    if (!m_fallbackWindow)
        maxWidth = qMin(maxWidth, width() - 2 * kMaskMargin);
    // The minimum beats the window's width: with a minimum of 400 in a window 300 wide, the limit
    // of 252 is raised to 400 and the card overflows. This also keeps the bounds in order for
    // qBound.
    const int width = qBound(minWidth, m_card->sizeHint().width(), qMax(minWidth, maxWidth));
    int height =
        m_card->hasHeightForWidth() ? m_card->heightForWidth(width) : m_card->sizeHint().height();
    if (!m_fallbackWindow)
        height = qMin(height, this->height() - 2 * kMaskMargin);
    // Squeezed below its minimum the content would overlap; overflow is the lesser evil.
    height = qMax(height, m_card->minimumSizeHint().height());
    if (m_fallbackWindow)
        return QRect(0, 0, width, height);
    return QRect((this->width() - width) / 2, (this->height() - height) / 2, width, height);
}

void OverlayDialog::layoutCard() {
    const QRect target = cardTargetGeometry();
    if (m_fallbackWindow) {
        resize(target.size());
        m_card->setGeometry(target);
    } else {
        // The offset is added here and not in the target, so a window resize during the reveal
        // recentres the card without breaking the rise.
        m_card->setGeometry(target.translated(0, qRound(m_revealOffset)));
    }
    // The dialog paints the shadow around the card's geometry, so it must repaint whenever the
    // card moves.
    update();
}

// Prefers the first editable field, then the confirm button, then the first tab stop, and finally
// the dialog itself, so that the focus leaves the window behind.
void OverlayDialog::focusFirstInput() {
    QWidget *firstTabbable = nullptr;
    QWidget *input = nullptr;
    // The focus chain runs through the whole window; walk it once, from the card.
    QWidget *w = m_card;
    // The chain is a ring, so the walk normally ends back at the card; the guard bounds it if that
    // never happens.
    for (int guard = 0; guard < 100000; ++guard) {
        w = w->nextInFocusChain();
        if (!w || w == m_card)
            break;
        if (!m_card->isAncestorOf(w) || !takesTabFocus(w))
            continue;
        if (!firstTabbable)
            firstTabbable = w;
        if (isTextInput(w)) {
            input = w;
            break;
        }
    }
    QWidget *target = input;
    if (!target)
        target = takesTabFocus(m_yesButton) ? m_yesButton : firstTabbable;
    if (target)
        target->setFocus(Qt::OtherFocusReason);
    else
        setFocus(Qt::OtherFocusReason);
}

bool OverlayDialog::focusNextPrevChild(bool next) {
    if (m_fallbackWindow)
        return QDialog::focusNextPrevChild(next);
    // Keep Tab inside the card: the window behind is out of reach while we are shown.
    QWidget *current = QApplication::focusWidget();
    // The focus is outside the card, so Tab brings it back in rather than stepping on from there.
    if (!current || !m_card->isAncestorOf(current)) {
        focusFirstInput();
        return true;
    }
    QWidget *w = current;
    for (int guard = 0; guard < 100000; ++guard) {
        w = next ? w->nextInFocusChain() : w->previousInFocusChain();
        if (!w || w == current)
            break;
        if (m_card->isAncestorOf(w) && takesTabFocus(w)) {
            w->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
            break;
        }
    }
    // True even if the current widget is the only stop: the key counts as handled and the focus
    // stays in the card.
    return true;
}

void OverlayDialog::startReveal() {
    const int ms = motion::duration(motion::Normal);
    if (ms <= 0) {
        // With no duration there are no animation steps, so the final state is set at once.
        finishReveal();
        return;
    }
    if (!m_reveal) {
        m_reveal = new QVariantAnimation(this);
        m_reveal->setStartValue(0.0);
        m_reveal->setEndValue(1.0);
        m_reveal->setEasingCurve(QEasingCurve::OutCubic);
        connect(m_reveal, &QVariantAnimation::valueChanged, this,
                [this](const QVariant &v) { setRevealProgress(v.toReal()); });
        connect(m_reveal, &QVariantAnimation::finished, this, &OverlayDialog::finishReveal);
    }
    m_reveal->stop();
    // finishReveal removes the effect, which also deletes it, so each animated show needs a new
    // one.
    auto *effect = new QGraphicsOpacityEffect(this);
    setGraphicsEffect(effect);
    // Sets the transparent, lowered state before the first frame, so the finished card does not
    // flash up.
    setRevealProgress(0.0);
    m_reveal->setDuration(ms);
    m_reveal->start();
}

void OverlayDialog::setRevealProgress(qreal progress) {
    if (auto *effect = qobject_cast<QGraphicsOpacityEffect *>(graphicsEffect()))
        effect->setOpacity(progress);
    // The card starts 16 pixels low and rises: at progress 0.25 it is still 12 below its place.
    // The top-level form only fades.
    m_revealOffset = m_fallbackWindow ? 0.0 : (1.0 - progress) * kRiseDistance;
    layoutCard();
}

void OverlayDialog::finishReveal() {
    m_revealOffset = 0;
    if (graphicsEffect())
        setGraphicsEffect(nullptr);
    layoutCard();
}

bool OverlayDialog::event(QEvent *event) {
    // The card's content changed its size (a caller added widgets, a text changed).
    if (event->type() == QEvent::LayoutRequest && !isHidden())
        layoutCard();
    return QDialog::event(event);
}

bool OverlayDialog::eventFilter(QObject *watched, QEvent *event) {
    if (watched == m_window) {
        switch (event->type()) {
        case QEvent::Resize:
            coverWindow();
            break;
        // A new child starts on top of its siblings and would cover the mask.
        case QEvent::ChildAdded:
            detail::restackOverlays(m_window);
            break;
        default:
            break;
        }
    }
    return QDialog::eventFilter(watched, event);
}

void OverlayDialog::showEvent(QShowEvent *event) {
    // QDialog would move a dialog to the centre of its parent; we cover the
    // window instead, so only the top-level fallback takes its placement.
    if (m_fallbackWindow)
        QDialog::showEvent(event);
    else
        QWidget::showEvent(event);
    // A spontaneous show comes from the window system, for example on restoring a minimised
    // window; it must not move the focus or replay the reveal.
    if (!event->spontaneous()) {
        focusFirstInput();
        startReveal();
    }
}

void OverlayDialog::paintEvent(QPaintEvent *) {
    const Palette &pal = fluent::palette();
    QPainter p(this);
    if (m_fallbackWindow) {
        p.fillRect(rect(), pal.color(ColorRole::SolidBackground));
        return;
    }
    p.fillRect(rect(), pal.color(ColorRole::Mask));
    // Drawn by the dialog because the card cannot paint outside its own rectangle.
    detail::paintSoftShadow(p, m_card->geometry(), kRadius, pal.color(ColorRole::Shadow),
                            kShadowBlur, 8);
}

void OverlayDialog::mousePressEvent(QMouseEvent *event) {
    // Closing takes a press and a release that are both on the mask, so a drag from the card out
    // onto the mask does not dismiss the dialog.
    m_maskPressed = event->button() == Qt::LeftButton && !m_fallbackWindow &&
                    !m_card->geometry().contains(event->position().toPoint());
    event->accept();
}

void OverlayDialog::mouseReleaseEvent(QMouseEvent *event) {
    const bool onMask = !m_card->geometry().contains(event->position().toPoint());
    const bool close =
        m_maskPressed && onMask && event->button() == Qt::LeftButton && m_closableOnMask;
    m_maskPressed = false;
    event->accept();
    if (close)
        reject();
}

void OverlayDialog::changeEvent(QEvent *event) {
    if (event->type() == QEvent::LanguageChange) {
        // Follow the translator unless a caller gave the buttons captions of its own.
        if (m_yesButton->text() == m_okCaption)
            m_yesButton->setText(m_okCaption = okText());
        // The comparison is by text alone: a caller's caption equal to the remembered one is
        // translated as well.
        if (m_cancelButton->text() == m_cancelCaption)
            m_cancelButton->setText(m_cancelCaption = cancelText());
    }
    QDialog::changeEvent(event);
}

} // namespace fluent

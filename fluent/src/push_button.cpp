/*
 * Draws a themed push button by hand from the palette, without calling the base class's paint
 * code. The constructors share init(), which sets hover tracking, icon size and size policy.
 * sizeHint() measures text and icon with the same spacing that paintEvent() later uses to place
 * them. paintEvent() works from the back forwards: fill, border, focus ring, then the icon and
 * text as one group. Key presses pass through pressesButton() first, and the pill variant adds
 * only a checkable state to this.
 */
#include "fluent/push_button.h"

#include "fluent/theme.h"

#include "focus_ring.h"

#include <QKeyEvent>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

namespace fluent {

namespace {

constexpr int kHeight = 32;
constexpr int kPaddingX = 12;
constexpr int kIconSpacing = 8;

// Enter presses a focused button as Space does, in a window as in a dialog.
bool pressesButton(const QKeyEvent *event) {
    // The numeric keypad's Enter carries KeypadModifier, so that flag is masked out. Ctrl+Enter or
    // Shift+Enter leaves a bit set and goes on to the base class.
    return (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
           !(event->modifiers() & ~Qt::KeypadModifier);
}

} // namespace

PushButton::PushButton(QWidget *parent)
    : QPushButton(parent) {
    init();
}

PushButton::PushButton(const QString &text, QWidget *parent)
    : QPushButton(text, parent) {
    init();
}

PushButton::PushButton(const QIcon &icon, const QString &text, QWidget *parent)
    : QPushButton(icon, text, parent) {
    init();
}

void PushButton::init() {
    // Makes Qt repaint when the mouse enters or leaves; paintEvent() reads underMouse() and would
    // otherwise keep showing the old fill.
    setAttribute(Qt::WA_Hover);
    detail::trackFocusSource(this);
    setCursor(Qt::ArrowCursor);
    setIconSize(QSize(16, 16));
    setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
}

QSize PushButton::sizeHint() const {
    const QFontMetrics fm = fontMetrics();
    // A 60 px text with a 16 px icon gives 24 + 60 + 16 + 8 = 108. An icon alone gives 40, and an
    // empty button's 24 is raised to a 32 px square below.
    int w = 2 * kPaddingX;
    if (!text().isEmpty())
        w += fm.horizontalAdvance(text());
    if (!icon().isNull())
        w += iconSize().width() + (text().isEmpty() ? 0 : kIconSpacing);
    return QSize(qMax(w, kHeight), qMax(kHeight, fm.height() + 12));
}

QSize PushButton::minimumSizeHint() const {
    // A layout therefore won't squeeze the label; eliding in paintEvent() serves a button that is
    // forced narrower, for example by a fixed width.
    return sizeHint();
}

void PushButton::keyPressEvent(QKeyEvent *event) {
    if (pressesButton(event)) {
        // Holding Enter clicks once. The repeats are still accepted, so they don't travel on to
        // the parent.
        if (!event->isAutoRepeat())
            click();
        event->accept();
        return;
    }
    QPushButton::keyPressEvent(event);
}

void PushButton::paintEvent(QPaintEvent *) {
    const Palette &pal = fluent::palette();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);

    const bool enabled = isEnabled();
    const bool pressed = isDown();
    const bool hovered = enabled && underMouse();
    const bool accent = accentFilled();

    // Half a pixel of inset puts the 1 px border pen on whole pixels inside the widget: 100 x 32
    // becomes 99 x 31.
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    // A corner radius above half the height is capped, giving round ends: 15.5 for a 31 px high
    // path.
    const qreal radius = qMin(cornerRadius(), r.height() / 2.0);
    QPainterPath path;
    path.addRoundedRect(r, radius, radius);

    QColor fill;
    QColor textColor;
    QLinearGradient border(r.topLeft(), r.bottomLeft());
    // A disabled accent button takes the neutral branch, where the disabled colours are tested
    // before pressed and hover.
    if (accent && enabled) {
        fill = pal.accent(pressed   ? AccentRole::FillPressed
                          : hovered ? AccentRole::FillHover
                                    : AccentRole::Fill);
        textColor = pal.accent(AccentRole::OnFill);
        if (pressed)
            textColor.setAlphaF(0.8f);
        border.setColorAt(0.0, QColor(255, 255, 255, 22));
        border.setColorAt(0.85, QColor(255, 255, 255, 22));
        border.setColorAt(1.0, QColor(0, 0, 0, pal.isDark() ? 36 : 70));
    } else {
        fill = pal.color(!enabled  ? ColorRole::ControlFillDisabled
                         : pressed ? ColorRole::ControlFillPressed
                         : hovered ? ColorRole::ControlFillHover
                                   : ColorRole::ControlFill);
        textColor = pal.color(!enabled  ? ColorRole::TextDisabled
                              : pressed ? ColorRole::TextSecondary
                                        : ColorRole::TextPrimary);
        const QColor edge = pal.color(ColorRole::ControlBorder);
        border.setColorAt(0.0, edge);
        border.setColorAt(0.85, edge);
        // The border keeps one colour down to 85% of the height and then blends into the bottom
        // colour. Using the edge colour while pressed removes that shading.
        border.setColorAt(1.0, pressed ? edge : pal.color(ColorRole::ControlBorderBottom));
    }
    p.fillPath(path, fill);
    p.setPen(QPen(QBrush(border), 1.0));
    p.drawPath(path);

    if (detail::showsFocusRing(this)) {
        QPainterPath ring;
        const QRectF rr = QRectF(rect()).adjusted(1, 1, -1, -1);
        ring.addRoundedRect(rr, radius, radius);
        p.setPen(QPen(pal.color(ColorRole::FocusRing), 2.0));
        p.drawPath(ring);
    }

    // Icon and text, centred as one group.
    const QFontMetrics fm = fontMetrics();
    const bool hasIcon = !icon().isNull();
    const int textWidth = text().isEmpty() ? 0 : fm.horizontalAdvance(text());
    const int iconWidth = hasIcon ? iconSize().width() : 0;
    const int gap = hasIcon && textWidth > 0 ? kIconSpacing : 0;
    // Keeps 6 px free at each side. In an 80 px button, 100 px of content is cut to 68 and starts
    // at x = 6; after a 16 px icon and the gap the text starts at 30 and is elided to 44 px.
    const int contentWidth = qMin(iconWidth + gap + textWidth, width() - 2 * 6);
    int x = (width() - contentWidth) / 2;
    if (hasIcon) {
        const QRect iconRect(x, (height() - iconSize().height()) / 2, iconSize().width(),
                             iconSize().height());
        const QIcon::Mode mode = !enabled ? QIcon::Disabled
                                 : accent ? QIcon::Selected
                                          : QIcon::Normal;
        if (pressed)
            p.setOpacity(accent ? 0.8 : 0.75);
        icon().paint(&p, iconRect, Qt::AlignCenter, mode, isChecked() ? QIcon::On : QIcon::Off);
        // The text has its own pressed colour, so the icon's opacity must not carry over to it.
        p.setOpacity(1.0);
        x += iconWidth + gap;
    }
    if (textWidth > 0) {
        p.setPen(textColor);
        const QRect textRect(x, 0, width() - x - 6, height());
        p.drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft,
                   fm.elidedText(text(), Qt::ElideRight, textRect.width()));
    }
}

PillPushButton::PillPushButton(QWidget *parent)
    : PushButton(parent) {
    setCheckable(true);
}

PillPushButton::PillPushButton(const QString &text, QWidget *parent)
    : PushButton(text, parent) {
    setCheckable(true);
}

PillPushButton::PillPushButton(const QIcon &icon, const QString &text, QWidget *parent)
    : PushButton(icon, text, parent) {
    setCheckable(true);
}

} // namespace fluent

/*
 * Draws a radio button from the palette: a round indicator at the left, an optional focus ring
 * around it and elided text at the right. The size hint and the painting use the same constants,
 * so a change to one of them moves both. Checked and unchecked states are painted by separate
 * branches, and the mouse state picks the colours and the dot size within them.
 */
#include "fluent/radio_button.h"

#include "fluent/theme.h"

#include "focus_ring.h"

#include <QEvent>
#include <QPainter>

namespace fluent {

namespace {

constexpr int kIndicator = 20;
constexpr int kTextGap = 8;
constexpr int kPad = 2; // room for the focus ring

} // namespace

RadioButton::RadioButton(QWidget *parent)
    : RadioButton(QString(), parent) {}

RadioButton::RadioButton(const QString &text, QWidget *parent)
    : QRadioButton(text, parent) {
    setAttribute(Qt::WA_Hover);
    detail::trackFocusSource(this);
    // Starts from the application's default font and fixes its size in pixels, so the text doesn't
    // take its size from the parent's font.
    QFont f;
    f.setPixelSize(14);
    setFont(f);
}

QSize RadioButton::sizeHint() const {
    const QFontMetrics fm = fontMetrics();
    const int textWidth = text().isEmpty() ? 0 : kTextGap + fm.horizontalAdvance(text());
    // A 50 px text gives 4 + 20 + 58 + 2 = 84. The text starts at x = 30, which leaves it 54 px,
    // enough not to be elided.
    return {2 * kPad + kIndicator + textWidth + kPad, qMax(kIndicator + 2 * kPad, fm.height() + 2)};
}

bool RadioButton::hitButton(const QPoint &pos) const {
    // The whole widget takes clicks, including empty space beyond the text when a layout stretches
    // it.
    return rect().contains(pos);
}

void RadioButton::paintEvent(QPaintEvent *) {
    const Palette &pal = fluent::palette();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);

    const bool enabled = isEnabled();
    const bool hovered = enabled && underMouse();
    const bool pressed = enabled && isDown();
    const bool checked = isChecked();
    const QRectF box(kPad, (height() - kIndicator) / 2.0, kIndicator, kIndicator);
    const QPointF c = box.center();

    if (checked) {
        p.setPen(Qt::NoPen);
        p.setBrush(enabled ? pal.accent(pressed   ? AccentRole::FillPressed
                                        : hovered ? AccentRole::FillHover
                                                  : AccentRole::Fill)
                           : pal.color(ColorRole::TextDisabled));
        p.drawEllipse(box);
        // The dot grows under the mouse and shrinks while pressed.
        const qreal dot = pressed ? 4.0 : hovered ? 6.0 : 5.0;
        p.setBrush(enabled ? pal.accent(AccentRole::OnFill)
                           : pal.color(ColorRole::SolidBackground));
        p.drawEllipse(c, dot, dot);
    } else {
        // Both flags already include the enabled state, so a disabled button falls through to the
        // plain fill.
        p.setBrush(pal.color(pressed   ? ColorRole::ControlFillPressed
                             : hovered ? ColorRole::ControlFillHover
                                       : ColorRole::ControlFill));
        p.setPen(QPen(pal.color(enabled ? ColorRole::ControlStrongBorder : ColorRole::TextDisabled),
                      1.0));
        p.drawEllipse(box.adjusted(0.5, 0.5, -0.5, -0.5));
        // Shows a small dot before the button is checked, with the same 4 px radius as a pressed
        // checked one.
        if (pressed) {
            p.setPen(Qt::NoPen);
            p.setBrush(pal.color(ColorRole::ControlStrongBorder));
            p.drawEllipse(c, 4.0, 4.0);
        }
    }

    if (detail::showsFocusRing(this)) {
        // The brush left from the indicator would otherwise fill the ring's ellipse and cover what
        // was just drawn.
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(pal.color(ColorRole::FocusRing), 1.5));
        p.drawEllipse(box.adjusted(-1.5, -1.5, 1.5, 1.5));
    }

    if (!text().isEmpty()) {
        p.setPen(pal.color(enabled ? ColorRole::TextPrimary : ColorRole::TextDisabled));
        const int x = kPad + kIndicator + kTextGap;
        const QRect textRect(x, 0, width() - x, height());
        p.drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                   fontMetrics().elidedText(text(), Qt::ElideRight, textRect.width()));
    }
}

} // namespace fluent

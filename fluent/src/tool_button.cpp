/*
 * Paints a flat icon button whose background shows only under the mouse or while pressed; fill,
 * focus ring and icon are drawn by hand in that order. Enter is turned into a click here, and
 * other keys go on to QToolButton.
 */
#include "fluent/tool_button.h"

#include "fluent/theme.h"

#include "focus_ring.h"

#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>

namespace fluent {

TransparentToolButton::TransparentToolButton(QWidget *parent)
    : QToolButton(parent) {
    setAttribute(Qt::WA_Hover);
    detail::trackFocusSource(this);
    setIconSize(QSize(16, 16));
    setCursor(Qt::ArrowCursor);
    setAutoRaise(true);
}

TransparentToolButton::TransparentToolButton(const QIcon &icon, QWidget *parent)
    : TransparentToolButton(parent) {
    setIcon(icon);
}

QSize TransparentToolButton::sizeHint() const {
    // Leaves 8 pixels on each side of the icon, so 32 by 32 for the 16-pixel icon set in the
    // constructor.
    return iconSize() + QSize(16, 16);
}

void TransparentToolButton::paintEvent(QPaintEvent *) {
    const Palette &pal = fluent::palette();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const bool enabled = isEnabled();
    if (enabled && (isDown() || underMouse())) {
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
        p.fillPath(path,
                   pal.color(isDown() ? ColorRole::SubtleFillPressed : ColorRole::SubtleFillHover));
    }
    if (detail::showsFocusRing(this)) {
        p.setPen(QPen(pal.color(ColorRole::FocusRing), 1.5));
        p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 4, 4);
    }
    const QRect iconRect(
        QPoint((width() - iconSize().width()) / 2, (height() - iconSize().height()) / 2),
        iconSize());
    if (isDown())
        p.setOpacity(0.7);
    icon().paint(&p, iconRect, Qt::AlignCenter, enabled ? QIcon::Normal : QIcon::Disabled);
}

// Keypad Enter arrives with KeypadModifier set, so that bit is masked out; with Ctrl, Shift or
// another modifier held, the key goes to the base class.
void TransparentToolButton::keyPressEvent(QKeyEvent *event) {
    // Enter presses it as Space does.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
        !(event->modifiers() & ~Qt::KeypadModifier)) {
        // A held key clicks once; its repeats are still accepted, so they do not travel on to the
        // parent.
        if (!event->isAutoRepeat())
            click();
        event->accept();
        return;
    }
    QToolButton::keyPressEvent(event);
}

} // namespace fluent

#pragma once

#include <QtGlobal>

class QColor;
class QPainter;
class QRectF;
class QWidget;

namespace fluent::detail {

// Stacking bands of the widgets the layer lays over a window. Overlay dialogs
// and window-level callouts share one band (they keep the order in which they
// were raised); notice hosts stay above all of them.
enum class OverlayLayer { None = 0, Overlay = 1, Notice = 2 };

void setOverlayLayer(QWidget *widget, OverlayLayer layer);
OverlayLayer overlayLayer(const QWidget *widget);

// Raises the window's overlay band above its ordinary children, and the notice
// band above that, keeping the order within each band. Cheap and idempotent:
// every layer widget calls it when the window gains a child.
void restackOverlays(QWidget *window);

// Paints a soft shadow around a rounded box by layering faint rounded rectangles
// that fade out over `blur` pixels; `color`'s alpha is the darkest it gets.
void paintSoftShadow(QPainter &painter, const QRectF &box, qreal radius, const QColor &color,
                     int blur, qreal offsetY);

} // namespace fluent::detail

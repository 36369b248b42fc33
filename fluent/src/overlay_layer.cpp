#include "overlay_layer.h"

#include <QColor>
#include <QPainter>
#include <QPainterPath>
#include <QVariant>
#include <QWidget>

namespace fluent::detail {

namespace {
constexpr char kLayerProperty[] = "_fluent_overlay_layer";
}

void setOverlayLayer(QWidget *widget, OverlayLayer layer) {
    widget->setProperty(kLayerProperty, int(layer));
}

OverlayLayer overlayLayer(const QWidget *widget) {
    return OverlayLayer(widget->property(kLayerProperty).toInt());
}

void restackOverlays(QWidget *window) {
    if (!window)
        return;
    // children() lists the widgets bottom to top; raising each band in that
    // order keeps its inner order.
    const QObjectList children = window->children();
    for (OverlayLayer band : {OverlayLayer::Overlay, OverlayLayer::Notice}) {
        for (QObject *child : children) {
            auto *w = qobject_cast<QWidget *>(child);
            if (w && !w->isWindow() && overlayLayer(w) == band)
                w->raise();
        }
    }
}

void paintSoftShadow(QPainter &painter, const QRectF &box, qreal radius, const QColor &color,
                     int blur, qreal offsetY) {
    if (blur <= 0 || color.alpha() == 0)
        return;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    // Ring i adds the difference of a quadratic fall-off between i-1 and i, so
    // the layers sum to `color` at the box's edge and to nothing at `blur`.
    const auto falloff = [blur](int d) {
        const double t = 1.0 - double(d) / blur;
        return t * t;
    };
    for (int i = blur; i >= 1; --i) {
        QColor c = color;
        c.setAlphaF(float(color.alphaF() * (falloff(i - 1) - falloff(i))));
        QPainterPath path;
        path.addRoundedRect(box.adjusted(-i, -i, i, i).translated(0, offsetY), radius + i,
                            radius + i);
        painter.fillPath(path, c);
    }
    painter.restore();
}

} // namespace fluent::detail

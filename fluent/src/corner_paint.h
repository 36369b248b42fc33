#pragma once

#include <QList>
#include <QPainter>
#include <QPainterPath>
#include <QRegion>

namespace fluent::detail {

// Large antialiased shapes cost the raster engine a span per row of pixels, blended in parallel
// on Qt's pool threads and waited for. Most of a rounded card is plain rectangle: paint that
// part with rectangle fills and only the corner boxes antialiased, clipped to each box. Inside
// a box the same path is rasterized as before; outside, the shape covers whole pixels, so the
// pixels are the same.

// Fills `shape` (which fills `bounds` but for its rounded `corners`) with `brush`.
inline void fillRoundedShape(QPainter &p, const QPainterPath &shape, const QRect &bounds,
                             const QList<QRect> &corners, const QBrush &brush) {
    QRegion body(bounds);
    for (const QRect &corner : corners)
        body -= corner;
    for (const QRect &part : body)
        p.fillRect(part, brush);
    for (const QRect &corner : corners) {
        p.save();
        p.setClipRect(corner, Qt::IntersectClip);
        p.setRenderHint(QPainter::Antialiasing);
        p.fillPath(shape, brush);
        p.restore();
    }
}

// Draws `draw` (a 1 px stroke whose straight runs lie on pixel centres) with `pen`, antialiased,
// inside each corner box, and fills `straight`: the pixels of the straight runs outside them.
template <typename Draw>
void strokeRoundedShape(QPainter &p, const QPen &pen, const QList<QRect> &corners,
                        const QList<QRect> &straight, Draw draw) {
    for (const QRect &run : straight) {
        if (!run.isEmpty())
            p.fillRect(run, pen.brush());
    }
    for (const QRect &corner : corners) {
        p.save();
        p.setClipRect(corner, Qt::IntersectClip);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        draw();
        p.restore();
    }
}

} // namespace fluent::detail

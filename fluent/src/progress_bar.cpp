/*
 * Draws a thin accent segment that sweeps from left to right for as long as work is running, and
 * nothing otherwise. setRunning starts or stops the looping animation, each of whose values is
 * stored in m_phase and triggers a repaint; paintEvent turns that phase into a position.
 */
#include "fluent/progress_bar.h"

#include "fluent/motion.h"
#include "fluent/theme.h"

#include <QPainter>
#include <QPainterPath>
#include <QVariantAnimation>

namespace fluent {

namespace {
constexpr int kHeight = 3;
constexpr int kRunMs = 1600;
} // namespace

IndeterminateProgressBar::IndeterminateProgressBar(QWidget *parent)
    : QWidget(parent)
    , m_animation(new QVariantAnimation(this)) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFixedHeight(kHeight);
    m_animation->setStartValue(0.0);
    m_animation->setEndValue(1.0);
    m_animation->setDuration(kRunMs);
    // -1 repeats the sweep until stop() is called.
    m_animation->setLoopCount(-1);
    m_animation->setEasingCurve(QEasingCurve::InOutSine);
    connect(m_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant &v) {
        m_phase = v.toReal();
        update();
    });
}

void IndeterminateProgressBar::setRunning(bool running) {
    if (running == m_running)
        return;
    m_running = running;
    // The phase used when nothing animates: 0.5 centres the segment, at x = 70 for a width of 200
    // and a segment of 60.
    m_phase = 0.5;
    // With animations off the bar still shows a steady segment, so work stays visible.
    if (running && motion::enabled())
        m_animation->start();
    else
        m_animation->stop();
    update();
}

QSize IndeterminateProgressBar::sizeHint() const {
    return QSize(120, kHeight);
}

void IndeterminateProgressBar::paintEvent(QPaintEvent *) {
    if (!m_running)
        return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal w = width();
    const qreal segment = qMax<qreal>(40.0, w * 0.3);
    // At width 200 the segment of 60 travels from -60 to 200, out of sight at both ends, so the
    // jump between loops is not seen.
    const qreal x = -segment + (w + segment) * m_phase;
    // Clipping before rounding keeps the visible part's ends round at the widget's edges.
    const QRectF bar = QRectF(x, 0, segment, height()).intersected(QRectF(rect()));
    if (bar.isEmpty())
        return;
    QPainterPath path;
    path.addRoundedRect(bar, height() / 2.0, height() / 2.0);
    p.fillPath(path, fluent::palette().accent(AccentRole::Fill));
}

} // namespace fluent

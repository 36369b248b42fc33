#include "fluent/smooth_scroll.h"

#include "fluent/motion.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QScrollBar>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>
#include <vector>

namespace fluent {

namespace {

constexpr int kFrameInterval = 16; // ~60 frames per second
constexpr int kNotch = 120;        // angle delta of one wheel notch

double weight(SmoothMode mode, int i, int frames) {
    switch (mode) {
    case SmoothMode::NoSmooth:
    case SmoothMode::Constant:
        return 1.0;
    case SmoothMode::Linear:
        return double(frames - i);
    case SmoothMode::Quadratic:
        return double(frames - i) * double(frames - i);
    case SmoothMode::Cosine:
        // A bell over the run, sampled at the middle of each frame: never zero.
        return (1.0 - std::cos(2.0 * std::numbers::pi * (i + 0.5) / frames)) / 2.0;
    }
    return 1.0;
}

} // namespace

QList<int> smoothScrollSteps(int delta, int frames, SmoothMode mode) {
    if (frames < 2 || mode == SmoothMode::NoSmooth)
        return {delta};

    // Largest remainders: floor every ideal share, then hand the pixels left
    // over to the shares that lost most, earlier frames first on ties. A share
    // never drops below a smaller ideal one, so the shape survives rounding.
    const qint64 magnitude = std::abs(qint64(delta));
    const size_t n = size_t(frames);
    std::vector<double> ideal(n);
    double total = 0.0;
    for (size_t i = 0; i < n; ++i) {
        ideal[i] = weight(mode, int(i), frames);
        total += ideal[i];
    }
    std::vector<qint64> share(n);
    std::vector<double> lost(n);
    qint64 sum = 0;
    for (size_t i = 0; i < n; ++i) {
        const double exact = double(magnitude) * ideal[i] / total;
        share[i] = qint64(std::floor(exact));
        lost[i] = exact - double(share[i]);
        sum += share[i];
    }
    std::vector<size_t> order(n);
    std::iota(order.begin(), order.end(), size_t(0));
    std::stable_sort(order.begin(), order.end(),
                     [&lost](size_t a, size_t b) { return lost[a] > lost[b]; });
    qint64 rest = magnitude - sum;
    // Floating-point error may leave the floors off by a pixel either way.
    for (size_t k = 0; rest > 0; k = (k + 1) % order.size(), --rest)
        ++share[order[k]];
    for (size_t k = order.size(); rest < 0; k = k == 0 ? order.size() : k) {
        --k;
        if (share[order[k]] > 0) {
            --share[order[k]];
            ++rest;
        }
    }

    QList<int> steps;
    steps.reserve(frames);
    for (qint64 s : share)
        steps.append(int(delta < 0 ? -s : s));
    return steps;
}

SmoothScroll::SmoothScroll(QAbstractScrollArea *area, Qt::Orientation orientation)
    : QObject(area)
    , m_area(area)
    , m_orientation(orientation) {
    m_timer.setInterval(kFrameInterval);
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, &SmoothScroll::advance);
    if (area && area->viewport()) {
        m_viewport = area->viewport();
        m_viewport->installEventFilter(this);
    }
}

// Qt drops the filter with us; the viewport may already be gone when the area
// deletes its children.
SmoothScroll::~SmoothScroll() = default;

void SmoothScroll::setMode(SmoothMode mode) {
    if (mode == m_mode)
        return;
    stop();
    m_mode = mode;
}

void SmoothScroll::setDuration(int ms) {
    m_duration = qMax(0, ms);
}

bool SmoothScroll::isRunning() const {
    return m_next < m_steps.size();
}

int SmoothScroll::remaining() const {
    qint64 sum = 0;
    for (qsizetype i = m_next; i < m_steps.size(); ++i)
        sum += m_steps[i];
    return int(sum);
}

QScrollBar *SmoothScroll::bar() const {
    if (!m_area)
        return nullptr;
    return m_orientation == Qt::Vertical ? m_area->verticalScrollBar()
                                         : m_area->horizontalScrollBar();
}

bool SmoothScroll::eventFilter(QObject *watched, QEvent *event) {
    if (event->type() == QEvent::Wheel && watched == m_viewport)
        return handleWheel(static_cast<QWheelEvent *>(event));
    return QObject::eventFilter(watched, event);
}

bool SmoothScroll::handleWheel(QWheelEvent *event) {
    QScrollBar *scrollBar = bar();
    if (!event || !scrollBar || m_mode == SmoothMode::NoSmooth)
        return false;
    // Zoom, page-wise and sideways scrolling stay Qt's.
    if (event->modifiers() & ~Qt::KeyboardModifiers(Qt::KeypadModifier))
        return false;
    const bool vertical = m_orientation == Qt::Vertical;
    const QPoint angle = event->angleDelta();
    const QPoint pixels = event->pixelDelta();
    const int along = vertical ? angle.y() : angle.x();
    const int across = vertical ? angle.x() : angle.y();
    const bool touchpad = !pixels.isNull() || event->phase() != Qt::NoScrollPhase;
    if (touchpad) {
        const int pixelsAlong = vertical ? pixels.y() : pixels.x();
        const int pixelsAcross = vertical ? pixels.x() : pixels.y();
        if (pixels.isNull() ? std::abs(across) > std::abs(along)
                            : std::abs(pixelsAcross) > std::abs(pixelsAlong))
            return false;
        // The finger leads: whatever a wheel run still had to do is dropped.
        stop();
        if (!pixels.isNull()) {
            scrollBy(-pixelsAlong);
        } else {
            const double exact = -double(along) / kNotch * QApplication::wheelScrollLines() *
                                     scrollBar->singleStep() +
                                 m_fraction;
            const int whole = int(std::trunc(exact));
            m_fraction = exact - whole;
            scrollBy(whole);
        }
        event->accept();
        return true;
    }
    if (along == 0 || std::abs(across) > std::abs(along))
        return false;

    // Qt's own distance for the same notch, so that switching modes keeps the pace.
    const double exact =
        -double(along) / kNotch * QApplication::wheelScrollLines() * scrollBar->singleStep() +
        m_fraction;
    const int whole = int(std::trunc(exact));
    m_fraction = exact - whole;

    const int value = scrollBar->value();
    const qint64 wanted = qint64(value) + remaining() + whole;
    const int target = int(std::clamp<qint64>(wanted, scrollBar->minimum(), scrollBar->maximum()));
    if (target == value && !isRunning()) {
        // Nothing to move (at an end): let the event go on to a parent area.
        m_fraction = 0.0;
        return false;
    }
    startRun(target - value);
    event->accept();
    return true;
}

void SmoothScroll::startRun(int distance) {
    const int ms = motion::duration(m_duration);
    const int frames = qMax(1, (ms + kFrameInterval / 2) / kFrameInterval);
    m_steps = smoothScrollSteps(distance, frames, m_mode);
    m_next = 0;
    if (frames == 1) {
        advance();
        return;
    }
    if (!m_timer.isActive())
        m_timer.start();
}

void SmoothScroll::advance() {
    if (!isRunning()) {
        m_timer.stop();
        return;
    }
    scrollBy(m_steps[m_next++]);
    if (!isRunning()) {
        m_timer.stop();
        m_steps.clear();
        m_next = 0;
    }
}

void SmoothScroll::stop() {
    m_timer.stop();
    m_steps.clear();
    m_next = 0;
}

void SmoothScroll::scrollBy(int pixels) {
    if (QScrollBar *scrollBar = bar(); scrollBar && pixels != 0)
        scrollBar->setValue(int(std::clamp<qint64>(qint64(scrollBar->value()) + pixels,
                                                   scrollBar->minimum(), scrollBar->maximum())));
}

} // namespace fluent

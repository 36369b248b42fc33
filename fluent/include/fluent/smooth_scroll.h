#pragma once

#include "fluent/fluent_export.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QWidget>

class QAbstractScrollArea;
class QScrollBar;
class QWheelEvent;

namespace fluent {

// How a wheel notch is spread over the frames of its run. NoSmooth leaves
// wheel events to Qt's own scrolling.
enum class SmoothMode { NoSmooth, Constant, Linear, Quadratic, Cosine };

// Splits `delta` pixels into `frames` integer steps shaped by `mode`:
// Constant gives equal steps, Linear steps falling linearly, Quadratic steps
// falling quadratically (ease-out), Cosine a cosine bell (slow, fast, slow).
// The steps always add up to `delta` exactly, and their magnitudes follow the
// shape (rounding never reverses it). NoSmooth and frames < 2 give one step.
FLUENT_EXPORT QList<int> smoothScrollSteps(int delta, int frames, SmoothMode mode);

// Animates mouse-wheel scrolling of one scroll bar of a scroll area.
//
// Wheel notches (angle deltas) start a run of about 60 frames per second over
// duration(); a notch that arrives during a run is added to what the run still
// has to scroll, and the sum becomes one new run towards one target. Touchpad
// input (pixel deltas, or any scroll phase) scrolls at once. Events with
// modifiers or along the other axis, and every event in NoSmooth mode, are
// left to Qt unchanged. The scroll bar's range bounds every target.
class FLUENT_EXPORT SmoothScroll : public QObject {
    Q_OBJECT
public:
    // Watches `area`'s viewport; owned by `area` unless reparented.
    explicit SmoothScroll(QAbstractScrollArea *area, Qt::Orientation orientation = Qt::Vertical);
    ~SmoothScroll() override;

    SmoothMode mode() const { return m_mode; }
    // Switching modes stops a run in flight where it is.
    void setMode(SmoothMode mode);

    Qt::Orientation orientation() const { return m_orientation; }

    // Length of a run at normal speed (ms); motion::duration() shortens it to a
    // single step when animations are off.
    int duration() const { return m_duration; }
    void setDuration(int ms);

    bool isRunning() const;
    // Pixels the run in flight has yet to scroll (signed).
    int remaining() const;

    // Handles a wheel event aimed at the area; true when it was consumed.
    bool handleWheel(QWheelEvent *event);

public Q_SLOTS:
    // Applies the next frame of the run in flight; the run's timer calls it, and
    // tests may call it to drive a run by hand.
    void advance();
    void stop();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QScrollBar *bar() const;
    void startRun(int distance);
    void scrollBy(int pixels);

    QPointer<QAbstractScrollArea> m_area;
    QPointer<QWidget> m_viewport;
    Qt::Orientation m_orientation;
    SmoothMode m_mode = SmoothMode::Constant;
    int m_duration = 400;
    QTimer m_timer;
    QList<int> m_steps;
    qsizetype m_next = 0;
    double m_fraction = 0.0; // sub-pixel rest of high-resolution wheels
};

} // namespace fluent

#pragma once

#include "fluent/fluent_export.h"

#include <QWidget>

class QVariantAnimation;

namespace fluent {

// A thin bar that shows work of unknown length: an accent segment running from
// left to right while it is running, nothing at all while it is not. It keeps
// its height either way, so starting and stopping never moves the layout, and
// it takes no input.
class FLUENT_EXPORT IndeterminateProgressBar : public QWidget {
    Q_OBJECT
public:
    explicit IndeterminateProgressBar(QWidget *parent = nullptr);

    bool isRunning() const { return m_running; }
    void setRunning(bool running);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QVariantAnimation *m_animation = nullptr;
    qreal m_phase = 0; // 0..1 through one run of the segment
    bool m_running = false;
};

} // namespace fluent

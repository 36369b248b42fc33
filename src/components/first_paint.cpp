/*
 * Holds work back until a widget's first paint event, then runs it once from the event loop. The
 * watcher is a child of the widget and the timer's context object, so destroying the widget
 * cancels the work.
 */
#include "components/first_paint.h"

#include <QEvent>
#include <QPointer>
#include <QTimer>
#include <QWidget>

namespace {

class FirstPaintWatch : public QObject {
public:
    FirstPaintWatch(QWidget *widget, std::function<void()> work)
        : QObject(widget)
        , work(std::move(work)) {
        widget->installEventFilter(this);
    }

    bool eventFilter(QObject *watched, QEvent *event) override {
        if (event->type() == QEvent::Paint && !seen) {
            seen = true;
            watched->removeEventFilter(this);
            // The frame is not done until its paint events have all been handled.
            QTimer::singleShot(0, this, [this] {
                // Moved to a local because the work may delete the widget, and this watcher with
                // it; nothing here touches a member afterwards.
                const std::function<void()> run = std::move(work);
                deleteLater();
                run();
            });
        }
        return false;
    }

private:
    std::function<void()> work;
    bool seen = false;
};

} // namespace

void after_first_paint(QWidget *widget, std::function<void()> work) {
    new FirstPaintWatch(widget, std::move(work));
}

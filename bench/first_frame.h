#pragma once

// Reports the end of the first frame of a start-up measurement: the first paint event, and
// the events of that frame after it, have been handled once a zero timer posted from it runs.
// Then prints "painted" and leaves at once.
#include <QEvent>
#include <QObject>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

class FirstFrame : public QObject {
public:
    bool eventFilter(QObject *, QEvent *event) override {
        if (event->type() == QEvent::Paint && !seen) {
            seen = true;
            QTimer::singleShot(0, [] {
                std::printf("painted\n");
                std::fflush(stdout);
                std::_Exit(0);
            });
        }
        return false;
    }

private:
    bool seen = false;
};

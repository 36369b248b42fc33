#include "fluent/scroll_area.h"

#include <QEvent>

namespace fluent {

ScrollArea::ScrollArea(QWidget *parent)
    : QScrollArea(parent) {
    setFrameShape(QFrame::NoFrame);
    setAutoFillBackground(false);
    viewport()->setAutoFillBackground(false);
}

bool ScrollArea::eventFilter(QObject *watched, QEvent *event) {
    // QScrollArea::setWidget() makes the content widget fill its background and
    // then filters its events; undo the fill before it is first painted.
    if (watched == widget() && (event->type() == QEvent::Polish || event->type() == QEvent::Show)) {
        widget()->setAutoFillBackground(false);
    }
    return QScrollArea::eventFilter(watched, event);
}

} // namespace fluent

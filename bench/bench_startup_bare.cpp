// The bare Qt window that bench_startup measures the program against: Qt Widgets alone, one
// empty window of the same size; prints "painted" once its first frame is done.
#include "first_frame.h"

#include <QApplication>
#include <QWidget>

int main(int argc, char **argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    FirstFrame frame;
    app.installEventFilter(&frame);
    QWidget window;
    window.resize(1000, 760);
    window.show();
    return QApplication::exec();
}

// The bare Qt window that bench_startup measures the program against: Qt Widgets alone, one
// empty window of the same size; prints its steps and "painted" once its first frame is done.
// With --text the window shows one line of Chinese, so that the fonts are looked up and loaded
// as well.
#include "first_frame.h"

#include <QApplication>
#include <QLabel>
#include <QWidget>

int main(int argc, char **argv) {
    first_frame::note("main");
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    FirstFrame frame;
    app.installEventFilter(&frame);
    first_frame::note("application object");
    QWidget window;
    window.resize(1000, 760);
    if (argc > 1 && qstrcmp(argv[1], "--text") == 0) {
        auto *label = new QLabel(QStringLiteral("插件注册表"), &window);
        label->move(20, 20);
    }
    first_frame::note("window built");
    window.show();
    first_frame::note("shown");
    return QApplication::exec();
}

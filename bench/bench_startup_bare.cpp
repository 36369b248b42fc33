// The bare Qt window that bench_startup measures the program against: Qt Widgets alone, one
// empty window of the same size; prints "painted" once its first frame is done.
#include <QApplication>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <cstdlib>

namespace {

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

} // namespace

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

// Saves what the X display shows to an image file, e.g. a window running under xvfb-run.
// Usage: brenmoor-screengrab OUTPUT.png

#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>

#include <cstdio>

int main(int argc, char *argv[]) {
    // The display's own contents are wanted, whatever platform the caller's environment names.
    qputenv("QT_QPA_PLATFORM", "xcb");
    QGuiApplication app(argc, argv);
    const QStringList args = QGuiApplication::arguments();
    if (args.size() != 2) {
        std::fprintf(stderr, "usage: brenmoor-screengrab OUTPUT.png\n");
        return 2;
    }
    QScreen *screen = QGuiApplication::primaryScreen();
    const QPixmap pixmap = screen ? screen->grabWindow(0) : QPixmap();
    if (pixmap.isNull()) {
        std::fprintf(stderr, "brenmoor-screengrab: could not read the screen\n");
        return 1;
    }
    if (!pixmap.save(args.at(1))) {
        std::fprintf(stderr, "brenmoor-screengrab: could not write %s\n", qPrintable(args.at(1)));
        return 1;
    }
    return 0;
}

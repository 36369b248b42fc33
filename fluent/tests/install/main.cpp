// Built against an installed copy of the layer: shows a widget with one of its icons and its
// Chinese caption. Exits non-zero, saying why, when the icons or the translation did not come
// along with the static library.

#include <fluent/icon.h>
#include <fluent/push_button.h>
#include <fluent/theme.h>
#include <fluent/translator.h>

#include <QApplication>
#include <QImage>
#include <QVBoxLayout>
#include <QWidget>

#include <cstdio>

namespace {

// How many pixels of `image` are at least half opaque and match `test`.
template <typename Test> int countPixels(const QImage &image, Test test) {
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (c.alpha() >= 128 && test(c))
                ++n;
        }
    return n;
}

bool fail(const char *what) {
    std::fprintf(stderr, "fluent_consumer: %s\n", what);
    return false;
}

bool run(const QString &shot) {
    fluent::Translator translator(QLocale(QLocale::Chinese, QLocale::China));
    if (translator.isEmpty())
        return fail("the zh_CN translation is not embedded");
    QApplication::installTranslator(&translator);
    if (fluent::okText() != QStringLiteral("确定"))
        return fail("the OK caption is not translated");

    // Painted from the embedded SVG; without it the engine paints nothing.
    const QImage glyph = fluent::icon(fluent::Icon::Search, Qt::red)
                             .pixmap(32, 32)
                             .toImage()
                             .convertToFormat(QImage::Format_ARGB32);
    if (countPixels(glyph, [](const QColor &c) { return c.red() > 200 && c.green() < 60; }) == 0)
        return fail("the search icon paints nothing");

    fluent::setTheme(fluent::ThemeMode::Light);
    QWidget window;
    auto *layout = new QVBoxLayout(&window);
    auto *button =
        new fluent::PrimaryPushButton(fluent::icon(fluent::Icon::Check), fluent::okText());
    layout->addWidget(button);
    window.show();
    QCoreApplication::processEvents();
    if (!button->isVisible())
        return fail("the button is not shown");
    const QImage image = window.grab().toImage().convertToFormat(QImage::Format_ARGB32);
    if (!shot.isEmpty())
        image.save(shot);
    // The primary button is filled with the accent colour.
    const QColor accent = fluent::palette().accent(fluent::AccentRole::Fill);
    const auto isAccent = [&](const QColor &c) {
        return qAbs(c.red() - accent.red()) < 8 && qAbs(c.green() - accent.green()) < 8 &&
               qAbs(c.blue() - accent.blue()) < 8;
    };
    if (countPixels(image, isAccent) < button->width() * button->height() / 4)
        return fail("the button is not painted in the accent colour");
    std::printf("fluent_consumer: shown %dx%d, caption %s\n", window.width(), window.height(),
                qPrintable(button->text()));
    return true;
}

} // namespace

int main(int argc, char *argv[]) {
    QApplication app(argc, argv);
    return run(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString()) ? 0 : 1;
}

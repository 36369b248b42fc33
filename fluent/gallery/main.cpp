// A window that shows every component of the widget layer; with --render it
// writes PNG stills of it in both themes instead.

#include "gallery_window.h"
#include "render.h"

#include "fluent/motion.h"
#include "fluent/theme.h"
#include "fluent/translator.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QTemporaryDir>

int main(int argc, char *argv[]) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("fluent-gallery"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Shows every component of the widget layer."));
    parser.addHelpOption();
    const QCommandLineOption render(QStringLiteral("render"),
                                    QStringLiteral("Write PNG stills of both themes into <dir>."),
                                    QStringLiteral("dir"));
    parser.addOption(render);
    parser.process(app);

    const QLocale chinese(QLocale::Chinese, QLocale::China);
    fluent::Translator translator(chinese);
    QApplication::installTranslator(&translator);
    QTranslator qtTranslator;
    if (fluent::loadQtBaseTranslation(qtTranslator, chinese))
        QApplication::installTranslator(&qtTranslator);

    // The settings live in a temporary file: the gallery leaves nothing behind.
    QTemporaryDir settingsDir;
    if (!settingsDir.isValid()) {
        qCritical("fluent-gallery: cannot create a temporary folder for the settings");
        return 1;
    }
    gallery::Config config;
    config.load(settingsDir.filePath(QStringLiteral("gallery.json")));
    QObject::connect(&config, &fluent::ConfigStore::themeChanged, &fluent::setTheme);
    QObject::connect(&config, &fluent::ConfigStore::themeColorChanged, &fluent::setThemeColor);
    fluent::setTheme(config.themeMode.valueAs<fluent::ThemeMode>());
    fluent::setThemeColor(config.themeColor.color());

    // Stills are taken with animations off; switched off before any widget starts one.
    const bool rendering = parser.isSet(render);
    if (rendering)
        fluent::motion::setEnabled(false);
    gallery::GalleryWindow window(config);
    if (rendering)
        return gallery::renderGallery(window, config, parser.value(render)) ? 0 : 1;

    window.resize(1100, 780);
    window.show();
    return QApplication::exec();
}

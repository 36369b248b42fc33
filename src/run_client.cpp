#include "run_client.h"

#include "common/app_font.h"
#include "common/chinese_texts.h"
#include "common/config.h"
#include "components/main_window.h"
#include "fluent/icon.h"
#include "fluent/theme.h"

#include <QApplication>

#include <fontconfig/fontconfig.h>

#include <thread>

int run_client(int argc, char **argv, const ClientHooks &hooks) {
    set_start_step_sink(hooks.step);
    start_step("main");
    // Fontconfig reads and parses its whole configuration (dozens of XML files, a few ms)
    // before the first font can be looked up; that runs beside the settings, the
    // application object and the theme, which need no font.
    std::thread fontconfig([] { FcInit(); });

    // The settings are read before anything is built from them. A file that cannot be used
    // leaves its items at their defaults; a folder that cannot be written only means that
    // changes last for this run (the settings page says so when one fails to save).
    Config config;
    load_installed_settings(config);
    start_step("settings read");

    QApplication app(argc, argv);
    QApplication::setOrganizationName(ORG_NAME);
    QApplication::setApplicationName(APP_NAME);
    if (hooks.application_built)
        hooks.application_built(app);
    start_step("application object");
    const ChineseTexts texts;
    start_step("translators");
    fluent::setThemeAndColor(config.theme(), config.themeColor.color());
    fluent::prepareIcons();
    start_step("theme");
    // Joined before Qt first asks fontconfig for a font, which then finds it set up.
    fontconfig.join();
    apply_chinese_font();
    start_step("font");

    ApiWorker::Options options;
    if (!hooks.base_url.isEmpty())
        options.base_url = hooks.base_url;
    MainWindow window(QStringLiteral("插件Brenmoor ") + VERSION, 1000, 760, std::move(options),
                      nullptr, /*remember_sign_in=*/true);
    start_step("window built");
    window.show();
    start_step("shown");
    return QApplication::exec();
}

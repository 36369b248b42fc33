#include "common/app_font.h"
#include "common/chinese_texts.h"
#include "common/config.h"
#include "components/main_window.h"

#include <QApplication>

#include <curl/curl.h>

namespace {

// libcurl's global state is set up once, before any thread starts, and torn down last.
struct CurlGlobal {
    CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
    ~CurlGlobal() { curl_global_cleanup(); }
    CurlGlobal(const CurlGlobal &) = delete;
    CurlGlobal &operator=(const CurlGlobal &) = delete;
};

} // namespace

int main(int argc, char *argv[]) {
    // The logo is registered with the resource system as the program loads.
    const CurlGlobal curl;

    // The settings are read before anything is built from them. A file that cannot be used
    // leaves its items at their defaults; a folder that cannot be written only means that
    // changes last for this run (the settings page says so when one fails to save).
    Config config;
    load_installed_settings(config);

    QApplication app(argc, argv);
    QApplication::setOrganizationName(ORG_NAME);
    QApplication::setApplicationName(APP_NAME);
    apply_chinese_font();
    const ChineseTexts texts;

    MainWindow window(QStringLiteral("插件Brenmoor ") + VERSION, 1000, 760, ApiWorker::Options(),
                      nullptr, /*remember_sign_in=*/true);
    window.show();
    return QApplication::exec();
}

#pragma once

#include "fluent/config.h"
#include "fluent/smooth_scroll.h"

#include <QString>

// The application's identity.
inline const QString VERSION = QStringLiteral("1.0.0");
inline const QString ORG_NAME = QStringLiteral("Vestrel");
inline const QString APP_NAME = QStringLiteral("BrenmoorClient");

// The per-user application folder, worked out and created on the first call (main() makes
// that call before it builds anything else) and the same for the rest of the run.
const QString &APP_DIR();

// The settings file's name inside the application folder.
inline const QString CONFIG_FILE_NAME = QStringLiteral("config.json");

// The program's settings, beside the store's own theme mode and accent colour.
class Config : public fluent::ConfigStore {
    Q_OBJECT
public:
    explicit Config(QObject *parent = nullptr);
    ~Config() override;

    // Whether switching pages is animated; read once, while the window is built.
    fluent::ConfigItem switch_animation{this,
                                        QStringLiteral("Personalize"),
                                        QStringLiteral("SwitchAnimation"),
                                        true,
                                        std::make_unique<fluent::BoolValidator>(),
                                        true};
    // How the extension table scrolls; read once, while the list page is built.
    fluent::OptionsConfigItem smooth_mode{this,
                                          QStringLiteral("Personalize"),
                                          QStringLiteral("SmoothMode"),
                                          fluent::SmoothMode::Constant,
                                          {{fluent::SmoothMode::NoSmooth, "NoSmooth"},
                                           {fluent::SmoothMode::Constant, "Constant"},
                                           {fluent::SmoothMode::Linear, "Linear"},
                                           {fluent::SmoothMode::Quadratic, "Quadratic"},
                                           {fluent::SmoothMode::Cosine, "Cosine"}},
                                          true};
};

// The one settings store of the run. main() creates it, reads it from the application
// folder and installs it with set_cfg() before the window is built. Where none is installed
// (tests that do not care about settings) cfg() is a store of defaults that has no file, so
// nothing is ever written on its behalf.
Config &cfg();
// Installs `store` as cfg(); nullptr goes back to the store of defaults. A store that is
// destroyed while installed uninstalls itself.
void set_cfg(Config *store);
// What main() does first: reads `store` from the settings file in the application folder and
// installs it as cfg(). A file that cannot be used leaves its items at their defaults.
void load_installed_settings(Config &store);

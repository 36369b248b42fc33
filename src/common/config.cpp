/*
 * Keeps a pointer to the settings store in use, which cfg() follows or else falls back to a store
 * of defaults. The pointer owns nothing, so a dying store must clear it.
 */
#include "common/config.h"

#include "common/utils.h"

#include <QDir>

namespace {

Config *installed = nullptr;

} // namespace

const QString &APP_DIR() {
    static const QString dir = get_app_dir(ORG_NAME, APP_NAME);
    return dir;
}

Config::Config(QObject *parent)
    : fluent::ConfigStore(parent) {}

Config::~Config() {
    if (installed == this) {
        installed = nullptr;
    }
}

Config &cfg() {
    if (installed) {
        return *installed;
    }
    // Made on first use, never at static initialisation.
    static Config defaults;
    return defaults;
}

void set_cfg(Config *store) {
    installed = store;
}

void load_installed_settings(Config &store) {
    // Loaded first, so cfg() never returns it unread.
    store.load(QDir(APP_DIR()).filePath(CONFIG_FILE_NAME));
    set_cfg(&store);
}

#include "common/config.h"

#include "common/utils.h"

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

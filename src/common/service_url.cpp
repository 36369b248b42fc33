/*
 * Decodes the build's UTF-8 base address once, during static initialisation.
 */
#include "common/service_url.h"

#include "common/build_config.h"

const QString BASE_URL = QString::fromUtf8(build_config::base_url);

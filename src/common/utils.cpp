#include "common/utils.h"

#include "common/build_config.h"

// --- The extension service ---------------------------------------------------------------

const QString BASE_URL = QString::fromUtf8(build_config::base_url);

APIException::APIException(const QString &message)
    : std::runtime_error(message.toStdString()) {}

QString APIException::message() const {
    return QString::fromUtf8(what());
}

#include "common/app_folders.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace {

// Creates `path` with its parents; false (with a warning) when it is not a folder afterwards.
bool make_folder(const QString &path) {
    if (QDir().mkpath(path) && QFileInfo(path).isDir()) {
        return true;
    }
    qWarning("Cannot create the folder %s", qPrintable(QDir::toNativeSeparators(path)));
    return false;
}

} // namespace

QString get_log_dir() {
    // Windows and macOS are worked out from the home folder alone, not from what the system
    // reports: the folder must stay where earlier versions put it.
    const QDir home = QDir::home();
#if defined(Q_OS_WIN)
    const QString base = home.filePath(QStringLiteral("AppData/Roaming"));
#elif defined(Q_OS_MACOS)
    const QString base = home.filePath(QStringLiteral("Library/Application Support"));
#else
    // Only an absolute $XDG_CONFIG_HOME counts, as the XDG rules say; Qt 6.4 also takes a
    // relative one.
    const QString xdg = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    const QString base =
        QDir::isAbsolutePath(xdg) ? QDir::cleanPath(xdg) : home.filePath(QStringLiteral(".config"));
#endif
    make_folder(base);
    return base;
}

QString get_app_dir(const QString &org_name, const QString &app_name) {
    const QString dir = QDir(get_log_dir()).filePath(org_name + QLatin1Char('/') + app_name);
    make_folder(dir);
    return dir;
}

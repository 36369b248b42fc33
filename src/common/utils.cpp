#include "common/utils.h"

#include "common/build_config.h"

#include "fluent/message_box.h"

#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QPointer>
#include <QPushButton>

#include <cmath>

// --- Safety marks ------------------------------------------------------------------------

const QList<int> SAFE{1, 0, -1, -2};

const QMap<int, QString> SAFE_MAP{
    {1, QStringLiteral("安全")},
    {0, QStringLiteral("未知")},
    {-1, QStringLiteral("不安全")},
    {-2, QStringLiteral("未记录")},
};

const QMap<int, fluent::Icon> SAFE_MAP_ICON{
    {1, fluent::Icon::Success},
    {0, fluent::Icon::Warning},
    {-1, fluent::Icon::Error},
    {-2, fluent::Icon::Information},
};

std::optional<int> safe_mark(const QVariant &value) {
    double number = 0;
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::Float:
        number = value.toDouble();
        break;
    default:
        return std::nullopt;
    }
    for (const int mark : SAFE) {
        if (number == mark) {
            return mark;
        }
    }
    return std::nullopt;
}

// --- The extension service ---------------------------------------------------------------

const QString BASE_URL = QString::fromUtf8(build_config::base_url);

// --- Messages ----------------------------------------------------------------------------

void show_quick_tip(QWidget *widget, const QString &caption, const QString &text) {
    // On the heap and watched: the window that owns the box may go away while it runs.
    QPointer<fluent::MessageBox> box = new fluent::MessageBox(caption, text, widget);
    box->hideCancelButton();
    // The confirm button keeps its own width at the right end of the row.
    box->buttonLayout()->insertStretch(0, 1);
    box->buttonLayout()->setStretch(1, 0);
    box->yesButton()->setMinimumWidth(100);
    box->setClosableOnMaskClicked(true);
    box->exec();
    delete box;
}

bool accept_warning(QWidget *widget, bool condition, const QString &caption, const QString &text) {
    if (!condition) {
        return false;
    }
    QPointer<fluent::MessageBox> box = new fluent::MessageBox(caption, text, widget);
    box->setClosableOnMaskClicked(false);
    const bool confirmed = box->exec() == QDialog::Accepted;
    delete box;
    return !confirmed;
}

// --- Folders -----------------------------------------------------------------------------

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
    const QDir home = QDir::home();
#if defined(Q_OS_WIN)
    const QString base = home.filePath(QStringLiteral("AppData/Roaming"));
#elif defined(Q_OS_MACOS)
    const QString base = home.filePath(QStringLiteral("Library/Application Support"));
#else
    // Only an absolute path counts, as the XDG rules say; anything else falls back.
    const QString xdg = qEnvironmentVariable("XDG_CONFIG_HOME");
    const QString base = !xdg.isEmpty() && QDir::isAbsolutePath(xdg)
                             ? QDir::cleanPath(xdg)
                             : home.filePath(QStringLiteral(".config"));
#endif
    make_folder(base);
    return base;
}

QString get_app_dir(const QString &org_name, const QString &app_name) {
    const QString dir = QDir(get_log_dir()).filePath(org_name + QLatin1Char('/') + app_name);
    make_folder(dir);
    return dir;
}

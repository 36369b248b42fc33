#pragma once

#include "common/api_errors.h"

#include "fluent/icon.h"

#include <QList>
#include <QMap>
#include <QString>
#include <QVariant>

#include <optional>

class QWidget;

// --- Safety marks ------------------------------------------------------------------------

// The four marks in display order: the order of the filter pills and of the editor's list.
extern const QList<int> SAFE;
// Each mark's label and icon (one of the widget layer's notice icons).
extern const QMap<int, QString> SAFE_MAP;
extern const QMap<int, fluent::Icon> SAFE_MAP_ICON;

// The mark a record's "SAFE" value stands for: only a JSON number equal to one of the four
// marks counts; a boolean, a text or null never does.
std::optional<int> safe_mark(const QVariant &value);

// --- The extension service ---------------------------------------------------------------

// The service's base address: an https origin and "/api/v1/ext", without a trailing slash.
// A constant of the build (BRENMOOR_BASE_URL).
extern const QString BASE_URL;

// --- Messages ----------------------------------------------------------------------------

// A modal one-button message over `widget`; a click on the mask closes it too.
void show_quick_tip(QWidget *widget, const QString &caption, const QString &text);

// Asks for confirmation when `condition` holds. True means the user declined (callers stop
// then); false means confirmed, or that nothing was asked.
bool accept_warning(QWidget *widget, bool condition,
                    const QString &caption = QStringLiteral("警告"),
                    const QString &text = QStringLiteral("你确定要继续吗？"));

// --- Folders -----------------------------------------------------------------------------

// The per-user base folder, created with its parents when missing: home + "AppData/Roaming"
// on Windows, home + "Library/Application Support" on macOS, and elsewhere $XDG_CONFIG_HOME
// when it holds an absolute path, otherwise home + ".config".
QString get_log_dir();

// The base folder joined with `org_name` and `app_name`, created with its parents when
// missing (an existing folder is left as it is). A folder that cannot be created is no
// reason to stop: the path is still returned, a warning is logged, and whoever writes there
// finds out then.
QString get_app_dir(const QString &org_name, const QString &app_name);

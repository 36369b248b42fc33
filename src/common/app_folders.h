#pragma once

#include <QString>

// The per-user base folder, created with its parents when missing: home + "AppData/Roaming"
// on Windows, home + "Library/Application Support" on macOS, and elsewhere $XDG_CONFIG_HOME
// when it holds an absolute path, otherwise home + ".config".
QString get_log_dir();

// The base folder joined with `org_name` and `app_name`, created with its parents when
// missing (an existing folder is left as it is). A folder that cannot be created is no
// reason to stop: the path is still returned, a warning is logged, and whoever writes there
// finds out then.
QString get_app_dir(const QString &org_name, const QString &app_name);

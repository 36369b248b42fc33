#pragma once

#include <QString>

namespace fluent {

class Theme;

// The application-wide style sheet that gives standard Qt widgets (text fields,
// combo popups, menus, scroll bars, headers, tool tips) the layer's look in the
// theme's current colours. Rebuilt on every theme or accent change.
QString applicationStyleSheet(const Theme &theme);

} // namespace fluent

#pragma once

#include <QIcon>

// The window icon, the embedded ":/logo.png", read at the first call (after the application
// object exists).
QIcon logo_icon();

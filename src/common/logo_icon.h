#pragma once

#include <QIcon>

// The window icon, the embedded ":/logo.png".
QIcon logo_icon();

#pragma once

#include "fluent/icon.h"

#include <QMap>

// Each mark's icon: one of the widget layer's notice icons.
extern const QMap<int, fluent::Icon> SAFE_MAP_ICON;

/*
 * Maps each mark to its icon, apart from the UI-free tables.
 */
#include "common/safety_mark_icons.h"

const QMap<int, fluent::Icon> SAFE_MAP_ICON{
    {1, fluent::Icon::Success},
    {0, fluent::Icon::Warning},
    {-1, fluent::Icon::Error},
    {-2, fluent::Icon::Information},
};

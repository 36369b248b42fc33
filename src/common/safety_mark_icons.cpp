/*
 * Covers the same four marks as SAFE_MAP, so a new mark needs an entry in both.
 */
#include "common/safety_mark_icons.h"

#include "common/protocol.h"

const QMap<int, fluent::Icon> SAFE_MAP_ICON{
    {protocol::mark::safe, fluent::Icon::Success},
    {protocol::mark::unknown, fluent::Icon::Warning},
    {protocol::mark::unsafe, fluent::Icon::Error},
    {protocol::mark::unrecorded, fluent::Icon::Information},
};

/*
 * Holds one process-wide switch; while it is off, requested durations become zero.
 */
#include "fluent/motion.h"

namespace fluent::motion {

namespace {
bool g_enabled = true;
}

bool enabled() {
    return g_enabled;
}

void setEnabled(bool on) {
    g_enabled = on;
}

int duration(int ms) {
    return g_enabled ? ms : 0;
}

} // namespace fluent::motion

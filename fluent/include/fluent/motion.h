#pragma once

#include "fluent/fluent_export.h"

namespace fluent::motion {

// Durations of the layer's animations, in one place (milliseconds).
inline constexpr int Fast = 120;   // hover fades, small state changes
inline constexpr int Normal = 250; // page switches, overlays appearing, expanders
inline constexpr int Slow = 400;   // notices sliding in and out

// One switch for every animation of the layer. When off, animated changes
// take effect at once; tests switch it off unless the animation is what they test.
FLUENT_EXPORT bool enabled();
FLUENT_EXPORT void setEnabled(bool on);

// `ms` when animations are on, 0 when they are off.
FLUENT_EXPORT int duration(int ms);

} // namespace fluent::motion

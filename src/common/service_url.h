#pragma once

#include <QString>

// The service's base address: an https origin and the protocol's base path, without a trailing
// slash.
// A constant of the build (BRENMOOR_BASE_URL).
extern const QString BASE_URL;

#pragma once

#include <QString>

// The service's base address: an https origin and "/api/v1/ext", without a trailing slash.
// A constant of the build (BRENMOOR_BASE_URL).
extern const QString BASE_URL;

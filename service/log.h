#pragma once

#include <string>
#include <string_view>

namespace brenmoor::service {

// "2026-12-15T07:52:57.123Z"
std::string log_timestamp();

// Writes one line to stderr, prefixed with the time; whole lines never interleave.
void log_line(std::string_view text);

} // namespace brenmoor::service

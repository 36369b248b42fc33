/*
 * Stamps messages with UTC time in milliseconds and sends each to stderr as one finished line.
 */
#include "log.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace brenmoor::service {

std::string log_timestamp() {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t seconds = system_clock::to_time_t(now);
    const auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    // The reentrant form fills our own tm, since several threads may log at once.
    gmtime_r(&seconds, &tm);
    char text[40];
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
    // Starts at strftime's terminating zero, so the fraction continues the same text.
    std::snprintf(text + n, sizeof text - n, ".%03dZ", static_cast<int>(millis));
    return text;
}

void log_line(std::string_view text) {
    std::string line = log_timestamp();
    line += ' ';
    line += text;
    line += '\n';
    // One write call per line: stdio locks the stream for it.
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

} // namespace brenmoor::service

/*
 * Passes steps to one atomically held function pointer; while it is null, a step does nothing.
 */
#include "common/start_trace.h"

#include <atomic>

namespace {
std::atomic<StartStepSink> installed_sink{nullptr};
}

void set_start_step_sink(StartStepSink sink) {
    installed_sink.store(sink, std::memory_order_release);
}

void start_step(const char *step) {
    // Loaded once, so the pointer tested is the one called.
    if (const StartStepSink sink = installed_sink.load(std::memory_order_acquire))
        sink(step);
}

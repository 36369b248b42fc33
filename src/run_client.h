#pragma once

#include "common/start_trace.h"

#include <QString>

#include <functional>

class QApplication;

// What a caller other than main() may add to the program's start: the start-up benchmark
// times the real start through run_client(), with these.
struct ClientHooks {
    // Receives each step of the start as it is done (common/start_trace.h).
    StartStepSink step = nullptr;
    // Called once the application object exists, before anything is built on it.
    std::function<void(QApplication &)> application_built;
    // The service's address instead of the build's.
    QString base_url;
};

// The program: settings, the application object, its texts and fonts, the window, the event
// loop. Returns the loop's result.
int run_client(int argc, char **argv, const ClientHooks &hooks = {});

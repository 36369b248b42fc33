#pragma once

// Marks in the program's start, for a start-up trace: each step calls start_step() when it is
// done. Nothing is recorded unless a sink is installed (the start-up benchmark installs one);
// the program itself writes no log.
using StartStepSink = void (*)(const char *step);

void set_start_step_sink(StartStepSink sink);
void start_step(const char *step);

#pragma once

// Reports the end of the first frame of a start-up measurement: the first paint event, and
// the events of that frame after it, have been handled once a zero timer posted from it runs.
// Then prints the steps noted so far ("step NAME NS", CLOCK_MONOTONIC nanoseconds, which the
// parent process compares with the moment it started the child), "painted", and leaves.
#include <QEvent>
#include <QObject>
#include <QTimer>

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace first_frame {

inline long long now_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1'000'000'000LL + t.tv_nsec;
}

inline long long gui_cpu_ns() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<long long>(t.tv_sec) * 1'000'000'000LL + t.tv_nsec;
}

struct Step {
    std::string name;
    long long at;
    long long cpu; // the GUI thread's CPU time by then; -1 when noted on another thread
};

struct Steps {
    std::mutex mutex;
    std::vector<Step> steps;
};

inline Steps &steps() {
    static Steps s;
    return s;
}

// Any thread may note a step (the worker's library load comes from its own).
inline void note(const char *step) {
    const long long at = now_ns();
    const long long cpu = gettid() == getpid() ? gui_cpu_ns() : -1;
    Steps &s = steps();
    const std::lock_guard lock(s.mutex);
    s.steps.push_back({step, at, cpu});
}

inline void print_and_exit() {
    note("first frame done");
    // The GUI thread's own share, which other processes' load moves far less than the wall
    // time: its CPU time and the page faults it took.
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    std::printf("gui-cpu\t%lld\n", gui_cpu_ns());
    std::printf("gui-faults\t%ld\n", usage.ru_minflt + usage.ru_majflt);
    {
        Steps &s = steps();
        const std::lock_guard lock(s.mutex);
        for (const Step &step : s.steps)
            std::printf("step %s\t%lld\t%lld\n", step.name.c_str(), step.cpu, step.at);
    }
    std::printf("painted\n");
    std::fflush(stdout);
    std::_Exit(0);
}

} // namespace first_frame

class FirstFrame : public QObject {
public:
    bool eventFilter(QObject *, QEvent *event) override {
        if (event->type() == QEvent::Paint && !seen) {
            seen = true;
            first_frame::note("first paint begins");
            QTimer::singleShot(0, [] { first_frame::print_and_exit(); });
        }
        return false;
    }

private:
    bool seen = false;
};

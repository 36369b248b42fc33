/*
 * Times one run of a piece of work in milliseconds and picks the middle value of several such
 * timings.
 */
#pragma once
// Wall-clock figures of the client benchmarks.
#include <QElapsedTimer>

#include <algorithm>
#include <functional>
#include <vector>

namespace benchtime {

inline double ms(const std::function<void()> &work) {
    QElapsedTimer timer;
    timer.start();
    work();
    return double(timer.nsecsElapsed()) / 1e6;
}

// Needs at least one value. For an even count it takes the upper of the two middle ones: 1, 2, 3,
// 4 gives 3.
inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace benchtime

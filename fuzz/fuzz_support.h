#pragma once

// What every fuzz target shares: a broken invariant aborts, so libFuzzer keeps the input.

#include <QDir>
#include <QFileInfo>
#include <QString>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzz {

[[noreturn]] inline void fail(const char *what, const char *file, int line,
                              const std::string &detail = {}) {
    std::fprintf(stderr, "%s:%d: broken invariant: %s\n", file, line, what);
    if (!detail.empty()) {
        std::fprintf(stderr, "  %s\n", detail.c_str());
    }
    std::abort();
}

// A QTemporaryDir template in memory where there is such a file system: runs write files by
// the thousand.
inline QString scratch_template() {
    const QString root = QFileInfo(QStringLiteral("/dev/shm")).isDir() ? QStringLiteral("/dev/shm")
                                                                       : QDir::tempPath();
    return root + QStringLiteral("/brenmoor-fuzz-XXXXXX");
}

} // namespace fuzz

#define FUZZ_CHECK(cond) ((cond) ? void() : fuzz::fail(#cond, __FILE__, __LINE__))
#define FUZZ_CHECK_MSG(cond, detail)                                                               \
    ((cond) ? void() : fuzz::fail(#cond, __FILE__, __LINE__, (detail)))

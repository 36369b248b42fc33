#pragma once
// The benchmark process's own memory, as /proc shows it.
#include <QByteArray>
#include <QFile>
#include <QList>

#include <utility>

namespace benchmem {

// Resident set and its high-water mark, in kB.
inline std::pair<long, long> resident_and_peak_kb() {
    QFile status(QStringLiteral("/proc/self/status"));
    long rss = 0;
    long hwm = 0;
    if (status.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : status.readAll().split('\n')) {
            if (line.startsWith("VmRSS:")) {
                rss = line.mid(6).trimmed().split(' ').first().toLong();
            } else if (line.startsWith("VmHWM:")) {
                hwm = line.mid(6).trimmed().split(' ').first().toLong();
            }
        }
    }
    return {rss, hwm};
}

// Forgets the high-water mark, so that the next one is that of what follows.
inline void forget_peak() {
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly)) {
        clear.write("5");
    }
}

} // namespace benchmem

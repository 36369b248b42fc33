#include "common/new_york_time.h"

#include <QDateTime>
#include <QTimeZone>

#include <algorithm>
#include <chrono>
#include <limits>
#include <vector>

namespace nytime {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
qint64 days_from_civil(qint64 y, unsigned m, unsigned d) {
    using namespace std::chrono;
    return sys_days(year(int(y)) / month(m) / day(d)).time_since_epoch().count();
}

struct Civil {
    qint64 year;
    unsigned month;
    unsigned day;
};

Civil civil_from_days(qint64 z) {
    using namespace std::chrono;
    const year_month_day date{sys_days(days(z))};
    return {int(date.year()), unsigned(date.month()), unsigned(date.day())};
}

// Whether a day of that month exists (29 February only in leap years).
bool valid_date(qint64 y, unsigned m, unsigned d) {
    using namespace std::chrono;
    return (year(int(y)) / month(m) / day(d)).ok();
}

// Reads the extended ISO 8601 forms the service may send and returns the instant in seconds
// since the epoch; a missing offset means UTC. Works on UTF-16 and on UTF-8 text alike: every
// character it accepts is ASCII.
template <typename Char> std::optional<qint64> parse_iso_utc(const Char *s, qsizetype n) {
    // The form the service writes, "yyyy-MM-ddTHH:mm:ss" with or without "Z", read at fixed
    // places; everything else takes the general way below.
    if ((n == 19 || (n == 20 && unsigned(s[19]) == 'Z')) && unsigned(s[4]) == '-' &&
        unsigned(s[7]) == '-' && (unsigned(s[10]) == 'T' || unsigned(s[10]) == ' ') &&
        unsigned(s[13]) == ':' && unsigned(s[16]) == ':') {
        const auto d = [s](int i) {
            return unsigned(s[i]) - '0';
        };
        bool digits_only = true;
        for (const int i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18}) {
            digits_only = digits_only && d(i) < 10;
        }
        if (digits_only) {
            const unsigned year = d(0) * 1000 + d(1) * 100 + d(2) * 10 + d(3);
            const unsigned month = d(5) * 10 + d(6);
            const unsigned day = d(8) * 10 + d(9);
            const unsigned hour = d(11) * 10 + d(12);
            const unsigned minute = d(14) * 10 + d(15);
            const unsigned second = d(17) * 10 + d(18);
            if (valid_date(year, month, day) && hour <= 23 && minute <= 59 && second <= 59) {
                return days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 +
                       second;
            }
        }
    }
    qsizetype pos = 0;
    auto digits = [&](int count) -> std::optional<int> {
        if (pos + count > n)
            return std::nullopt;
        int v = 0;
        for (int i = 0; i < count; ++i) {
            const auto c = unsigned(s[pos + i]);
            if (c < '0' || c > '9')
                return std::nullopt;
            v = v * 10 + int(c - '0');
        }
        pos += count;
        return v;
    };
    auto expect = [&](char c) {
        if (pos < n && unsigned(s[pos]) == unsigned(c)) {
            ++pos;
            return true;
        }
        return false;
    };

    const auto year = digits(4);
    if (!year || !expect('-'))
        return std::nullopt;
    const auto month = digits(2);
    if (!month || *month < 1 || *month > 12 || !expect('-'))
        return std::nullopt;
    const auto day = digits(2);
    if (!day || !valid_date(*year, unsigned(*month), unsigned(*day)))
        return std::nullopt;

    int hour = 0;
    int minute = 0;
    int second = 0;
    int offset_seconds = 0;
    if (pos < n) {
        if (!(expect('T') || expect(' ')))
            return std::nullopt;
        const auto h = digits(2);
        if (!h || *h > 24 || !expect(':'))
            return std::nullopt;
        const auto mi = digits(2);
        if (!mi || *mi > 59)
            return std::nullopt;
        hour = *h;
        minute = *mi;
        bool nonzero_fraction = false;
        if (expect(':')) {
            const auto sec = digits(2);
            if (!sec || *sec > 59)
                return std::nullopt;
            second = *sec;
            // The fraction is cut off, never rounded.
            if (expect('.') || expect(',')) {
                const qsizetype start = pos;
                while (pos < n && unsigned(s[pos]) >= '0' && unsigned(s[pos]) <= '9') {
                    nonzero_fraction = nonzero_fraction || unsigned(s[pos]) != '0';
                    ++pos;
                }
                if (pos == start)
                    return std::nullopt;
            }
        }
        // 24:00 is the end of the day, the next day's midnight; nothing comes after it.
        if (hour == 24 && (minute != 0 || second != 0 || nonzero_fraction))
            return std::nullopt;
        if (expect('Z')) {
            offset_seconds = 0;
        } else if (pos < n && (unsigned(s[pos]) == '+' || unsigned(s[pos]) == '-')) {
            const int sign = unsigned(s[pos]) == '-' ? -1 : 1;
            ++pos;
            const auto oh = digits(2);
            if (!oh || *oh > 23)
                return std::nullopt;
            int om = 0;
            if (pos < n) {
                expect(':');
                const auto m = digits(2);
                if (!m || *m > 59)
                    return std::nullopt;
                om = *m;
            }
            offset_seconds = sign * (*oh * 3600 + om * 60);
        }
        if (pos != n)
            return std::nullopt;
    }
    return days_from_civil(*year, unsigned(*month), unsigned(*day)) * 86400 + hour * 3600 +
           minute * 60 + second - offset_seconds;
}

const QTimeZone &new_york() {
    static const QTimeZone zone(QByteArrayLiteral("America/New_York"));
    return zone;
}

// The zone's offset changes, read once: asking the zone for each of a million times would
// dominate loading a list.
struct OffsetTable {
    bool valid = false;
    std::vector<qint64> at;  // UTC seconds of each change, ascending
    std::vector<int> offset; // the offset in force from that change on
    // The same by spans of 2^22 s (48 days), each with at most one change, so that a lookup
    // is one step: the offset before the change, the change, the offset after it.
    struct Span {
        int before;
        int after;
        qint64 change;
    };
    static constexpr int kSpanBits = 22;
    std::vector<Span> spans; // empty when two changes share a span
};

const OffsetTable &new_york_offsets() {
    static const OffsetTable table = [] {
        OffsetTable t;
        t.valid = new_york().isValid();
        if (!t.valid) {
            return t;
        }
        const auto changes =
            new_york().transitions(QDateTime(QDate(1900, 1, 1), QTime(0, 0), QTimeZone::utc()),
                                   QDateTime(QDate(2100, 1, 1), QTime(0, 0), QTimeZone::utc()));
        for (const auto &change : changes) {
            t.at.push_back(change.atUtc.toSecsSinceEpoch());
            t.offset.push_back(change.offsetFromUtc);
        }
        if (t.at.size() >= 2) {
            const qint64 base = t.at.front();
            const std::size_t count =
                std::size_t((t.at.back() - base) >> OffsetTable::kSpanBits) + 1;
            t.spans.assign(count, {0, 0, std::numeric_limits<qint64>::max()});
            std::size_t next = 0; // first change at or after the span's start
            for (std::size_t i = 0; i < count; ++i) {
                const qint64 start = base + (qint64(i) << OffsetTable::kSpanBits);
                const qint64 end = start + (qint64(1) << OffsetTable::kSpanBits);
                while (next < t.at.size() && t.at[next] < start) {
                    ++next;
                }
                OffsetTable::Span &span = t.spans[i];
                span.before = next > 0 ? t.offset[next - 1] : t.offset[0];
                span.after = span.before;
                if (next < t.at.size() && t.at[next] < end) {
                    if (next + 1 < t.at.size() && t.at[next + 1] < end) {
                        t.spans.clear(); // two changes in one span: search instead
                        break;
                    }
                    span.change = t.at[next];
                    span.after = t.offset[next];
                }
            }
        }
        return t;
    }();
    return table;
}

int new_york_offset(qint64 utc) {
    const OffsetTable &t = new_york_offsets();
    // Between the first and the last listed change the table answers; outside it the zone.
    if (t.at.size() >= 2 && utc >= t.at.front() && utc < t.at.back()) {
        if (!t.spans.empty()) {
            const OffsetTable::Span &span =
                t.spans[std::size_t((utc - t.at.front()) >> OffsetTable::kSpanBits)];
            return utc < span.change ? span.before : span.after;
        }
        const auto next = std::upper_bound(t.at.begin(), t.at.end(), utc);
        return t.offset[std::size_t(next - t.at.begin()) - 1];
    }
    return new_york().offsetFromUtc(QDateTime::fromSecsSinceEpoch(utc, QTimeZone::utc()));
}

// Seconds from 0000-01-01 to 1970-01-01 and from there to 10000-01-01.
constexpr qint64 kFirstShown = -62167219200;
constexpr qint64 kPastLastShown = 253402300800;

std::optional<qint64> to_shown(std::optional<qint64> utc) {
    if (!utc || !new_york_offsets().valid)
        return std::nullopt;
    const qint64 local = *utc + new_york_offset(*utc);
    if (local < kFirstShown || local >= kPastLastShown)
        return std::nullopt;
    return local;
}

template <typename Char> void format_into(qint64 local, Char *out) {
    const qint64 days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
    const int secs = int(local - days * 86400);
    const Civil date = civil_from_days(days);
    const auto put2 = [&out](int v) {
        *out++ = Char('0' + v / 10);
        *out++ = Char('0' + v % 10);
    };
    put2(int(date.year / 100));
    put2(int(date.year % 100));
    *out++ = Char('-');
    put2(int(date.month));
    *out++ = Char('-');
    put2(int(date.day));
    *out++ = Char(' ');
    put2(secs / 3600);
    *out++ = Char(':');
    put2(secs / 60 % 60);
    *out++ = Char(':');
    put2(secs % 60);
}

} // namespace

std::optional<qint64> shown_seconds(QStringView iso_time) {
    return to_shown(parse_iso_utc(iso_time.utf16(), iso_time.size()));
}

std::optional<qint64> shown_seconds(QByteArrayView iso_time_utf8) {
    return to_shown(parse_iso_utc(reinterpret_cast<const unsigned char *>(iso_time_utf8.data()),
                                  iso_time_utf8.size()));
}

void format(qint64 shown, char16_t *out) {
    format_into(shown, out);
}

void format(qint64 shown, char *out) {
    format_into(shown, out);
}

} // namespace nytime

// Service times as the list shows them. Input: the time text. The answer is the input
// unchanged or a well-formed "yyyy-MM-dd HH:mm:ss"; the UTF-16 and UTF-8 readers agree; and
// where Qt's ISO reader also takes the text, the zone database gives the same wall-clock time.

#include "fuzz_support.h"

#include "common/new_york_time.h"
#include "components/main_interface.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QDateTime>
#include <QString>
#include <QTimeZone>

#include <cstddef>
#include <cstdint>
#include <optional>

namespace {

bool leap(int y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// "yyyy-MM-dd HH:mm:ss" naming a real calendar day (year 0000 included) and time of day.
bool well_formed(const QString &s) {
    if (s.size() != 19) {
        return false;
    }
    static constexpr char16_t pattern[] = u"0000-00-00 00:00:00";
    for (int i = 0; i < 19; ++i) {
        const char16_t c = s[i].unicode();
        if (pattern[i] == u'0' ? (c < u'0' || c > u'9') : c != pattern[i]) {
            return false;
        }
    }
    const auto n = [&](int at, int len) {
        return s.mid(at, len).toInt();
    };
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const int year = n(0, 4);
    const int month = n(5, 2);
    if (month < 1 || month > 12) {
        return false;
    }
    const int last = month == 2 && leap(year) ? 29 : days[month - 1];
    return n(8, 2) >= 1 && n(8, 2) <= last && n(11, 2) <= 23 && n(14, 2) <= 59 && n(17, 2) <= 59;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // Qt reads a time without offset as local time; here that is UTC, as the service means it.
    qputenv("TZ", "UTC");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    const QString input = QString::fromUtf8(bytes);
    const QString shown = ExtensionsDataTable::iso2custom(input);
    const std::optional<qint64> seconds = nytime::shown_seconds(input);

    FUZZ_CHECK(shown == input || well_formed(shown));
    FUZZ_CHECK(seconds.has_value() == (shown != input));
    if (QByteArrayView(bytes).isValidUtf8()) {
        FUZZ_CHECK(nytime::shown_seconds(QByteArrayView(bytes)) == seconds);
    }
    if (!seconds) {
        return 0;
    }
    char narrow[19];
    nytime::format(*seconds, narrow);
    FUZZ_CHECK(QString::fromLatin1(narrow, 19) == shown);

    static const QTimeZone new_york("America/New_York");
    FUZZ_CHECK(new_york.isValid());
    // Qt rounds a fraction where the list cuts it; compare whole seconds only.
    if (input.contains(u'.') || input.contains(u',')) {
        return 0;
    }
    const QDateTime qt = QDateTime::fromString(input, Qt::ISODate);
    // Qt's calendar has no year 0 (it writes 1 BC as -0001), so the years it names as the list
    // does start at 1.
    const QDateTime qt_shown = qt.toTimeZone(new_york);
    if (qt.isValid() && qt_shown.date().year() >= 1 && qt_shown.date().year() <= 9999) {
        const QString expected = qt_shown.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
        FUZZ_CHECK_MSG(shown == expected, (input + QStringLiteral(" -> ") + shown +
                                           QStringLiteral(", Qt: ") + expected)
                                              .toStdString());
    }
    return 0;
}

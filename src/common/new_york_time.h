#pragma once

#include <QByteArrayView>
#include <QStringView>
#include <QtGlobal>

#include <optional>

// Service times as the list page shows them: an ISO 8601 date and time, read as UTC unless it
// carries an offset, turned into New York wall-clock time.
namespace nytime {

// The zone the list's times are in, as the time zone database names it.
inline constexpr char16_t zone_id[] = u"America/New_York";
// What the times are, for a heading's tool tip, and the heading of the time column in an
// exported file, where no tool tip can say it.
inline constexpr char16_t zone_note[] = u"时间为美国纽约时间（America/New_York）";
inline constexpr char16_t time_heading_suffix[] = u"（纽约时间）";

// The shown wall-clock time in seconds since 1970-01-01 00:00:00 (of the local calendar), or
// nothing for text that is no such time or falls outside the years 0000-9999. Two instants
// that show the same text get the same number, and the numbers order as the shown texts do.
std::optional<qint64> shown_seconds(QStringView iso_time);
std::optional<qint64> shown_seconds(QByteArrayView iso_time_utf8);

// Writes "yyyy-MM-dd HH:mm:ss" (19 characters) for a value of shown_seconds().
void format(qint64 shown, char16_t *out);
void format(qint64 shown, char *out);

} // namespace nytime

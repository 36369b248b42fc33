#pragma once

#include "common/record_table.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <vector>

// One cell as RFC 4180 writes it: quoted when it holds a comma, a quote, a carriage return or
// a line feed, quotes doubled. A cell that begins with = + - @, a tab or a carriage return
// gets a leading apostrophe, so that a spreadsheet shows it instead of running it.
QString csv_field(const QString &cell);

// The rows `rows` of `table`, in that order, as the list page shows them (a heading row
// first, then each row's shown texts), as a CSV file: UTF-8 with a byte-order mark, so that
// spreadsheet programs read the Chinese, and CRLF line ends. The time column's heading names
// the zone of its times: "更新日期（纽约时间）".
QByteArray csv_of(const RecordTable &table, const std::vector<int> &rows,
                  const QStringList &headings);

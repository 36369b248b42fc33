#include "common/csv_export.h"

#include "common/list_columns.h"
#include "common/new_york_time.h"

QString csv_field(const QString &cell) {
    QString text = cell;
    // A tab or a carriage return first makes a formula start too in some spreadsheets.
    if (!text.isEmpty() && QStringView(u"=+-@\t\r").contains(text.front())) {
        text.prepend(QLatin1Char('\''));
    }
    const bool quote = text.contains(QLatin1Char(',')) || text.contains(QLatin1Char('"')) ||
                       text.contains(QLatin1Char('\r')) || text.contains(QLatin1Char('\n'));
    if (!quote) {
        return text;
    }
    text.replace(QLatin1Char('"'), QLatin1String("\"\""));
    return QLatin1Char('"') + text + QLatin1Char('"');
}

QByteArray csv_of(const RecordTable &table, const std::vector<int> &rows,
                  const QStringList &headings) {
    QString text;
    const auto add_line = [&text](const QStringList &cells) {
        for (qsizetype i = 0; i < cells.size(); ++i) {
            if (i > 0) {
                text += QLatin1Char(',');
            }
            text += csv_field(cells[i]);
        }
        text += QLatin1String("\r\n");
    };
    // A file has no tool tip to say which zone the times are in, so their heading does.
    QStringList heading_row = headings;
    if (time_column >= 0 && time_column < heading_row.size()) {
        heading_row[time_column] += QString::fromUtf16(nytime::time_heading_suffix);
    }
    add_line(heading_row);
    QStringList cells;
    for (const int row : rows) {
        cells.clear();
        for (int c = 0; c < list_column_count; ++c) {
            cells << table.display(row, c).toString();
        }
        add_line(cells);
    }
    return QByteArray("\xEF\xBB\xBF") + text.toUtf8();
}

#include "common/csv_export.h"

#include "common/list_columns.h"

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
    add_line(headings);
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

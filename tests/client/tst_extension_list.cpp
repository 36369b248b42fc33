/*
 * Checks the extension list at three levels: the table model that turns records into cell texts,
 * icons and times, the proxy that filters by mark and search text and sorts, and the page that
 * puts pills and a view on top. Tests load QVariantMap records, act on the model, proxy or page,
 * and read the rows back through Qt::UserRole as IDs or as the number N. The larger sorting tests
 * compare with a reference built on Qt's own proxy, over lists drawn from fixed seeds. There the
 * order of calls is part of the input, since a new sort starts from the order the last one left.
 */
#include "common/app_font.h"
#include "common/record_list.h"
#include "common/utils.h"
#include "components/main_interface.h"
#include "plain_list.h"

#include "fluent/motion.h"
#include "fluent/push_button.h"
#include "fluent/table_view.h"

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QHeaderView>
#include <QIcon>
#include <QImage>
#include <QItemSelectionModel>
#include <QPainter>
#include <QRandomGenerator>
#include <QThread>
#include <QtTest>

namespace {

// Builds a record with all five members present, even when a value is null or invalid. A test that
// needs a member to be absent has to remove it or build the map by hand. The default date carries
// no offset, so it is read as UTC and shown as 08:00 in New York.
QVariantMap record(const QVariant &id, const QVariant &name, const QVariant &safe,
                   const QVariant &date = QStringLiteral("2025-10-19T12:00:00"),
                   const QVariant &notes = QString()) {
    return {{"ID", id}, {"NAME", name}, {"SAFE", safe}, {"UPDATE_DATE", date}, {"NOTES", notes}};
}

// The IDs the view shows, top to bottom.
QStringList shown_ids(const QAbstractItemModel *model) {
    // Relies on column 0 giving the whole record for Qt::UserRole, and works on the source model
    // as well as on a proxy. A row whose record is no map, or has no ID, adds an empty string, so
    // the list is always as long as the row count.
    QStringList ids;
    for (int row = 0; row < model->rowCount(); ++row) {
        ids << model->index(row, 0).data(Qt::UserRole).toMap().value("ID").toString();
    }
    return ids;
}

// A valid QVariant that holds nullptr, which is how Qt's JSON classes hand over a JSON null. It is
// not the same as QVariant(), which is invalid and is used below for a member that is missing.
const QVariant null_value = QVariant::fromValue(nullptr);

// Finds the record by its N member, not by position, so it still works after the list has been
// reversed. N must be unique and present: a record without it reads as 0 and would match n = 0.
// When nothing matches, the result is an invalid QVariant.
QVariant by_number(const QVariantList &records, int n) {
    for (const QVariant &r : records) {
        if (r.toMap().value("N").toInt() == n) {
            return r;
        }
    }
    return {};
}

using PlainMarkProxy = plainqt::MarkProxy;

// Reads the order of a model as the N of each row. IDs and names repeat in the random lists, so
// only N shows whether two rows with equal cells have changed places.
QList<int> numbers(const QAbstractItemModel &m) {
    QList<int> rows;
    for (int r = 0; r < m.rowCount(); ++r) {
        rows << m.index(r, 0).data(Qt::UserRole).toMap().value("N").toInt();
    }
    return rows;
}

// Qt's own stable sort and filter of `sequence`, in that order.
QList<int> qt_order(const QVariantList &sequence, const QList<int> &marks, int column,
                    Qt::SortOrder order) {
    // Table and proxy are new in each call, so no earlier sort can influence the result and equal
    // rows stand as `sequence` has them. For names b, a, b numbered 0, 1, 2, all with an accepted
    // mark, column 1 ascending gives 1, 0, 2 and descending gives 0, 2, 1: ties are not reversed.
    plainqt::ListModel table;
    table.update_data(sequence);
    PlainMarkProxy proxy;
    proxy.setSourceModel(&table);
    proxy.set_marks(marks);
    proxy.sort(column, order);
    return numbers(proxy);
}

// Every signal a model sends, with the layout hint, in order.
QStringList record_signals(QAbstractItemModel *model, QObject *context) {
    // The log lives on the heap and belongs to `context`: it is deleted when that object is
    // destroyed, and the connections made with it as context end too. It therefore has to outlive
    // the last call of recorded().
    auto *log = new QStringList;
    QObject::connect(context, &QObject::destroyed, [log] { delete log; });
    // Makes a slot that takes no arguments, which Qt can connect to a signal with any parameters.
    // Only the pointer `name` is captured, so it must point to a string that lasts, as the
    // literals below do.
    const auto note = [log](const char *name) {
        return [log, name] {
            log->append(name);
        };
    };
    QObject::connect(model, &QAbstractItemModel::modelAboutToBeReset, context,
                     note("aboutToReset"));
    QObject::connect(model, &QAbstractItemModel::modelReset, context, note("reset"));
    QObject::connect(
        model, &QAbstractItemModel::layoutAboutToBeChanged, context,
        [log](const QList<QPersistentModelIndex> &parents,
              QAbstractItemModel::LayoutChangeHint hint) {
            // The number of parents and the hint go into the text, so two models that both change
            // their layout but announce it differently give different logs.
            log->append(QStringLiteral("aboutToLayout %1 %2").arg(parents.size()).arg(int(hint)));
        });
    QObject::connect(model, &QAbstractItemModel::layoutChanged, context,
                     [log](const QList<QPersistentModelIndex> &parents,
                           QAbstractItemModel::LayoutChangeHint hint) {
                         log->append(
                             QStringLiteral("layout %1 %2").arg(parents.size()).arg(int(hint)));
                     });
    // The loop works because these four signals share one signature. All of them are logged as the
    // same word, so the log tells that rows came or went but not which signal it was.
    for (auto signal :
         {&QAbstractItemModel::rowsAboutToBeInserted, &QAbstractItemModel::rowsInserted,
          &QAbstractItemModel::rowsAboutToBeRemoved, &QAbstractItemModel::rowsRemoved}) {
        QObject::connect(model, signal, context, note("rows"));
    }
    QObject::connect(model, &QAbstractItemModel::dataChanged, context, note("data"));
    QObject::connect(model, &QAbstractItemModel::headerDataChanged, context, note("header"));
    // Read through the pointer at the end of the test.
    context->setProperty("log", QVariant::fromValue(reinterpret_cast<quintptr>(log)));
    return {};
}

// Returns a copy of the log, so signals sent later do not alter it. record_signals() must have
// been called with the same object before, since the pointer is read from its property without a
// check.
QStringList recorded(QObject *context) {
    return *reinterpret_cast<QStringList *>(context->property("log").value<quintptr>());
}

} // namespace

// QtTest runs the private slots as tests in the order they are declared. A slot whose name ends in
// _data fills the table for the slot of the same name without that ending, which then runs once
// per row and reads its values with QFETCH. Each test builds its own model or page, so apart from
// application-wide settings no state passes from one to the next.
class TestExtensionList : public QObject {
    Q_OBJECT

private slots:
    // A name with an emoji shows the emoji, in colour, not an empty box: the colour emoji font
    // is installed and found behind the Chinese one.
    void emoji_in_names_is_drawn() {
        apply_chinese_font();
        QImage image(64, 64, QImage::Format_ARGB32);
        image.fill(Qt::white);
        {
            // The inner scope ends the painter before the pixels are read. The text is drawn in
            // black on white, so a missing glyph's box has no colour, and only a colour font can
            // bring other hues into the image.
            QPainter painter(&image);
            QFont font = QApplication::font();
            font.setPixelSize(40);
            painter.setFont(font);
            painter.setPen(Qt::black);
            painter.drawText(image.rect(), Qt::AlignCenter, QStringLiteral("🚀"));
        }
        int coloured = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QColor c = image.pixelColor(x, y);
                // A pixel counts as coloured when its largest and smallest channels are more than
                // 60 apart. Black, white and the greys between them have equal channels and give
                // 0, while a pixel of (200, 60, 50) gives 150 and counts. More than 100 of the
                // 4096 pixels must pass.
                coloured += std::max({c.red(), c.green(), c.blue()}) -
                                std::min({c.red(), c.green(), c.blue()}) >
                            60;
            }
        }
        QVERIFY2(coloured > 100, qPrintable(QString::number(coloured)));
    }

    // QtTest calls this before the first test, wherever it is declared. Nothing here turns motion
    // on again, so the setting holds for the whole run.
    void initTestCase() { fluent::motion::setEnabled(false); }

    void model_passes_tester() {
        ExtensionsDataTable model({record("a", "A", 1), record("b", "B", 0)});
        // The tester listens to the model's signals and checks its consistency at each change, so
        // the three reloads below are themselves the test: to other data, to an empty table, and
        // from empty to filled.
        QAbstractItemModelTester tester(&model,
                                        QAbstractItemModelTester::FailureReportingMode::QtTest);
        model.update_data({record("c", "C", -1)});
        model.update_data({});
        // The number 42 is not a record at all, yet it must still take up a row, which is why
        // three rows are expected. The mark 5 of the second record is not one of the known marks
        // and must not upset the model either.
        model.update_data({record("d", "D", -2), record("e", "E", 5), QVariant(42)});
        QCOMPARE(model.rowCount(), 3);
        QCOMPARE(model.columnCount(), 5);
    }

    // (Not "header_data": QtTest takes a name ending in _data for a data function, and never
    // runs it as a test.)
    void heading_texts_and_tips() {
        ExtensionsDataTable model;
        const QStringList expected{"ID", "名称", "安全性", "更新日期", "备注"};
        for (int c = 0; c < expected.size(); ++c) {
            QCOMPARE(model.headerData(c, Qt::Horizontal).toString(), expected.at(c));
            // Only the time column needs saying what it is: which zone its times are in.
            const QVariant tip = model.headerData(c, Qt::Horizontal, Qt::ToolTipRole);
            if (c == time_column) {
                QCOMPARE(tip.toString(), QStringLiteral("时间为美国纽约时间（America/New_York）"));
            } else {
                QVERIFY(!tip.isValid());
            }
        }
        // Through the proxy the view reads, too.
        SafeFilterProxyModel proxy;
        // A proxy has to pass the tooltip role on for header data. If it answered only for the
        // display role, the view would show the heading but not the note about the time zone.
        proxy.setSourceModel(&model);
        QCOMPARE(proxy.headerData(time_column, Qt::Horizontal, Qt::ToolTipRole),
                 model.headerData(time_column, Qt::Horizontal, Qt::ToolTipRole));
        QVERIFY(!model.headerData(0, Qt::Vertical).isValid());
        // Columns run from 0 to 4, so 5 is the first one past the end and must give an invalid
        // value, as the vertical header does.
        QVERIFY(!model.headerData(5, Qt::Horizontal).isValid());
    }

    void data_by_column_and_role_data() {
        QTest::addColumn<QVariantMap>("rec");
        QTest::addColumn<int>("column");
        QTest::addColumn<QVariant>("display");
        QTest::addColumn<bool>("decorated");

        // The name holds markup and the notes hold a line break, and both must come out as they
        // went in. The time is in winter, when New York is five hours behind UTC, so 12:00 shows
        // as 07:00.
        const QVariantMap full =
            record("com.example.x", "<b>名字</b>", 1, "2025-01-15T12:00:00", "第一行\n第二行");
        QTest::newRow("id") << full << 0 << QVariant("com.example.x") << false;
        QTest::newRow("name as given") << full << 1 << QVariant("<b>名字</b>") << false;
        QTest::newRow("mark label") << full << 2 << QVariant("安全") << true;
        QTest::newRow("time in New York") << full << 3 << QVariant("2025-01-15 07:00:00") << false;
        QTest::newRow("notes unchanged") << full << 4 << QVariant("第一行\n第二行") << false;
        for (const int mark : {0, -1, -2}) {
            QTest::addRow("label of %d", mark)
                << record("x", "X", mark) << 2 << QVariant(SAFE_MAP.value(mark)) << true;
        }
        // A mark may arrive as a floating-point number, and 1.0 counts as 1. The text "1" in a row
        // further down does not, although QVariant could convert it to a number.
        QTest::newRow("mark as double") << record("x", "X", 1.0) << 2 << QVariant("安全") << true;

        // An invalid `display` tells the test that the cell must have no display value at all.
        // That is stricter than an empty text, which would be valid.
        const QVariantMap nulls =
            record(null_value, null_value, null_value, null_value, null_value);
        for (int c = 0; c < 5; ++c) {
            QTest::addRow("null in column %d", c) << nulls << c << QVariant() << false;
        }
        QTest::newRow("unknown mark") << record("x", "X", 5) << 2 << QVariant() << false;
        QTest::newRow("mark as text") << record("x", "X", "1") << 2 << QVariant() << false;
        // The map has only an ID, so asking for the name looks up a member that does not exist. It
        // must give the same empty cell as a null does.
        QTest::newRow("missing member") << QVariantMap{{"ID", "x"}} << 1 << QVariant() << false;
        QTest::newRow("id of wrong type") << record(42, "X", 1) << 0 << QVariant() << false;
        QTest::newRow("unreadable date kept as text")
            << record("x", "X", 1, "yesterday") << 3 << QVariant("yesterday") << false;
    }

    void data_by_column_and_role() {
        QFETCH(QVariantMap, rec);
        QFETCH(int, column);
        QFETCH(QVariant, display);
        QFETCH(bool, decorated);

        ExtensionsDataTable model({rec});
        const QModelIndex index = model.index(0, column);
        const QVariant shown = model.data(index, Qt::DisplayRole);
        // Validity is compared first because toString() turns both an invalid value and an empty
        // text into an empty string, and the text comparison alone could not tell them apart.
        QCOMPARE(shown.isValid(), display.isValid());
        if (display.isValid()) {
            QCOMPARE(shown.toString(), display.toString());
        }
        QCOMPARE(model.data(index, Qt::DecorationRole).isValid(), decorated);
        if (decorated) {
            QVERIFY(!model.data(index, Qt::DecorationRole).value<QIcon>().isNull());
        }
        // The record comes back whole and unchanged for each column and each row of test data,
        // including wrong types and nulls. The helpers that read an order through Qt::UserRole
        // depend on this.
        QCOMPARE(model.data(index, Qt::UserRole).toMap(), rec);
        // These roles must stay unanswered, so that the view falls back on its own defaults. A
        // valid value for one of them would change fonts, colours, alignment or row sizes, or
        // bring up tooltips on the cells.
        for (const int role : {int(Qt::EditRole), int(Qt::ToolTipRole), int(Qt::TextAlignmentRole),
                               int(Qt::FontRole), int(Qt::ForegroundRole), int(Qt::SizeHintRole)}) {
            QVERIFY2(!model.data(index, role).isValid(), qPrintable(QString::number(role)));
        }
        QVERIFY(!model.data(QModelIndex(), Qt::DisplayRole).isValid());
    }

    void iso2custom_data() {
        QTest::addColumn<QString>("iso");
        QTest::addColumn<QString>("shown");

        QTest::newRow("no offset is UTC") << "2025-10-19T12:00:00"
                                          << "2025-10-19 08:00:00";
        QTest::newRow("Z") << "2025-10-19T12:00:00Z"
                           << "2025-10-19 08:00:00";
        // The offset is taken off to reach UTC first: 12:00 at +08:00 is 04:00 UTC, and New York
        // is four hours behind in October, which gives midnight.
        QTest::newRow("offset applied") << "2025-10-19T12:00:00+08:00"
                                        << "2025-10-19 00:00:00";
        QTest::newRow("negative offset") << "2025-10-19T07:00:00-05:00"
                                         << "2025-10-19 08:00:00";
        QTest::newRow("offset without colon") << "2025-10-19T12:00:00+0800"
                                              << "2025-10-19 00:00:00";
        // Rounding would give 08:00:01 here. The fraction is dropped, so a shown time does not lie
        // after the real one.
        QTest::newRow("fraction cut, not rounded") << "2025-10-19T12:00:00.999999"
                                                   << "2025-10-19 08:00:00";
        QTest::newRow("fraction and offset") << "2025-10-19T04:00:00.5+00:00"
                                             << "2025-10-19 00:00:00";
        QTest::newRow("winter") << "2025-01-15T12:00:00"
                                << "2025-01-15 07:00:00";
        QTest::newRow("blank separator") << "2025-01-15 12:00:00"
                                         << "2025-01-15 07:00:00";
        QTest::newRow("minutes only") << "2025-01-15T12:30"
                                      << "2025-01-15 07:30:00";
        // Midnight is midnight in UTC, so in October the shown time falls on the evening before,
        // at 20:00.
        QTest::newRow("date alone is midnight") << "2025-10-19"
                                                << "2025-10-18 20:00:00";
        // These two inputs are one second apart, but the clock goes from 01:59:59 to 03:00:00,
        // because the distance to UTC changes from five hours to four at 07:00 UTC.
        QTest::newRow("DST starts: last standard second") << "2025-03-09T06:59:59"
                                                          << "2025-03-09 01:59:59";
        QTest::newRow("DST starts: first daylight second") << "2025-03-09T07:00:00"
                                                           << "2025-03-09 03:00:00";
        // Two moments an hour apart show the same text: 05:30 UTC less four hours and 06:30 UTC
        // less five hours are both 01:30. The sorting tests use this pair to get ties between
        // different dates.
        QTest::newRow("DST ends: first 01:30") << "2025-11-02T05:30:00"
                                               << "2025-11-02 01:30:00";
        QTest::newRow("DST ends: second 01:30") << "2025-11-02T06:30:00"
                                                << "2025-11-02 01:30:00";
        // In 2006 daylight time began on the first Sunday of April, which was the 2nd, so the 1st
        // is still five hours behind. The rule in force since 2007 would already have daylight
        // time here and give 08:00.
        QTest::newRow("old rules (2006, April)") << "2006-04-01T12:00:00"
                                                 << "2006-04-01 07:00:00";
        QTest::newRow("year boundary") << "2025-01-01T03:00:00"
                                       << "2024-12-31 22:00:00";
        QTest::newRow("leap day") << "2024-02-29T12:00:00"
                                  << "2024-02-29 07:00:00";
        // 24:00 on the 8th is 00:00 UTC on the 9th. Daylight time began in New York on the 8th, so
        // four hours come off and the shown day is the 8th again.
        QTest::newRow("24:00 is the next midnight") << "2026-03-08T24:00:00Z"
                                                    << "2026-03-08 20:00:00";
        QTest::newRow("24:00 at the end of a year") << "2025-12-31T24:00"
                                                    << "2025-12-31 19:00:00";

        // Text that cannot be read must come back unchanged, so each row expects its own input.
        // Several are near misses of accepted forms: an hour without minutes, a sign without an
        // offset, a point without digits, and 24:00 with a minute, a second or a fraction added,
        // though 24:00 itself is valid.
        for (const char *bad :
             {"", "yesterday", "2025-13-01", "2025-02-30", "2025-10-19T25:00:00",
              "2025-10-19T12:00:00+", "2025-10-19T12", "2025/10/19", "2025-10-19T12:00:00 extra",
              "2025-10-19T12:00:00.", "2026-03-08T24:01:00", "2026-03-08T24:00:01",
              "2026-03-08T24:00:00.5"}) {
            QTest::addRow("malformed \"%s\"", bad)
                << QString::fromUtf8(bad) << QString::fromUtf8(bad);
        }
    }

    void iso2custom() {
        QFETCH(QString, iso);
        QFETCH(QString, shown);
        QCOMPARE(ExtensionsDataTable::iso2custom(iso), shown);
    }

    // The shown time agrees with the zone database for every hour of many years, both
    // daylight-saving changes of each year included.
    void iso2custom_agrees_with_zone_database() {
        const QTimeZone zone("America/New_York");
        QVERIFY(zone.isValid());
        const QDateTime start(QDate(1965, 1, 1), QTime(0, 0), QTimeZone::utc());
        const QDateTime end(QDate(2045, 1, 1), QTime(0, 0), QTimeZone::utc());
        // The 17 seconds on top of the hour shift minutes and seconds at each step, so the samples
        // do not all fall on full hours. The range takes about 700,000 steps.
        for (QDateTime t = start; t < end; t = t.addSecs(3600 + 17)) {
            const QString iso = t.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss"));
            const QString expected =
                t.toTimeZone(zone).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
            // The plain comparison runs at each step, and QCOMPARE is reached only after a
            // mismatch, where it fails the test and prints both texts.
            if (ExtensionsDataTable::iso2custom(iso) != expected) {
                QCOMPARE(ExtensionsDataTable::iso2custom(iso), expected);
            }
        }
    }

    void filter_data() {
        QTest::addColumn<QVariant>("safe");
        QTest::addColumn<bool>("passes");
        QTest::newRow("1") << QVariant(1) << true;
        QTest::newRow("-2") << QVariant(-2) << true;
        // What counts is the numeric value, not the type: 1.0 and a 64-bit -1 pass like plain
        // integers, while 0.5 must not be cut to 0 and let through.
        QTest::newRow("1.0") << QVariant(1.0) << true;
        QTest::newRow("integer from JSON") << QVariant(qlonglong(-1)) << true;
        QTest::newRow("5") << QVariant(5) << false;
        QTest::newRow("0.5") << QVariant(0.5) << false;
        QTest::newRow("text \"1\"") << QVariant("1") << false;
        QTest::newRow("null") << null_value << false;
        // QVariant converts true to 1, so a filter that simply called toInt() would let this row
        // pass.
        QTest::newRow("true") << QVariant(true) << false;
        QTest::newRow("missing") << QVariant() << false;
    }

    void filter() {
        QFETCH(QVariant, safe);
        QFETCH(bool, passes);
        QVariantMap rec = record("x", "X", safe);
        if (!safe.isValid()) {
            // record() stores the member even when the value is invalid. Removing it makes the
            // member truly absent, which is the case this row is about.
            rec.remove("SAFE");
        }
        ExtensionsDataTable model({rec});
        SafeFilterProxyModel proxy;
        proxy.setSourceModel(&model);
        QCOMPARE(proxy.rowCount(), 0); // nothing passes before a set is given
        proxy.set_accepted_status(SAFE);
        QCOMPARE(proxy.rowCount(), passes ? 1 : 0);
        QCOMPARE(model.rowCount(), 1);
    }

    // Full-width forms and case fold alike in query and texts: on a table's first search, on
    // later ones, for a text kept apart, and after a reload brings other texts under the
    // search in force.
    void search_folds_width_and_case() {
        const QString date = QStringLiteral("2025-10-19T12:00:00");
        ExtensionsDataTable model(
            {record("plain.ascii", "API Tool", 1),
             record("cn.fullwidth", "ＡＰＩ 调试", 1, date, "说明，见下"),
             // UTF-8 cannot carry a lone surrogate: kept as it came
             record("kept.apart", QStringLiteral("ＸＹＺ") + QChar(0xD800), 1)});
        SafeFilterProxyModel proxy;
        QAbstractItemModelTester tester(&proxy,
                                        QAbstractItemModelTester::FailureReportingMode::QtTest);
        proxy.setSourceModel(&model);
        proxy.set_accepted_status(SAFE);
        // The query stays in force after the call, so each search starts from the result of the
        // one before. That covers going from no match to some and from one set of rows to another.
        const auto found = [&proxy](const QString &query) {
            proxy.set_search_text(query);
            return shown_ids(&proxy);
        };
        const QStringList both{"plain.ascii", "cn.fullwidth"};
        // The first search on this table finds nothing, and the next must still find both rows, so
        // a row once hidden has to be tested again when the query changes.
        QCOMPARE(found("zzz"), QStringList());
        QCOMPARE(found("api"), both);
        QCOMPARE(found("ＡＰＩ"), both);
        QCOMPARE(found("Api 调试"), QStringList{"cn.fullwidth"});
        QCOMPARE(found("明，见"), QStringList{"cn.fullwidth"});
        QCOMPARE(found("xyz"), QStringList{"kept.apart"});

        // The search is set before the reload, so the new texts have to be folded and matched as
        // they arrive. The two IDs now have other names: only cn.fullwidth still matches, through
        // its full-width letters.
        proxy.set_search_text("api");
        model.update_data({record("cn.fullwidth", "ａｐｉ", 1), record("plain.ascii", "none", 1)});
        QCOMPARE(shown_ids(&proxy), QStringList{"cn.fullwidth"});
        QCOMPARE(found("ＮＯＮＥ"), QStringList{"plain.ascii"});

        // A change made elsewhere comes in under the search in force, and is folded too.
        proxy.set_search_text("api");
        QVariantMap changed = record("plain.ascii", "ＡＰＩ ２", 1, date);
        changed.insert("REVISION", 2);
        // The patch is made from the table the model holds now, after the reload, and the model
        // has to accept it. With the new name the row matches "api" and appears without the query
        // being set again.
        QVERIFY(model.apply_patch(patch_table(model.table_ref(), {changed}, 2)));
        QCOMPARE(shown_ids(&proxy), QStringList({"cn.fullwidth", "plain.ascii"}));
        // The full-width ２ in the new name matches a plain 2. The other row has a 2 in its date
        // but not in its ID, name or notes, so this also shows that dates are not searched.
        QCOMPARE(found("2"), QStringList{"plain.ascii"});
    }

    void pills_narrow_the_view() {
        MainInterface page;
        QAbstractItemModelTester tester(page.fil_model,
                                        QAbstractItemModelTester::FailureReportingMode::QtTest);
        // Record f has mark 7, for which there is no pill. It stays out of sight even with all
        // four pills on, so the view shows five rows while the source model keeps six.
        page.ext_model->update_data({record("a", "A", 1), record("b", "B", 0), record("c", "C", -1),
                                     record("d", "D", -2), record("e", "E", 1),
                                     record("f", "F", 7)});
        QCOMPARE(page.safe_switches.size(), 4);
        for (int i = 0; i < 4; ++i) {
            QVERIFY(page.safe_switches[i]->isChecked());
            // Pill i stands for SAFE[i], and the tests here pick pills by that index: 0 for mark
            // 1, 1 for mark 0 and 3 for mark -2. A new order in SAFE would change which records
            // those tests hide.
            QCOMPARE(page.safe_switches[i]->property("mark").toInt(), SAFE[i]);
            QCOMPARE(page.safe_switches[i]->text(), SAFE_MAP.value(SAFE[i]));
        }
        QCOMPARE(shown_ids(page.fil_model), QStringList({"e", "d", "c", "b", "a"}));

        for (auto *pill : page.safe_switches) {
            pill->setChecked(false);
        }
        QCOMPARE(page.fil_model->rowCount(), 0);
        QCOMPARE(page.ext_model->rowCount(), 6);

        page.safe_switches[0]->setChecked(true); // 安全
        QCOMPARE(shown_ids(page.fil_model), QStringList({"e", "a"}));
        page.safe_switches[3]->setChecked(true); // 未记录
        QCOMPARE(shown_ids(page.fil_model), QStringList({"e", "d", "a"}));
    }

    void view_settings() {
        MainInterface page;
        QCOMPARE(page.objectName(), QStringLiteral("main"));
        auto *header = page.tbv_m->horizontalHeader();
        QVERIFY(page.tbv_m->isSortingEnabled());
        // A new page sorts by ID, descending. Other tests depend on it when they expect e, d, c,
        // b, a or c, b, a without having sorted anything themselves.
        QCOMPARE(header->sortIndicatorSection(), 0);
        QCOMPARE(header->sortIndicatorOrder(), Qt::DescendingOrder);
        QCOMPARE(page.tbv_m->editTriggers(), QAbstractItemView::NoEditTriggers);
        QCOMPARE(page.tbv_m->selectionBehavior(), QAbstractItemView::SelectRows);
        QCOMPARE(page.tbv_m->selectionMode(), QAbstractItemView::SingleSelection);
        QVERIFY(page.tbv_m->verticalHeader()->isHidden());
        QVERIFY(header->stretchLastSection());
        QCOMPARE(page.tbv_m->borderRadius(), 4);
        QCOMPARE(page.tbv_m->columnWidth(0), 250);
        QCOMPARE(page.tbv_m->columnWidth(1), 200);
        QCOMPARE(page.tbv_m->columnWidth(3), 180);
        QCOMPARE(page.pbn_refresh->text(), QStringLiteral("刷新"));
        QCOMPARE(page.pbn_add->text(), QStringLiteral("添加"));
        QCOMPARE(page.pbn_delete->text(), QStringLiteral("删除"));
    }

    void sort_orders_data() {
        QTest::addColumn<QVariantList>("records");
        QTest::addColumn<int>("column");
        QTest::addColumn<int>("order");
        QTest::addColumn<QStringList>("ids");

        const QVariantList marks{record("p", "P", 1), record("q", "Q", 0), record("r", "R", -1),
                                 record("s", "S", -2)};
        // The order follows the label, not the number. By number, ascending would give s, r, q, p.
        // By label 安全 stands before 未知, and 未知 before 未记录, as the second character decides between
        // the last two.
        QTest::newRow("marks by label, ascending")
            << marks << 2 << int(Qt::AscendingOrder) << QStringList{"r", "p", "q", "s"};
        QTest::newRow("marks by label, descending")
            << marks << 2 << int(Qt::DescendingOrder) << QStringList{"s", "q", "p", "r"};
        // Texts compare by character code, not as numbers and not by the rules of a language: "1"
        // is 0x31, "9" is 0x39, "Z" is 0x5A and "a" is 0x61, so 10 comes before 9 and capitals
        // before small letters.
        QTest::newRow("id by character code")
            << QVariantList{record("9", "", 1), record("a", "", 1), record("10", "", 1),
                            record("Z", "", 1)}
            << 0 << int(Qt::AscendingOrder) << QStringList{"10", "9", "Z", "a"};
        // x1 is an hour later than x2, but both show 01:30:00 in the hour that repeats. The column
        // sorts by what it shows, so they are equal and x1 stays first, as in the input.
        QTest::newRow("equal times keep service order")
            << QVariantList{record("x1", "", 1, "2025-11-02T06:30:00"),
                            record("x2", "", 1, "2025-11-02T05:30:00"),
                            record("x0", "", 1, "2025-11-01T00:00:00")}
            << 3 << int(Qt::AscendingOrder) << QStringList{"x0", "x1", "x2"};
        // Descending order must not turn equal rows around: simply reversing an ascending result
        // would give a, c, b.
        QTest::newRow("equal names keep service order")
            << QVariantList{record("b", "same", 1), record("c", "same", 1), record("a", "same", 1)}
            << 1 << int(Qt::DescendingOrder) << QStringList{"b", "c", "a"};
        QTest::newRow("no sort column: service order, also descending")
            << QVariantList{record("b", "", 1), record("c", "", 1), record("a", "", 1)} << -1
            << int(Qt::DescendingOrder) << QStringList{"b", "c", "a"};
    }

    void sort_orders() {
        QFETCH(QVariantList, records);
        QFETCH(int, column);
        QFETCH(int, order);
        QFETCH(QStringList, ids);

        // Sorted first, then loaded: rows that compare equal stand in the service's order.
        MainInterface page;
        page.tbv_m->sortByColumn(column, Qt::SortOrder(order));
        page.ext_model->update_data(records);
        QCOMPARE(shown_ids(page.fil_model), ids);
    }

    // The proxy reads each cell once per sort; the order must be the default comparison's,
    // ties and empty cells included, also after a reload and a change of pills.
    void sort_matches_default_comparison() {
        QRandomGenerator rng(7);
        const QStringList words{"alpha", "Beta", "插件", "10", "9", "", "Zulu", "插件"};
        // Returns a null in one of `empty_one_in` cases on average, otherwise a word with a digit
        // from 0 to 2. With so few different values among 400 records, ties are frequent.
        auto pick = [&](int empty_one_in) -> QVariant {
            if (rng.bounded(empty_one_in) == 0) {
                return null_value;
            }
            return words[rng.bounded(int(words.size()))] + QString::number(rng.bounded(3));
        };
        QVariantList records;
        for (int i = 0; i < 400; ++i) {
            records << record(
                pick(9), pick(5), SAFE[rng.bounded(4)],
                rng.bounded(6) == 0
                    ? QVariant("not a time")
                    : QVariant(QStringLiteral("2025-11-02T0%1:30:00").arg(rng.bounded(10))),
                pick(3));
        }
        ExtensionsDataTable model(records);
        SafeFilterProxyModel fast;
        fast.setSourceModel(&model);
        fast.set_accepted_status(SAFE);
        PlainMarkProxy plain;
        plain.setSourceModel(&model);

        auto order = [](const QAbstractItemModel &m) {
            QList<int> rows;
            for (int r = 0; r < m.rowCount(); ++r) {
                rows << m.index(r, 0).data(Qt::UserRole).toMap().value("N").toInt();
            }
            return rows;
        };
        // The numbers must be in the records before the first comparison. Without them each N
        // would read as 0, and any two orders of equal length would look the same.
        for (int i = 0; i < records.size(); ++i) {
            QVariantMap r = records[i].toMap();
            r["N"] = i;
            records[i] = r;
        }
        model.update_data(records);
        for (int column = 0; column < 5; ++column) {
            for (const auto sort_order : {Qt::AscendingOrder, Qt::DescendingOrder}) {
                // Both proxies go through the same sorts in the same order. Ties keep the places
                // the previous sort left them in, so skipping a sort on one side would make later
                // orders differ.
                fast.sort(column, sort_order);
                plain.sort(column, sort_order);
                QCOMPARE(order(fast), order(plain));
            }
        }
        std::reverse(records.begin(), records.end());
        model.update_data(records); // a reload sorts again from the service's order
        QCOMPARE(order(fast), order(plain));

        // A change of pills: rows that stay keep their order, and rows that come back follow
        // the rows equal to them, in list order. Qt's own sort of exactly that sequence, in a
        // fresh proxy, is the reference.
        fast.sort(1, Qt::DescendingOrder);
        // The sets take rows away, bring them back, swap in a single mark and at the end set the
        // same marks twice, where the order must stay as it is.
        for (const QList<int> &marks : {QList<int>{1, 0}, SAFE, QList<int>{-2}, SAFE, SAFE}) {
            const QList<int> before = order(fast);
            QVariantList sequence;
            // Rows now visible come first, as they stand, and then the hidden ones in list order.
            // A stable sort of this sequence puts a returning row behind the visible rows equal to
            // it.
            for (const int n : before) {
                sequence << by_number(records, n);
            }
            for (const QVariant &r : std::as_const(records)) {
                if (!before.contains(r.toMap().value("N").toInt())) {
                    sequence << r;
                }
            }
            ExtensionsDataTable reference_model(sequence);
            PlainMarkProxy reference;
            reference.setSourceModel(&reference_model);
            reference.set_marks(marks);
            reference.sort(fast.sortColumn(), fast.sortOrder());

            fast.set_accepted_status(marks);
            QCOMPARE(order(fast), order(reference));
        }
    }

    // With no sort column, rows that a pill brings back rejoin the list order, as in Qt's proxy.
    void no_sort_column_keeps_list_order() {
        ExtensionsDataTable model;
        SafeFilterProxyModel proxy;
        proxy.setSourceModel(&model);
        proxy.set_accepted_status(SAFE);
        proxy.sort(-1, Qt::DescendingOrder);
        model.update_data(
            {record("a", "", 1), record("b", "", 0), record("c", "", 1), record("d", "", 0)});
        QCOMPARE(shown_ids(&proxy), (QStringList{"a", "b", "c", "d"}));
        // Hiding b and d and bringing them back must give a, b, c, d and not a, c, b, d, which is
        // what following the visible rows would give. Without a sort column the list order alone
        // decides.
        proxy.set_accepted_status({1});
        QCOMPARE(shown_ids(&proxy), (QStringList{"a", "c"}));
        proxy.set_accepted_status(SAFE);
        QCOMPARE(shown_ids(&proxy), (QStringList{"a", "b", "c", "d"}));
    }

    void header_click_reverses_order() {
        MainInterface page;
        page.resize(900, 400);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        page.ext_model->update_data({record("b", "", 1), record("a", "", 1), record("c", "", 1)});
        QCOMPARE(shown_ids(page.fil_model), QStringList({"c", "b", "a"})); // the default
        auto *header = page.tbv_m->horizontalHeader();
        // The point lies 20 pixels inside section 1, clear of its left edge, where a press would
        // start resizing instead of sorting. The window is shown beforehand so that the header has
        // its real layout.
        const QPoint col1(header->sectionViewportPosition(1) + 20, header->height() / 2);
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, col1);
        QCOMPARE(header->sortIndicatorSection(), 1);
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, col1);
        QCOMPARE(header->sortIndicatorSection(), 1);
        // The first click moves the sort from column 0 to 1. The direction is noted after the
        // second, when the column no longer changes, so the third click must do nothing but
        // reverse it.
        const Qt::SortOrder first = header->sortIndicatorOrder();
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, col1);
        QVERIFY(header->sortIndicatorOrder() != first);
    }

    void reload_keeps_pills_and_sort_and_clears_selection() {
        MainInterface page;
        page.ext_model->update_data({record("a", "", 1), record("b", "", 0), record("c", "", 1)});
        page.safe_switches[1]->setChecked(false); // hide 未知
        page.tbv_m->sortByColumn(0, Qt::AscendingOrder);
        // With b hidden the rows are a and c, so this selects c. The new list has a second row
        // again, d, which must not take over the selection by its position.
        page.tbv_m->selectRow(1);
        QCOMPARE(page.tbv_m->selectionModel()->selectedRows().size(), 1);

        page.ext_model->update_data({record("d", "", 1), record("e", "", 0), record("a", "", 1)});
        QCOMPARE(shown_ids(page.fil_model), QStringList({"a", "d"}));
        QVERIFY(!page.safe_switches[1]->isChecked());
        QCOMPARE(page.tbv_m->horizontalHeader()->sortIndicatorOrder(), Qt::AscendingOrder);
        QVERIFY(page.tbv_m->selectionModel()->selectedIndexes().isEmpty());
    }

    // The integer keys must give the order Qt's own proxy gives by what the cells show: over
    // texts that order differently by UTF-8 bytes and by UTF-16 units, ties, empty cells, the
    // repeated hour, unreadable dates, in both directions, through sorts, pills and reloads.
    void order_holds_against_qt_reference() {
        QRandomGenerator rng(11);
        // The emoji tells the two encodings apart: in UTF-16 it starts with a surrogate at 0xD83D
        // and sorts before U+E000 and U+FF21, in UTF-8 it sorts after them. The texts with a zero
        // character show whether a comparison stops there, and the plugin names share a prefix so
        // long that only the last characters decide. The number 42 gives an empty cell, as null
        // does.
        const QList<QVariant> texts{"",
                                    "a",
                                    "A",
                                    "ab",
                                    QString(QChar(0)) + "a",
                                    "a" + QString(QChar(0)),
                                    "Zulu",
                                    "zulu",
                                    "10",
                                    "9",
                                    "插件",
                                    "插件。",
                                    "插件，",
                                    "😀",
                                    "\uFF21",
                                    "\uFFFF",
                                    "\uE000x",
                                    "com.example.plugin-0001",
                                    "com.example.plugin-0001x",
                                    "com.example.plugin-0002",
                                    "com.example.plugin-000",
                                    null_value,
                                    42,
                                    QVariant()};
        // The first four are different inputs that all show 2025-11-02 01:30:00, and 24:00 on
        // December 31 shows the same as January 1 without a time. These must tie, while unreadable
        // text sorts as the text it is.
        const QList<QVariant> dates{"2025-11-02T05:30:00",
                                    "2025-11-02T06:30:00",
                                    "2025-11-02T01:30:00-04:00",
                                    "2025-11-02T06:30:00.25Z",
                                    "2025-11-02T06:00:00",
                                    "2025-03-09T07:00:00",
                                    "2024-12-31T24:00:00",
                                    "2025-01-01",
                                    "2016-06-30T23:59:59",
                                    "not a time",
                                    "0000-01-01T03:00:00",
                                    "0000-01-01T08:00:00",
                                    "",
                                    null_value,
                                    7,
                                    QVariant()};
        // Going by the filter test, the last three values here do not pass, so such rows stay
        // hidden whichever pills are on. The 64-bit 1 and 1.0 must be treated, filtered and sorted
        // exactly like 1.
        const QList<QVariant> marks{1, 0, -1, -2, qlonglong(1), 1.0, 5, "1", null_value};
        auto pick = [&rng](const QList<QVariant> &from) {
            return from[rng.bounded(int(from.size()))];
        };
        auto make_list = [&](int size) {
            QVariantList list;
            for (int i = 0; i < size; ++i) {
                QVariantMap r{{"N", i}};
                const QVariant values[] = {pick(texts), pick(texts), pick(marks), pick(dates),
                                           pick(texts)};
                const char *const members[] = {"ID", "NAME", "SAFE", "UPDATE_DATE", "NOTES"};
                for (int c = 0; c < 5; ++c) {
                    // An invalid value leaves the member out altogether, while null_value is valid
                    // and goes in as a null, so both kinds of empty cell occur in the lists.
                    if (values[c].isValid()) {
                        r.insert(members[c], values[c]);
                    }
                }
                list << r;
            }
            return list;
        };

        ExtensionsDataTable model;
        SafeFilterProxyModel proxy;
        QAbstractItemModelTester tester(&proxy,
                                        QAbstractItemModelTester::FailureReportingMode::QtTest);
        proxy.setSourceModel(&model);
        QList<int> accepted = SAFE;
        proxy.set_accepted_status(accepted);
        int column = 0;
        auto order = Qt::DescendingOrder;
        proxy.sort(column, order);
        QVariantList list = make_list(300);
        model.update_data(list);
        // From here on `list`, `accepted`, `column`, `order` and `expected` describe the state the
        // proxy should be in. Each step must change them along with the proxy, or the steps after
        // it compare against the wrong state.
        QList<int> expected = qt_order(list, accepted, column, order);
        QCOMPARE(numbers(proxy), expected);

        for (int step = 0; step < 120; ++step) {
            // Values 0 to 4 sort, 5 to 8 change the pills and 9 reloads, so the steps are about
            // half sorts, with a reload in one of ten. Most reloads are thus followed by several
            // operations on the same list.
            const int what = rng.bounded(10);
            QVariantList sequence; // what Qt's proxy sorts: the rows in the order they stand
            for (const int n : std::as_const(expected)) {
                sequence << by_number(list, n);
            }
            if (what < 5) {
                column = rng.bounded(5);
                order = rng.bounded(2) ? Qt::AscendingOrder : Qt::DescendingOrder;
                proxy.sort(column, order);
                // Sorting starts from the rows as they stand, so `sequence` and not `list` goes
                // into the reference. Using the list would put ties back into the service's order.
                expected = qt_order(sequence, accepted, column, order);
            } else if (what < 9) {
                // Each mark is kept with a chance of two in three. All four can be left out, which
                // must give an empty view.
                accepted.clear();
                for (const int mark : SAFE) {
                    if (rng.bounded(3) > 0) {
                        accepted << mark;
                    }
                }
                // Rows that come back follow, in list order.
                for (const QVariant &r : std::as_const(list)) {
                    if (!expected.contains(r.toMap().value("N").toInt())) {
                        sequence << r;
                    }
                }
                proxy.set_accepted_status(accepted);
                expected = qt_order(sequence, accepted, column, order);
            } else {
                // The size runs from 0 to 399, so an empty list can occur. A reload forgets the
                // earlier order, and the reference therefore sorts the new list itself, with the
                // marks and the sort still in force.
                list = make_list(rng.bounded(400));
                model.update_data(list);
                expected = qt_order(list, accepted, column, order);
            }
            QCOMPARE(numbers(proxy), expected);
        }
    }

    // Views and selection models see what they saw with Qt's proxy: a reset per reload, a
    // layout change per sort and per pill, nothing for a sort already in force; selected rows
    // follow their record, and a hidden one is dropped.
    void same_model_signals_as_qt_proxy() {
        QVariantList records;
        for (int i = 0; i < 40; ++i) {
            // The remainders 7, 3, 4, 9 and 5 give each column many equal cells, and the columns
            // repeat at different rates, so sorting by one moves rows that tie in another.
            records << QVariantMap{
                {"N", i},
                {"ID", QString::number(i % 7)},
                {"NAME", QString::number(i % 3)},
                {"SAFE", SAFE[i % 4]},
                {"UPDATE_DATE", QStringLiteral("2025-11-02T0%1:30:00").arg(i % 9)},
                {"NOTES", i % 5 ? QVariant("n") : null_value}};
        }
        ExtensionsDataTable model(records);
        SafeFilterProxyModel ours;
        PlainMarkProxy qt;
        QObject ours_log;
        QObject qt_log;
        // Recording starts before the source model is set, so the signals sent for that are
        // compared as well.
        record_signals(&ours, &ours_log);
        record_signals(&qt, &qt_log);
        ours.setSourceModel(&model);
        qt.setSourceModel(&model);
        ours.set_accepted_status(SAFE);
        qt.set_marks_and_resort(SAFE);
        QCOMPARE(numbers(ours), numbers(qt));
        // No sort has run yet, so the rows stand in list order: row 5 is record 5 with SAFE[1],
        // and row 2 is record 2 with SAFE[2]. Hiding the mark of row 2 therefore leaves row 5 in
        // view.
        QPersistentModelIndex ours_kept(ours.index(5, 1));
        QPersistentModelIndex qt_kept(qt.index(5, 1));
        QPersistentModelIndex ours_hidden(ours.index(2, 0));
        QPersistentModelIndex qt_hidden(qt.index(2, 0));
        const int hidden_mark = ours_hidden.data(Qt::UserRole).toMap().value("SAFE").toInt();
        QList<int> others;
        for (const int mark : SAFE) {
            if (mark != hidden_mark) {
                others << mark;
            }
        }

        // Qt's proxy sorts everything again on a pill change, so there only the signals and
        // the records the kept indexes point at are compared (the order has its own test).
        const auto both = [&](bool same_order, auto operation) {
            operation(ours, [&](const QList<int> &m) { ours.set_accepted_status(m); });
            operation(qt, [&](const QList<int> &m) { qt.set_marks_and_resort(m); });
            if (same_order) {
                QCOMPARE(numbers(ours), numbers(qt));
            }
            QCOMPARE(ours_kept.isValid(), qt_kept.isValid());
            QCOMPARE(ours_kept.data(Qt::UserRole), qt_kept.data(Qt::UserRole));
            QCOMPARE(ours_kept.column(), qt_kept.column());
            QCOMPARE(ours_hidden.isValid(), qt_hidden.isValid());
        };
        both(true, [](auto &p, auto) { p.sort(0, Qt::DescendingOrder); });
        both(true, [](auto &p, auto) { p.sort(0, Qt::DescendingOrder); });
        both(true, [](auto &p, auto) { p.sort(3, Qt::AscendingOrder); });
        both(true, [](auto &p, auto) { p.sort(1, Qt::DescendingOrder); });
        both(false, [&](auto &, auto marks) { marks(others); });
        // The persistent index of the hidden row becomes invalid. The next step shows the row
        // again, and both() checks that the index then behaves as with Qt's proxy.
        QVERIFY(!ours_hidden.isValid());
        QVERIFY(ours_kept.isValid());
        both(false, [&](auto &, auto marks) { marks(SAFE); });
        both(false, [&](auto &, auto marks) { marks({}); });
        both(false, [&](auto &, auto marks) { marks({1, -2}); });
        both(false, [](auto &p, auto) { p.sort(2, Qt::AscendingOrder); });
        // Both proxies read the same model, so one reload reaches both. The order can be compared
        // again here because each sorts the new list from the start, by column 2 as last set.
        model.update_data(records.mid(10));
        QCOMPARE(numbers(ours), numbers(qt));
        model.update_data({});
        QCOMPARE(ours.rowCount(), 0);
        QCOMPARE(ours.headerData(2, Qt::Horizontal), qt.headerData(2, Qt::Horizontal));
        QCOMPARE(ours.headerData(0, Qt::Vertical), qt.headerData(0, Qt::Vertical));
        QCOMPARE(recorded(&ours_log), recorded(&qt_log));
    }

    // The table a worker reads crosses to the model whole, through a queued call.
    void table_from_another_thread() {
        MainInterface page;
        // The worker only decodes the table and posts the call. update_table() then runs on the
        // page's thread, where the views may be touched, with the table carried along as a queued
        // argument.
        std::unique_ptr<QThread> worker(QThread::create([&page] {
            const RecordTableRef table =
                decode_record_list(QByteArray(R"([{"ID":"b","SAFE":1},{"ID":"a","SAFE":0}])"))
                    .table;
            QMetaObject::invokeMethod(page.ext_model, "update_table", Qt::QueuedConnection,
                                      Q_ARG(RecordTableRef, table));
        }));
        worker->start();
        // QTRY_COMPARE runs the event loop while it waits, and only that delivers the queued call.
        // Waiting for the worker first would block this thread and leave the table in the queue.
        QTRY_COMPARE(page.fil_model->rowCount(), 2);
        QCOMPARE(shown_ids(page.fil_model), QStringList({"b", "a"}));
        QVERIFY(worker->wait());
    }

    void user_role_through_view_gives_record() {
        MainInterface page;
        // The date has no time part, and the record must give it back in that form in each column,
        // not as the text column 3 shows for it.
        const QVariantMap rec = record("id-1", "N", -1, "2025-10-19", "notes");
        page.ext_model->update_data({rec});
        for (int c = 0; c < 5; ++c) {
            QCOMPARE(page.fil_model->index(0, c).data(Qt::UserRole).toMap(), rec);
        }
    }
};

// Creates the application object that fonts and widgets need, then runs the tests. The class is
// declared in a .cpp file, so moc's output has to be included after it, or its meta-object code
// would be missing at link time.
QTEST_MAIN(TestExtensionList)
#include "tst_extension_list.moc"

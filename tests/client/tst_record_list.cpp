// Reading a list answer: the records must come out exactly as Qt's own reader makes them, and
// a body that is no list must fail with the same words (a reason and a position).
#include "common/record_list.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QThread>
#include <QtTest>

namespace {

// JSON written with single quotes, for readability.
QByteArray j(const char *text) {
    // Every single quote becomes a double one, so a text passed here can't hold an apostrophe. An
    // escaped quote still works: \' in the text turns into \", which JSON reads as a quote inside
    // the string.
    QByteArray json(text);
    json.replace('\'', '"');
    return json;
}

// The reference answer the decoder is measured against. A body that Qt can't parse gives an empty
// list here rather than an error, so callers check the decoder's own error first.
QVariantList qt_reading(const QByteArray &body) {
    return QJsonDocument::fromJson(body).toVariant().toList();
}

// The ways a body is read: shared with its sender (read whole, from a copy), or ours alone,
// read in slices: of a megabyte (one slice here), or cut at every record that allows it; or
// read as it arrives, in pieces of a few bytes, cut at every record or in one slice, and
// beside the table of the same answer read before (whose texts it then holds).
struct Way {
    const char *name;
    std::size_t slice_bytes; // 0: shared
    qsizetype piece = 0;     // read as it arrives, in pieces of this many bytes
    bool after_itself = false;
};
constexpr Way ways[] = {{"shared", 0},
                        {"own, one slice", std::size_t(1) << 20},
                        {"sliced", 1},
                        {"arriving a byte at a time, sliced", 1, 1},
                        {"arriving in pieces of 7, sliced", 1, 7},
                        {"arriving, one slice", std::size_t(1) << 20, 5},
                        {"arriving after itself, sliced", 1, 3, true}};

DecodedRecordList read_arriving(const QByteArray &body, std::size_t slice_bytes, qsizetype piece,
                                QByteArrayView charset = {}, RecordTableRef earlier = nullptr) {
    RecordListReader reader(charset, std::move(earlier), slice_bytes);
    for (qsizetype at = 0; at < body.size(); at += piece) {
        reader.feed(QByteArrayView(body).sliced(at, std::min(piece, body.size() - at)));
    }
    return reader.finish();
}

DecodedRecordList decode(const QByteArray &body, const Way &way, QByteArrayView charset = {}) {
    if (way.piece > 0) {
        RecordTableRef earlier;
        if (way.after_itself) {
            earlier = decode_record_list(body, charset).table;
        }
        return read_arriving(body, way.slice_bytes, way.piece, charset, earlier);
    }
    if (way.slice_bytes == 0) {
        return decode_record_list(body, charset);
    }
    QByteArray own(body.constData(), body.size());
    return decode_record_list(std::move(own), charset, way.slice_bytes);
}

} // namespace

class TestRecordList : public QObject {
    Q_OBJECT

private slots:
    void same_records_as_qt_data() {
        QTest::addColumn<QByteArray>("body");
        const QByteArray full = j("{'ID':'com.example.a','NAME':'插件 A','SAFE':1,") +
                                j("'UPDATE_DATE':'2025-10-19T12:00:00','NOTES':'第一行\\n第二行'}");
        QTest::newRow("empty list") << QByteArray("[]");
        QTest::newRow("one record") << '[' + full + ']';
        QTest::newRow("blanks around") << " \n\t[ " + full + " , " + full + " ]\r\n ";
        QTest::newRow("members beyond the five")
            << QByteArray(j("[{'ID':'a','SAFE':0,'EXTRA':{'x':[1,2.5,'y',null,true]},'Z':[]}]"));
        QTest::newRow("members missing") << QByteArray(j("[{'ID':'a'},{}]"));
        QTest::newRow("members of another kind")
            << QByteArray(j("[{'ID':42,'NAME':null,'SAFE':'1','UPDATE_DATE':7,'NOTES':[]},") +
                          j("{'ID':true,'NAME':{'a':1},'SAFE':null}]"));
        QTest::newRow("marks as numbers") << QByteArray(
            j("[{'SAFE':1.0},{'SAFE':-2},{'SAFE':5},{'SAFE':1e0},{'SAFE':-0},") +
            j("{'SAFE':0.5},{'SAFE':-1.5e1},{'SAFE':9223372036854775807},{'SAFE':1e19},") +
            j("{'SAFE':18446744073709551615},{'SAFE':-9223372036854775808}]"));
        QTest::newRow("a member named twice")
            << QByteArray(j("[{'ID':'first','ID':'last','SAFE':1,'SAFE':'x'},") +
                          j("{'NAME':5,'NAME':'text','X':1,'X':2}]"));
        QTest::newRow("escapes") << QByteArray(
            j("[{'ID':'a\\'b\\\\c\\/d\\b\\f\\n\\r\\t','NAME':'\\u4e2d\\u6587 \\ud83d\\ude00',") +
            j("'NOTES':'\\u0000zero','I\\u0044':'x'}]"));
        QTest::newRow("revisions") << QByteArray(
            j("[{'ID':'a','REVISION':7},{'REVISION':0},{'REVISION':-3},{'REVISION':1.5},") +
            j("{'REVISION':'8'},{'REVISION':null},{'ID':'b'},{'REVISION':9223372036854775807},") +
            j("{'REVISION':2,'REVISION':'x'}]"));
        QTest::newRow("elements that are no object")
            << QByteArray(j("[42,'text',null,[1,{'a':2}],true,{'ID':'a'},-1.25]"));
        QTest::newRow("texts UTF-8 carries") << QByteArray(
            "[{\"NAME\":\"\xEF\xBC\x8C\xF0\x9F\x98\x80\xE4\xB8\xAD\",\"NOTES\":\"\"}]");
        QString deep = QStringLiteral("[{\"ID\":\"deep\",\"X\":");
        for (int i = 0; i < 300; ++i) {
            deep += u'[';
        }
        for (int i = 0; i < 300; ++i) {
            deep += u']';
        }
        QTest::newRow("deep nesting") << (deep + QStringLiteral("}]")).toUtf8();
        // Where slices may meet: a text that ends like a record, members in another order
        // than the columns (the texts are moved down in the body), a revision only further on.
        QTest::newRow("a text ending like a record")
            << QByteArray(j("[{'ID':'a','NOTES':'x},{'},{'ID':'b','NAME':'},{'},{'ID':'c'}]"));
        QTest::newRow("members in another order") << QByteArray(
            j("[{'NOTES':'n\\u00e9\\n1','ID':'b','UPDATE_DATE':'2025-01-15T00:00:00Z',") +
            j("'NAME':'名'},{'NAME':'x','ID':'a\\t'},{'ID':'c','NOTES':'n'}]"));
        QTest::newRow("a revision further on")
            << QByteArray(j("[{'ID':'a'},{'ID':'b'},{'ID':'c','REVISION':3},{'ID':'d'}]"));
        QByteArray many = "[";
        for (int i = 0; i < 400; ++i) {
            many += (i ? "," : "") +
                    j("{'ID':'id%1','NAME':'名%2 \\\"q\\\"','SAFE':%3,"
                      "'UPDATE_DATE':'2024-0%4-1%5T08:00:00Z','NOTES':'%6'}")
                        .replace("%1", QByteArray::number(i * 7919 % 400))
                        .replace("%2", QByteArray::number(i % 13))
                        .replace("%3", QByteArray::number(i % 4 - 2))
                        .replace("%4", QByteArray::number(1 + i % 9))
                        .replace("%5", QByteArray::number(i % 10))
                        .replace("%6", i % 3 ? QByteArray("行\\n") + QByteArray::number(i % 17)
                                             : QByteArray());
        }
        QTest::newRow("many records") << many + "]";
    }

    void same_records_as_qt() {
        QFETCH(QByteArray, body);
        const QVariantList expected = qt_reading(body);
        const RecordTableRef built = RecordTable::from_variants(expected);
        for (const Way &way : ways) {
            const DecodedRecordList decoded = decode(body, way);
            QVERIFY2(!decoded.error, way.name);
            QVERIFY2(decoded.table, way.name);
            const RecordTable &table = *decoded.table;
            const QVariantList got = table.to_variant_list();
            QCOMPARE(got.size(), expected.size());
            for (qsizetype i = 0; i < expected.size(); ++i) {
                QCOMPARE(got[i].typeId(), expected[i].typeId());
                QCOMPARE(got[i], expected[i]);
                // Each record as the model hands it out: what toMap() makes of the element.
                QCOMPARE(table.record(int(i)), expected[i].toMap());
                if (expected[i].typeId() == QMetaType::QVariantMap) {
                    const QVariantMap map = expected[i].toMap();
                    for (auto it = map.cbegin(); it != map.cend(); ++it) {
                        QCOMPARE(got[i].toMap().value(it.key()).typeId(), it->typeId());
                    }
                }
            }
            // Cells and sort keys as a table built from Qt's reading has them, while the keys
            // of the columns after the first may still be worked out in the background.
            for (int column = list_column_count - 1; column >= 0; --column) {
                QCOMPARE(table.key_limit(column), built->key_limit(column));
                for (int row = 0; row < table.size(); ++row) {
                    QCOMPARE(table.display(row, column), built->display(row, column));
                    QCOMPARE(table.key(row, column), built->key(row, column));
                }
            }
        }
    }

    // A whole revision is kept in a column of its own, whichever way the list was read; any
    // other value travels as it came.
    void revisions() {
        const QByteArray body = j("[{'ID':'plain'},{'ID':'a','REVISION':41},{'REVISION':-1},") +
                                j("{'REVISION':'5'},{'REVISION':3}]");
        // The same records reach a table by two routes, straight from the bytes and from Qt's
        // variants, and both tables must answer alike.
        const RecordTableRef read = decode_record_list(body).table;
        const RecordTableRef built = RecordTable::from_variants(qt_reading(body));
        for (const RecordTableRef &table : {read, built}) {
            QCOMPARE(table->revision(0), std::nullopt);
            QCOMPARE(table->revision(1), std::optional<qint64>(41));
            // A negative number is not taken as a revision, so -1 gives no value, just like the
            // text in row 3 and the absent member in row 0.
            QCOMPARE(table->revision(2), std::nullopt);
            QCOMPARE(table->revision(3), std::nullopt);
            QCOMPARE(table->revision(4), std::optional<qint64>(3));
            // The revision kept in the column must come back in the full record as a qlonglong,
            // and the text '5' must stay a text.
            QCOMPARE(table->record(1).value("REVISION"), QVariant(qlonglong(41)));
            QCOMPARE(table->record(3).value("REVISION"), QVariant(QStringLiteral("5")));
        }
        // A plain list keeps no revision column at all.
        QCOMPARE(decode_record_list(j("[{'ID':'a'}]")).table->revision(0), std::nullopt);
    }

    // Bytes that are no UTF-8 read as U+FFFD, as the text decoder makes them; another charset
    // is converted first; a byte order mark is dropped.
    void text_decoding_data() {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("charset");
        QTest::addColumn<QString>("name");
        // FF can't occur in UTF-8, and C3 opens a two-byte sequence that z doesn't continue, so
        // each becomes one U+FFFD and z survives. The letter after a \x escape in these literals
        // must not be a hex digit, or it would be read as part of the escape.
        QTest::newRow("invalid UTF-8") << QByteArray("[{\"NAME\":\"a\xFF\xC3z\"}]") << QByteArray()
                                       << QString::fromUtf8("a\xEF\xBF\xBD\xEF\xBF\xBDz");
        QTest::newRow("invalid UTF-8 beside a raw control character")
            << QByteArray("[{\"NAME\":\"a\xFF\tz\"}]") << QByteArray()
            << QString::fromUtf8("a\xEF\xBF\xBD\tz");
        // E9 alone is é in Latin-1 but an incomplete sequence in UTF-8, so this row passes only if
        // the charset is applied.
        QTest::newRow("Latin-1") << QByteArray("[{\"NAME\":\"caf\xE9\"}]")
                                 << QByteArray("ISO-8859-1") << QStringLiteral("café");
        QTest::newRow("UTF-8 named") << QByteArray("[{\"NAME\":\"\xE4\xB8\xAD\"}]")
                                     << QByteArray("utf-8") << QStringLiteral("中");
        QTest::newRow("unknown charset is UTF-8")
            << QByteArray("[{\"NAME\":\"\xE4\xB8\xAD\"}]") << QByteArray("x-no-such")
            << QStringLiteral("中");
        QTest::newRow("byte order mark")
            << QByteArray("\xEF\xBB\xBF[{\"NAME\":\"x\"}]") << QByteArray() << QStringLiteral("x");
    }

    void text_decoding() {
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, charset);
        QFETCH(QString, name);
        for (const Way &way : ways) {
            const DecodedRecordList decoded = decode(body, way, charset);
            QVERIFY(decoded.table);
            QCOMPARE(decoded.table->size(), 1);
            QCOMPARE(decoded.table->record(0).value("NAME").toString(), name);
            QCOMPARE(
                decoded.table->display(0, column_of(brenmoor::protocol::member::name)).toString(),
                name);
        }
    }

    void failures_data() {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("kind");
        const int syntax = int(RecordListError::Kind::Syntax);
        const int not_array = int(RecordListError::Kind::NotArray);
        QTest::newRow("empty body") << QByteArray() << syntax;
        QTest::newRow("blank body") << QByteArray("  ") << syntax;
        QTest::newRow("trailing comma") << QByteArray("[{\"ID\":\"a\"},]") << syntax;
        QTest::newRow("unclosed") << QByteArray("[{\"ID\":\"a\"}") << syntax;
        QTest::newRow("text after the list") << QByteArray("[{\"ID\":\"a\"}] x") << syntax;
        QTest::newRow("bad literal") << QByteArray(j("[{'ID':tru}]")) << syntax;
        QTest::newRow("unclosed text") << QByteArray(j("[{'ID':'a}]")) << syntax;
        QTest::newRow("HTML page") << QByteArray("<html><body>502</body></html>") << syntax;
        QTest::newRow("an object") << QByteArray(j("{'detail':'x'}")) << not_array;
        QTest::newRow("a number") << QByteArray("42") << not_array;
        QTest::newRow("a text") << QByteArray("\"[]\"") << not_array;
        QTest::newRow("null") << QByteArray("null") << not_array;
        // Past the first slices: the verdict is the whole body's.
        QTest::newRow("a fault in a later record")
            << QByteArray(j("[{'ID':'a'},{'ID':'b'},{'ID':'c','SAFE':1.2.3},{'ID':'d'}]"))
            << syntax;
        QTest::newRow("text after the list, after records")
            << QByteArray(j("[{'ID':'a'},{'ID':'b'}],{'ID':'c'}")) << syntax;
        QTest::newRow("an object holding records")
            << QByteArray(j("{'list':[{'ID':'a'},{'ID':'b'}]}")) << not_array;
        // Each level once cost a call on the worker's stack: a million ended the program.
        for (const int levels : {2000, 1000000}) {
            QTest::addRow("nested %d levels in an element", levels)
                << "[" + QByteArray(levels, '[') + QByteArray(levels, ']') + "]" << not_array;
            QTest::addRow("nested %d levels in a member", levels)
                << "[{\"X\":" + QByteArray(levels, '[') + QByteArray(levels, ']') + "}]"
                << not_array;
        }
    }

    void failures() {
        QFETCH(QByteArray, body);
        QFETCH(int, kind);
        for (const Way &way : ways) {
            failure(decode(body, way), body, kind);
        }
    }

    static void failure(const DecodedRecordList &decoded, const QByteArray &body, int kind) {
        QVERIFY(!decoded.table);
        QVERIFY(decoded.error);
        QCOMPARE(int(decoded.error->kind), kind);
        if (kind == int(RecordListError::Kind::Syntax)) {
            // Qt's reader's own words and position.
            QJsonParseError qt_status;
            QJsonDocument::fromJson(body, &qt_status);
            QCOMPARE(decoded.error->reason, qt_status.errorString());
            QCOMPARE(decoded.error->offset, qt_status.offset);
            QCOMPARE(error_text(*decoded.error), QStringLiteral("响应不是有效的 JSON: %1 (位置 %2)")
                                                     .arg(qt_status.errorString())
                                                     .arg(qt_status.offset));
        } else {
            QCOMPARE(error_text(*decoded.error),
                     QStringLiteral("响应格式错误: 扩展列表应为 JSON 数组。"));
        }
    }

    // Read after the table shown, rows whose texts did not change hold them where that table
    // has them (a mark or a revision may still change); changed, new and moved rows read as
    // they came; the texts outlive the earlier tables, generation after generation; and a
    // table that would hold little of an earlier one copies that little instead.
    void texts_held_from_the_table_before() {
        const auto list = [](const QList<int> &ids, int changed_name, int mark_of) {
            QByteArray json = "[";
            for (const int id : ids) {
                json += (json.size() > 1 ? "," : "") +
                        j("{'ID':'id%1','NAME':'名%2','SAFE':%3,'UPDATE_DATE':'2024-05-0%4',"
                          "'NOTES':'n\\n%1','REVISION':%5}")
                            .replace("%1", QByteArray::number(id))
                            .replace("%2", QByteArray::number(id == changed_name ? -id : id))
                            .replace("%3", QByteArray::number(id == mark_of ? 1 : id % 3 - 1))
                            .replace("%4", QByteArray::number(1 + id % 9))
                            .replace("%5", QByteArray::number(id == mark_of ? 99 : id));
            }
            return json + "]";
        };
        QList<int> ids;
        for (int i = 0; i < 40; ++i) {
            ids << i;
        }
        RecordTableRef earlier = decode_record_list(list(ids, -1, -1)).table;
        QList<int> now = ids;
        now.removeAt(10);
        now.insert(20, 1000);
        now.swapItemsAt(30, 31);
        const QByteArray body = list(now, 3, 5);
        const DecodedRecordList read = read_arriving(body, 1, 11, {}, earlier);
        QVERIFY(read.table);
        const RecordTableRef plain = decode_record_list(body).table;
        QCOMPARE(read.table->to_variant_list(), plain->to_variant_list());
        int held = 0;
        for (int row = 0; row < read.table->size(); ++row) {
            const int id = now[row];
            const int earlier_row = id == 1000 ? -1 : id; // the earlier list is 0..39 in order
            const bool same = id != 3 && id != 1000;
            const auto text = read.table->utf8_text(row, id_column);
            QVERIFY(text);
            if (earlier_row >= 0) {
                const bool holds =
                    text->data() == earlier->utf8_text(earlier_row, id_column)->data();
                QCOMPARE(holds, same);
                held += holds;
            }
            for (int column = 0; column < list_column_count; ++column) {
                QCOMPARE(read.table->display(row, column), plain->display(row, column));
                QCOMPARE(read.table->key(row, column), plain->key(row, column));
            }
        }
        QCOMPARE(held, 38);

        // Generations, each a record changed: the first table is long gone by the last.
        RecordTableRef shown = read.table;
        earlier.reset();
        for (int generation = 0; generation < 12; ++generation) {
            const QByteArray next = list(now, generation, generation + 20);
            shown = read_arriving(next, 1, 64, {}, shown).table;
            QVERIFY(shown);
            QCOMPARE(shown->to_variant_list(), decode_record_list(next).table->to_variant_list());
        }

        // Little in common: copied, not held.
        const QByteArray other = list({1000, 5, 1001}, -1, -1);
        const DecodedRecordList few = read_arriving(other, 1, 64, {}, shown);
        QCOMPARE(few.table->to_variant_list(), decode_record_list(other).table->to_variant_list());
        QVERIFY(few.table->utf8_text(1, id_column)->data() !=
                shown->utf8_text(now.indexOf(5), id_column)->data());
    }

    // A table is built off the GUI thread and handed over whole; the reader keeps nothing of
    // the body it was given.
    void read_on_another_thread() {
        QByteArray body = j("[{'ID':'x','NAME':'N','SAFE':-2,'UPDATE_DATE':'2025-01-15'}]");
        RecordTableRef table;
        // The lambda writes to table through a reference, so table may be read only after wait()
        // has returned.
        QThread *thread = QThread::create([&] { table = decode_record_list(body).table; });
        thread->start();
        QVERIFY(thread->wait(30000));
        // QThread::create() leaves ownership with the caller, and a thread may be deleted only
        // once it has finished.
        delete thread;
        // Overwrites the bytes the table was read from. A table still pointing into them would
        // show a run of x where the date belongs.
        body.fill('x');
        QVERIFY(table);
        QCOMPARE(table->display(0, id_column).toString(), QStringLiteral("x"));
        // A date without a time counts as midnight and is displayed five hours earlier: 2025-01-15
        // 00:00 becomes 19:00 on the 14th.
        QCOMPARE(table->display(0, time_column).toString(), QStringLiteral("2025-01-14 19:00:00"));
    }
};

// Runs the tests under a QCoreApplication, so no display is needed. The moc include after it is
// required because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestRecordList)
#include "tst_record_list.moc"

// A list answer, read by the client's fast reader and by Qt's: the same records or the same
// failure. A list that was read then goes into the list page's model and proxy, under
// QAbstractItemModelTester, through sorts, pill changes and reloads chosen from the input's
// hash, and every step is held against Qt's own QSortFilterProxyModel over plain maps.

#include "fuzz_support.h"

#include "common/record_list.h"
#include "common/safety_mark.h"
#include "components/main_interface.h"
#include "plain_list.h"

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QHash>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QRandomGenerator>
#include <QSortFilterProxyModel>
#include <QStringDecoder>

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace {

// Rows of `sequence` (source rows) in the order Qt's proxy shows them.
QList<int> qt_order(const QList<QVariantMap> &records, const QList<int> &sequence,
                    const QList<int> &marks, int column, Qt::SortOrder order) {
    QList<QVariantMap> rows;
    for (const int r : sequence) {
        // Row i of the table is record sequence[i]. Qt's proxy sorts stably, so rows that tie keep
        // the order given by sequence.
        rows << records.at(r);
    }
    plainqt::ListModel table;
    table.set_rows(std::move(rows));
    plainqt::MarkProxy proxy;
    proxy.set_marks(marks);
    proxy.setSourceModel(&table);
    proxy.sort(column, order);
    QList<int> shown;
    for (int r = 0; r < proxy.rowCount(); ++r) {
        // Turns the table's row back into a source row: with sequence {2, 0}, table row 1 stands
        // for record 0.
        shown << sequence.at(proxy.mapToSource(proxy.index(r, 0)).row());
    }
    return shown;
}

// Gives the tested proxy's order in the same form as qt_order, so the two lists compare directly.
QList<int> shown_rows(const SafeFilterProxyModel &proxy) {
    QList<int> rows;
    for (int r = 0; r < proxy.rowCount(); ++r) {
        rows << proxy.mapToSource(proxy.index(r, 0)).row();
    }
    return rows;
}

void check_cells(const ExtensionsDataTable &model, const QList<QVariantMap> &records) {
    plainqt::ListModel plain;
    plain.set_rows(records);
    FUZZ_CHECK(model.rowCount() == plain.rowCount());
    for (int r = 0; r < plain.rowCount(); ++r) {
        FUZZ_CHECK(model.index(r, 0).data(Qt::UserRole).toMap() == records.at(r));
        for (int c = 0; c < 5; ++c) {
            const QVariant got = model.index(r, c).data();
            const QVariant want = plain.index(r, c).data();
            // QVariant compares numbers across types, so an int 1 equals a double 1.0; the type
            // ids catch that difference.
            FUZZ_CHECK_MSG(got == want && got.typeId() == want.typeId(),
                           QStringLiteral("row %1 column %2: %3 / %4")
                               .arg(r)
                               .arg(c)
                               .arg(got.toString(), want.toString())
                               .toStdString());
        }
    }
}

// Puts both orders into one message as source row numbers, such as "step 3, column 1, order 0:
// shown 2 0, Qt 0 2". The step here is the number drawn to choose the kind of step, not its
// position in the run.
std::string describe(const QList<int> &got, const QList<int> &want, int column, Qt::SortOrder order,
                     int what) {
    QStringList a, b;
    for (const int r : got) {
        a << QString::number(r);
    }
    for (const int r : want) {
        b << QString::number(r);
    }
    return QStringLiteral("step %1, column %2, order %3: shown %4, Qt %5")
        .arg(what)
        .arg(column)
        .arg(int(order))
        .arg(a.join(u' '), b.join(u' '))
        .toStdString();
}

// Keeps the list of source rows the proxy should show, worked out step by step through qt_order,
// and compares it with shown_rows after each step. The seed fixes every draw, so an input replays
// the same steps.
void exercise_model(const QVariantList &list, quint64 seed) {
    QRandomGenerator rng(seed);
    QList<QVariantMap> records;
    for (const QVariant &v : list) {
        // An element that is no object becomes an empty map, so rows and list elements still match
        // one to one.
        records << v.toMap();
    }

    ExtensionsDataTable model;
    SafeFilterProxyModel proxy;
    // Both testers are attached before the proxy gets its source and the model its data, so they
    // watch those changes too and abort on the first broken model rule.
    QAbstractItemModelTester model_tester(&model,
                                          QAbstractItemModelTester::FailureReportingMode::Fatal);
    QAbstractItemModelTester proxy_tester(&proxy,
                                          QAbstractItemModelTester::FailureReportingMode::Fatal);
    proxy.setSourceModel(&model);
    QList<int> accepted = SAFE;
    proxy.set_accepted_status(accepted);
    int column = 0;
    Qt::SortOrder order = Qt::DescendingOrder;
    proxy.sort(column, order);

    // Without a sort column Qt's proxy orders by source row, so its source is then the list.
    const auto order_of = [&](QList<int> sequence) {
        // The lambda reads column, order and accepted as they are at the call, so a step must
        // change them first.
        if (column < 0) {
            std::sort(sequence.begin(), sequence.end());
        }
        return qt_order(records, sequence, accepted, column, order);
    };
    // Loads the list into the model and starts from plain list order again: no earlier sort
    // decides ties after a reload.
    const auto reload = [&](const QList<QVariantMap> &next) {
        records = next;
        QVariantList variants;
        for (const QVariantMap &r : next) {
            variants << r;
        }
        model.update_data(variants);
        check_cells(model, records);
        QList<int> all;
        for (int r = 0; r < records.size(); ++r) {
            all << r;
        }
        return order_of(all);
    };
    QList<int> expected = reload(records);
    FUZZ_CHECK(shown_rows(proxy) == expected);

    QString history = QStringLiteral("; steps:");
    // Of the ten possible draws, 0 to 4 sort, 5 to 8 change the accepted marks and 9 reloads.
    for (int step = 0; step < 12; ++step) {
        const int what = rng.bounded(10);
        if (what < 5) {
            // Gives -1 to 4: the columns that check_cells compares, and -1 for no sort column.
            column = rng.bounded(6) - 1;
            order = rng.bounded(2) ? Qt::AscendingOrder : Qt::DescendingOrder;
            proxy.sort(column, order);
            // The order shown before goes in as the sequence, so ties keep it: sorting by column 2
            // and then by column 1 leaves equal rows of column 1 ordered by column 2.
            expected = order_of(expected);
        } else if (what < 9) {
            accepted.clear();
            for (const int mark : SAFE) {
                if (rng.bounded(3) > 0) {
                    accepted << mark;
                }
            }
            // Rows that stay keep their place; rows that come back follow, in list order.
            QList<int> sequence = expected;
            for (int r = 0; r < records.size(); ++r) {
                if (!sequence.contains(r)) {
                    sequence << r;
                }
            }
            proxy.set_accepted_status(accepted);
            // The sequence names every record again; the filtering is left to the proxy inside
            // qt_order.
            expected = order_of(sequence);
        } else {
            // A reload with a shuffled part of the same records.
            QList<QVariantMap> next;
            for (const QVariantMap &r : std::as_const(records)) {
                if (rng.bounded(4) > 0) {
                    // Keeps about three records in four, each put at a random place from 0 to the
                    // current size; the list can shrink but never gains a record.
                    next.insert(rng.bounded(int(next.size()) + 1), r);
                }
            }
            expected = reload(next);
        }
        // Noted before the check, so the failing step comes last in the message: " 3:2/0" is draw
        // 3, column 2, ascending.
        history += QStringLiteral(" %1:%2/%3").arg(what).arg(column).arg(int(order));
        FUZZ_CHECK_MSG(shown_rows(proxy) == expected,
                       describe(shown_rows(proxy), expected, column, order, what) +
                           history.toStdString());
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    // Both variables are set before QApplication exists; the fixed zone keeps local times
    // independent of the machine.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("TZ", "UTC");
    static QApplication app(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const QByteArray body(reinterpret_cast<const char *>(data), qsizetype(size));
    const DecodedRecordList decoded = decode_record_list(body);
    FUZZ_CHECK(bool(decoded.table) != decoded.error.has_value());
    // Another way of reading gives the same records, cells and keys, or the same failure.
    const auto same_as_whole = [&](const DecodedRecordList &other, const char *way) {
        FUZZ_CHECK(bool(other.table) == bool(decoded.table));
        if (other.error) {
            FUZZ_CHECK_MSG(decoded.error && other.error->kind == decoded.error->kind &&
                               other.error->offset == decoded.error->offset &&
                               other.error->reason == decoded.error->reason,
                           QStringLiteral("%1: %2 at %3, whole: %4 at %5")
                               .arg(QLatin1String(way), other.error->reason)
                               .arg(other.error->offset)
                               .arg(decoded.error ? decoded.error->reason : QString())
                               .arg(decoded.error ? decoded.error->offset : -2)
                               .toStdString());
            return;
        }
        const RecordTable &a = *other.table;
        const RecordTable &b = *decoded.table;
        FUZZ_CHECK(a.to_variant_list() == b.to_variant_list());
        for (int column = 0; column < list_column_count; ++column) {
            FUZZ_CHECK(a.key_limit(column) == b.key_limit(column));
            for (int row = 0; row < a.size(); ++row) {
                FUZZ_CHECK(a.display(row, column) == b.display(row, column));
                FUZZ_CHECK(a.key(row, column) == b.key(row, column));
            }
        }
    };
    // A body of the reader's own, cut into slices wherever a record seems to end.
    same_as_whole(decode_record_list(QByteArray(body.constData(), body.size()), {},
                                     1 + std::size_t(qHash(body) % 64)),
                  "sliced");
    // Read as it arrives, in pieces and slices chosen from the hash, after nothing or after the
    // table of the same answer (whose texts it then holds).
    {
        const std::size_t h = qHash(body, 7);
        RecordListReader reader({}, (h & 1) ? decoded.table : nullptr, 1 + (h >> 1) % 64);
        const qsizetype piece = 1 + qsizetype((h >> 8) % 13);
        for (qsizetype at = 0; at < body.size(); at += piece) {
            reader.feed(QByteArrayView(body).sliced(at, std::min(piece, body.size() - at)));
        }
        same_as_whole(reader.finish(), "arriving");
    }

    // Qt's reading of the same text: invalid bytes as U+FFFD, a byte order mark dropped.
    const QByteArray text = QString(QStringDecoder(QStringDecoder::Utf8).decode(body)).toUtf8();
    QJsonParseError qt_status;
    const QJsonDocument doc = QJsonDocument::fromJson(text, &qt_status);
    if (qt_status.error != QJsonParseError::NoError) {
        // Qt's document reader takes only objects and arrays: a single value of another kind
        // is no list, not a syntax error.
        QJsonParseError wrapped_status;
        const QJsonDocument wrapped = QJsonDocument::fromJson('[' + text + ']', &wrapped_status);
        if (wrapped_status.error == QJsonParseError::NoError && wrapped.array().size() == 1) {
            FUZZ_CHECK(decoded.error && decoded.error->kind == RecordListError::Kind::NotArray);
            return 0;
        }
        FUZZ_CHECK_MSG(decoded.error && decoded.error->kind == RecordListError::Kind::Syntax,
                       "Qt refuses a list that was read");
        FUZZ_CHECK_MSG(decoded.error->reason == qt_status.errorString() &&
                           decoded.error->offset == qt_status.offset,
                       QStringLiteral("%1 at %2, Qt: %3 at %4")
                           .arg(decoded.error->reason)
                           .arg(decoded.error->offset)
                           .arg(qt_status.errorString())
                           .arg(qt_status.offset)
                           .toStdString());
        return 0;
    }
    if (!doc.isArray()) {
        FUZZ_CHECK(decoded.error && decoded.error->kind == RecordListError::Kind::NotArray);
        return 0;
    }
    FUZZ_CHECK_MSG(decoded.table, "Qt reads a list that was refused");
    const QVariantList expected = doc.toVariant().toList();
    const QVariantList got = decoded.table->to_variant_list();
    FUZZ_CHECK(got.size() == expected.size());
    FUZZ_CHECK(decoded.table->size() == expected.size());
    for (qsizetype i = 0; i < expected.size(); ++i) {
        FUZZ_CHECK(got[i].typeId() == expected[i].typeId());
        FUZZ_CHECK(got[i] == expected[i]);
        FUZZ_CHECK(decoded.table->record(int(i)) == expected[i].toMap());
    }

    if (expected.size() <= 64) {
        exercise_model(expected, qHash(body));
    }
    return 0;
}

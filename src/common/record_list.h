#pragma once

#include "common/record_table.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <cstddef>
#include <memory>
#include <optional>

// Why a list answer could not be read.
struct RecordListError {
    enum class Kind {
        Syntax,   // no JSON: `reason` and `offset` (bytes into the UTF-8 text) say where and why
        NotArray, // JSON, but not the array of records the list page needs
        TooLarge, // more text than the list can hold (4 GiB)
    };
    Kind kind = Kind::Syntax;
    qsizetype offset = -1;
    QString reason; // the JSON reader's description of the fault
};

// The words a person reads for a failure, in Simplified Chinese.
QString error_text(const RecordListError &error);

struct DecodedRecordList {
    RecordTableRef table;                 // set when the body was read
    std::optional<RecordListError> error; // set when it was not
};

// Reads the body of a list answer in one pass into a table of records. `charset` is the one
// the answer declares (UTF-8 when empty or unknown); text in another is converted first, and
// bytes that are no UTF-8 read as U+FFFD. Pass the body by move: its spare capacity serves the
// reader, so a large body is not copied.
DecodedRecordList decode_record_list(QByteArray body, QByteArrayView charset = {});
// The same, the answer read in slices of about `slice_bytes` (two threads share them).
DecodedRecordList decode_record_list(QByteArray body, QByteArrayView charset,
                                     std::size_t slice_bytes);

// Reads a list answer as it arrives, piece by piece, into the same table decode_record_list()
// makes of the whole body (the same records, or the same failure in the same words): records
// are read a slice at a time on two threads while the rest is still on its way, so the whole
// answer is never in memory at once. With `earlier` (the table shown now), rows whose texts
// did not change hold them where that table has them instead of a copy.
class RecordListReader {
public:
    explicit RecordListReader(QByteArrayView charset = {}, RecordTableRef earlier = nullptr,
                              std::size_t slice_bytes = std::size_t(256) << 10);
    ~RecordListReader();
    RecordListReader(const RecordListReader &) = delete;
    RecordListReader &operator=(const RecordListReader &) = delete;

    // The answer's length as declared, when known before its bytes: room is set aside (pages
    // never written take no memory) so that the table does not grow by copies.
    void expect(std::size_t body_bytes);
    // The next bytes of the body, as they came.
    void feed(QByteArrayView piece);
    // After the last piece; the reader is spent.
    DecodedRecordList finish();

private:
    struct State;
    std::unique_ptr<State> d;
};

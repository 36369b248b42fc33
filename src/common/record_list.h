#pragma once

#include "common/record_table.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <cstddef>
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

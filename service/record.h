#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace brenmoor::service {

struct Record {
    std::string id;
    std::string name;
    std::int64_t safe = 0;
    std::string update_date;
    std::string notes;
    std::int64_t revision = 0;
};

// A record whose texts live elsewhere, e.g. in a database row that is being read.
struct RecordView {
    std::string_view id;
    std::string_view name;
    std::int64_t safe = 0;
    std::string_view update_date;
    std::string_view notes;
    std::int64_t revision = 0;

    RecordView() = default;
    RecordView(const Record &r)
        : id(r.id)
        , name(r.name)
        , safe(r.safe)
        , update_date(r.update_date)
        , notes(r.notes)
        , revision(r.revision) {}
};

// Appends the record as one JSON object, its members in protocol order and then its revision.
// The one writer of a record: the list, the single answers, the history and the changes all go
// through it.
void append_record_json(std::string &out, const RecordView &r);

// How the record of that ID begins in append_record_json's text, up to the comma after its ID:
// a serialised list is searched for a record by it.
std::string record_json_start(std::string_view id);

// The current UTC time as the protocol writes it, e.g. "2026-12-15T07:52:57Z".
std::string utc_now();

} // namespace brenmoor::service

/*
 * Serialises records to JSON by appending to a string the caller owns; the member keys are built
 * once at start-up, so a record costs a few appends. record_json_start uses the same first key and
 * the same string escaping as append_record_json, so its text matches the beginning of a
 * serialised record byte for byte.
 */
#include "record.h"

#include "json.h"

#include <brenmoor/protocol.h>

#include <charconv>
#include <chrono>
#include <ctime>

namespace brenmoor::service {

namespace {

namespace member = protocol::member;

// `{"ID":` and `,"NAME":` and so on, made once: a list writes them millions of times.
std::string key(char before, std::string_view name) {
    std::string k(1, before);
    k += '"';
    k += name;
    k += "\":";
    return k;
}

const std::string id_key = key('{', member::id);
const std::string name_key = key(',', member::name);
const std::string safe_key = key(',', member::safe);
const std::string update_date_key = key(',', member::update_date);
const std::string notes_key = key(',', member::notes);
const std::string revision_key = key(',', protocol::revision_member);

static_assert(protocol::members == std::array{member::id, member::name, member::safe,
                                              member::update_date, member::notes},
              "append_record_json writes the members in this order");

} // namespace

void append_record_json(std::string &out, const RecordView &r) {
    out += id_key;
    json::append_string(out, r.id);
    out += name_key;
    json::append_string(out, r.name);
    out += safe_key;
    // A signed 64-bit integer takes at most 20 characters, so 24 suffice and the result of
    // to_chars needs no check. It writes no terminator: the end pointer gives the length to
    // append.
    char number[24];
    out.append(number, std::to_chars(number, number + sizeof number, r.safe).ptr);
    out += update_date_key;
    json::append_string(out, r.update_date);
    out += notes_key;
    json::append_string(out, r.notes);
    out += revision_key;
    out.append(number, std::to_chars(number, number + sizeof number, r.revision).ptr);
    out += '}';
}

std::string record_json_start(std::string_view id) {
    std::string out = id_key;
    json::append_string(out, id);
    out += ',';
    return out;
}

std::string utc_now() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm{};
    // Fills the caller's own struct, so threads can format the time at once.
    gmtime_r(&now, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

} // namespace brenmoor::service

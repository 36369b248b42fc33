#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// A small strict JSON reader and the string writer used for every answer. The service reads
// only small request bodies, but writes lists of up to millions of records, so writing is a
// plain append into one string.
namespace brenmoor::service::json {

struct Member;

struct Value {
    enum class Kind { Null, Bool, Number, String, Array, Object };

    Kind kind = Kind::Null;
    bool boolean = false;
    // A number written without fraction or exponent; `integer` holds it when it fits.
    bool integer_literal = false;
    bool integer_fits = false;
    std::int64_t integer = 0;
    std::string text; // String: UTF-8
    std::vector<Value> items;
    std::vector<Member> members; // document order; keys are unique

    const Value *find(std::string_view key) const;
};

struct Member {
    std::string key;
    Value value;
};

enum class ParseError { None, Syntax, InvalidUtf8, TooDeep, DuplicateKey };

struct ParseResult {
    ParseError error = ParseError::None;
    std::size_t offset = 0;    // where reading stopped
    std::string duplicate_key; // for DuplicateKey
    explicit operator bool() const { return error == ParseError::None; }
};

// Nesting deeper than this is refused, so no body can exhaust the stack.
constexpr int max_depth = 64;

ParseResult parse(std::string_view text, Value &out);

// Appends s as a quoted JSON string: every control character escaped, every byte that is not
// part of well-formed UTF-8 replaced by U+FFFD, so the output is always valid JSON.
void append_string(std::string &out, std::string_view s);

// Length of the well-formed UTF-8 sequence at the start of s, or 0 when there is none.
std::size_t utf8_sequence_length(std::string_view s);

} // namespace brenmoor::service::json

/*
 * Reads strict JSON text into a tree of Values and writes strings out as quoted JSON. parse()
 * empties the output and gives the text to a recursive-descent Parser, whose methods share one
 * read position and one result; the first failure recorded stays, and false travels up the calls.
 * Nesting depth is handed down as an argument, so nothing has to be undone on the way back.
 * utf8_sequence_length judges UTF-8 in both directions: the parser refuses an ill-formed sequence,
 * append_string replaces it. A failed parse leaves what was read so far in the output, so check
 * the result first.
 */
#include "json.h"

#include <algorithm>
#include <charconv>

namespace brenmoor::service::json {

// A linear scan over the members. A Value parsed from anything but an object has none, so it gives
// null as well. The pointer leads into `members` and dies when that vector changes.
const Value *Value::find(std::string_view key) const {
    for (const Member &m : members) {
        if (m.key == key) {
            return &m.value;
        }
    }
    return nullptr;
}

std::size_t utf8_sequence_length(std::string_view s) {
    if (s.empty()) {
        return 0;
    }
    // char may be signed; without the cast a byte such as 0xE2 would be negative and miss every
    // range below.
    const auto b = [&](std::size_t i) {
        return static_cast<unsigned char>(s[i]);
    };
    // The bounds test comes first, so a sequence cut off by the end of the text counts as
    // ill-formed and nothing is read past it.
    const auto cont = [&](std::size_t i) {
        return i < s.size() && (b(i) & 0xC0) == 0x80;
    };
    const unsigned char c = b(0);
    if (c < 0x80) {
        return 1;
    }
    // 0xC0 and 0xC1 are left out because they could only start overlong forms: C1 BF would spell
    // U+007F, which is one byte.
    if (c >= 0xC2 && c <= 0xDF) {
        return cont(1) ? 2 : 0;
    }
    if (c >= 0xE0 && c <= 0xEF) {
        if (!cont(1) || !cont(2)) {
            return 0;
        }
        // No overlong forms, no UTF-16 surrogates.
        if ((c == 0xE0 && b(1) < 0xA0) || (c == 0xED && b(1) > 0x9F)) {
            // For example E0 9F BF would spell U+07FF, which fits two bytes, and ED A0 80 the
            // surrogate U+D800.
            return 0;
        }
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (!cont(1) || !cont(2) || !cont(3)) {
            return 0;
        }
        // No overlong forms, nothing above U+10FFFF.
        if ((c == 0xF0 && b(1) < 0x90) || (c == 0xF4 && b(1) > 0x8F)) {
            // For example F0 8F BF BF would spell U+FFFF, which fits three bytes, and F4 90 80 80
            // would be U+110000.
            return 0;
        }
        return 4;
    }
    return 0;
}

namespace {

// Expects a code point up to U+10FFFF that is no surrogate; escape() sees to both. U+20AC takes
// the three-byte branch: 0xE0|0x2, 0x80|0x02, 0x80|0x2C, which is E2 82 AC.
void append_utf8(std::string &out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Good for one text: neither position nor result is ever reset. It holds only a view, so the text
// must outlive it.
class Parser {
public:
    explicit Parser(std::string_view text)
        : s_(text) {}

    ParseResult run(Value &out) {
        skip_ws();
        if (value(out, 0)) {
            // Only white space may follow the top value: "{} x" fails with offset 3.
            skip_ws();
            if (pos_ != s_.size()) {
                fail(ParseError::Syntax);
            }
        }
        return result_;
    }

private:
    // Keeps the first error and its position. Returning false lets callers write `return
    // fail(...)`.
    bool fail(ParseError e) {
        if (result_.error == ParseError::None) {
            result_.error = e;
            result_.offset = pos_;
        }
        return false;
    }

    bool at(char c) const { return pos_ < s_.size() && s_[pos_] == c; }

    void skip_ws() {
        while (pos_ < s_.size() &&
               (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
            ++pos_;
        }
    }

    // `depth` counts the containers already open. The top value gets 0, so with max_depth 64 the
    // 64th nested bracket is accepted and the 65th refused.
    bool value(Value &v, int depth) {
        if (pos_ >= s_.size()) {
            return fail(ParseError::Syntax);
        }
        switch (s_[pos_]) {
        case '{':
            return object(v, depth + 1);
        case '[':
            return array(v, depth + 1);
        case '"':
            v.kind = Value::Kind::String;
            return string(v.text);
        case 't':
            v.kind = Value::Kind::Bool;
            v.boolean = true;
            return literal("true");
        case 'f':
            v.kind = Value::Kind::Bool;
            // `boolean` needs no assignment: parse(), object() and array() all hand in a fresh
            // Value, where it is false.
            return literal("false");
        case 'n':
            v.kind = Value::Kind::Null;
            return literal("null");
        default:
            return number(v);
        }
    }

    bool literal(std::string_view word) {
        // Compares a prefix only. In "nullx" the word matches, and the caller then refuses the x.
        if (s_.substr(pos_, word.size()) != word) {
            return fail(ParseError::Syntax);
        }
        pos_ += word.size();
        return true;
    }

    bool object(Value &v, int depth) {
        if (depth > max_depth) {
            return fail(ParseError::TooDeep);
        }
        v.kind = Value::Kind::Object;
        ++pos_;
        skip_ws();
        if (at('}')) {
            ++pos_;
            return true;
        }
        for (;;) {
            // The empty object was dealt with above, so a key is required here, also after a
            // comma: {"a":1,} is refused.
            if (!at('"')) {
                return fail(ParseError::Syntax);
            }
            Member m;
            if (!string(m.key)) {
                return false;
            }
            skip_ws();
            if (!at(':')) {
                return fail(ParseError::Syntax);
            }
            ++pos_;
            skip_ws();
            if (!value(m.value, depth)) {
                return false;
            }
            v.members.push_back(std::move(m));
            skip_ws();
            if (at(',')) {
                ++pos_;
                skip_ws();
                continue;
            }
            if (at('}')) {
                ++pos_;
                break;
            }
            return fail(ParseError::Syntax);
        }
        return unique_keys(v);
    }

    // Sorting keeps this O(n log n) for bodies with very many members.
    bool unique_keys(const Value &v) {
        if (v.members.size() < 2) {
            return true;
        }
        std::vector<std::string_view> keys;
        keys.reserve(v.members.size());
        for (const Member &m : v.members) {
            keys.emplace_back(m.key);
        }
        std::sort(keys.begin(), keys.end());
        // Equal keys are neighbours after sorting: b, a, b becomes a, b, b, and b is reported.
        const auto dup = std::adjacent_find(keys.begin(), keys.end());
        if (dup != keys.end()) {
            result_.duplicate_key = std::string(*dup);
            return fail(ParseError::DuplicateKey);
        }
        return true;
    }

    bool array(Value &v, int depth) {
        if (depth > max_depth) {
            return fail(ParseError::TooDeep);
        }
        v.kind = Value::Kind::Array;
        ++pos_;
        skip_ws();
        if (at(']')) {
            ++pos_;
            return true;
        }
        for (;;) {
            Value item;
            // In [1,] the closing bracket reaches number() by way of value() and fails there, so a
            // trailing comma is refused.
            if (!value(item, depth)) {
                return false;
            }
            v.items.push_back(std::move(item));
            skip_ws();
            if (at(',')) {
                ++pos_;
                skip_ws();
                continue;
            }
            if (at(']')) {
                ++pos_;
                return true;
            }
            return fail(ParseError::Syntax);
        }
    }

    bool hex4(std::uint32_t &cp) {
        if (pos_ + 4 > s_.size()) {
            return fail(ParseError::Syntax);
        }
        cp = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = s_[pos_++];
            cp <<= 4;
            if (c >= '0' && c <= '9') {
                cp |= static_cast<std::uint32_t>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                cp |= static_cast<std::uint32_t>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                cp |= static_cast<std::uint32_t>(c - 'A' + 10);
            } else {
                // Steps back so that the reported offset names the offending character and not the
                // one after it; escape() does the same for an unknown escape.
                --pos_;
                return fail(ParseError::Syntax);
            }
        }
        return true;
    }

    bool escape(std::string &out) {
        ++pos_; // the backslash
        if (pos_ >= s_.size()) {
            return fail(ParseError::Syntax);
        }
        const char c = s_[pos_++];
        switch (c) {
        case '"':
        case '\\':
        case '/':
            out += c;
            return true;
        case 'b':
            out += '\b';
            return true;
        case 'f':
            out += '\f';
            return true;
        case 'n':
            out += '\n';
            return true;
        case 'r':
            out += '\r';
            return true;
        case 't':
            out += '\t';
            return true;
        case 'u':
            break;
        default:
            --pos_;
            return fail(ParseError::Syntax);
        }
        std::uint32_t cp = 0;
        if (!hex4(cp)) {
            return false;
        }
        if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return fail(ParseError::InvalidUtf8); // a lone low surrogate is no character
        }
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t low = 0;
            if (s_.substr(pos_, 2) != "\\u") {
                return fail(ParseError::InvalidUtf8);
            }
            pos_ += 2;
            if (!hex4(low)) {
                return false;
            }
            if (low < 0xDC00 || low > 0xDFFF) {
                return fail(ParseError::InvalidUtf8);
            }
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, cp);
        return true;
    }

    bool string(std::string &out) {
        ++pos_; // the opening quote
        for (;;) {
            // Plain ASCII is copied a stretch at a time; only a quote, backslash, control
            // character or non-ASCII byte ends the stretch.
            const std::size_t run = pos_;
            while (pos_ < s_.size()) {
                const auto c = static_cast<unsigned char>(s_[pos_]);
                if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) {
                    break;
                }
                ++pos_;
            }
            out.append(s_.data() + run, pos_ - run);
            if (pos_ >= s_.size()) {
                return fail(ParseError::Syntax);
            }
            const auto c = static_cast<unsigned char>(s_[pos_]);
            if (c == '"') {
                ++pos_;
                return true;
            }
            if (c == '\\') {
                if (!escape(out)) {
                    return false;
                }
            } else if (c < 0x20) {
                return fail(ParseError::Syntax); // raw control characters must be escaped
            } else {
                const std::size_t n = utf8_sequence_length(s_.substr(pos_));
                if (n == 0) {
                    return fail(ParseError::InvalidUtf8);
                }
                out.append(s_.data() + pos_, n);
                pos_ += n;
            }
        }
    }

    bool number(Value &v) {
        const std::size_t start = pos_;
        const auto digit = [&] {
            return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9';
        };
        if (at('-')) {
            ++pos_;
        }
        // A leading zero stands alone: in "012" the number ends after 0, and the caller refuses
        // the 1.
        if (at('0')) {
            ++pos_;
        } else if (digit()) {
            while (digit()) {
                ++pos_;
            }
        } else {
            return fail(ParseError::Syntax);
        }
        bool integral = true;
        if (at('.')) {
            integral = false;
            ++pos_;
            if (!digit()) {
                return fail(ParseError::Syntax);
            }
            while (digit()) {
                ++pos_;
            }
        }
        if (at('e') || at('E')) {
            integral = false;
            ++pos_;
            if (at('+') || at('-')) {
                ++pos_;
            }
            if (!digit()) {
                return fail(ParseError::Syntax);
            }
            while (digit()) {
                ++pos_;
            }
        }
        v.kind = Value::Kind::Number;
        v.integer_literal = integral;
        // Digits too large for 64 bits, such as 9223372036854775808, are still valid JSON:
        // integer_fits stays false and `integer` keeps 0. A fraction or exponent, even 1e3, is
        // only checked for form and its value is not kept.
        if (integral) {
            const char *first = s_.data() + start;
            const char *last = s_.data() + pos_;
            const auto [ptr, ec] = std::from_chars(first, last, v.integer);
            v.integer_fits = ec == std::errc() && ptr == last;
        }
        return true;
    }

    std::string_view s_;
    std::size_t pos_ = 0;
    ParseResult result_;
};

} // namespace

ParseResult parse(std::string_view text, Value &out) {
    // Without this a reused Value would keep its old members and items next to the new ones.
    out = Value();
    return Parser(text).run(out);
}

void append_string(std::string &out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    // `run` marks the start of the bytes not yet written; bytes that need no change are only
    // stepped over and copied together later.
    std::size_t run = 0;
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
            ++i;
            continue;
        }
        if (c >= 0x80) {
            const std::size_t n = utf8_sequence_length(s.substr(i));
            if (n != 0) {
                i += n;
                continue;
            }
        }
        out.append(s.data() + run, i - run);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0xF];
            } else {
                out += "\xEF\xBF\xBD"; // a byte outside well-formed UTF-8
            }
        }
        // One byte further, also after a bad one, so a cut-off E2 82 at the end yields two
        // replacement characters.
        ++i;
        run = i;
    }
    out.append(s.data() + run, s.size() - run);
    out += '"';
}

} // namespace brenmoor::service::json

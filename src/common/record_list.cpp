#include "common/record_list.h"

#include "common/protocol.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QStringDecoder>

#include <simdjson.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

namespace {

namespace od = simdjson::ondemand;

// Nesting deeper than this goes to Qt's reader, whose limit then decides.
constexpr std::size_t kFastDepth = 256;

QString qstring(std::string_view s) {
    return QString::fromUtf8(s.data(), qsizetype(s.size()));
}

// The first '"', '\\' or control character from `p` on, eight bytes at a time. The lowest
// flagged byte of a word is exact; the padding after the text keeps the reads in bounds.
const char *find_special(const char *p) {
    constexpr std::uint64_t ones = 0x0101010101010101ull;
    constexpr std::uint64_t highs = 0x8080808080808080ull;
    for (;; p += 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        const std::uint64_t quote = w ^ (ones * '"');
        const std::uint64_t backslash = w ^ (ones * '\\');
        const std::uint64_t found = ((quote - ones) & ~quote) | ((backslash - ones) & ~backslash) |
                                    ((w - ones * 0x20) & ~w);
        if (found & highs) {
            return p + (std::countr_zero(found & highs) >> 3);
        }
    }
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool read_hex4(const char *p, unsigned &out) {
    out = 0;
    for (int i = 0; i < 4; ++i) {
        const int d = hex_digit(p[i]);
        if (d < 0)
            return false;
        out = out * 16 + unsigned(d);
    }
    return true;
}

void put_utf8(std::string &out, unsigned cp) {
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

// A JSON text from just after its opening quote: a view of the body itself when it has no
// escape, else unescaped into `scratch`; `end` is its closing quote. False for what is left to
// Qt's reader: a control character, an escape JSON does not define, a lone surrogate.
bool read_string(const char *p, std::string &scratch, std::string_view &out,
                 const char **end = nullptr) {
    const char *q = find_special(p);
    if (*q == '"') {
        out = std::string_view(p, std::size_t(q - p));
        if (end) {
            *end = q;
        }
        return true;
    }
    scratch.clear();
    for (;;) {
        scratch.append(p, std::size_t(q - p));
        if (*q == '"') {
            out = scratch;
            if (end) {
                *end = q;
            }
            return true;
        }
        if (*q != '\\') {
            return false;
        }
        p = q + 2;
        switch (q[1]) {
        case '"':
        case '\\':
        case '/':
            scratch += q[1];
            break;
        case 'b':
            scratch += '\b';
            break;
        case 'f':
            scratch += '\f';
            break;
        case 'n':
            scratch += '\n';
            break;
        case 'r':
            scratch += '\r';
            break;
        case 't':
            scratch += '\t';
            break;
        case 'u': {
            unsigned cp = 0;
            if (!read_hex4(q + 2, cp))
                return false;
            p = q + 6;
            if (cp >= 0xDC00 && cp <= 0xDFFF)
                return false;
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                unsigned low = 0;
                if (p[0] != '\\' || p[1] != 'u' || !read_hex4(p + 2, low) || low < 0xDC00 ||
                    low > 0xDFFF)
                    return false;
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                p += 6;
            }
            put_utf8(scratch, cp);
            break;
        }
        default:
            return false;
        }
        q = find_special(p);
    }
}

// A JSON text that read_string() took, unescaped forward into `out`, which may be `p` itself
// or before it: each byte is read before anything is written over it.
std::size_t unescape_in_place(const char *p, char *out) {
    char *o = out;
    for (;;) {
        const char *q = find_special(p);
        std::memmove(o, p, std::size_t(q - p));
        o += q - p;
        if (*q != '\\') {
            return std::size_t(o - out); // the closing quote
        }
        p = q + 2;
        char c = q[1];
        switch (c) {
        case 'b':
            c = '\b';
            break;
        case 'f':
            c = '\f';
            break;
        case 'n':
            c = '\n';
            break;
        case 'r':
            c = '\r';
            break;
        case 't':
            c = '\t';
            break;
        case 'u': {
            unsigned cp = 0;
            read_hex4(q + 2, cp);
            p = q + 6;
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                unsigned low = 0;
                read_hex4(p + 2, low);
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                p += 6;
            }
            std::string one; // at most four bytes: no allocation
            put_utf8(one, cp);
            std::memcpy(o, one.data(), one.size());
            o += one.size();
            continue;
        }
        default:
            break; // '"', '\\' and '/' stand for themselves
        }
        *o++ = c;
    }
}

// Member names seen once are reused, so that records share their key strings.
class KeyCache {
public:
    const QString &get(std::string_view key) {
        const int slot = member_slot(key);
        if (slot >= 0) {
            return member_key(slot);
        }
        auto it = keys.find(std::string(key));
        if (it == keys.end()) {
            it = keys.emplace(std::string(key), qstring(key)).first;
        }
        return it->second;
    }

private:
    std::unordered_map<std::string, QString> keys;
};

// A number as Qt keeps it: an integer while it is a whole number that fits in 64 bits,
// written with a fraction or an exponent or not, else a double.
simdjson::error_code number_variant(od::value value, QVariant &out) {
    od::number_type kind;
    if (auto e = value.get_number_type().get(kind))
        return e;
    if (kind == od::number_type::signed_integer) {
        std::int64_t i = 0;
        if (auto e = value.get_int64().get(i))
            return e;
        out = qlonglong(i);
        return simdjson::SUCCESS;
    }
    double d = 0;
    if (kind == od::number_type::unsigned_integer) {
        std::uint64_t u = 0;
        if (auto e = value.get_uint64().get(u))
            return e;
        d = double(u);
    } else if (auto e = value.get_double().get(d)) {
        return e;
    }
    if (d >= -9223372036854775808.0 && d < 9223372036854775808.0 && std::trunc(d) == d) {
        out = qlonglong(d);
    } else {
        out = d;
    }
    return simdjson::SUCCESS;
}

// Any JSON value as QJsonValue::toVariant() gives it. Nesting deeper than kFastDepth is left
// to Qt's reader, which bounds it: the reader here does not, and each level is a call.
simdjson::error_code to_variant(od::value value, KeyCache &keys, QVariant &out,
                                std::size_t depth = 2) {
    if (depth > kFastDepth) {
        return simdjson::DEPTH_ERROR;
    }
    od::json_type type;
    if (auto e = value.type().get(type))
        return e;
    switch (type) {
    case od::json_type::object: {
        od::object object;
        if (auto e = value.get_object().get(object))
            return e;
        QVariantMap map;
        for (auto field : object) {
            std::string_view key;
            if (auto e = field.unescaped_key().get(key))
                return e;
            const QString &name = keys.get(key);
            QVariant member;
            if (auto e = to_variant(field.value(), keys, member, depth + 1))
                return e;
            map.insert(name, member);
        }
        out = map;
        return simdjson::SUCCESS;
    }
    case od::json_type::array: {
        od::array array;
        if (auto e = value.get_array().get(array))
            return e;
        QVariantList list;
        for (auto element : array) {
            od::value v;
            if (auto e = element.get(v))
                return e;
            QVariant item;
            if (auto e = to_variant(v, keys, item, depth + 1))
                return e;
            list.append(item);
        }
        out = list;
        return simdjson::SUCCESS;
    }
    case od::json_type::string: {
        std::string_view s;
        if (auto e = value.get_string().get(s))
            return e;
        out = qstring(s);
        return simdjson::SUCCESS;
    }
    case od::json_type::number:
        return number_variant(value, out);
    case od::json_type::boolean: {
        bool b = false;
        if (auto e = value.get_bool().get(b))
            return e;
        out = b;
        return simdjson::SUCCESS;
    }
    case od::json_type::null: {
        bool is_null = false;
        if (auto e = value.is_null().get(is_null))
            return e;
        out = QVariant::fromValue(nullptr);
        return simdjson::SUCCESS;
    }
    }
    return simdjson::INCORRECT_TYPE;
}

// Where the text being read stands in the whole answer: the slice read is a copy of part of it.
struct BodyPlace {
    const char *text = nullptr; // the copy
    std::int64_t delta = 0;     // what to add to a place in the copy for the answer's
    RecordTableBuilder::BodyText *at = nullptr; // by slot, for the current record
};

// One member of a record: the protocol's members of their own kind go to the columns, the
// rest is kept as it came. A member named twice counts with its last value, as in Qt.
simdjson::error_code read_member(std::string_view key, od::value value, KeyCache &keys,
                                 std::string *scratch, RecordTableBuilder::Row &row,
                                 const BodyPlace *place) {
    const int slot = member_slot(key);
    od::json_type type;
    if (auto e = value.type().get(type))
        return e;
    if (slot >= 0 && slot < kSafeSlot && type == od::json_type::string) {
        od::raw_json_string raw;
        if (auto e = value.get_raw_json_string().get(raw))
            return e;
        const char *end = nullptr;
        if (!read_string(raw.raw(), scratch[slot], row.texts[slot], &end))
            return simdjson::STRING_ERROR;
        if (place) {
            place->at[slot] = {std::uint32_t((raw.raw() - place->text) + place->delta),
                               std::uint32_t(end - raw.raw()), row.texts[slot].data() != raw.raw()};
        }
        row.has_text[slot] = true;
        row.others.remove(member_key(slot));
        return simdjson::SUCCESS;
    }
    if (slot == kSafeSlot && type == od::json_type::number) {
        QVariant number;
        if (auto e = number_variant(value, number))
            return e;
        const qlonglong mark = number.toLongLong();
        if (number.typeId() == QMetaType::LongLong && protocol::is_mark(mark)) {
            row.has_safe = true;
            row.safe = int(mark);
            row.others.remove(member_key(kSafeSlot));
        } else {
            row.has_safe = false;
            row.others.insert(member_key(kSafeSlot), number);
        }
        return simdjson::SUCCESS;
    }
    if (slot < 0 && type == od::json_type::number && key == protocol::revision_member) {
        QVariant number;
        if (auto e = number_variant(value, number))
            return e;
        if (number.typeId() == QMetaType::LongLong && number.toLongLong() >= 0) {
            row.has_revision = true;
            row.revision = number.toLongLong();
            row.others.remove(revision_key());
        } else {
            row.has_revision = false;
            row.others.insert(revision_key(), number);
        }
        return simdjson::SUCCESS;
    }
    QVariant v;
    if (auto e = to_variant(value, keys, v, 3))
        return e;
    if (slot < 0 && key == protocol::revision_member) {
        row.has_revision = false;
    }
    if (slot >= 0 && slot < kSafeSlot) {
        row.has_text[slot] = false;
    } else if (slot == kSafeSlot) {
        row.has_safe = false;
    }
    row.others.insert(keys.get(key), v);
    return simdjson::SUCCESS;
}

struct FastResult {
    std::optional<RecordTableBuilder> rows; // read, keys not yet worked out
    simdjson::error_code error = simdjson::SUCCESS;
    bool too_large = false;
};

// The records of `text` (an array) into `builder`; with `place`, the texts stay where the
// answer has them. `text` has at least simdjson::SIMDJSON_PADDING readable bytes after its end.
FastResult read_records(od::parser &parser, const char *text, std::size_t length,
                        RecordTableBuilder &builder, BodyPlace *place) {
    FastResult result;
    if (parser.capacity() < length &&
        (result.error = parser.allocate(std::max<std::size_t>(length, 4096), kFastDepth))) {
        return result;
    }
    od::document doc;
    if ((result.error =
             parser.iterate(text, length, length + simdjson::SIMDJSON_PADDING).get(doc))) {
        return result;
    }
    od::array array;
    if ((result.error = doc.get_array().get(array))) {
        return result;
    }
    KeyCache keys;
    std::string scratch[kSafeSlot + 1]; // unescaped texts of one record: its texts and a name
    for (auto element : array) {
        od::value value;
        if ((result.error = element.get(value))) {
            return result;
        }
        od::json_type type;
        if ((result.error = value.type().get(type))) {
            return result;
        }
        RecordTableBuilder::Row row;
        if (type == od::json_type::object) {
            od::object object;
            if ((result.error = value.get_object().get(object))) {
                return result;
            }
            for (auto member : object) {
                od::field field;
                if ((result.error = std::move(member).get(field))) {
                    return result;
                }
                std::string_view key;
                if (!read_string(field.key().raw(), scratch[kSafeSlot], key)) {
                    result.error = simdjson::STRING_ERROR;
                    return result;
                }
                if ((result.error = read_member(key, field.value(), keys, scratch, row, place))) {
                    return result;
                }
            }
        } else {
            if ((result.error = to_variant(value, keys, row.element))) {
                return result;
            }
        }
        if (!(place ? builder.add_in_body(row, place->at) : builder.add(row))) {
            result.too_large = true;
            return result;
        }
    }
    if (doc.current_location().error() != simdjson::OUT_OF_BOUNDS) {
        result.error = simdjson::TRAILING_CONTENT;
        return result;
    }
    return result;
}

FastResult read_fast(const char *text, std::size_t length) {
    od::parser parser;
    FastResult result;
    RecordTableBuilder builder;
    // The texts are at most the body; what is reserved and never written takes no memory.
    builder.reserve(length, length / 64);
    result = read_records(parser, text, length, builder, nullptr);
    if (result.too_large) {
        return result;
    }
    if (!result.error) {
        result.rows.emplace(std::move(builder));
    }
    return result;
}

// The answer read in slices of about `slice_bytes`, on two threads: each slice a copy small
// enough for the caches, so the reader's index stays small and the answer itself becomes the
// table's texts. A slice ends where a record seems to end ("},{"); since the first starts at
// the answer's start, and a slice read as an array of its own ends outside every text and
// nesting when the one before it did, the slices together read as the whole answer does
// once every one of them reads. Anything else (a guess inside a text, an error anywhere)
// gives nothing, and the answer is read whole. `body` holds the padding after `length`.
RecordTableRef read_sliced(QByteArray &body, std::size_t length, std::size_t slice_bytes) {
    const char *const text = body.constData();
    struct Slice {
        std::size_t begin, end;
    };
    std::vector<Slice> slices;
    const std::string_view all(text, length);
    std::size_t begin = 0;
    while (length - begin > slice_bytes + slice_bytes / 2) {
        const std::size_t cut = all.find("},{\"", begin + slice_bytes);
        if (cut == std::string_view::npos) {
            break;
        }
        slices.push_back({begin, cut + 1});
        begin = cut + 2; // past the comma
    }
    slices.push_back({begin, length});

    std::vector<std::optional<RecordTableBuilder>> parts(slices.size());
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    const auto work = [&] {
        try {
            od::parser parser;
            std::string copy;
            for (std::size_t i; !failed && (i = next++) < slices.size();) {
                const Slice slice = slices[i];
                const bool open = i > 0;                  // needs its '['
                const bool close = i + 1 < slices.size(); // and its ']'
                const std::size_t size = slice.end - slice.begin + open + close;
                copy.resize(size + simdjson::SIMDJSON_PADDING);
                char *c = copy.data();
                if (open) {
                    c[0] = '[';
                }
                std::memcpy(c + open, text + slice.begin, slice.end - slice.begin);
                if (close) {
                    c[size - 1] = ']';
                }
                std::memset(c + size, 0, simdjson::SIMDJSON_PADDING);
                RecordTableBuilder &builder = parts[i].emplace();
                builder.reserve(0, size / 64);
                RecordTableBuilder::BodyText at[kSafeSlot];
                BodyPlace place{c, std::int64_t(slice.begin) - std::int64_t(open), at};
                const FastResult read = read_records(parser, c, size, builder, &place);
                if (read.error || read.too_large) {
                    failed = true;
                }
            }
        } catch (...) {
            failed = true; // read whole, where the failure is reported
        }
    };
    std::thread helper;
    if (slices.size() > 1) {
        try {
            helper = std::thread(work);
        } catch (...) {
            // one thread then
        }
    }
    work();
    if (helper.joinable()) {
        helper.join();
    }
    if (failed) {
        return nullptr;
    }
    RecordTableBuilder rows = std::move(*parts.front());
    std::vector<RecordTableBuilder> later;
    later.reserve(parts.size() - 1);
    for (std::size_t i = 1; i < parts.size(); ++i) {
        later.push_back(std::move(*parts[i]));
    }
    parts.clear();
    rows.append(std::move(later));
    return rows.adopt_body(std::move(body), &unescape_in_place,
                           RecordTableBuilder::Keys::DefaultSortFirst);
}

// Qt's reader: for what the fast one refuses, so that its verdict and its words stand.
DecodedRecordList read_with_qt(const QByteArray &utf8) {
    QJsonParseError status;
    const QJsonDocument doc = QJsonDocument::fromJson(utf8, &status);
    if (status.error == QJsonParseError::NoError) {
        if (doc.isArray()) {
            return {RecordTable::from_variants(doc.array().toVariantList()), std::nullopt};
        }
        return {nullptr, RecordListError{RecordListError::Kind::NotArray, -1, {}}};
    }
    // Nesting past Qt's bound is no list of records either.
    if (status.error == QJsonParseError::DeepNesting) {
        return {nullptr, RecordListError{RecordListError::Kind::NotArray, -1, {}}};
    }
    // A single value of another kind (the document reader takes only objects and arrays).
    QJsonParseError wrapped_status;
    const QJsonDocument wrapped = QJsonDocument::fromJson('[' + utf8 + ']', &wrapped_status);
    if (wrapped_status.error == QJsonParseError::NoError && wrapped.array().size() == 1) {
        return {nullptr, RecordListError{RecordListError::Kind::NotArray, -1, {}}};
    }
    return {nullptr,
            RecordListError{RecordListError::Kind::Syntax, status.offset, status.errorString()}};
}

DecodedRecordList decode_utf8(QByteArray body, bool repair, std::size_t slice_bytes) {
    const qsizetype length = body.size();
    const auto padding = qsizetype(simdjson::SIMDJSON_PADDING);
    // The reader looks a little past the end. A body of ours alone gets its padding in place
    // (growing a large allocation moves no bytes); any other is copied once into fresh memory
    // with room, and let go.
    FastResult fast;
    if (body.isDetached()) {
        body.resize(length + padding);
        std::memset(body.data() + length, 0, std::size_t(padding));
        // Places and sizes of texts in the answer fit 31 bits.
        if (std::uint64_t(length) < (std::uint64_t(1) << 31)) {
            if (RecordTableRef table = read_sliced(body, std::size_t(length), slice_bytes)) {
                return {std::move(table), std::nullopt};
            }
        }
        fast = read_fast(body.constData(), std::size_t(length));
        body.resize(length);
    } else {
        // Not zeroed first: every byte but the padding is written over at once.
        const std::size_t size = std::size_t(length + padding);
        std::unique_ptr<char, std::function<void(char *)>> padded(
            static_cast<char *>(big_allocate(size)), [size](char *p) { big_free(p, size); });
        std::memcpy(padded.get(), body.constData(), std::size_t(length));
        std::memset(padded.get() + length, 0, std::size_t(padding));
        fast = read_fast(padded.get(), std::size_t(length));
    }
    if (!fast.error && fast.rows) {
        // The body and the reader's memory are gone by now: the keys need neither.
        if (body.isDetached()) {
            body = QByteArray();
        }
        return {fast.rows->finish(), std::nullopt};
    }
    if (fast.too_large) {
        return {nullptr, RecordListError{RecordListError::Kind::TooLarge, -1, {}}};
    }
    // The fast reader may stop at another fault first (a raw control character, which Qt's
    // reader takes), so the bytes are looked at themselves.
    if (repair && (fast.error == simdjson::UTF8_ERROR || !QByteArrayView(body).isValidUtf8())) {
        // Bytes that are no UTF-8 read as U+FFFD, as the text decoder makes them.
        QStringDecoder utf8(QStringDecoder::Utf8, QStringConverter::Flag::ConvertInitialBom);
        return decode_utf8(QString(utf8.decode(body)).toUtf8(), false, slice_bytes);
    }
    return read_with_qt(body);
}

} // namespace

QString error_text(const RecordListError &error) {
    switch (error.kind) {
    case RecordListError::Kind::NotArray:
        return QStringLiteral("响应格式错误: 扩展列表应为 JSON 数组。");
    case RecordListError::Kind::TooLarge:
        return QStringLiteral("响应过大: 扩展列表超出了可处理的大小。");
    case RecordListError::Kind::Syntax:
        break;
    }
    return QStringLiteral("响应不是有效的 JSON: %1 (位置 %2)").arg(error.reason).arg(error.offset);
}

DecodedRecordList decode_record_list(QByteArray body, QByteArrayView charset) {
    // A slice of a megabyte keeps the reader's index in the caches and gives the two threads
    // enough slices to share.
    return decode_record_list(std::move(body), charset, std::size_t(1) << 20);
}

DecodedRecordList decode_record_list(QByteArray body, QByteArrayView charset,
                                     std::size_t slice_bytes) {
    if (!charset.isEmpty()) {
        const QByteArray name = charset.toByteArray();
        QStringDecoder decoder(name.constData());
        if (decoder.isValid() &&
            QStringConverter::encodingForName(name.constData()) != QStringConverter::Utf8) {
            return decode_utf8(QString(decoder.decode(body)).toUtf8(), false, slice_bytes);
        }
    }
    if (body.startsWith("\xEF\xBB\xBF")) {
        body.remove(0, 3); // as a UTF-8 decoder drops it
    }
    return decode_utf8(std::move(body), true, slice_bytes);
}

// --- Reading as the answer arrives ------------------------------------------------------------

namespace {

// A slice's bytes, in small pages of their own (a slice is read and let go long before a huge
// page would pay), so that its memory goes back with the reader.
class Bytes {
public:
    Bytes() = default;
    Bytes(const Bytes &) = delete;
    Bytes &operator=(const Bytes &) = delete;
    ~Bytes() {
        if (p) {
            page_free(p, cap);
        }
    }
    char *data() { return p; }
    const char *data() const { return p; }
    std::size_t size() const { return n; }
    void clear() { n = 0; }
    void resize(std::size_t size) {
        if (size > cap) {
            const std::size_t grown = (std::max(size, cap * 2) + 4095) & ~std::size_t(4095);
            char *q = static_cast<char *>(page_allocate(grown));
            if (p) {
                std::memcpy(q, p, n);
                page_free(p, cap);
            }
            p = q;
            cap = grown;
        }
        n = size;
    }
    void append(const char *data, std::size_t size) {
        if (size == 0) {
            return;
        }
        const std::size_t at = n;
        resize(n + size);
        std::memcpy(p + at, data, size);
    }

private:
    char *p = nullptr;
    std::size_t n = 0;
    std::size_t cap = 0;
};

// One slice of the answer, cut where a record seems to end as in read_sliced() and read as an
// array of its own; once its rows are in the table its memory serves a later slice.
struct Slice {
    enum State { Filling, Queued, Reading, Read, Failed };
    Bytes text;                  // '[' when open, the answer's bytes, ']' when closed, padding
    std::size_t body_offset = 0; // where its bytes start in the answer
    std::size_t raw_size = 0;    // the answer's bytes in it
    bool open = false;
    State state = Filling;
    std::optional<RecordTableBuilder> rows;

    std::string_view raw() const { return {text.data() + (open ? 1 : 0), raw_size}; }
};

constexpr char kBom[] = "\xEF\xBB\xBF";

} // namespace

struct RecordListReader::State {
    enum class Mode {
        Slices, // cut and read as it comes
        Rest,   // a slice did not read: the rest is kept whole, for the whole answer's verdict
        Whole,  // another charset: converted and read at the end
    };
    Mode mode = Mode::Slices;
    QByteArray charset;
    QByteArray whole; // Mode::Whole
    std::size_t slice_bytes = 0;
    RecordTableRef earlier_table;
    std::optional<EarlierRows> earlier;

    std::string head; // the first bytes, until a byte order mark is ruled out
    bool head_done = false;
    std::unique_ptr<Slice> filling; // the slice the bytes go into now
    std::size_t search_from = 0;    // in filling's text, where the next look for a boundary starts

    std::mutex mutex; // the slices' states, the queue, the spare slices
    std::condition_variable changed;
    std::vector<std::unique_ptr<Slice>> slices; // queued, in the answer's order
    std::size_t next_to_read = 0;
    std::optional<std::size_t> failed; // the first slice that did not read
    std::vector<std::unique_ptr<Slice>> spare;
    bool stopping = false;
    std::thread helper;

    std::mutex merge_mutex; // the table, the merged count
    std::atomic<bool> merge_wanted{false};
    RecordTableBuilder table;
    std::size_t merged = 0;
    std::size_t expected_bytes = 0; // the answer's declared length, 0 when unknown
    bool too_large = false;
    std::exception_ptr error;

    od::parser parser; // the feeding thread's

    bool read_one(od::parser &own);
    void merge_ready();
    std::unique_ptr<Slice> new_slice(std::size_t body_offset);
    void add(const char *data, std::size_t size);
    void queue(bool closed);
    void work();
    bool has_failed() {
        const std::lock_guard lock(mutex);
        return bool(failed);
    }
};

std::unique_ptr<Slice> RecordListReader::State::new_slice(std::size_t body_offset) {
    std::unique_ptr<Slice> slice;
    {
        const std::lock_guard lock(mutex);
        if (!spare.empty()) {
            slice = std::move(spare.back());
            spare.pop_back();
        }
    }
    if (!slice) {
        slice = std::make_unique<Slice>();
    }
    slice->state = Slice::Filling;
    slice->body_offset = body_offset;
    slice->open = body_offset > 0;
    slice->text.clear();
    if (slice->open) {
        slice->text.append("[", 1);
    }
    slice->raw_size = 0;
    return slice;
}

// Reads the next queued slice on this thread; false when none is waiting.
bool RecordListReader::State::read_one(od::parser &own) {
    Slice *slice = nullptr;
    std::size_t index = 0;
    {
        const std::lock_guard lock(mutex);
        if (failed || next_to_read >= slices.size()) {
            return false;
        }
        index = next_to_read++;
        slice = slices[index].get();
        slice->state = Slice::Reading;
    }
    bool ok = false;
    try {
        if (!slice->rows) {
            slice->rows.emplace();
        }
        slice->rows->clear();
        const std::size_t size = slice->text.size() - simdjson::SIMDJSON_PADDING;
        const FastResult read = read_records(own, slice->text.data(), size, *slice->rows, nullptr);
        ok = !read.error && !read.too_large;
    } catch (...) {
        ok = false; // read whole, where the failure is reported
    }
    {
        const std::lock_guard lock(mutex);
        slice->state = ok ? Slice::Read : Slice::Failed;
        if (!ok) {
            failed = failed ? std::min(*failed, index) : index;
        }
    }
    merge_ready();
    changed.notify_all();
    return true;
}

// Slices read go into the table in the answer's order, by whichever thread is free to: one
// that finds another at it leaves its slice to that one.
void RecordListReader::State::merge_ready() {
    merge_wanted.store(true);
    while (merge_wanted.load() && merge_mutex.try_lock()) {
        const std::lock_guard merging(merge_mutex, std::adopt_lock);
        merge_wanted.store(false);
        for (;;) {
            Slice *slice = nullptr;
            {
                const std::lock_guard lock(mutex);
                if (merged >= slices.size() || slices[merged]->state != Slice::Read ||
                    (failed && merged >= *failed)) {
                    break;
                }
                slice = slices[merged].get();
            }
            if (!too_large && !error) {
                try {
                    if (merged == 0 && expected_bytes > slice->raw_size) {
                        // Rows as long as the first slice's: room that is never written costs
                        // nothing, and the columns then do not grow by copies.
                        const double per_row =
                            double(slice->raw_size) / std::max(slice->rows->rows(), 1);
                        table.reserve(expected_bytes,
                                      std::size_t(double(expected_bytes) / per_row * 1.05) + 64);
                    }
                    too_large = !table.append_rows(*slice->rows, earlier ? &*earlier : nullptr);
                } catch (...) {
                    error = std::current_exception();
                }
            }
            const std::lock_guard lock(mutex);
            // Its memory serves a later slice; its place keeps an empty one.
            auto done = std::make_unique<Slice>();
            done->state = Slice::Read;
            std::swap(done, slices[merged]);
            spare.push_back(std::move(done));
            ++merged;
        }
    }
}

// The filling slice goes to be read; `closed`: more of the list follows it.
void RecordListReader::State::queue(bool closed) {
    Slice &slice = *filling;
    slice.raw_size = slice.text.size() - (slice.open ? 1 : 0);
    if (closed) {
        slice.text.append("]", 1);
    }
    const std::size_t size = slice.text.size();
    slice.text.resize(size + simdjson::SIMDJSON_PADDING);
    std::memset(slice.text.data() + size, 0, simdjson::SIMDJSON_PADDING);
    slice.state = Slice::Queued;
    {
        const std::lock_guard lock(mutex);
        slices.push_back(std::move(filling));
        if (!helper.joinable() && !stopping) {
            try {
                helper = std::thread([this] { work(); });
            } catch (...) {
                // one thread then
            }
        }
    }
    changed.notify_all();
}

// The helper thread: reads slices as they are queued, until told to stop.
void RecordListReader::State::work() {
    od::parser own;
    for (;;) {
        {
            std::unique_lock lock(mutex);
            changed.wait(lock,
                         [&] { return stopping || (!failed && next_to_read < slices.size()); });
            if (stopping && (failed || next_to_read >= slices.size())) {
                return;
            }
        }
        read_one(own);
    }
}

// Bytes of the answer after its byte order mark, at most a slice's worth at a time.
void RecordListReader::State::add(const char *data, std::size_t size) {
    Slice &slice = *filling;
    slice.text.append(data, size);
    if (mode != Mode::Slices) {
        return;
    }
    const std::size_t raw_begin = slice.open ? 1 : 0;
    if (slice.text.size() - raw_begin <= slice_bytes + slice_bytes / 2) {
        return;
    }
    if (has_failed()) {
        mode = Mode::Rest; // the rest stays whole
        return;
    }
    const std::string_view text(slice.text.data(), slice.text.size());
    const std::size_t from = std::max(raw_begin + slice_bytes, search_from);
    const std::size_t at = text.find("},{\"", from);
    if (at == std::string_view::npos) {
        search_from = text.size() >= 3 ? std::max(from, text.size() - 3) : from;
        return;
    }
    // The next slice starts past the comma, with what came after the boundary.
    std::unique_ptr<Slice> next = new_slice(slice.body_offset + (at + 1 - raw_begin) + 1);
    next->text.append(text.data() + at + 2, text.size() - (at + 2));
    slice.text.resize(at + 1);
    queue(true);
    filling = std::move(next);
    search_from = 0;
    // Reading keeps pace with the bytes: at most two slices wait, so the answer is not kept
    // whole when it arrives faster than it is read.
    for (;;) {
        {
            const std::lock_guard lock(mutex);
            if (slices.size() - next_to_read <= 2) {
                break;
            }
        }
        if (!read_one(parser)) {
            break;
        }
    }
}

RecordListReader::RecordListReader(QByteArrayView charset, RecordTableRef earlier,
                                   std::size_t slice_bytes)
    : d(std::make_unique<State>()) {
    d->slice_bytes = std::max<std::size_t>(slice_bytes, 1);
    if (!charset.isEmpty()) {
        const QByteArray name = charset.toByteArray();
        QStringDecoder decoder(name.constData());
        if (decoder.isValid() &&
            QStringConverter::encodingForName(name.constData()) != QStringConverter::Utf8) {
            d->mode = State::Mode::Whole;
            d->charset = name;
        }
    }
    if (earlier && earlier->size() > 0) {
        d->earlier_table = earlier;
        d->earlier.emplace(std::move(earlier));
        d->table.share_pools_of(*d->earlier_table);
    }
    d->filling = d->new_slice(0);
}

RecordListReader::~RecordListReader() {
    {
        const std::lock_guard lock(d->mutex);
        d->stopping = true;
        d->failed = d->failed.value_or(0); // nothing more to read
    }
    d->changed.notify_all();
    if (d->helper.joinable()) {
        d->helper.join();
    }
}

void RecordListReader::expect(std::size_t body_bytes) {
    d->expected_bytes = body_bytes;
}

void RecordListReader::feed(QByteArrayView piece) {
    State &s = *d;
    if (s.mode == State::Mode::Whole) {
        s.whole.append(piece);
        return;
    }
    const char *p = piece.data();
    std::size_t left = std::size_t(piece.size());
    while (!s.head_done && left > 0) {
        s.head += *p++;
        --left;
        if (s.head.size() == 3) {
            s.head_done = true;
            if (s.head != kBom) { // as a UTF-8 decoder drops it
                s.add(s.head.data(), s.head.size());
            }
        }
    }
    // A slice at a time, so that a large piece is cut as the bytes of a network are.
    while (left > 0) {
        const std::size_t n = std::min(left, s.slice_bytes);
        s.add(p, n);
        p += n;
        left -= n;
    }
}

DecodedRecordList RecordListReader::finish() {
    State &s = *d;
    if (s.mode == State::Mode::Whole) {
        return decode_record_list(std::move(s.whole), s.charset);
    }
    if (!s.head_done) {
        s.head_done = true;
        s.add(s.head.data(), s.head.size());
    }
    if (s.mode == State::Mode::Slices && !s.has_failed()) {
        s.queue(false);
    } else {
        s.mode = State::Mode::Rest; // what was not cut off yet is part of the rest
    }
    // Help with what is queued, then wait for what the helper reads.
    while (s.read_one(s.parser)) {
    }
    {
        std::unique_lock lock(s.mutex);
        s.changed.wait(lock, [&] {
            return std::none_of(s.slices.begin(), s.slices.end(),
                                [](const auto &slice) { return slice->state == Slice::Reading; });
        });
        s.stopping = true;
    }
    s.changed.notify_all();
    if (s.helper.joinable()) {
        s.helper.join();
    }
    s.merge_ready();
    if (s.error) {
        std::rethrow_exception(s.error);
    }
    if (s.too_large) {
        return {nullptr, RecordListError{RecordListError::Kind::TooLarge, -1, {}}};
    }
    if (!s.failed) {
        return {s.table.finish(RecordTableBuilder::Keys::DefaultSortFirst), std::nullopt};
    }
    // A slice did not read: the rest of the answer from it on, read whole, decides, as it would
    // in the whole answer (the slices before it read as records, so the rest starts where a
    // record does, inside the list).
    const std::size_t offset = s.slices[*s.failed]->body_offset;
    QByteArray rest;
    if (offset > 0) {
        rest += '[';
    }
    for (std::size_t i = *s.failed; i < s.slices.size(); ++i) {
        if (i > *s.failed) {
            rest += ',';
        }
        const std::string_view raw = s.slices[i]->raw();
        rest.append(raw.data(), qsizetype(raw.size()));
    }
    if (s.filling) {
        const Slice &tail = *s.filling;
        rest += ','; // the one after the last slice cut off
        const std::size_t raw_begin = tail.open ? 1 : 0;
        rest.append(tail.text.data() + raw_begin, qsizetype(tail.text.size() - raw_begin));
    }
    s.slices.clear();
    s.spare.clear();
    s.filling.reset();
    DecodedRecordList read = decode_utf8(std::move(rest), true, s.slice_bytes);
    if (offset == 0) {
        return read;
    }
    if (read.error) {
        if (read.error->kind == RecordListError::Kind::Syntax && read.error->offset >= 0) {
            read.error->offset += qsizetype(offset) - 1;
        }
        return read;
    }
    if (!s.table.append_rows(*read.table, s.earlier ? &*s.earlier : nullptr)) {
        return {nullptr, RecordListError{RecordListError::Kind::TooLarge, -1, {}}};
    }
    return {s.table.finish(RecordTableBuilder::Keys::DefaultSortFirst), std::nullopt};
}

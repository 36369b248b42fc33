// The service's JSON reader against Qt's, and its string writer against its own reader.
// Input: a request body.

#include "fuzz_support.h"

#include "json.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>
#include <QString>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace json = brenmoor::service::json;

namespace {

QString qstr(const std::string &s) {
    return QString::fromUtf8(s.data(), qsizetype(s.size()));
}

// Qt's readers drop a byte order mark at the start of a text in some paths and keep it in
// others, so texts are compared without any.
bool same_text(QString a, QString b) {
    a.remove(QChar(0xFEFF));
    b.remove(QChar(0xFEFF));
    return a == b;
}

// The same tree: kinds, texts, member names in order, and integers where ours holds one.
bool same(const json::Value &v, const QJsonValue &q) {
    switch (v.kind) {
    case json::Value::Kind::Null:
        return q.isNull();
    case json::Value::Kind::Bool:
        return q.isBool() && q.toBool() == v.boolean;
    case json::Value::Kind::Number:
        if (!q.isDouble()) {
            return false;
        }
        if (v.integer_fits) {
            // Qt keeps integers up to 2^53 exactly; beyond that it holds a double.
            const bool exact =
                v.integer > -(std::int64_t(1) << 53) && v.integer < (std::int64_t(1) << 53);
            return !exact || q.toInteger(v.integer + 1) == v.integer;
        }
        return true;
    case json::Value::Kind::String:
        return q.isString() && same_text(q.toString(), qstr(v.text));
    case json::Value::Kind::Array: {
        if (!q.isArray() || q.toArray().size() != qsizetype(v.items.size())) {
            return false;
        }
        const QJsonArray a = q.toArray();
        for (std::size_t i = 0; i < v.items.size(); ++i) {
            if (!same(v.items[i], a.at(qsizetype(i)))) {
                return false;
            }
        }
        return true;
    }
    case json::Value::Kind::Object: {
        if (!q.isObject()) {
            return false;
        }
        const QJsonObject o = q.toObject();
        const bool bom_key = std::any_of(v.members.begin(), v.members.end(), [](const auto &m) {
            return m.key.find("\xEF\xBB\xBF") != std::string::npos;
        });
        if (bom_key) {
            return true; // see same_text(): Qt may merge such keys
        }
        // Keys are unique, so Qt's object has exactly these members.
        if (o.size() != qsizetype(v.members.size())) {
            return false;
        }
        // Not constFind(): a key Qt read with a byte order mark at its start lists without
        // it but is not found by it.
        for (const json::Member &m : v.members) {
            auto it = o.constBegin();
            while (it != o.constEnd() && !same_text(it.key(), qstr(m.key))) {
                ++it;
            }
            if (it == o.constEnd() || !same(m.value, *it) || v.find(m.key) != &m.value) {
                return false;
            }
        }
        return true;
    }
    }
    return false;
}

// Any JSON value, scalars included, as Qt reads it.
bool qt_parse(const QByteArray &text, QJsonValue *out, QJsonParseError::ParseError *why = nullptr) {
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson('[' + text + ']', &error);
    if (why) {
        *why = error.error;
    }
    if (error.error != QJsonParseError::NoError || doc.array().size() != 1) {
        return false;
    }
    *out = doc.array().at(0);
    return true;
}

bool valid_utf8_by_sequences(std::string_view s) {
    while (!s.empty()) {
        const std::size_t n = json::utf8_sequence_length(s);
        if (n == 0) {
            return false;
        }
        s.remove_prefix(n);
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    const bool utf8 = QByteArrayView(bytes).isValidUtf8();
    FUZZ_CHECK(valid_utf8_by_sequences(text) == utf8);

    json::Value value;
    const json::ParseResult parsed = json::parse(text, value);
    FUZZ_CHECK(parsed.offset <= size);
    QJsonValue qt_value;
    QJsonParseError::ParseError qt_error = QJsonParseError::NoError;
    const bool qt_ok = qt_parse(bytes, &qt_value, &qt_error);
    if (parsed) {
        FUZZ_CHECK(utf8);
        // Qt refuses a number beyond the range of a double; JSON itself sets no bound.
        FUZZ_CHECK_MSG(qt_ok || qt_error == QJsonParseError::IllegalNumber,
                       "accepted here, refused by Qt");
        FUZZ_CHECK(!qt_ok || same(value, qt_value));
    }
    if (qt_ok) {
        // Qt reads more than strict JSON (raw control characters, "2."), so the converse is
        // checked on what Qt's writer makes of the value: that is strict JSON.
        const QByteArray rewritten =
            QJsonDocument(QJsonArray{qt_value}).toJson(QJsonDocument::Compact);
        const std::string strict = rewritten.mid(1, rewritten.size() - 2).toStdString();
        json::Value again;
        const json::ParseResult reread = json::parse(strict, again);
        FUZZ_CHECK_MSG(reread || reread.error == json::ParseError::TooDeep ||
                           reread.error == json::ParseError::InvalidUtf8,
                       strict.substr(0, 200));
        FUZZ_CHECK(!reread || same(again, qt_value));
    }

    // Whatever the bytes, the writer makes one JSON string that reads back as them (invalid
    // sequences as U+FFFD).
    std::string written;
    json::append_string(written, text);
    json::Value back;
    FUZZ_CHECK(json::parse(written, back));
    FUZZ_CHECK(back.kind == json::Value::Kind::String);
    FUZZ_CHECK(valid_utf8_by_sequences(back.text));
    std::string expected;
    for (std::string_view rest = text; !rest.empty();) {
        const std::size_t n = std::max<std::size_t>(json::utf8_sequence_length(rest), 1);
        expected += n == 1 && static_cast<unsigned char>(rest[0]) >= 0x80 ? "\xEF\xBF\xBD"
                                                                          : rest.substr(0, n);
        rest.remove_prefix(n);
    }
    FUZZ_CHECK(back.text == expected);
    QJsonValue qt_back;
    FUZZ_CHECK(qt_parse(QByteArray::fromStdString(written), &qt_back));
    FUZZ_CHECK(qt_back.isString() && same_text(qt_back.toString(), qstr(back.text)));
    for (const char c : written) {
        FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20);
    }
    return 0;
}

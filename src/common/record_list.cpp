#include "common/record_list.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QStringDecoder>

#include <simdjson.h>

#include <string>
#include <unordered_map>

namespace {

namespace od = simdjson::ondemand;

// Nesting deeper than this goes to Qt's reader, whose limit then decides.
constexpr std::size_t kFastDepth = 256;

const QString &protocol_key(int slot) {
    static const QString keys[5] = {QStringLiteral("ID"), QStringLiteral("NAME"),
                                    QStringLiteral("UPDATE_DATE"), QStringLiteral("NOTES"),
                                    QStringLiteral("SAFE")};
    return keys[slot];
}

int protocol_slot(std::string_view key) {
    if (key == "ID")
        return 0;
    if (key == "NAME")
        return 1;
    if (key == "UPDATE_DATE")
        return 2;
    if (key == "NOTES")
        return 3;
    if (key == "SAFE")
        return 4;
    return -1;
}

QString qstring(std::string_view s) {
    return QString::fromUtf8(s.data(), qsizetype(s.size()));
}

// Member names seen once are reused, so that records share their key strings.
class KeyCache {
public:
    const QString &get(std::string_view key) {
        const int slot = protocol_slot(key);
        if (slot >= 0) {
            return protocol_key(slot);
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

// Any JSON value as QJsonValue::toVariant() gives it.
simdjson::error_code to_variant(od::value value, KeyCache &keys, QVariant &out) {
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
            if (auto e = to_variant(field.value(), keys, member))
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
            if (auto e = to_variant(v, keys, item))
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
    case od::json_type::number: {
        od::number_type kind;
        if (auto e = value.get_number_type().get(kind))
            return e;
        if (kind == od::number_type::signed_integer) {
            std::int64_t i = 0;
            if (auto e = value.get_int64().get(i))
                return e;
            out = qlonglong(i);
        } else if (kind == od::number_type::unsigned_integer) {
            std::uint64_t u = 0;
            if (auto e = value.get_uint64().get(u))
                return e;
            out = double(u); // beyond qint64 Qt keeps a double too
        } else {
            double d = 0;
            if (auto e = value.get_double().get(d))
                return e;
            out = d;
        }
        return simdjson::SUCCESS;
    }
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

// One member of a record: the protocol's members of their own kind go to the columns, the
// rest is kept as it came. A member named twice counts with its last value, as in Qt.
simdjson::error_code read_member(std::string_view key, od::value value, KeyCache &keys,
                                 RecordTableBuilder::Row &row) {
    const int slot = protocol_slot(key);
    od::json_type type;
    if (auto e = value.type().get(type))
        return e;
    if (slot >= 0 && slot < 4 && type == od::json_type::string) {
        std::string_view s;
        if (auto e = value.get_string().get(s))
            return e;
        row.texts[slot] = s;
        row.has_text[slot] = true;
        row.others.remove(protocol_key(slot));
        return simdjson::SUCCESS;
    }
    if (slot == 4 && type == od::json_type::number) {
        od::number_type kind;
        if (auto e = value.get_number_type().get(kind))
            return e;
        if (kind == od::number_type::signed_integer) {
            std::int64_t mark = 0;
            if (auto e = value.get_int64().get(mark))
                return e;
            if (mark >= -2 && mark <= 1) {
                row.has_safe = true;
                row.safe = int(mark);
                row.others.remove(protocol_key(4));
                return simdjson::SUCCESS;
            }
        }
    }
    QVariant v;
    if (auto e = to_variant(value, keys, v))
        return e;
    if (slot >= 0 && slot < 4) {
        row.has_text[slot] = false;
    } else if (slot == 4) {
        row.has_safe = false;
    }
    row.others.insert(keys.get(key), v);
    return simdjson::SUCCESS;
}

struct FastResult {
    RecordTableRef table;
    simdjson::error_code error = simdjson::SUCCESS;
    bool too_large = false;
};

// `text` has at least simdjson::SIMDJSON_PADDING readable bytes after its end.
FastResult read_fast(const char *text, std::size_t length) {
    FastResult result;
    od::parser parser;
    if ((result.error = parser.allocate(length, kFastDepth))) {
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
    RecordTableBuilder builder;
    // The texts are at most the body; what is reserved and never written takes no memory.
    builder.reserve(length, length / 64);
    KeyCache keys;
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
            for (auto field : object) {
                std::string_view key;
                if ((result.error = field.unescaped_key().get(key))) {
                    return result;
                }
                if ((result.error = read_member(key, field.value(), keys, row))) {
                    return result;
                }
            }
        } else {
            if ((result.error = to_variant(value, keys, row.element))) {
                return result;
            }
        }
        if (!builder.add(row)) {
            result.too_large = true;
            return result;
        }
    }
    if (doc.current_location().error() != simdjson::OUT_OF_BOUNDS) {
        result.error = simdjson::TRAILING_CONTENT;
        return result;
    }
    result.table = builder.finish();
    return result;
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
    // A single value of another kind (the document reader takes only objects and arrays).
    QJsonParseError wrapped_status;
    const QJsonDocument wrapped = QJsonDocument::fromJson('[' + utf8 + ']', &wrapped_status);
    if (wrapped_status.error == QJsonParseError::NoError && wrapped.array().size() == 1) {
        return {nullptr, RecordListError{RecordListError::Kind::NotArray, -1, {}}};
    }
    return {nullptr,
            RecordListError{RecordListError::Kind::Syntax, status.offset, status.errorString()}};
}

DecodedRecordList decode_utf8(QByteArray body, bool repair) {
    const qsizetype length = body.size();
    // The reader looks a little past the end; the padding is ours, and zeroed.
    body.append(QByteArray(simdjson::SIMDJSON_PADDING, '\0'));
    const FastResult fast = read_fast(body.constData(), std::size_t(length));
    body.truncate(length);
    if (fast.table) {
        return {fast.table, std::nullopt};
    }
    if (fast.too_large) {
        return {nullptr, RecordListError{RecordListError::Kind::TooLarge, -1, {}}};
    }
    if (fast.error == simdjson::UTF8_ERROR && repair) {
        // Bytes that are no UTF-8 read as U+FFFD, as the text decoder makes them.
        QStringDecoder utf8(QStringDecoder::Utf8, QStringConverter::Flag::ConvertInitialBom);
        return decode_utf8(QString(utf8.decode(body)).toUtf8(), false);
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
    if (!charset.isEmpty()) {
        const QByteArray name = charset.toByteArray();
        QStringDecoder decoder(name.constData());
        if (decoder.isValid() &&
            QStringConverter::encodingForName(name.constData()) != QStringConverter::Utf8) {
            return decode_utf8(QString(decoder.decode(body)).toUtf8(), false);
        }
    }
    if (body.startsWith("\xEF\xBB\xBF")) {
        body.remove(0, 3); // as a UTF-8 decoder drops it
    }
    return decode_utf8(std::move(body), true);
}

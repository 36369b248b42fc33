// The client's judgement of a response. Input: "STATUS CONTENT-TYPE\n" then the body.
// A failure status always ends in APIException with that status, whatever the body; any other
// status gives exactly the JSON value Qt reads from the text, or JsonDecodeError.

#include "fuzz_support.h"

#include "common/api_errors.h"
#include "common/api_worker.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>
#include <QString>
#include <QStringDecoder>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>

namespace {

// Qt's reading of the whole text as one JSON value, or nothing.
std::optional<QJsonValue> qt_value(const QString &text) {
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson('[' + text.toUtf8() + ']', &error);
    if (error.error != QJsonParseError::NoError || doc.array().size() != 1) {
        return std::nullopt;
    }
    return doc.array().at(0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const QByteArray input(reinterpret_cast<const char *>(data), qsizetype(size));
    const qsizetype line_end = input.indexOf('\n');
    const QByteArray line = line_end < 0 ? input : input.left(line_end);
    HttpResponse response;
    response.body = line_end < 0 ? QByteArray() : input.mid(line_end + 1);
    const qsizetype space = line.indexOf(' ');
    response.status = (space < 0 ? line : line.left(space)).toLong();
    response.content_type = space < 0 ? QByteArray() : line.mid(space + 1);

    // With no charset declared the body is UTF-8.
    const bool utf8_only = !response.content_type.toLower().contains("charset");
    const QString utf8_text = QStringDecoder(QStringDecoder::Utf8).decode(response.body);

    const bool failure_status = response.status >= 400 && response.status <= 599;
    try {
        const QVariant value = ApiWorker::_handle_response(response);
        FUZZ_CHECK(!failure_status);
        if (utf8_only) {
            const std::optional<QJsonValue> expected = qt_value(utf8_text);
            FUZZ_CHECK(expected.has_value());
            FUZZ_CHECK(QJsonValue::fromVariant(value) == *expected);
        }
    } catch (const APIException &e) {
        FUZZ_CHECK(failure_status);
        FUZZ_CHECK(e.status() == response.status);
        const QString prefix = QStringLiteral("API 错误 (状态 %1): ").arg(response.status);
        const QString message = e.message();
        FUZZ_CHECK(message.startsWith(prefix));
        // The shown detail is bounded, a prefix of the whole one, and cuts no character in two.
        const QString shown = message.mid(prefix.size());
        FUZZ_CHECK(shown.size() <= 401);
        FUZZ_CHECK(shown == e.detail() ||
                   (shown.endsWith(QChar(0x2026)) && e.detail().startsWith(shown.chopped(1))));
        FUZZ_CHECK(!e.detail().isValidUtf16() || message.isValidUtf16());
        if (utf8_only) {
            const std::optional<QJsonValue> doc = qt_value(utf8_text);
            if (doc && doc->isObject() && doc->toObject().value("detail").isString()) {
                FUZZ_CHECK(e.detail() == doc->toObject().value("detail").toString());
            } else if (!doc || !doc->isObject() || !doc->toObject().contains("detail")) {
                FUZZ_CHECK(e.detail() == utf8_text);
            }
        }
    } catch (const JsonDecodeError &e) {
        FUZZ_CHECK(!failure_status);
        FUZZ_CHECK(!utf8_only || !qt_value(utf8_text));
        FUZZ_CHECK(QString::fromUtf8(e.what()).startsWith(QStringLiteral("响应不是有效的 JSON")));
    } catch (const std::exception &e) {
        fuzz::fail("only the two typed failures", __FILE__, __LINE__, e.what());
    }
    return 0;
}

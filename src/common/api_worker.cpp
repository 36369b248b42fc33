#include "common/api_worker.h"

#include "common/protocol.h"
#include "common/record_list.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>
#include <QMetaMethod>
#include <QStringDecoder>

#include <functional>
#include <new>

namespace {

// An operation's path below the base address.
QByteArray path(std::string_view p) {
    return QByteArray(p.data(), qsizetype(p.size()));
}

QByteArray declared_charset(const QByteArray &content_type) {
    const QList<QByteArray> parts = content_type.split(';');
    for (qsizetype i = 1; i < parts.size(); ++i) {
        const QByteArray param = parts[i].trimmed();
        const qsizetype eq = param.indexOf('=');
        if (eq > 0 && param.left(eq).trimmed().toLower() == "charset") {
            QByteArray value = param.mid(eq + 1).trimmed();
            if (value.size() >= 2 && value.startsWith('"') && value.endsWith('"')) {
                value = value.mid(1, value.size() - 2);
            }
            return value;
        }
    }
    return {};
}

// Invalid bytes become U+FFFD; an unknown charset falls back to UTF-8.
QString body_text(const HttpResponse &response) {
    const QByteArray charset = declared_charset(response.content_type);
    if (!charset.isEmpty()) {
        QStringDecoder decoder(charset.constData());
        if (decoder.isValid()) {
            return decoder.decode(response.body);
        }
    }
    QStringDecoder utf8(QStringDecoder::Utf8);
    return utf8.decode(response.body);
}

// Any JSON value, top-level scalars included (the document reader takes only objects and
// arrays). On failure, error gets the reader's description of the original text.
bool parse_json(const QByteArray &utf8, QJsonValue *value, QString *error) {
    QJsonParseError status;
    const QJsonDocument doc = QJsonDocument::fromJson(utf8, &status);
    if (status.error == QJsonParseError::NoError) {
        *value = doc.isArray() ? QJsonValue(doc.array()) : QJsonValue(doc.object());
        return true;
    }
    // Inside brackets exactly one element means the text was exactly one value.
    QJsonParseError wrapped_status;
    const QJsonDocument wrapped = QJsonDocument::fromJson('[' + utf8 + ']', &wrapped_status);
    if (wrapped_status.error == QJsonParseError::NoError && wrapped.array().size() == 1) {
        *value = wrapped.array().at(0);
        return true;
    }
    *error = QStringLiteral("%1 (位置 %2)").arg(status.errorString()).arg(status.offset);
    return false;
}

QString compact_json(const QJsonValue &value) {
    const QByteArray text = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(text.mid(1, text.size() - 2)); // without the brackets
}

// A record as one compact JSON object with the protocol's members first, in the protocol's
// order (a QVariantMap itself keeps its keys sorted by name), then any others.
QByteArray json_object(const QVariantMap &map) {
    static const QStringList protocol_order = [] {
        QStringList order;
        for (const std::string_view member : protocol::members) {
            order << protocol_text(member);
        }
        return order;
    }();
    QStringList keys;
    for (const QString &key : protocol_order) {
        if (map.contains(key)) {
            keys.append(key);
        }
    }
    for (auto it = map.cbegin(); it != map.cend(); ++it) {
        if (!protocol_order.contains(it.key())) {
            keys.append(it.key());
        }
    }
    QByteArray out = "{";
    for (const QString &key : keys) {
        if (out.size() > 1) {
            out += ',';
        }
        out += compact_json(QJsonValue(key)).toUtf8();
        out += ':';
        out += compact_json(QJsonValue::fromVariant(map.value(key))).toUtf8();
    }
    out += '}';
    return out;
}

// Runs one operation; any failure becomes its text, so that exactly one signal follows.
bool run(const std::function<void()> &operation, QString *failure) {
    try {
        operation();
        return true;
    } catch (const TransportError &e) {
        *failure = error_text(e);
    } catch (const APIException &e) {
        *failure = e.message();
    } catch (const JsonDecodeError &e) {
        *failure = QString::fromUtf8(e.what());
    } catch (const std::bad_alloc &) {
        *failure = QStringLiteral("内存不足，无法处理服务器的响应。");
    } catch (const std::exception &e) {
        *failure = QStringLiteral("未知错误: ") + QString::fromUtf8(e.what());
    } catch (...) {
        *failure = QStringLiteral("未知错误。");
    }
    return false;
}

} // namespace

ApiWorker::ApiWorker()
    : ApiWorker(Options{}) {}

ApiWorker::ApiWorker(Options options)
    : base_url(options.base_url)
    , session(std::move(static_cast<HttpSession::Options &>(options))) {}

QVariant ApiWorker::_handle_response(const HttpResponse &response) {
    const QString text = body_text(response);
    QJsonValue value;
    QString parse_error;
    const bool parsed = parse_json(text.toUtf8(), &value, &parse_error);

    if (response.status >= 400 && response.status <= 599) {
        QString detail = text;
        if (parsed && value.isObject()) {
            const QJsonObject object = value.toObject();
            const auto it = object.constFind(QLatin1String("detail"));
            if (it != object.constEnd()) {
                detail = it->isString() ? it->toString() : compact_json(*it);
            }
        }
        throw APIException(response.status, detail);
    }
    if (!parsed) {
        throw JsonDecodeError(
            QStringLiteral("响应不是有效的 JSON: %1").arg(parse_error).toStdString());
    }
    return value.toVariant();
}

QByteArray ApiWorker::id_segment(const QString &item_id) {
    // Qt leaves exactly the unreserved characters as they are and writes upper-case hex.
    return item_id.toUtf8().toPercentEncoding();
}

void ApiWorker::abort() {
    const std::uint64_t ticket = session.request_abort();
    // Requests handed over before this call are queued ahead of this marker and end at once;
    // once it has run, the requests behind it are served as usual.
    QMetaObject::invokeMethod(
        this, [this, ticket] { session.acknowledge_abort(ticket); }, Qt::QueuedConnection);
}

QVariant ApiWorker::request(const char *method, const QByteArray &path, const QVariantMap *body) {
    const QByteArray url = base_url.toUtf8() + path;
    if (body == nullptr) {
        return _handle_response(session.perform(method, url));
    }
    const QByteArray json = json_object(*body);
    return _handle_response(session.perform(method, url, &json));
}

// The caller reads nothing of the map, so any other JSON value counts as an empty map.
bool ApiWorker::request_map(const char *method, const QByteArray &path, const QVariantMap *body,
                            QVariantMap *result, QString *failure) {
    return run(
        [&] {
            const QVariant value = request(method, path, body);
            if (value.typeId() == QMetaType::QVariantMap) {
                *result = value.toMap();
            }
        },
        failure);
}

void ApiWorker::do_query_all() {
    RecordTableRef table;
    QVariantList extensions;
    QString failure;
    const bool ok = run(
        [&] {
            HttpResponse response =
                session.perform("GET", base_url.toUtf8() + path(protocol::query_all_path));
            if (response.status >= 400 && response.status <= 599) {
                _handle_response(response); // throws the service's explanation
            }
            // Read in one pass into the table the list page shows; an answer of another
            // shape must not pass for an empty register.
            const QByteArray charset = declared_charset(response.content_type);
            DecodedRecordList decoded = decode_record_list(std::move(response.body), charset);
            if (decoded.error) {
                throw JsonDecodeError(error_text(*decoded.error).toStdString());
            }
            table = std::move(decoded.table);
            // The list of maps costs time here and more to free on the receiving side: it
            // is made only for whoever listens for it.
            if (isSignalConnected(QMetaMethod::fromSignal(&ApiWorker::queryAllFinished))) {
                extensions = table->to_variant_list();
            }
        },
        &failure);
    if (ok) {
        emit queryAllTableFinished(table);
        emit queryAllFinished(extensions);
    } else {
        emit error(failure);
    }
}

void ApiWorker::do_add_one(QVariantMap extension) {
    QVariantMap result;
    QString failure;
    if (request_map("POST", path(protocol::add_one_path), &extension, &result, &failure)) {
        emit addOneFinished(result);
    } else {
        emit error(failure);
    }
}

void ApiWorker::do_update_one(QString item_id, QVariantMap payload) {
    QVariantMap result;
    QString failure;
    if (request_map("PUT", path(protocol::update_one_path) + id_segment(item_id), &payload, &result,
                    &failure)) {
        emit updateOneFinished(result);
    } else {
        emit error(failure);
    }
}

void ApiWorker::do_delete_one(QString item_id) {
    QVariantMap result;
    QString failure;
    if (request_map("DELETE", path(protocol::delete_one_path) + id_segment(item_id), nullptr,
                    &result, &failure)) {
        emit deleteOneFinished(result);
    } else {
        emit error(failure);
    }
}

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
#include <optional>

using protocol::FeatureRequest;
using protocol::Operation;

namespace {

QByteArray ascii(std::string_view text) {
    return QByteArray(text.data(), qsizetype(text.size()));
}

// A route's path below the base address, with the ID's segment where it takes one.
template <typename Route> QByteArray target(const Route &route, const QString &item_id = {}) {
    QByteArray path = ascii(route.path);
    if (route.takes_id) {
        path += ApiWorker::id_segment(item_id);
    }
    return path;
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

// Runs one operation; any failure becomes a value, so that exactly one signal follows.
bool run(const std::function<void()> &operation, ApiFailure *failure) {
    try {
        operation();
        return true;
    } catch (const TransportError &e) {
        failure->kind = ApiFailure::Kind::Transport;
        failure->transport = e.kind();
        failure->context = e.context();
        failure->detail = e.detail();
    } catch (const APIException &e) {
        failure->kind = ApiFailure::Kind::Status;
        failure->status = e.status();
        failure->detail = e.detail();
        failure->body = e.body;
        failure->retry_after = e.retry_after;
    } catch (const JsonDecodeError &e) {
        failure->kind = ApiFailure::Kind::Decode;
        failure->detail = QString::fromUtf8(e.what());
    } catch (const std::bad_alloc &) {
        failure->kind = ApiFailure::Kind::OutOfMemory;
    } catch (const std::exception &e) {
        failure->kind = ApiFailure::Kind::Other;
        failure->detail = QString::fromUtf8(e.what());
    } catch (...) {
        failure->kind = ApiFailure::Kind::Other;
    }
    return false;
}

QByteArray quoted(qlonglong revision) {
    return '"' + QByteArray::number(revision) + '"';
}

// A tag that holds a revision, "42", or W/"42" as the service tags a compressed list.
std::optional<qlonglong> revision_of_tag(QByteArray tag) {
    if (tag.startsWith("W/")) {
        tag.remove(0, 2);
    }
    if (tag.size() < 3 || !tag.startsWith('"') || !tag.endsWith('"')) {
        return std::nullopt;
    }
    const QByteArray digits = tag.mid(1, tag.size() - 2);
    bool ok = false;
    const qlonglong revision = digits.toLongLong(&ok);
    if (!ok || revision < 0 || digits != QByteArray::number(revision)) {
        return std::nullopt;
    }
    return revision;
}

} // namespace

ApiWorker::ApiWorker()
    : ApiWorker(Options{}) {}

bool ApiWorker::run_request(const std::function<void()> &operation, ApiFailure *failure) {
    return run(operation, failure);
}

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
            const auto it = object.constFind(protocol_text(protocol::detail_member));
            if (it != object.constEnd()) {
                detail = it->isString() ? it->toString() : compact_json(*it);
            }
        }
        APIException failure(response.status, detail);
        if (parsed) {
            failure.body = value.toVariant();
        }
        failure.retry_after = QString::fromLatin1(response.header("retry-after"));
        throw failure;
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

bool ApiWorker::offers(std::string_view feature) const {
    return features.contains(protocol_text(feature));
}

// Every answer says what the service offers; a service that names nothing is a plain one.
HttpResponse ApiWorker::send(std::string_view method, const QByteArray &path,
                             const QByteArray *json, const QList<QByteArray> &headers,
                             HttpSession::BodySink *sink) {
    HttpResponse response =
        session.perform(ascii(method).constData(), base_url.toUtf8() + path, json, headers, sink);
    const QByteArray named = response.header(ascii(protocol::features_header).toLower());
    QSet<QString> now;
    for (const QByteArray &f : named.split(' ')) {
        if (!f.trimmed().isEmpty()) {
            now.insert(QString::fromLatin1(f.trimmed()));
        }
    }
    if (now != features) {
        features = now;
        if (!offers(protocol::feature::revisions)) {
            list_etag.clear();
        }
        QStringList sorted(now.begin(), now.end());
        sorted.sort();
        emit featuresChanged(sorted);
    }
    return response;
}

QVariant ApiWorker::request(std::string_view method, const QByteArray &path,
                            const QVariantMap *body, const QList<QByteArray> &headers) {
    if (body == nullptr) {
        return _handle_response(send(method, path, nullptr, headers));
    }
    const QByteArray json = json_object(*body);
    return _handle_response(send(method, path, &json, headers));
}

// The caller reads nothing of the map, so any other JSON value counts as an empty map.
bool ApiWorker::request_map(std::string_view method, const QByteArray &path,
                            const QVariantMap *body, QVariantMap *result, ApiFailure *failure,
                            const QList<QByteArray> &headers) {
    return run(
        [&] {
            const QVariant value = request(method, path, body, headers);
            if (value.typeId() == QMetaType::QVariantMap) {
                *result = value.toMap();
            }
        },
        failure);
}

// The value for the program, then the specified text, made from it here.
void ApiWorker::fail(const ApiFailure &failure) {
    emit failed(failure);
    emit error(error_text(failure));
}

QList<QByteArray> ApiWorker::if_match(qlonglong revision) const {
    if (revision <= 0 || !offers(protocol::feature::revisions)) {
        return {};
    }
    return {"If-Match: " + quoted(revision)};
}

namespace {

// A list answer read while it arrives, so that it is never whole in memory beside the table
// shown; other answers (failures, a 304) are left to the session.
class ListReading : public HttpSession::BodySink {
public:
    explicit ListReading(RecordTableRef shown)
        : shown(std::move(shown)) {}

    bool take(long status, const QHash<QByteArray, QByteArray> &headers,
              std::int64_t declared) override {
        if (status < 200 || status > 299) {
            return false;
        }
        reader.emplace(declared_charset(headers.value("content-type")), std::move(shown));
        if (declared > 0) {
            // Packed, the answer unpacks to several times its length; room never written
            // costs nothing.
            const QByteArray coding = headers.value("content-encoding").trimmed().toLower();
            const bool packed = !coding.isEmpty() && coding != "identity";
            reader->expect(std::size_t(declared) * (packed ? 12 : 1));
        }
        return true;
    }
    void piece(const char *data, std::size_t size) override {
        reader->feed(QByteArrayView(data, qsizetype(size)));
    }

    RecordTableRef shown;
    std::optional<RecordListReader> reader;
};

} // namespace

void ApiWorker::set_shown_table(RecordTableRef table) {
    shown_table = table;
}

void ApiWorker::do_query_all() {
    RecordTableRef table;
    QVariantList extensions;
    ApiFailure failure;
    bool unchanged = false;
    const bool ok = run(
        [&] {
            // A list that has not changed since the last is not sent again.
            QList<QByteArray> headers;
            if (offers(protocol::feature::revisions) && !list_etag.isEmpty()) {
                headers.append("If-None-Match: " + list_etag);
            }
            const protocol::Route &list = protocol::route(Operation::QueryAll);
            ListReading reading(shown_table.lock());
            HttpResponse response = send(list.method, target(list), nullptr, headers, &reading);
            if (response.status >= 400 && response.status <= 599) {
                _handle_response(response); // throws the service's explanation
            }
            if (response.status == 304 && !headers.isEmpty()) {
                unchanged = true;
                return;
            }
            // Read in one pass into the table the list page shows; an answer of another
            // shape must not pass for an empty register.
            const QByteArray charset = declared_charset(response.content_type);
            const QByteArray etag = response.header("etag");
            DecodedRecordList decoded = response.streamed
                                            ? reading.reader->finish()
                                            : decode_record_list(std::move(response.body), charset);
            if (decoded.error) {
                throw JsonDecodeError(error_text(*decoded.error).toStdString());
            }
            list_etag = offers(protocol::feature::revisions) ? etag : QByteArray();
            table = std::move(decoded.table);
            shown_table = table;
            // The list of maps costs time here and more to free on the receiving side: it
            // is made only for whoever listens for it.
            if (isSignalConnected(QMetaMethod::fromSignal(&ApiWorker::queryAllFinished))) {
                extensions = table->to_variant_list();
            }
        },
        &failure);
    if (!ok) {
        fail(failure);
    } else if (unchanged) {
        emit queryAllUnchanged();
    } else {
        if (const auto revision = revision_of_tag(list_etag)) {
            emit listRevision(*revision);
        }
        emit queryAllTableFinished(table);
        emit queryAllFinished(extensions);
    }
}

void ApiWorker::do_add_one(QVariantMap extension) {
    QVariantMap result;
    ApiFailure failure;
    const protocol::Route &add = protocol::route(Operation::AddOne);
    if (request_map(add.method, target(add), &extension, &result, &failure)) {
        emit addOneFinished(result);
    } else {
        fail(failure);
    }
}

void ApiWorker::do_update_one(QString item_id, QVariantMap payload) {
    do_update_one_at(std::move(item_id), std::move(payload), 0);
}

void ApiWorker::do_delete_one(QString item_id) {
    do_delete_one_at(std::move(item_id), 0);
}

void ApiWorker::do_update_one_at(QString item_id, QVariantMap payload, qlonglong revision) {
    QVariantMap result;
    ApiFailure failure;
    const protocol::Route &update = protocol::route(Operation::UpdateOne);
    if (request_map(update.method, target(update, item_id), &payload, &result, &failure,
                    if_match(revision))) {
        emit updateOneFinished(result);
    } else {
        fail(failure);
    }
}

void ApiWorker::do_delete_one_at(QString item_id, qlonglong revision) {
    QVariantMap result;
    ApiFailure failure;
    const protocol::Route &remove = protocol::route(Operation::DeleteOne);
    if (request_map(remove.method, target(remove, item_id), nullptr, &result, &failure,
                    if_match(revision))) {
        emit deleteOneFinished(result);
    } else {
        fail(failure);
    }
}

namespace {

// A success without a body (204), or the service's explanation of a failure.
void expect_no_content(const HttpResponse &response) {
    if (response.status >= 400 && response.status <= 599) {
        ApiWorker::_handle_response(response);
    }
}

} // namespace

void ApiWorker::do_sign_in(QString user, QString password) {
    QVariantMap info;
    QByteArray cookies;
    ApiFailure failure;
    const bool ok = run(
        [&] {
            const QByteArray body =
                QJsonDocument(QJsonObject{{QStringLiteral("user"), user},
                                          {QStringLiteral("password"), password}})
                    .toJson(QJsonDocument::Compact);
            const protocol::FeatureRoute &sign_in = protocol::route(FeatureRequest::SignIn);
            const protocol::FeatureRoute &who = protocol::route(FeatureRequest::SessionInfo);
            expect_no_content(send(sign_in.method, target(sign_in), &body));
            info = _handle_response(send(who.method, target(who))).toMap();
            cookies = session.cookies();
        },
        &failure);
    if (ok) {
        emit signedIn(info, cookies);
    } else {
        fail(failure);
    }
}

void ApiWorker::do_sign_out() {
    ApiFailure failure;
    // Forgotten here whatever the service answers: signing out must not depend on reaching it.
    const protocol::FeatureRoute &sign_out = protocol::route(FeatureRequest::SignOut);
    run([&] { expect_no_content(send(sign_out.method, target(sign_out))); }, &failure);
    session.forget_cookies();
    list_etag.clear();
    emit signedOut();
}

void ApiWorker::do_session() {
    QVariantMap info;
    ApiFailure failure;
    const protocol::FeatureRoute &who = protocol::route(FeatureRequest::SessionInfo);
    if (run([&] { info = _handle_response(send(who.method, target(who))).toMap(); }, &failure)) {
        emit sessionFinished(info);
    } else {
        fail(failure);
    }
}

void ApiWorker::do_history(QString item_id, qlonglong before) {
    QVariantMap page;
    ApiFailure failure;
    const protocol::FeatureRoute &history = protocol::route(FeatureRequest::History);
    QByteArray at = target(history, item_id);
    if (before > 0) {
        at += "?before=" + QByteArray::number(before);
    }
    if (run([&] { page = _handle_response(send(history.method, at)).toMap(); }, &failure)) {
        emit historyFinished(item_id, page);
    } else {
        fail(failure);
    }
}

void ApiWorker::set_list_revision(qlonglong revision) {
    if (offers(protocol::feature::revisions) && revision >= 0) {
        list_etag = quoted(revision);
    }
}

void ApiWorker::restore_session(QByteArray cookies) {
    ApiFailure ignored;
    run([&] { session.restore_cookies(cookies); }, &ignored);
}

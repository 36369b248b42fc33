// The service's request handler over a real SQLite register. Input: up to eight requests
// separated by "\n--\n", each "METHOD TARGET\n" followed by its body. Every request is held
// against what the protocol promises: an allowed status, a JSON answer, a failure that changes
// nothing, a success that changes exactly its own record, and a list that agrees with the
// answers.

#include "fuzz_support.h"

#include "api.h"
#include "sqlite_store.h"

#include <brenmoor/protocol.h>

#include <QByteArray>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QSet>
#include <QStringList>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

using brenmoor::service::Api;
using brenmoor::service::Reply;
using brenmoor::service::SqliteStore;

namespace {

// Members are destroyed in reverse order, handler first, then store, then folder, so the folder is
// removed after the store is gone. Keep dir declared first: the store's file lies in it.
struct Register {
    QTemporaryDir dir{fuzz::scratch_template()};
    std::unique_ptr<SqliteStore> store;
    std::unique_ptr<Api> api;

    Register() {
        if (!dir.isValid()) {
            fuzz::fail("a temporary folder", __FILE__, __LINE__);
        }
        store = std::make_unique<SqliteStore>(dir.filePath("register.sqlite").toStdString());
        api = std::make_unique<Api>(*store);
    }
};

// Built on first use and kept for the whole process, so all inputs share one database file. That
// is why LLVMFuzzerTestOneInput() has to empty it.
Register &reg() {
    static Register r;
    return r;
}

// A list answer points at its text through shared_body, while the other answers carry theirs in
// body; reading body alone would miss the list.
std::string text_of(const Reply &r) {
    return r.shared_body ? *r.shared_body : r.body;
}

QJsonDocument json_of(const std::string &text) {
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(text), &error);
    FUZZ_CHECK_MSG(error.error == QJsonParseError::NoError, text.substr(0, 300));
    return doc;
}

const std::string list_path = std::string(brenmoor::protocol::base_path) + "/query_all";

QJsonArray list() {
    const Reply r = reg().api->handle("GET", list_path, {});
    FUZZ_CHECK(r.status == 200);
    const QJsonDocument doc = json_of(text_of(r));
    FUZZ_CHECK(doc.isArray());
    const QJsonArray records = doc.array();
    QSet<QString> ids;
    for (const QJsonValue &v : records) {
        const QJsonObject o = v.toObject();
        // QJsonObject keeps its keys sorted, so the expected names stand in that order and not in
        // the one the service writes. The extra parentheses keep the commas inside the braces from
        // splitting the macro's argument.
        FUZZ_CHECK((o.keys() == QStringList{"ID", "NAME", "NOTES", "SAFE", "UPDATE_DATE"}));
        FUZZ_CHECK(!ids.contains(o.value("ID").toString()));
        ids.insert(o.value("ID").toString());
    }
    return records;
}

// The record's own members as the request body gave them.
void check_fields(const QJsonObject &stored, const std::string &body) {
    const QJsonObject sent = json_of(body).object();
    for (const char *key : {"NAME", "NOTES"}) {
        FUZZ_CHECK(stored.value(key).toString() == sent.value(key).toString());
    }
    // The two defaults must differ: with SAFE absent on both sides this compares 99 with 98 and
    // fails, where equal defaults would pass. 99 is no mark either, so the next check fails on a
    // missing SAFE too.
    FUZZ_CHECK(stored.value("SAFE").toInteger(99) == sent.value("SAFE").toInteger(98));
    FUZZ_CHECK(brenmoor::protocol::is_mark(int(stored.value("SAFE").toInteger(99))));
    FUZZ_CHECK(!stored.value("NAME").toString().isEmpty());
}

// Undoes the percent encoding through Qt, independently of the service's own decode_segment(): for
// "/api/v1/ext/update_one/a%2Fb" and the route "/update_one/" it gives "a/b".
QString id_at_end(std::string_view target, std::string_view route) {
    const std::size_t at = target.find(route);
    FUZZ_CHECK(at != std::string_view::npos);
    const std::string_view raw = target.substr(at + route.size());
    return QString::fromUtf8(
        QByteArray::fromPercentEncoding(QByteArray(raw.data(), qsizetype(raw.size()))));
}

void one_request(std::string_view request) {
    const std::size_t line_end = request.find('\n');
    const std::string_view line = request.substr(0, line_end);
    const std::string body(line_end == std::string_view::npos ? std::string_view()
                                                              : request.substr(line_end + 1));
    const std::size_t space = line.find(' ');
    const std::string_view method = line.substr(0, space);
    const std::string_view target =
        space == std::string_view::npos ? std::string_view() : line.substr(space + 1);

    // The two lists must enclose the request with nothing else in between, as the checks below
    // read the request's effect off the difference between them.
    const QJsonArray before = list();
    const Reply r = reg().api->handle(method, target, body);
    const QJsonArray after = list();

    static const QSet<int> allowed{200, 201, 400, 404, 405, 409, 422};
    FUZZ_CHECK_MSG(allowed.contains(r.status), std::to_string(r.status));
    const std::string text = text_of(r);
    const QJsonDocument answer = json_of(text);
    FUZZ_CHECK(r.status == 405 ? !r.allow.empty() : r.allow.empty());

    if (r.status >= 400) {
        FUZZ_CHECK(answer.isObject() && answer.object().size() == 1);
        FUZZ_CHECK(!answer.object().value("detail").toString().isEmpty());
        FUZZ_CHECK_MSG(after == before, "a failed request changed the register");
        return;
    }
    if (method == "GET" || method == "HEAD") {
        FUZZ_CHECK(answer.isArray() && answer.array() == before);
        FUZZ_CHECK(after == before);
        return;
    }
    const QJsonObject reply = answer.object();
    if (method == "POST") {
        FUZZ_CHECK(r.status == 201);
        FUZZ_CHECK(after.size() == before.size() + 1);
        // A new record must come last and the older ones keep their places, so index i means the
        // same record in both lists.
        for (qsizetype i = 0; i < before.size(); ++i) {
            FUZZ_CHECK(after[i] == before[i]);
        }
        FUZZ_CHECK(after.last().toObject() == reply);
        check_fields(reply, body);
        FUZZ_CHECK(reply.value("ID").toString() == json_of(body).object().value("ID").toString());
        return;
    }
    FUZZ_CHECK(r.status == 200);
    if (method == "PUT") {
        const QString id = id_at_end(target, "/update_one/");
        FUZZ_CHECK(reply.value("ID").toString() == id);
        check_fields(reply, body);
        FUZZ_CHECK(after.size() == before.size());
        // Counts the records with this ID: without it, a list that lacks the updated record could
        // pass the loop.
        int changed = 0;
        for (qsizetype i = 0; i < before.size(); ++i) {
            if (after[i].toObject().value("ID").toString() == id) {
                FUZZ_CHECK(after[i].toObject() == reply);
                FUZZ_CHECK(before[i].toObject().value("ID") == reply.value("ID"));
                ++changed;
            } else {
                FUZZ_CHECK(after[i] == before[i]);
            }
        }
        FUZZ_CHECK(changed == 1);
        return;
    }
    FUZZ_CHECK(method == "DELETE");
    const QString id = id_at_end(target, "/delete_one/");
    FUZZ_CHECK((reply == QJsonObject{{"ID", id}, {"deleted", true}}));
    QJsonArray expected;
    for (const QJsonValue &v : before) {
        if (v.toObject().value("ID").toString() != id) {
            expected.append(v);
        }
    }
    // Holds a 200 to a record that was there: with an unknown ID nothing is left out, expected
    // stays as long as before, and this fails.
    FUZZ_CHECK(expected.size() == before.size() - 1);
    FUZZ_CHECK(after == expected);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    // Every input starts from an empty register, so that it replays the same way.
    std::vector<std::string> ids;
    // The IDs are copied out first and the records removed once the walk has ended, so that the
    // table does not change under for_each().
    reg().store->for_each([&](const brenmoor::service::RecordView &r) { ids.emplace_back(r.id); });
    for (const std::string &id : ids) {
        reg().store->remove(brenmoor::service::Actor{}, id);
    }

    std::string_view rest(reinterpret_cast<const char *>(data), size);
    for (int n = 0; n < 8 && !rest.empty(); ++n) {
        // The separator is four bytes long: in "GET /a\n--\nGET /b" it is found at 6 and the next
        // request starts at 10. Records stay from one request to the next, so a PUT can change
        // what an earlier POST added.
        const std::size_t end = rest.find("\n--\n");
        one_request(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 4);
    }
    return 0;
}

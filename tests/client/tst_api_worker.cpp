/*
 * Checks ApiWorker from both ends: the signals it emits are collected by Answers, and the requests
 * it sends are recorded by a local TestPeer that plays prepared replies or runs a handler. Most
 * tests call the worker's operations on the test's own thread, where the signals have arrived by
 * the time the call returns. Two tests run it through ThreadedWorker instead, post the calls to
 * its event loop and wait with a timeout. Turning a response into a value, an ID into a path
 * segment and a failure into text is also checked without a network. A peer has to have its
 * replies or handler before the request is made.
 */
#include "common/api_worker.h"
#include "common/record_table.h"
#include "test_main.h"
#include "test_peer.h"
#include "test_pki.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QTemporaryDir>
#include <QThread>
#include <QThreadPool>
#include <QtTest>

#include <atomic>
#include <memory>
#include <set>

using testsupport::Reply;
using testsupport::test_pki;
using testsupport::TestPeer;

namespace {

// Upper bound for one wait in the threaded tests. A wait ends as soon as its value matches, so a
// generous bound costs time only when a check fails.
constexpr int network_timeout_ms = 20'000;

// Gives a result one comparable text form. Object keys come out sorted, because QJsonObject keeps
// them so, and expected values have to be written in that order.
QString json_text(const QVariant &value) {
    // QJsonDocument takes only an array or an object at the top, so the value goes into a
    // one-element array.
    const QByteArray text =
        QJsonDocument(QJsonArray{QJsonValue::fromVariant(value)}).toJson(QJsonDocument::Compact);
    // The compact form has no white space, so exactly one bracket is cut at each end: [42] becomes
    // 42, and ["ok"] becomes "ok" with its quotes.
    return QString::fromUtf8(text.mid(1, text.size() - 2));
}

// Every signal of one worker, in the order they arrived on this thread.
class Answers : public QObject {
public:
    // One emitted signal, reduced to two strings so that a test can compare results and errors in
    // the same way.
    struct Answer {
        QString signal;
        QString value; // the result as compact JSON, or the error text
    };

    // Has to be created before the first call to the worker, or early signals are lost. With this
    // as context object the lambdas run on the thread that owns Answers: directly if the worker
    // emits there too, otherwise queued, which needs this thread's event loop to run. So the list
    // is touched by one thread and needs no lock.
    explicit Answers(ApiWorker *worker) {
        connect(worker, &ApiWorker::queryAllFinished, this,
                [this](const QVariantList &v) { add("queryAllFinished", json_text(v)); });
        connect(worker, &ApiWorker::addOneFinished, this,
                [this](const QVariantMap &v) { add("addOneFinished", json_text(v)); });
        connect(worker, &ApiWorker::updateOneFinished, this,
                [this](const QVariantMap &v) { add("updateOneFinished", json_text(v)); });
        connect(worker, &ApiWorker::deleteOneFinished, this,
                [this](const QVariantMap &v) { add("deleteOneFinished", json_text(v)); });
        connect(worker, &ApiWorker::error, this, [this](const QString &t) { add("error", t); });
    }

    qsizetype size() const { return list.size(); }
    const Answer &at(qsizetype i) const { return list.at(i); }
    // The list must not be empty. Check size() or signals_seen() first when an answer may be
    // absent.
    const Answer &last() const { return list.last(); }
    // Comparing the whole list checks the number, the order and the kind of the signals in one
    // step.
    QStringList signals_seen() const {
        QStringList names;
        for (const Answer &a : list) {
            names << a.signal;
        }
        return names;
    }

private:
    void add(const QString &signal, const QString &value) { list.append({signal, value}); }
    QList<Answer> list;
};

// Points a worker at the given origin and adds the test CA, without which a peer's test
// certificate would not verify. The origin is a plain string so that a port nobody listens on can
// be used as well.
ApiWorker::Options options_for(const std::string &origin) {
    ApiWorker::Options options;
    options.base_url = QString::fromStdString(origin) + "/api/v1/ext";
    options.extra_ca_pem = QByteArray::fromStdString(test_pki().ca_cert_pem);
    return options;
}

ApiWorker::Options options_for(const TestPeer &peer) {
    return options_for(peer.origin());
}

// A worker on a thread of its own, as the window runs it.
struct ThreadedWorker {
    // Must not be destroyed while it runs, since QThread ends the program in that case. The
    // destructor therefore waits for it.
    QThread thread;
    ApiWorker *worker;

    // The worker is made on the calling thread and moved before the thread starts, so the slots
    // posted to it later run on the new thread. It has no parent, as an object with a parent
    // cannot be moved.
    explicit ThreadedWorker(ApiWorker::Options options)
        : worker(new ApiWorker(std::move(options))) {
        worker->moveToThread(&thread);
        thread.start();
    }
    ~ThreadedWorker() {
        // This has to come before quit(): the event loop notices quit() only after the running
        // slot has returned, so a stalled request would otherwise hold up wait().
        worker->abort(); // a failed check may leave a request under way
        thread.quit();
        thread.wait();
        // Deleted only after wait(), when no slot of the worker can still be running on the other
        // thread.
        delete worker;
    }
};

// Calls one operation directly; op is "query", "add", "update" or "delete".
void call(ApiWorker &worker, const QString &op, const QString &id = {},
          const QVariantMap &map = {}) {
    // The id is used by update and delete only, the map by add and update only, so a table-driven
    // test can pass both whatever the operation.
    if (op == "query") {
        worker.do_query_all();
    } else if (op == "add") {
        worker.do_add_one(map);
    } else if (op == "update") {
        worker.do_update_one(id, map);
    } else if (op == "delete") {
        worker.do_delete_one(id);
    } else {
        // QFAIL returns from this helper, not from the test that called it. The test goes on with
        // the failure recorded.
        QFAIL(qPrintable("unknown operation " + op));
    }
}

// Carries no ID, because an update names its record in the path. requests_served_in_order() spells
// out the JSON made from this map, so the two have to change together.
const QVariantMap sample_payload{{"NAME", "名称"}, {"SAFE", 1}, {"NOTES", ""}};

} // namespace

// Qt Test runs the private slots in the order of their declaration, and a function ending in _data
// fills the table for the one of the same name without it. A new test has to be declared here, or
// it never runs.
class TestApiWorker : public QObject {
    Q_OBJECT

private slots:
    void handle_response_data();
    void handle_response();
    void error_texts_data();
    void error_texts();
    void operations_data();
    void operations();
    void id_segment_data();
    void id_segment();
    void failures_data();
    void failures();
    void redirect_followed_data();
    void redirect_followed();
    void redirect_failures_data();
    void redirect_failures();
    void cookies_come_back();
    void requests_share_one_connection();
    void transport_failures_data();
    void transport_failures();
    void trusts_store_and_extra_certificates();
    void stalled_peer();
    void abort_from_another_thread();
    void requests_served_in_order();
    void list_holds_texts_of_the_table_shown();
};

void TestApiWorker::handle_response_data() {
    // Each cell has to have exactly the type of its column. A plain literal becomes a QString, so
    // byte columns need an explicit QByteArray.
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("content_type");
    QTest::addColumn<QString>("outcome");  // value, api or json
    QTest::addColumn<QString>("expected"); // the value as compact JSON, or the message

    const QByteArray json = "application/json";
    const QByteArray html = "<html><body><h1>502 Bad Gateway</h1></body></html>\n";

    // Nesting a million levels deep: refused as no JSON, and the program lives on.
    const QByteArray deep = QByteArray(1000000, '[') + QByteArray(1000000, ']');
    // For the outcome json the last cell stays empty: the parser's reason is not fixed here, and
    // handle_response() checks only the words before it.
    QTest::newRow("a million levels") << 200 << deep << json << "json"
                                      << "";
    // The body counts as text once it fails to parse, so the message holds its shortened form and
    // not two million brackets.
    QTest::newRow("a million levels in a failure")
        << 500 << deep << json << "api"
        << "API 错误 (状态 500): " + shortened_detail(deep);
    QTest::newRow("object") << 200 << QByteArray(R"({"ID": "a", "SAFE": -1})") << json << "value"
                            << R"({"ID":"a","SAFE":-1})";
    QTest::newRow("array") << 200 << QByteArray(R"([{"ID":"a"}, 2])") << json << "value"
                           << R"([{"ID":"a"},2])";
    QTest::newRow("empty array") << 200 << QByteArray("[]") << json << "value"
                                 << "[]";
    QTest::newRow("string") << 200 << QByteArray(R"("ok")") << json << "value"
                            << R"("ok")";
    // White space around the value is allowed, and a success status other than 200 is treated the
    // same way.
    QTest::newRow("number") << 201 << QByteArray(" 42\n") << json << "value"
                            << "42";
    QTest::newRow("null") << 200 << QByteArray("null") << json << "value"
                          << "null";
    // Only 400 to 599 count as failures. This row and the next two lie just outside that range,
    // and the rows 400 and 599 below are its two ends.
    QTest::newRow("3xx not followed") << 302 << QByteArray("{}") << json << "value"
                                      << "{}";
    QTest::newRow("399") << 399 << QByteArray("{}") << json << "value"
                         << "{}";
    // The body looks like an error, but the status decides: above 599 the detail member is
    // ordinary data.
    QTest::newRow("600") << 600 << QByteArray(R"({"detail":"x"})") << json << "value"
                         << R"({"detail":"x"})";
    // Byte E9 is é in ISO-8859-1 but no valid UTF-8 on its own, so the row passes only if the
    // charset of the header is applied before parsing.
    QTest::newRow("declared charset")
        << 200 << QByteArray("\"caf\xe9\"") << QByteArray("application/json; charset=ISO-8859-1")
        << "value"
        << "\"café\"";

    QTest::newRow("success, empty") << 200 << QByteArray() << json << "json"
                                    << "";
    // A success without a body is an error too, even for 204, where HTTP allows none. A delete
    // answered that way is therefore reported as failed.
    QTest::newRow("204, empty") << 204 << QByteArray() << QByteArray() << "json"
                                << "";
    QTest::newRow("success, blank") << 200 << QByteArray(" \n") << json << "json"
                                    << "";
    QTest::newRow("success, HTML") << 200 << html << QByteArray("text/html") << "json"
                                   << "";
    // A parser that puts the body into brackets, as json_text() does with a value, would read this
    // as the array [1, 2] and has to notice the second element.
    QTest::newRow("two values") << 200 << QByteArray("1, 2") << json << "json"
                                << "";
    // Inside added brackets this body turns into two arrays, [1] [2], so text after the first one
    // has to be refused as well.
    QTest::newRow("bracket trick") << 200 << QByteArray("1] [2") << json << "json"
                                   << "";
    QTest::newRow("truncated") << 200 << QByteArray(R"({"ID":)") << json << "json"
                               << "";

    // The %1 has to survive. Building the message with a further arg() call after the detail is in
    // place would replace it.
    QTest::newRow("detail string")
        << 404 << QByteArray(R"({"detail": "未找到: %1 \"x\""})") << json << "api"
        << R"(API 错误 (状态 404): 未找到: %1 "x")";
    QTest::newRow("400") << 400 << QByteArray(R"({"detail":"d"})") << json << "api"
                         << "API 错误 (状态 400): d";
    QTest::newRow("599") << 599 << QByteArray(R"({"detail":"d"})") << json << "api"
                         << "API 错误 (状态 599): d";
    // Without a detail member the body is shown as it came, with its spaces, line break and 1.50.
    // Writing the parsed object out again would lose all three.
    QTest::newRow("object without detail")
        << 422 << QByteArray("{ \"error\" : \"名称\",\n  \"n\": 1.50 }") << json << "api"
        << "API 错误 (状态 422): { \"error\" : \"名称\",\n  \"n\": 1.50 }";
    // The message ends after the colon and space. The test failures() has a row with this ending,
    // too.
    QTest::newRow("empty body") << 500 << QByteArray() << json << "api"
                                << "API 错误 (状态 500): ";
    QTest::newRow("HTML page") << 502 << html << QByteArray("text/html") << "api"
                               << "API 错误 (状态 502): " + QString::fromUtf8(html);
    QTest::newRow("JSON array") << 400 << QByteArray("[1, 2]") << json << "api"
                                << "API 错误 (状态 400): [1, 2]";
    QTest::newRow("JSON string") << 400 << QByteArray(R"("bad")") << json << "api"
                                 << R"(API 错误 (状态 400): "bad")";
    // A detail that is no string is shown as JSON. What counts is that the member exists, so null
    // and false below are shown as well and do not fall back to the whole body.
    QTest::newRow("detail number") << 409 << QByteArray(R"({"detail": 42})") << json << "api"
                                   << "API 错误 (状态 409): 42";
    QTest::newRow("detail null") << 409 << QByteArray(R"({"detail": null})") << json << "api"
                                 << "API 错误 (状态 409): null";
    QTest::newRow("detail false") << 409 << QByteArray(R"({"detail": false})") << json << "api"
                                  << "API 错误 (状态 409): false";
    // Here the detail is written anew in compact form: the spaces after the colons and the comma
    // are gone.
    QTest::newRow("detail list") << 422
                                 << QByteArray(
                                        R"({"detail": [{"loc": ["body", "ID"], "msg": "缺少"}]})")
                                 << json << "api"
                                 << R"(API 错误 (状态 422): [{"loc":["body","ID"],"msg":"缺少"}])";
    // The charset may stand in quotes in the header, and a failure's plain text is decoded with it
    // just like JSON.
    QTest::newRow("failure charset")
        << 500 << QByteArray("caf\xe9") << QByteArray("text/plain; charset=\"ISO-8859-1\"") << "api"
        << "API 错误 (状态 500): café";
    // A charset that is not known falls back to UTF-8 and does not lose the message.
    QTest::newRow("unknown charset")
        << 500 << QByteArray("中文") << QByteArray("text/plain; charset=x-unknown") << "api"
        << "API 错误 (状态 500): 中文";
    const QByteArray page = "<html>" + QByteArray(1024 * 1024, 'x') + "</html>";
    // The cut leaves 400 characters, here the 6 of the opening tag and 394 times x, followed by
    // one ellipsis.
    QTest::newRow("long body cut")
        << 500 << page << QByteArray("text/html") << "api"
        << "API 错误 (状态 500): " + QString::fromUtf8(page.left(400)) + QChar(0x2026);
    // The bytes FF and FE can't occur in UTF-8. Each becomes one replacement character U+FFFD, and
    // the readable rest is kept.
    QTest::newRow("invalid UTF-8") << 500 << QByteArray("\xff\xfeok") << QByteArray() << "api"
                                   << QString::fromUtf8("API 错误 (状态 500): \xef\xbf\xbd"
                                                        "\xef\xbf\xbdok");
}

// Reduces the three ways out of _handle_response(), a returned value and two exception types, to a
// kind and a text, so that one table covers them.
void TestApiWorker::handle_response() {
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, content_type);
    QFETCH(QString, outcome);
    QFETCH(QString, expected);

    QString kind;
    QString text;
    try {
        text = json_text(ApiWorker::_handle_response({status, body, content_type, {}}));
        kind = "value";
    } catch (const APIException &e) {
        kind = "api";
        text = e.message();
    } catch (const JsonDecodeError &e) {
        kind = "json";
        text = QString::fromUtf8(e.what());
    }
    // Compared first, as the meaning of text depends on it. QCOMPARE leaves the function on a
    // mismatch.
    QCOMPARE(kind, outcome);
    if (kind == "json") {
        // The fixed words are 14 characters long, so a size above 16 means that at least three
        // characters of a reason follow them.
        QVERIFY2(text.startsWith("响应不是有效的 JSON: ") && text.size() > 16, qPrintable(text));
    } else {
        QCOMPARE(text, expected);
    }
}

void TestApiWorker::error_texts_data() {
    using Kind = TransportError::Kind;
    // Held as an int so that the enum needs no registration as a metatype. error_texts() casts it
    // back.
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    // The unit depends on the kind: seconds for Stalled and TooSlow, bytes for BodyTooLarge.
    QTest::addColumn<qint64>("limit");
    QTest::addColumn<QString>("detail");
    QTest::addColumn<QString>("text");

    QTest::newRow("cannot connect")
        << int(Kind::CannotConnect) << "localhost" << 8443 << qint64(0) << "Connection refused"
        << "无法连接到服务器 localhost:8443，请确认服务正在运行。\n技术细节：Connection refused";
    // An IPv6 address is put into brackets, or its colons would run into the one before the port.
    // The empty detail drops the technical line altogether.
    QTest::newRow("IPv6 address") << int(Kind::CannotConnect) << "::1" << 8443 << qint64(0) << ""
                                  << "无法连接到服务器 [::1]:8443，请确认服务正在运行。";
    // Names the host without the port, which plays no part in resolving a name.
    QTest::newRow("cannot resolve") << int(Kind::CannotResolve) << "ext.example.org" << 443
                                    << qint64(0) << "Could not resolve host: ext.example.org"
                                    << "无法解析服务器地址 ext.example.org。\n技术细节：Could not "
                                       "resolve host: ext.example.org";
    QTest::newRow("broken") << int(Kind::ConnectionBroken) << "localhost" << 8443 << qint64(0) << ""
                            << "连接中断：请求可能已送达服务器，请刷新后确认。";
    QTest::newRow("stalled") << int(Kind::Stalled) << "" << 0 << qint64(30) << ""
                             << "请求超时: 服务器在 30 秒内没有发送任何数据。";
    // The 30 is the limit, while 1 KiB comes from the rate of 1024 that error_texts() sets for all
    // rows.
    QTest::newRow("too slow") << int(Kind::TooSlow) << "" << 0 << qint64(30) << ""
                              << "请求超时: 服务器响应过慢，30 秒内平均每秒不足 1 KiB。";
    // 512 * 1024 * 1024 is 536870912 bytes, a whole number of MiB, and is shown in that unit.
    QTest::newRow("body too large")
        << int(Kind::BodyTooLarge) << "" << 0 << qint64(512) * 1024 * 1024 << ""
        << "响应过大: 超过了 512 MiB 的上限，已停止接收。";
    // 1000 is not a multiple of 1024, so it is given in bytes and not rounded to a unit.
    QTest::newRow("odd bound") << int(Kind::BodyTooLarge) << "" << 0 << qint64(1000) << ""
                               << "响应过大: 超过了 1000 字节 的上限，已停止接收。";
    // The detail is cut from 1000 to 400 characters and marked with an ellipsis. The sentence
    // above it does not count towards the 400.
    QTest::newRow("long detail cut")
        << int(Kind::Other) << "" << 0 << qint64(0) << QString(1000, 'e')
        << "网络请求失败。\n技术细节：" + QString(400, 'e') + QChar(0x2026);
    // The emoji takes two UTF-16 units, at positions 399 and 400. A cut after 400 units would keep
    // only its first half, so the text has to end one unit earlier, with 399 letters.
    const QString emoji = QString(399, 'e') + QString::fromUtf8("\xF0\x9F\x98\x80");
    QTest::newRow("no half character")
        << int(Kind::Other) << "" << 0 << qint64(0) << emoji + "tail"
        << "网络请求失败。\n技术细节：" + QString(399, 'e') + QChar(0x2026);
}

// The words for each kind; the kinds themselves are the session's (tst_http_session).
void TestApiWorker::error_texts() {
    QFETCH(int, kind);
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(qint64, limit);
    QFETCH(QString, detail);
    QFETCH(QString, text);

    TransportError::Context context;
    context.host = host;
    context.port = port;
    context.limit = limit;
    // Needed by the too slow row alone. The other texts do not mention a rate.
    context.rate = 1024;
    QCOMPARE(error_text(TransportError(TransportError::Kind(kind), detail, context)), text);
    // A box shows the client's English words apart, on the technical line alone.
    const ShownMessage shown = split_technical(QStringLiteral("与服务器通信时发生错误:\n") + text);
    QVERIFY(!shown.text.contains(QStringLiteral("技术细节")));
    // There is a technical part exactly when the error came with a detail.
    QCOMPARE(shown.technical.isEmpty(), detail.isEmpty());
    // Splitting must lose nothing: both parts, joined by the one line break that was taken out,
    // give the full text again.
    QCOMPARE(shown.text + (detail.isEmpty() ? QString() : QLatin1Char('\n') + shown.technical),
             QStringLiteral("与服务器通信时发生错误:\n") + text);
}

void TestApiWorker::operations_data() {
    QTest::addColumn<QString>("op");
    QTest::addColumn<QString>("id");
    QTest::addColumn<QVariantMap>("map");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("target");
    QTest::addColumn<QByteArray>("body"); // empty: the request carries none
    QTest::addColumn<QString>("signal");
    QTest::addColumn<QString>("value");

    // The keys stand in alphabetical order, so json_text() gives back the same text and the reply
    // can serve as the expected value.
    const QByteArray record =
        R"([{"ID":"a","NAME":"n","NOTES":"","SAFE":1,"UPDATE_DATE":"2024-01-02T03:04:05"}])";
    QTest::newRow("query all") << "query" << QString() << QVariantMap() << record << "GET"
                               << "/api/v1/ext/query_all" << QByteArray() << "queryAllFinished"
                               << QString::fromUtf8(record);
    // QVariantMap sorts its keys and would put NOTES before SAFE, but the expected body has SAFE
    // first. The order on the wire is therefore the worker's own and not the map's.
    const QVariantMap extension{
        {"ID", "插件-1"}, {"NAME", "名称 \"q\""}, {"SAFE", -2}, {"NOTES", "第一行\n第二行"}};
    QTest::newRow("add one") << "add" << QString() << extension << QByteArray(R"({"ok": true})")
                             << "POST"
                             << "/api/v1/ext/add_one"
                             << QByteArray(R"({"ID":"插件-1","NAME":"名称 \"q\"","SAFE":-2,)"
                                           R"("NOTES":"第一行\n第二行"})")
                             << "addOneFinished"
                             << R"({"ok":true})";
    // Large enough for the HTTP client to ask for "100 Continue" unless told not to.
    const QString notes(2 * 1024 * 1024, 'x');
    // The whole body has to arrive, 2 MiB of notes included, because operations() compares it byte
    // for byte.
    QTest::newRow("add large")
        << "add" << QString()
        << QVariantMap{{"ID", "big"}, {"NAME", "n"}, {"SAFE", 1}, {"NOTES", notes}}
        << QByteArray("{}") << "POST"
        << "/api/v1/ext/add_one"
        << R"({"ID":"big","NAME":"n","SAFE":1,"NOTES":")" + notes.toUtf8() + R"("})"
        << "addOneFinished"
        << "{}";
    const QVariantMap payload{{"NAME", "n"}, {"SAFE", 0}, {"NOTES", ""}};
    // The ID goes into the path, with its space as %20, and is not repeated in the body.
    QTest::newRow("update one") << "update"
                                << "a b" << payload << QByteArray(R"({"ID":"a b"})") << "PUT"
                                << "/api/v1/ext/update_one/a%20b"
                                << QByteArray(R"({"NAME":"n","SAFE":0,"NOTES":""})")
                                << "updateOneFinished"
                                << R"({"ID":"a b"})";
    QTest::newRow("delete one") << "delete"
                                << "x" << QVariantMap() << QByteArray(R"({"detail":"deleted"})")
                                << "DELETE"
                                << "/api/v1/ext/delete_one/x" << QByteArray() << "deleteOneFinished"
                                << R"({"detail":"deleted"})";
    // A reply that is valid JSON but no object still counts as success and gives an empty map.
    // Only the list insists on its type, see the last row of failures_data().
    QTest::newRow("no object, empty map")
        << "update"
        << "x" << payload << QByteArray(R"("done")") << "PUT"
        << "/api/v1/ext/update_one/x" << QByteArray(R"({"NAME":"n","SAFE":0,"NOTES":""})")
        << "updateOneFinished"
        << "{}";
}

void TestApiWorker::operations() {
    QFETCH(QString, op);
    QFETCH(QString, id);
    QFETCH(QVariantMap, map);
    QFETCH(QByteArray, reply);
    QFETCH(QString, method);
    QFETCH(QString, target);
    QFETCH(QByteArray, body);
    QFETCH(QString, signal);
    QFETCH(QString, value);

    TestPeer peer;
    peer.push_reply(Reply::json(200, reply.toStdString()));
    ApiWorker worker(options_for(peer));
    Answers answers(&worker);
    call(worker, op, id, map);

    // No waiting is needed: the worker lives on this thread, so its signal was delivered inside
    // call().
    QCOMPARE(answers.size(), 1);
    QCOMPARE(answers.last().signal, signal);
    QCOMPARE(answers.last().value, value);

    const auto requests = peer.requests();
    // Exactly one request, so an operation is neither preceded by a probe nor repeated.
    QCOMPARE(requests.size(), size_t(1));
    const auto &sent = requests.front();
    QCOMPARE(QString::fromStdString(sent.method), method);
    QCOMPARE(QString::fromStdString(sent.target), target);
    QCOMPARE(QByteArray::fromStdString(sent.body), body);
    // A request without a body must not declare a type for one. With a body the type is sent
    // exactly once, so the worker's header replaces the HTTP client's own and is not added to it.
    if (body.isEmpty()) {
        QVERIFY(!sent.has_header("Content-Type"));
    } else {
        QCOMPARE(sent.header_count("Content-Type"), size_t(1));
        QCOMPARE(sent.header("Content-Type"), std::string("application/json"));
    }
    // Only what the HTTP client itself sends: nothing of our own, no credentials, no Expect.
    const std::set<std::string> allowed{"host",         "accept",         "accept-encoding",
                                        "content-type", "content-length", "user-agent"};
    // Header names ignore case, so they are lowered before the lookup. A name outside the set
    // fails the test, while one that is absent does not.
    for (const auto &[name, header_value] : sent.headers) {
        QVERIFY2(allowed.count(QString::fromStdString(name).toLower().toStdString()) == 1,
                 (name + ": " + header_value).c_str());
    }
}

void TestApiWorker::id_segment_data() {
    QTest::addColumn<QString>("id");
    QTest::addColumn<QByteArray>("segment");

    QTest::newRow("unreserved") << "Az09-._~" << QByteArray("Az09-._~");
    // Left as it is, a slash would split the ID into two path segments.
    QTest::newRow("slash") << "a/b" << QByteArray("a%2Fb");
    QTest::newRow("question mark") << "a?b=1" << QByteArray("a%3Fb%3D1");
    QTest::newRow("number sign") << "a#b" << QByteArray("a%23b");
    // An ID that looks encoded is still plain text: its percent sign becomes %25, so 100%25 turns
    // into 100%2525. Passing it through would name the record 100% instead.
    QTest::newRow("percent") << "100%25" << QByteArray("100%2525");
    // A space has to be %20 and a plus %2B, because some servers read a bare plus as a space.
    QTest::newRow("space and plus") << "a b+c" << QByteArray("a%20b%2Bc");
    // The ID is encoded as UTF-8, three bytes for each of these two characters.
    QTest::newRow("Chinese") << "插件" << QByteArray("%E6%8F%92%E4%BB%B6");
    // Dots are unreserved and stay. The request in id_segment() also shows that the segment is
    // sent as it is and not folded away with the one before it, as URL code often does.
    QTest::newRow("dot segment") << ".." << QByteArray("..");
    QTest::newRow("backslash and ampersand") << "a\\b&c" << QByteArray("a%5Cb%26c");
    // Every ASCII character: letters, digits and - . _ ~ stay, all else is %XX in upper case.
    QString ascii;
    QByteArray encoded;
    for (char c = 1; c > 0; ++c) {
        ascii += QLatin1Char(c);
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
        // Two digits are needed even for small codes: a line feed is 10, hexadecimal a, padded to
        // 0a and sent as %0A. A slash is 47 and gives %2F.
        encoded += keep ? QByteArray(1, c)
                        : "%" + QByteArray::number(c, 16).rightJustified(2, '0').toUpper();
    }
    QTest::newRow("every ASCII character") << ascii << encoded;
}

void TestApiWorker::id_segment() {
    QFETCH(QString, id);
    QFETCH(QByteArray, segment);

    QCOMPARE(ApiWorker::id_segment(id), segment);

    // On the wire: the encoded segment as built, and it decodes back to the whole ID.
    TestPeer peer;
    // A handler answers any number of requests, so both calls below are served without counting
    // replies.
    peer.set_handler([](const auto &) { return Reply::json(200, "{}"); });
    ApiWorker worker(options_for(peer));
    Answers answers(&worker);
    worker.do_update_one(id, sample_payload);
    worker.do_delete_one(id);
    QCOMPARE(answers.signals_seen(), QStringList({"updateOneFinished", "deleteOneFinished"}));

    const auto requests = peer.requests();
    QCOMPARE(requests.size(), size_t(2));
    // The target is compared in its encoded form. Encoding a second time or decoding on the way
    // out would show here.
    QCOMPARE(QByteArray::fromStdString(requests[0].target), "/api/v1/ext/update_one/" + segment);
    QCOMPARE(QByteArray::fromStdString(requests[1].target), "/api/v1/ext/delete_one/" + segment);
    // The path is what the peer decoded, so it has to end in the ID as it was before the encoding.
    QCOMPARE(QString::fromStdString(requests[1].path), "/api/v1/ext/delete_one/" + id);
}

void TestApiWorker::failures_data() {
    QTest::addColumn<QString>("op");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("content_type");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("message"); // exact, or a prefix when it ends with ": "

    const QByteArray html = "<!DOCTYPE html>\n<html><body><p>出错了</p></body></html>\n";
    QTest::newRow("detail string")
        << "delete" << 404 << "application/json" << QByteArray(R"({"detail": "扩展不存在"})")
        << "API 错误 (状态 404): 扩展不存在";
    QTest::newRow("object without detail")
        << "update" << 422 << "application/json" << QByteArray("{\"errors\" : [ \"NAME\" ] }")
        << "API 错误 (状态 422): {\"errors\" : [ \"NAME\" ] }";
    // This message itself ends with a colon and a space, so failures() checks it as a prefix. That
    // nothing follows it is checked by handle_response().
    QTest::newRow("empty body") << "add" << 500 << "" << QByteArray() << "API 错误 (状态 500): ";
    QTest::newRow("HTML page") << "query" << 503 << "text/html" << html
                               << "API 错误 (状态 503): " + QString::fromUtf8(html);
    QTest::newRow("JSON array") << "add" << 400 << "application/json" << QByteArray("[1,2]")
                                << "API 错误 (状态 400): [1,2]";
    QTest::newRow("success, empty")
        << "query" << 200 << "application/json" << QByteArray() << "响应不是有效的 JSON: ";
    QTest::newRow("204") << "delete" << 204 << "" << QByteArray() << "响应不是有效的 JSON: ";
    QTest::newRow("success, HTML")
        << "update" << 200 << "text/html" << html << "响应不是有效的 JSON: ";
    // Valid JSON with status 200 is not enough for the list: an object is refused, even one that
    // has an array inside.
    QTest::newRow("list no array")
        << "query" << 200 << "application/json" << QByteArray(R"({"items": []})")
        << "响应格式错误: 扩展列表应为 JSON 数组。";
}

void TestApiWorker::failures() {
    QFETCH(QString, op);
    QFETCH(int, status);
    QFETCH(QString, content_type);
    QFETCH(QByteArray, body);
    QFETCH(QString, message);

    TestPeer peer;
    Reply failing = Reply::json(status, body.toStdString());
    failing.content_type = content_type.toStdString();
    peer.push_reply(failing);
    // The second reply has to suit the operation, since a query accepts only an array.
    peer.push_reply(Reply::json(200, op == "query" ? "[]" : "{}"));
    ApiWorker worker(options_for(peer));
    Answers answers(&worker);

    call(worker, op, "x", sample_payload);
    QCOMPARE(answers.signals_seen(), QStringList{"error"});
    if (message.endsWith(": ")) {
        QVERIFY2(answers.last().value.startsWith(message), qPrintable(answers.last().value));
    } else {
        // The row's exact text is compared, so the worker may add no words of its own to what the
        // response gave.
        QCOMPARE(answers.last().value, message);
    }

    // The next request is served as usual.
    call(worker, op, "x", sample_payload);
    // One more answer and no error: a failed request leaves nothing behind that would spoil the
    // next one.
    QCOMPARE(answers.size(), 2);
    QVERIFY2(answers.last().signal != "error", qPrintable(answers.last().value));
}

void TestApiWorker::redirect_followed_data() {
    QTest::addColumn<QString>("op");
    QTest::addColumn<int>("redirect_status");
    QTest::addColumn<int>("final_status");
    QTest::addColumn<QString>("final_method");
    QTest::addColumn<QString>("signal");
    QTest::addColumn<QString>("value");

    QTest::newRow("302 to success") << "query" << 302 << 200 << "GET"
                                    << "queryAllFinished"
                                    << R"([{"final":true}])";
    QTest::newRow("301 to failure") << "query" << 301 << 404 << "GET"
                                    << "error"
                                    << "API 错误 (状态 404): final";
    // Status 307 forbids changing the method, so the PUT has to reach the final address as a PUT,
    // body included.
    QTest::newRow("307 keeps PUT") << "update" << 307 << 200 << "PUT"
                                   << "updateOneFinished"
                                   << R"({"final":true})";
}

void TestApiWorker::redirect_followed() {
    QFETCH(QString, op);
    QFETCH(int, redirect_status);
    QFETCH(int, final_status);
    QFETCH(QString, final_method);
    QFETCH(QString, signal);
    QFETCH(QString, value);

    TestPeer peer;
    // The final reply fits the row: a detail for a failure, an array for the list and an object
    // for the other operations.
    const std::string final_body =
        final_status >= 400 ? R"({"detail":"final"})"
                            : (op == "query" ? R"([{"final":true}])" : R"({"final":true})");
    // The handler decides by the path, which makes a chain of three requests: the operation's own
    // address, then /moved, then /final.
    peer.set_handler([&](const testsupport::RecordedRequest &r) {
        if (r.path == "/moved") { // a relative target first, then an absolute one
            return Reply::redirect(peer.origin() + "/final", redirect_status);
        }
        if (r.path == "/final") {
            return Reply::json(final_status, final_body);
        }
        return Reply::redirect("/moved", redirect_status);
    });
    ApiWorker worker(options_for(peer));
    Answers answers(&worker);
    call(worker, op, "x", sample_payload);

    // The redirects stay invisible to the user of the worker: a single signal comes, for the final
    // response.
    QCOMPARE(answers.signals_seen(), QStringList{signal});
    QCOMPARE(answers.last().value, value);
    const auto requests = peer.requests();
    QCOMPARE(requests.size(), size_t(3));
    QCOMPARE(requests[2].target, std::string("/final"));
    QCOMPARE(QString::fromStdString(requests[2].method), final_method);
    // For the PUT this shows that the payload was sent again after the redirects. For the GET rows
    // both bodies are empty.
    QCOMPARE(requests[2].body, requests[0].body);
}

void TestApiWorker::redirect_failures_data() {
    QTest::addColumn<bool>("downgrade");
    QTest::addColumn<int>("requests_seen");
    QTest::addColumn<QString>("text");

    QTest::newRow("too many redirects") // the first request and 10 redirects
        << false << 11 << "重定向次数过多 (超过 10 次)。\n技术细节：";
    // The peer sees one request only: the target is refused before anything is sent to it.
    QTest::newRow("redirect to http")
        << true << 1 << "服务器要求重定向到非 HTTPS 地址，已拒绝。\n技术细节：";
}

void TestApiWorker::redirect_failures() {
    QFETCH(bool, downgrade);
    QFETCH(int, requests_seen);
    QFETCH(QString, text);

    TestPeer peer;
    std::atomic<bool> redirecting = true; // read on the peer's threads
    // The handler refers to peer and redirecting, which are both declared before the worker and
    // outlive its requests.
    peer.set_handler([&](const testsupport::RecordedRequest &r) {
        if (!redirecting) {
            return Reply::json(200, "[]");
        }
        // Without the downgrade each request is sent back to its own address, an endless loop that
        // only the worker's limit can end.
        return Reply::redirect(
            downgrade ? "http://127.0.0.1:" + std::to_string(peer.port()) + r.target : r.target);
    });
    ApiWorker worker(options_for(peer));
    Answers answers(&worker);
    worker.do_query_all();

    QCOMPARE(answers.signals_seen(), QStringList{"error"});
    // Only the beginning is compared, because the technical part after it is not fixed by the
    // table.
    QVERIFY2(answers.last().value.startsWith(text), qPrintable(answers.last().value));
    QCOMPARE(peer.request_count(), size_t(requests_seen));

    // The same worker goes on once the peer answers normally, so the count of redirects starts
    // anew with each request.
    redirecting = false;
    worker.do_query_all();
    QCOMPARE(answers.signals_seen(), QStringList({"error", "queryAllFinished"}));
}

void TestApiWorker::cookies_come_back() {
    TestPeer peer;
    Reply first = Reply::json(200, "[]");
    // Secure limits the cookie to HTTPS, which the peer speaks. The attributes are for the client
    // alone, and just session=abc123 is sent back.
    first.headers.emplace_back("Set-Cookie", "session=abc123; Path=/; Secure; HttpOnly");
    peer.push_reply(first);
    peer.push_reply(Reply::json(200, "{}"));
    ApiWorker worker(options_for(peer));
    Answers answers(&worker);

    // The cookie is set by one operation and expected in another, so it has to be kept by the
    // worker and not by a single request.
    worker.do_query_all();
    worker.do_delete_one("x");
    QCOMPARE(answers.signals_seen(), QStringList({"queryAllFinished", "deleteOneFinished"}));
    const auto requests = peer.requests();
    QCOMPARE(requests.size(), size_t(2));
    QVERIFY(!requests[0].has_header("Cookie"));
    QCOMPARE(requests[1].header("Cookie"), std::string("session=abc123"));
}

void TestApiWorker::requests_share_one_connection() {
    TestPeer peer;
    peer.push_reply(Reply::json(200, "[]"));
    peer.push_reply(Reply::json(404, R"({"detail":"x"})")); // a failure keeps it too
    peer.push_reply(Reply::json(200, "{}"));
    ApiWorker worker(options_for(peer));
    Answers answers(&worker);

    worker.do_query_all();
    worker.do_delete_one("x");
    worker.do_add_one(sample_payload);
    QCOMPARE(answers.signals_seen(), QStringList({"queryAllFinished", "error", "addOneFinished"}));
    const auto requests = peer.requests();
    QCOMPARE(requests.size(), size_t(3));
    // The peer sees the client's port. A new connection would normally come from another one, so
    // equal ports mean that the connection was kept.
    QCOMPARE(requests[1].remote_port, requests[0].remote_port);
    QCOMPARE(requests[2].remote_port, requests[0].remote_port);
}

void TestApiWorker::transport_failures_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("sentence");    // %1: the peer's port
    QTest::addColumn<QString>("client_text"); // part of libcurl's description

    QTest::newRow("unreachable port") << "unreachable"
                                      << "无法连接到服务器 127.0.0.1:%1，请确认服务正在运行。"
                                      << "Failed to connect";
    QTest::newRow("untrusted certificate") << "untrusted"
                                           << "服务器 127.0.0.1:%1 的证书不受信任。"
                                           << "SSL certificate problem";
    QTest::newRow("wrong host name") << "wrong host"
                                     << "服务器的证书与地址 127.0.0.1 不符。"
                                     << "127.0.0.1";
}

// What a person reads: the kind in Chinese with the address, libcurl's words below it.
void TestApiWorker::transport_failures() {
    QFETCH(QString, kind);
    QFETCH(QString, sentence);
    QFETCH(QString, client_text);

    // Stays null in the unreachable case, where nothing may listen on the port.
    std::unique_ptr<TestPeer> bad;
    int bad_port = 0;
    if (kind == "unreachable") {
        bad_port = testsupport::unused_port();
    } else {
        bad = std::make_unique<TestPeer>(kind == "untrusted" ? TestPeer::Identity::Untrusted
                                                             : TestPeer::Identity::WrongHost);
        bad_port = bad->port();
    }
    const std::string bad_origin = "https://127.0.0.1:" + std::to_string(bad_port);
    // arg() warns when the text has no place for its argument, so a sentence without %1 is used as
    // it stands.
    const QString expected = sentence.contains("%1") ? sentence.arg(bad_port) : sentence;
    // The sentence has to be the whole first line, with the technical line directly below it. A
    // port or an address put in wrongly fails here.
    const auto is_client_failure = [&](const Answers &answers) {
        const QString text = answers.last().value;
        return answers.size() == 1 && answers.last().signal == "error" &&
               text.startsWith(expected + "\n技术细节：") && text.contains(client_text);
    };

    {
        // A worker that starts with the bad address, in a scope of its own, so that it is gone
        // before the redirect case begins.
        ApiWorker worker(options_for(bad_origin));
        Answers answers(&worker);
        worker.do_query_all();
        QVERIFY2(is_client_failure(answers), qPrintable(answers.last().value));
    }

    // Reached through a redirect, so the same worker can then go on with a good peer.
    TestPeer good;
    // The message has to name the address that failed, not the good one the request was first sent
    // to.
    good.push_reply(Reply::redirect(bad_origin + "/api/v1/ext/query_all"));
    good.push_reply(Reply::json(200, "{}"));
    ApiWorker worker(options_for(good));
    Answers answers(&worker);
    worker.do_query_all();
    QVERIFY2(is_client_failure(answers), qPrintable(answers.last().value));
    worker.do_add_one(sample_payload);
    QCOMPARE(answers.signals_seen(), QStringList({"error", "addOneFinished"}));
    if (bad) {
        // With a bad certificate the handshake fails, so no HTTP request, and with it no data of
        // the user, reached that peer.
        QCOMPARE(bad->request_count(), size_t(0));
    }
}

void TestApiWorker::trusts_store_and_extra_certificates() {
    // The test CA stands in for the system store; the self-signed certificate is the extra.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    testsupport::write_test_pki(dir.path().toStdString());
    TestPeer signed_by_store;
    // Its certificate is self-signed, so the test CA cannot vouch for it. It is accepted only if
    // it is itself among the extra certificates.
    TestPeer signed_by_extra(TestPeer::Identity::Untrusted);
    for (TestPeer *peer : {&signed_by_store, &signed_by_extra}) {
        peer->set_handler([](const auto &) { return Reply::json(200, "[]"); });
    }

    for (const bool with_extra : {true, false}) {
        // options_for() sets the test CA as the extra certificate. That is overwritten below, or
        // the store would not be what is tested.
        ApiWorker::Options options = options_for(signed_by_store);
        options.ca_file = dir.filePath("ca.pem");
        options.extra_ca_pem =
            with_extra ? QByteArray::fromStdString(test_pki().untrusted.cert_pem) : QByteArray();
        ApiWorker store_worker(options);
        // The second worker differs from the first in its address alone, so a different outcome
        // can only come from the certificates.
        options.base_url = QString::fromStdString(signed_by_extra.origin()) + "/api/v1/ext";
        ApiWorker extra_worker(options);
        Answers store_answers(&store_worker);
        Answers extra_answers(&extra_worker);

        store_worker.do_query_all();
        extra_worker.do_query_all();
        // Has to work in both rounds: extra certificates add to the store and do not replace it.
        QCOMPARE(store_answers.signals_seen(), QStringList{"queryAllFinished"});
        // The counter-check: without the extra certificate the same peer is refused.
        QCOMPARE(extra_answers.signals_seen(),
                 QStringList{with_extra ? "queryAllFinished" : "error"});
    }
}

void TestApiWorker::stalled_peer() {
    TestPeer peer;
    peer.push_reply(Reply::stalled());
    peer.push_reply(Reply::json(200, "[]"));
    ApiWorker::Options options = options_for(peer);
    // Lowered to one second to keep the test short. The same number has to appear in the message
    // below.
    options.stall_timeout = std::chrono::seconds(1);
    ApiWorker worker(options);
    Answers answers(&worker);

    worker.do_query_all();
    QCOMPARE(answers.signals_seen(), QStringList{"error"});
    QCOMPARE(answers.last().value, QString("请求超时: 服务器在 1 秒内没有发送任何数据。"));

    worker.do_query_all();
    QCOMPARE(answers.signals_seen(), QStringList({"error", "queryAllFinished"}));
}

void TestApiWorker::abort_from_another_thread() {
    TestPeer peer;
    // The first reply never comes, so the request is still under way when abort() is called. The
    // second reply is for the query after the abort.
    peer.push_reply(Reply::stalled());
    peer.push_reply(Reply::json(200, "[]"));
    ThreadedWorker threaded(options_for(peer)); // the stall bound stays at its default
    ApiWorker *worker = threaded.worker;
    // Lives on the test's thread, so signals from the worker's thread are queued to it and arrive
    // while the QTRY checks run the event loop.
    Answers answers(worker);

    QMetaObject::invokeMethod(worker, "do_query_all", Qt::QueuedConnection);
    // Waits in the worker's event queue, because the query before it occupies the thread.
    QMetaObject::invokeMethod(worker, "do_delete_one", Qt::QueuedConnection,
                              Q_ARG(QString, "queued"));
    // Waits until the request has reached the peer. An abort before that could meet a worker that
    // has not begun, and the test would check something else.
    QTRY_COMPARE_WITH_TIMEOUT(peer.request_count(), size_t(1), network_timeout_ms);
    // Called directly and not posted: a posted call would wait behind the very request it is meant
    // to end.
    worker->abort();

    // The request under way and the one handed over before the abort end; nothing more.
    QTRY_COMPARE_WITH_TIMEOUT(answers.size(), 2, network_timeout_ms);
    QCOMPARE(answers.signals_seen(), QStringList({"error", "error"}));
    QCOMPARE(answers.at(0).value, QString("请求已取消。"));
    QCOMPARE(answers.at(1).value, QString("请求已取消。"));
    // The delete was answered with the cancel message without being sent, so the peer still knows
    // only the query.
    QCOMPARE(peer.request_count(), size_t(1));

    // The abort covers what was handed over before it and no more: a later request is served as
    // usual.
    QMetaObject::invokeMethod(worker, "do_query_all", Qt::QueuedConnection);
    QTRY_COMPARE_WITH_TIMEOUT(answers.size(), 3, network_timeout_ms);
    QCOMPARE(answers.last().signal, QString("queryAllFinished"));
}

void TestApiWorker::requests_served_in_order() {
    TestPeer peer;
    Reply slow = Reply::json(200, R"({"step":1})");
    slow.delay = std::chrono::milliseconds(300); // later requests would overtake a parallel one
    peer.push_reply(slow);
    peer.push_reply(Reply::json(404, R"({"detail":"step 2"})"));
    peer.push_reply(Reply::json(200, R"({"step":3})"));
    peer.push_reply(Reply::json(200, "[]"));
    ThreadedWorker threaded(options_for(peer));
    ApiWorker *worker = threaded.worker;
    Answers answers(worker);

    // The slots are found by name at run time, so a changed name or argument type shows up as a
    // failing test and not as a compile error.
    QMetaObject::invokeMethod(worker, "do_add_one", Qt::QueuedConnection,
                              Q_ARG(QVariantMap, sample_payload));
    QMetaObject::invokeMethod(worker, "do_update_one", Qt::QueuedConnection, Q_ARG(QString, "a"),
                              Q_ARG(QVariantMap, sample_payload));
    QMetaObject::invokeMethod(worker, "do_delete_one", Qt::QueuedConnection, Q_ARG(QString, "a"));
    QMetaObject::invokeMethod(worker, "do_query_all", Qt::QueuedConnection);

    // Four calls and four answers. The replies are handed out in the order they were pushed, so
    // each answer can be matched to its call.
    QTRY_COMPARE_WITH_TIMEOUT(answers.size(), 4, network_timeout_ms);
    QCOMPARE(answers.signals_seen(),
             QStringList({"addOneFinished", "error", "deleteOneFinished", "queryAllFinished"}));
    QCOMPARE(answers.at(0).value, QString(R"({"step":1})"));
    QCOMPARE(answers.at(1).value, QString("API 错误 (状态 404): step 2"));
    // One handle serves all four: nothing of one request may stick to the next.
    const QByteArray payload_json = R"({"NAME":"名称","SAFE":1,"NOTES":""})";
    QStringList methods;
    QList<QByteArray> bodies;
    QList<std::size_t> content_types;
    for (const auto &r : peer.requests()) {
        methods << QString::fromStdString(r.method);
        bodies << QByteArray::fromStdString(r.body);
        content_types << r.header_count("Content-Type");
    }
    QCOMPARE(methods, QStringList({"POST", "PUT", "DELETE", "GET"}));
    // DELETE and GET come after requests with a body. A payload or a Content-Type left over from
    // them would show in these two checks.
    QCOMPARE(bodies, QList<QByteArray>({payload_json, payload_json, {}, {}}));
    QCOMPARE(content_types, QList<std::size_t>({1, 1, 0, 0}));
    // One signal each: a further request, served after the four, is the next answer.
    peer.push_reply(Reply::json(200, R"(["sentinel"])"));
    // A second signal from one of the first four would have been queued before this answer and
    // would stand in its place, so finding the sentinel fifth rules that out.
    QMetaObject::invokeMethod(worker, "do_query_all", Qt::QueuedConnection);
    QTRY_COMPARE_WITH_TIMEOUT(answers.size(), 5, network_timeout_ms);
    QCOMPARE(answers.last().value, QString(R"(["sentinel"])"));
}

BRENMOOR_TEST_GUILESS_MAIN(TestApiWorker)

#include "tst_api_worker.moc"

// A list read while the table of the one before is shown holds the texts of the rows that did
// not change where that table has them; the table the window shows after putting changes in
// serves the same way; one no longer shown is not kept alive for it.
void TestApiWorker::list_holds_texts_of_the_table_shown() {
    // Between the two lists the row a changes only its SAFE number, while the row b gets a new
    // name. The first may share its texts with the older table, the second may not.
    const QByteArray first = R"([{"ID":"a","NAME":"名一","SAFE":1},{"ID":"b","NAME":"名二"}])";
    const QByteArray second = R"([{"ID":"a","NAME":"名一","SAFE":2},{"ID":"b","NAME":"新"}])";
    TestPeer peer;
    // One reply for each of the four queries below. The second list is sent three times, so the
    // later queries differ only in which table counts as shown.
    for (const QByteArray &body : {first, second, second, second}) {
        peer.push_reply(Reply::json(200, body.toStdString()));
    }
    ApiWorker worker(options_for(peer));
    RecordTableRef got;
    connect(&worker, &ApiWorker::queryAllTableFinished, this,
            [&](const RecordTableRef &table) { got = table; });
    // Returns the address of the text and not a copy, so comparing two results tells whether the
    // tables share the same memory.
    const auto id_text = [](const RecordTableRef &table, int row) {
        return table->utf8_text(row, id_column)->data();
    };

    worker.do_query_all();
    QVERIFY(got);
    // Keeps the first table alive, as a window showing it would, while got moves on to the next
    // one.
    const RecordTableRef shown = got;
    worker.do_query_all();
    QVERIFY(got && got != shown);
    QCOMPARE(got->record(0).value("SAFE"), QVariant(qlonglong(2)));
    QCOMPARE(got->display(1, column_of(brenmoor::protocol::member::name)), QVariant("新"));
    QCOMPARE(id_text(got, 0), id_text(shown, 0)); // the mark changed, the texts did not
    // The ID b is the same in both lists, yet its text has a new address: sharing goes by whole
    // rows, and this row's name changed.
    QVERIFY(id_text(got, 1) != id_text(shown, 1));

    // Names the table to take texts from, in place of the one the worker delivered last.
    worker.set_shown_table(shown);
    // Holds the second table beyond the next query, because it is set as the shown one further
    // down.
    const RecordTableRef second_table = got;
    worker.do_query_all();
    QCOMPARE(id_text(got, 0), id_text(shown, 0));

    // Only the address is kept. It stays valid after got is dropped, because the text belongs to
    // the first table, which shown still holds.
    const char *held = id_text(got, 0);
    // Lets go of the third table, so the fourth can't take its texts from there.
    got.reset();
    worker.set_shown_table(second_table);
    worker.do_query_all();
    QVERIFY(got);
    QCOMPARE(id_text(got, 0), held); // through the second table's hold on the first's texts
    QCOMPARE(peer.requests().size(), std::size_t(4));
    // Watches the fourth table without owning it. The first two are still held here, so only this
    // one can tell whether the worker keeps a list that is no longer wanted.
    const std::weak_ptr<const RecordTable> last = got;
    got.reset();
    // The other columns' keys, worked out on the pool, hold the table while they work.
    QThreadPool::globalInstance()->waitForDone();
    // With the test's own reference gone and the pool idle, a table still alive here would be held
    // by the worker.
    QVERIFY(last.expired());
}

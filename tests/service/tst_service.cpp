// The real brenmoor-service executable, driven over HTTPS with certificate verification on.

#include "raw_client.h"
#include "test_pki.h"

#include <httplib.h>

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace {

const std::string api = "/api/v1/ext";

std::string get_request(const std::string &target = api + "/query_all") {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

struct Answer {
    int status = -1; // -1: no HTTP answer at all
    QByteArray body;
    std::string content_type;
    std::string allow;

    QJsonDocument json() const { return QJsonDocument::fromJson(body); }
};

// As the client writes an ID segment: every byte outside the unreserved set escaped.
std::string segment(const QString &id) {
    return QUrl::toPercentEncoding(id).toStdString();
}

std::string body_of(const QJsonObject &o) {
    return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
}

QJsonObject entry(const QString &id, const QString &name, int safe, const QString &notes) {
    QJsonObject o{{"NAME", name}, {"SAFE", safe}, {"NOTES", notes}};
    if (!id.isNull()) {
        o.insert("ID", id);
    }
    return o;
}

} // namespace

class TstService : public QObject {
    Q_OBJECT

private:
    QTemporaryDir tmp_;
    QString pki_;
    QString db_;
    int db_count_ = 0;
    std::unique_ptr<QProcess> service_;
    int port_ = 0;

    QString fresh_db() { return tmp_.filePath(QString("register-%1.sqlite").arg(++db_count_)); }

    // Starts the service on a free port and waits for its "listening on" line.
    bool start(const QString &db, const QStringList &extra = {}) {
        service_ = std::make_unique<QProcess>();
        service_->setProgram(BRENMOOR_SERVICE_EXE);
        service_->setArguments(QStringList{"--db", db, "--cert", pki_ + "/localhost.pem", "--key",
                                           pki_ + "/localhost.key", "--port", "0"} +
                               extra);
        // A file, so that a long log can never fill a pipe and stall the service.
        service_->setStandardErrorFile(tmp_.filePath(QString("service-%1.log").arg(db_count_)),
                                       QIODevice::Append);
        service_->start();
        if (!service_->waitForStarted(10000)) {
            return false;
        }
        QByteArray out;
        QElapsedTimer timer;
        timer.start();
        while (!out.contains('\n') && timer.elapsed() < 15000 &&
               service_->state() == QProcess::Running) {
            service_->waitForReadyRead(200);
            out += service_->readAllStandardOutput();
        }
        const auto match =
            QRegularExpression("^listening on https://127\\.0\\.0\\.1:(\\d+)\n").match(out);
        port_ = match.hasMatch() ? match.captured(1).toInt() : 0;
        return port_ > 0;
    }

    // The exit code, or -1 when the service did not end by itself.
    int stop(int sig = SIGTERM) {
        ::kill(static_cast<pid_t>(service_->processId()), sig);
        if (!service_->waitForFinished(15000)) {
            service_->kill();
            service_->waitForFinished(5000);
            return -1;
        }
        return service_->exitStatus() == QProcess::NormalExit ? service_->exitCode() : -1;
    }

    std::unique_ptr<httplib::SSLClient> client() const {
        auto c = std::make_unique<httplib::SSLClient>("127.0.0.1", port_);
        c->set_ca_cert_path((pki_ + "/ca.pem").toStdString());
        c->enable_server_certificate_verification(true);
        c->set_url_encode(false); // targets go out exactly as written here
        c->set_read_timeout(60);
        return c;
    }

    static Answer answer_of(const httplib::Result &r) {
        Answer a;
        if (r) {
            a.status = r->status;
            a.body = QByteArray::fromStdString(r->body);
            a.content_type = r->get_header_value("Content-Type");
            a.allow = r->get_header_value("Allow");
        }
        return a;
    }

    Answer call(const std::string &method, const std::string &target,
                const std::string &body = {}) const {
        httplib::Request req;
        req.method = method;
        req.path = target;
        if (!body.empty() || method == "POST" || method == "PUT") {
            req.body = body;
            req.set_header("Content-Type", "application/json");
        }
        return answer_of(client()->send(req));
    }

    QJsonArray list() const {
        const Answer a = call("GET", api + "/query_all");
        if (a.status != 200 || !a.json().isArray()) {
            qWarning() << "query_all:" << a.status << a.body.left(200);
            return {QJsonValue("query_all failed")};
        }
        return a.json().array();
    }

    // A failure always answers {"detail": "<text>"} as JSON.
    static QString detail_of(const Answer &a) {
        const QJsonDocument doc = a.json();
        if (a.content_type.rfind("application/json", 0) != 0 || !doc.isObject() ||
            !doc.object().value("detail").isString()) {
            return "<no JSON detail: " + QString::fromUtf8(a.body.left(200)) + ">";
        }
        return doc.object().value("detail").toString();
    }

private slots:
    void initTestCase() {
        ::signal(SIGPIPE, SIG_IGN); // a connection the service closes fails a check, not the run
        QVERIFY(tmp_.isValid());
        pki_ =
            QString::fromStdString(testsupport::write_test_pki(tmp_.filePath("pki").toStdString()));
        QFile garbage(tmp_.filePath("garbage.txt"));
        QVERIFY(garbage.open(QIODevice::WriteOnly));
        garbage.write("this is neither a certificate nor a database, just some text\n");
    }

    void init() {
        db_ = fresh_db();
        QVERIFY(start(db_));
    }

    void cleanup() {
        if (service_ && service_->state() == QProcess::Running) {
            QCOMPARE(stop(), 0);
        }
        service_.reset();
    }

    void operations() {
        QCOMPARE(list(), QJsonArray());

        const auto now = [] {
            return QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch(), Qt::UTC);
        };
        const QDateTime before = now();
        // Members the protocol does not name, and a date from the client, are ignored.
        QJsonObject sent = entry("com.example.one", "一号插件", -1, "第一行\n第二行");
        sent.insert("UPDATE_DATE", "1999-01-01T00:00:00Z");
        sent.insert("EXTRA", QJsonArray{1, 2});
        const Answer added = call("POST", api + "/add_one", body_of(sent));
        QCOMPARE(added.status, 201);
        const QJsonObject stored = added.json().object();
        QCOMPARE(stored.keys(), (QStringList{"ID", "NAME", "NOTES", "SAFE", "UPDATE_DATE"}));
        QCOMPARE(stored.value("ID").toString(), "com.example.one");
        QCOMPARE(stored.value("NAME").toString(), "一号插件");
        QCOMPARE(stored.value("SAFE").toInt(99), -1);
        QCOMPARE(stored.value("NOTES").toString(), "第一行\n第二行");
        const QString date = stored.value("UPDATE_DATE").toString();
        QVERIFY2(QRegularExpression(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$)").match(date).hasMatch(),
                 qPrintable(date));
        const QDateTime when = QDateTime::fromString(date, Qt::ISODate);
        QVERIFY2(when >= before && when <= now(), qPrintable(date));
        QCOMPARE(list(), QJsonArray{stored});

        // An "ID" in an update body does not move the record.
        QJsonObject change = entry({}, "一号插件（新）", 0, "");
        change.insert("ID", "com.example.other");
        const Answer updated = call("PUT", api + "/update_one/com.example.one", body_of(change));
        QCOMPARE(updated.status, 200);
        const QJsonObject changed = updated.json().object();
        QCOMPARE(changed.value("ID").toString(), "com.example.one");
        QCOMPARE(changed.value("NAME").toString(), "一号插件（新）");
        QCOMPARE(changed.value("SAFE").toInt(99), 0);
        QCOMPARE(changed.value("NOTES").toString(), "");
        QVERIFY(QDateTime::fromString(changed.value("UPDATE_DATE").toString(), Qt::ISODate) >=
                when);
        QCOMPARE(list(), QJsonArray{changed});

        // The list keeps insertion order, also after a delete.
        for (const char *id : {"b", "c", "d"}) {
            QCOMPARE(call("POST", api + "/add_one", body_of(entry(id, "n", 1, ""))).status, 201);
        }
        const Answer deleted = call("DELETE", api + "/delete_one/b");
        QCOMPARE(deleted.status, 200);
        QVERIFY(deleted.json().isObject());
        QCOMPARE(deleted.json().object().value("ID").toString(), "b");
        QCOMPARE(call("POST", api + "/add_one", body_of(entry("b", "n", -2, ""))).status, 201);
        QStringList order;
        for (const QJsonValue &v : list()) {
            order << v.toObject().value("ID").toString();
        }
        QCOMPARE(order, (QStringList{"com.example.one", "c", "d", "b"}));

        // HEAD is GET without the body.
        const httplib::Result head = client()->Head((api + "/query_all").c_str());
        QVERIFY(head);
        QCOMPARE(head->status, 200);
    }

    void failures_data() {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("detail"); // a part of the expected detail

        const QByteArray add = "/api/v1/ext/add_one";
        const QByteArray update = "/api/v1/ext/update_one/existing";
        const QByteArray good_update = R"({"NAME":"x","SAFE":1,"NOTES":""})";
        const auto adding = [](const QByteArray &safe) {
            return R"({"ID":"new","NAME":"x","SAFE":)" + safe + R"(,"NOTES":""})";
        };
        const auto row = [](const char *name, const QByteArray &method, const QByteArray &target,
                            const QByteArray &body, int status, const QString &detail) {
            QTest::newRow(name) << method << target << body << status << detail;
        };

        row("add: ID exists", "POST", add, R"({"ID":"existing","NAME":"x","SAFE":1,"NOTES":""})",
            409, "插件 ID 已存在：existing");
        row("update: unknown ID", "PUT", "/api/v1/ext/update_one/missing", good_update, 404,
            "未找到插件：missing");
        row("delete: unknown ID", "DELETE", "/api/v1/ext/delete_one/missing", "", 404,
            "未找到插件：missing");

        // A raw "/", "?" or "#" after an existing ID must not reach that record.
        row("update: raw slash after an ID", "PUT", update + "/x", good_update, 404, "未知路径");
        row("delete: raw slash after an ID", "DELETE", "/api/v1/ext/delete_one/existing/", "", 404,
            "未知路径");
        row("delete: raw question mark", "DELETE", "/api/v1/ext/delete_one/existing?x", "", 400,
            "查询字符串");
        // No row for a raw "#": the server library cuts the target there before any handler
        // runs, as every HTTP client does before sending; only the client's encoding helps.
        row("delete: bad percent escape", "DELETE", "/api/v1/ext/delete_one/existing%2", "", 400,
            "百分号编码无效");
        row("update: no ID segment", "PUT", "/api/v1/ext/update_one/", good_update, 404,
            "未知路径");
        row("unknown path", "GET", "/api/v1/ext/query", "", 404, "未知路径：/api/v1/ext/query");
        row("unknown path outside the API", "GET", "/", "", 404, "未知路径");

        row("wrong method: query_all", "POST", "/api/v1/ext/query_all", "{}", 405, "GET");
        row("wrong method: add_one", "GET", add, "", 405, "POST");
        row("wrong method: update_one", "POST", update, good_update, 405, "PUT");
        row("wrong method: delete_one", "GET", "/api/v1/ext/delete_one/existing", "", 405,
            "DELETE");
        row("wrong method: unknown to the server library", "TRACE", "/api/v1/ext/query_all", "",
            405, "GET");

        row("body: empty", "POST", add, "", 422, "不是有效的 JSON");
        row("body: cut short", "POST", add, R"({"ID":"new","NAME":)", 422, "不是有效的 JSON");
        row("body: trailing text", "POST", add, adding("1") + " x", 422, "不是有效的 JSON");
        row("body: array", "POST", add, R"([{"ID":"new"}])", 422, "请求体必须是 JSON 对象");
        row("body: string", "PUT", update, R"("text")", 422, "请求体必须是 JSON 对象");
        row("body: invalid UTF-8", "POST", add,
            "{\"ID\":\"new\",\"NAME\":\"\xff\",\"SAFE\":1,\"NOTES\":\"\"}", 422, "UTF-8");
        row("body: lone surrogate", "POST", add,
            R"({"ID":"new","NAME":"\ud800","SAFE":1,"NOTES":""})", 422, "UTF-8");
        row("body: duplicate member", "POST", add,
            R"({"ID":"new","ID":"other","NAME":"x","SAFE":1,"NOTES":""})", 422, "字段重复：ID");
        row("body: nested too deep", "POST", add,
            R"({"ID":"new","NAME":"x","SAFE":1,"NOTES":"","X":)" + QByteArray(100000, '[') +
                QByteArray(100000, ']') + "}",
            422, "嵌套");

        row("add: no ID", "POST", add, R"({"NAME":"x","SAFE":1,"NOTES":""})", 422, "缺少字段：ID");
        row("add: no NOTES", "POST", add, R"({"ID":"new","NAME":"x","SAFE":1})", 422,
            "缺少字段：NOTES");
        row("update: no SAFE", "PUT", update, R"({"NAME":"x","NOTES":""})", 422, "缺少字段：SAFE");
        row("add: ID a number", "POST", add, R"({"ID":7,"NAME":"x","SAFE":1,"NOTES":""})", 422,
            "字段 ID 必须是字符串");
        row("update: NAME null", "PUT", update, R"({"NAME":null,"SAFE":1,"NOTES":""})", 422,
            "字段 NAME 必须是字符串");
        row("add: NOTES an array", "POST", add, R"({"ID":"new","NAME":"x","SAFE":1,"NOTES":[]})",
            422, "字段 NOTES 必须是字符串");
        row("SAFE a boolean", "POST", add, adding("true"), 422, "字段 SAFE 必须是整数");
        row("SAFE a text", "POST", add, adding(R"("1")"), 422, "字段 SAFE 必须是整数");
        row("SAFE a fraction", "POST", add, adding("1.5"), 422, "字段 SAFE 必须是整数");
        row("SAFE written as 1.0", "PUT", update, R"({"NAME":"x","SAFE":1.0,"NOTES":""})", 422,
            "字段 SAFE 必须是整数");
        row("SAFE not a mark", "POST", add, adding("2"), 422, "安全标记 2 无效");
        row("SAFE beyond 64 bits", "POST", add, adding("100000000000000000000"), 422, "安全标记");
        row("add: empty ID", "POST", add, R"({"ID":"","NAME":"x","SAFE":1,"NOTES":""})", 422,
            "插件 ID 不能为空");
        row("update: empty NAME", "PUT", update, R"({"NAME":"","SAFE":1,"NOTES":""})", 422,
            "插件名称不能为空");

        // The limit is 1 MiB; a body of exactly that size is accepted (bodyLimit).
        QByteArray too_large = adding("1");
        too_large.insert(too_large.size() - 2, QByteArray(1024 * 1024, 'x')); // into "NOTES"
        row("body over the limit", "POST", add, too_large, 413, "请求体过大");
    }

    void failures() {
        QFETCH(QByteArray, method);
        QFETCH(QByteArray, target);
        QFETCH(QByteArray, body);
        QFETCH(int, status);
        QFETCH(QString, detail);

        QCOMPARE(
            call("POST", api + "/add_one", body_of(entry("existing", "原名", 1, "原说明"))).status,
            201);
        const QJsonArray before = list();

        const Answer a = call(method.toStdString(), target.toStdString(), body.toStdString());
        QCOMPARE(a.status, status);
        const QString got = detail_of(a);
        QVERIFY2(got.contains(detail), qPrintable(got));
        if (status == 405) {
            QVERIFY(!a.allow.empty());
        }
        QCOMPARE(list(), before); // a failure changes nothing
    }

    void idRoundTrip_data() {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("decoy"); // what a wrong reading of the ID would address
        QTest::newRow("slash") << "a/b"
                               << "a";
        QTest::newRow("question mark") << "what?x"
                                       << "what";
        QTest::newRow("number sign") << "c#sharp"
                                     << "c";
        QTest::newRow("percent") << "100%"
                                 << "100";
        QTest::newRow("decoded once only") << "%41"
                                           << "A";
        QTest::newRow("space") << "two words"
                               << "two";
        QTest::newRow("plus") << "a+b"
                              << "a b";
        QTest::newRow("Chinese") << "中文插件"
                                 << "中文";
        QTest::newRow("dot segment") << ".."
                                     << "decoy";
        QTest::newRow("all at once") << "a/b?c#d%e f中文"
                                     << "a";
    }

    void idRoundTrip() {
        QFETCH(QString, id);
        QFETCH(QString, decoy);

        const QJsonObject decoy_entry = entry(decoy, "诱饵", 0, "");
        QCOMPARE(call("POST", api + "/add_one", body_of(decoy_entry)).status, 201);
        const QJsonArray with_decoy_only = list();
        const Answer added = call("POST", api + "/add_one", body_of(entry(id, "原名", 1, "")));
        QCOMPARE(added.status, 201);
        QCOMPARE(added.json().object().value("ID").toString(), id);

        const Answer updated =
            call("PUT", api + "/update_one/" + segment(id), body_of(entry({}, "新名", -1, "改")));
        QCOMPARE(updated.status, 200);
        QCOMPARE(updated.json().object().value("ID").toString(), id);
        const QJsonArray after_update = list();
        QCOMPARE(after_update.size(), 2);
        QCOMPARE(after_update.at(0), with_decoy_only.at(0));
        QCOMPARE(after_update.at(1).toObject().value("NAME").toString(), "新名");

        const Answer deleted = call("DELETE", api + "/delete_one/" + segment(id));
        QCOMPARE(deleted.status, 200);
        QCOMPARE(deleted.json().object().value("ID").toString(), id);
        QCOMPARE(list(), with_decoy_only);
    }

    // Every character that JSON must escape, characters beyond the BMP and an embedded NUL
    // come back exactly; bytes that are no UTF-8 still give valid JSON.
    void textRoundTrip() {
        QString notes;
        for (char16_t c = 0; c < 0x20; ++c) {
            notes += QChar(c);
        }
        notes += QString::fromUtf8("\"\\/\x7f é \u2028 😀 <b>粗体</b>");
        const QJsonObject sent = entry("text", "名称\t含制表符", 1, notes);
        QCOMPARE(call("POST", api + "/add_one", body_of(sent)).status, 201);

        const QJsonArray all = list();
        QCOMPARE(all.size(), 1);
        QCOMPARE(all.at(0).toObject().value("NOTES").toString(), notes);
        QCOMPARE(all.at(0).toObject().value("NAME").toString(), "名称\t含制表符");

        // The same emoji written as an escaped surrogate pair is the same text.
        QCOMPARE(
            call("PUT", api + "/update_one/text", R"({"NAME":"\ud83d\ude00","SAFE":1,"NOTES":""})")
                .status,
            200);
        QCOMPARE(list().at(0).toObject().value("NAME").toString(), QString::fromUtf8("😀"));

        const Answer missing = call("DELETE", api + "/delete_one/%FF%FE");
        QCOMPARE(missing.status, 404);
        QVERIFY2(detail_of(missing).contains(QChar(0xFFFD)), missing.body.constData());
    }

    void bodyLimit() {
        // Exactly 1 MiB is still accepted.
        QByteArray body = R"({"ID":"big","NAME":"x","SAFE":1,"NOTES":""})";
        body.insert(body.size() - 2, QByteArray(1024 * 1024 - body.size(), 'x'));
        QCOMPARE(body.size(), 1024 * 1024);
        QCOMPARE(call("POST", api + "/add_one", body.toStdString()).status, 201);

        // A chunked body has no length to check up front; it is cut off all the same, and the
        // connection still serves the next request.
        {
            auto c = client();
            c->set_keep_alive(true);
            const std::string chunk(64 * 1024, ' ');
            const httplib::Result r = c->Post((api + "/add_one").c_str(),
                                              [&](std::size_t offset, httplib::DataSink &sink) {
                                                  if (offset >= 2 * 1024 * 1024) {
                                                      sink.done();
                                                  } else {
                                                      sink.write(chunk.data(), chunk.size());
                                                  }
                                                  return true;
                                              },
                                              "application/json");
            QCOMPARE(answer_of(r).status, 413);
            QCOMPARE(detail_of(answer_of(r)), "请求体过大，上限为 1 MiB");
            const httplib::Result next = c->Get((api + "/query_all").c_str());
            QVERIFY(next);
            QCOMPARE(next->status, 200);
            QCOMPARE(QJsonDocument::fromJson(QByteArray::fromStdString(next->body)).array().size(),
                     1);
        }
    }

    void concurrentRequests() {
        constexpr int writers = 4;
        constexpr int per_writer = 25;
        constexpr int racers = 8;
        std::atomic<int> created{0};
        std::atomic<int> conflicts{0};
        std::atomic<int> good_lists{0};
        std::atomic<int> other{0};
        std::vector<std::thread> threads;
        for (int w = 0; w < writers; ++w) {
            threads.emplace_back([&, w] {
                for (int i = 0; i < per_writer; ++i) {
                    const QString id = QString("w%1-%2").arg(w).arg(i);
                    (call("POST", api + "/add_one", body_of(entry(id, "并发", 0, ""))).status == 201
                         ? created
                         : other)++;
                }
            });
        }
        // Racing adds of one ID: exactly one wins.
        for (int r = 0; r < racers; ++r) {
            threads.emplace_back([&] {
                const int s =
                    call("POST", api + "/add_one", body_of(entry("same", "同一个", 1, ""))).status;
                (s == 201 ? created : s == 409 ? conflicts : other)++;
            });
        }
        for (int r = 0; r < 2; ++r) {
            threads.emplace_back([&] {
                for (int i = 0; i < 10; ++i) {
                    const Answer a = call("GET", api + "/query_all");
                    (a.status == 200 && a.json().isArray() ? good_lists : other)++;
                }
            });
        }
        for (std::thread &t : threads) {
            t.join();
        }
        QCOMPARE(other.load(), 0);
        QCOMPARE(created.load(), writers * per_writer + 1);
        QCOMPARE(conflicts.load(), racers - 1);
        QCOMPARE(good_lists.load(), 20);

        QSet<QString> ids;
        for (const QJsonValue &v : list()) {
            ids.insert(v.toObject().value("ID").toString());
        }
        QCOMPARE(ids.size(), writers * per_writer + 1);
        QVERIFY(ids.contains("same"));
    }

    void survivesRestart() {
        for (const char *id : {"keep", "change", "drop"}) {
            QCOMPARE(call("POST", api + "/add_one", body_of(entry(id, "名称", 1, "说明"))).status,
                     201);
        }
        QCOMPARE(
            call("PUT", api + "/update_one/change", body_of(entry({}, "改过", -2, "多行\n说明")))
                .status,
            200);
        QCOMPARE(call("DELETE", api + "/delete_one/drop").status, 200);
        const QJsonArray before = list();
        QCOMPARE(before.size(), 2);

        QCOMPARE(stop(SIGINT), 0);
        QVERIFY2(!QFile::exists(db_ + "-wal"), "the log is folded into the database on close");
        QVERIFY(start(db_));
        QCOMPARE(list(), before);
    }

    // A request under way when SIGTERM arrives is answered and kept. It goes over a connection
    // that an earlier request opened: on a fresh connection httplib may still drop a request
    // that it has not begun to read when the stop comes.
    void shutdownFinishesRequestInFlight() {
        const std::string body = body_of(entry("late", "最后一个", 1, ""));
        const std::size_t half = body.size() / 2;
        const pid_t pid = static_cast<pid_t>(service_->processId());
        auto c = client();
        c->set_keep_alive(true);
        const httplib::Result first = c->Get((api + "/query_all").c_str());
        QVERIFY(first);
        QCOMPARE(first->status, 200);

        int calls = 0;
        const httplib::Result r =
            c->Post((api + "/add_one").c_str(),
                    [&](std::size_t, httplib::DataSink &sink) {
                        if (calls++ == 0) {
                            sink.write(body.data(), half);
                            ::kill(pid, SIGTERM);
                            std::this_thread::sleep_for(std::chrono::milliseconds(300));
                        } else {
                            sink.write(body.data() + half, body.size() - half);
                            sink.done();
                        }
                        return true;
                    },
                    "application/json");
        QCOMPARE(answer_of(r).status, 201);
        c.reset();
        QVERIFY(service_->waitForFinished(15000));
        QCOMPARE(service_->exitCode(), 0);

        QVERIFY(start(db_));
        const QJsonArray all = list();
        QCOMPARE(all.size(), 1);
        QCOMPARE(all.at(0).toObject().value("ID").toString(), "late");
    }

    // The answers name the keep-alive time, and an idle connection is closed after it.
    void keepAliveTimeout() {
        const auto keep_alive_of_answer = [this] {
            RawConnection c(port_);
            if (!c.handshake() || !c.send(get_request())) {
                return std::string("no connection");
            }
            return c.read_answer().header("Keep-Alive");
        };
        QVERIFY(keep_alive_of_answer().starts_with("timeout=5,"));

        QCOMPARE(stop(), 0);
        QVERIFY(start(db_, {"--keep-alive-timeout", "1"}));
        QVERIFY(keep_alive_of_answer().starts_with("timeout=1,"));
        RawConnection c(port_);
        QVERIFY(c.handshake());
        QVERIFY(c.send(get_request()));
        QCOMPARE(c.read_answer().status, 200);
        QVERIFY(c.wait_closed(std::chrono::seconds(30)));
    }

    void seeding() {
        QCOMPARE(stop(), 0);
        const QString db = fresh_db();
        QVERIFY(start(db, {"--seed"}));
        const QJsonArray seeded = list();
        QVERIFY2(seeded.size() >= 15 && seeded.size() <= 25,
                 qPrintable(QString::number(seeded.size())));
        QSet<QString> ids;
        QSet<int> marks;
        bool multi_line = false;
        for (const QJsonValue &v : seeded) {
            const QJsonObject o = v.toObject();
            QVERIFY(o.value("ID").isString() && o.value("NAME").isString() &&
                    o.value("NOTES").isString() && o.value("UPDATE_DATE").isString());
            QVERIFY(!o.value("NAME").toString().isEmpty());
            ids.insert(o.value("ID").toString());
            marks.insert(o.value("SAFE").toInt(99));
            multi_line = multi_line || o.value("NOTES").toString().contains('\n');
        }
        QCOMPARE(ids.size(), seeded.size());
        QCOMPARE(marks, (QSet<int>{1, 0, -1, -2}));
        QVERIFY(multi_line);

        // A register that is not empty is left alone.
        const QString first = seeded.at(0).toObject().value("ID").toString();
        QCOMPARE(call("DELETE", api + "/delete_one/" + segment(first)).status, 200);
        QCOMPARE(stop(), 0);
        QVERIFY(start(db, {"--seed"}));
        QCOMPARE(list().size(), seeded.size() - 1);
    }

    void startupFailures_data() {
        QTest::addColumn<QStringList>("args"); // {pki}, {tmp} and {busy} are filled in
        QTest::addColumn<int>("exit_code");
        QTest::addColumn<QString>("message");

        const QStringList tls{"--cert", "{pki}/localhost.pem", "--key", "{pki}/localhost.key"};
        const QStringList db{"--db", "{tmp}/startup.sqlite"};
        const QStringList any_port{"--port", "0"};

        QTest::newRow("certificate missing")
            << (db + any_port +
                QStringList{"--cert", "{tmp}/none.pem", "--key", "{pki}/localhost.key"})
            << 1 << "cannot read certificate file {tmp}/none.pem";
        QTest::newRow("certificate not PEM")
            << (db + any_port +
                QStringList{"--cert", "{tmp}/garbage.txt", "--key", "{pki}/localhost.key"})
            << 1 << "holds no usable PEM certificate";
        QTest::newRow("key of another certificate")
            << (db + any_port +
                QStringList{"--cert", "{pki}/localhost.pem", "--key", "{pki}/wrong_host.key"})
            << 1 << "cannot use key file {pki}/wrong_host.key";
        QTest::newRow("database folder missing")
            << (tls + any_port + QStringList{"--db", "{tmp}/no/such/folder/x.sqlite"}) << 1
            << "does not exist";
        QTest::newRow("database not SQLite")
            << (tls + any_port + QStringList{"--db", "{tmp}/garbage.txt"}) << 1
            << "file is not a database";
        QTest::newRow("database is a folder")
            << (tls + any_port + QStringList{"--db", "{tmp}"}) << 1 << "is a folder";
        QTest::newRow("port in use")
            << (tls + db + QStringList{"--port", "{busy}"}) << 1 << "Address already in use";
        QTest::newRow("keep-alive timeout zero")
            << (tls + db + QStringList{"--keep-alive-timeout", "0"}) << 2
            << "invalid keep-alive timeout 0";
        QTest::newRow("unknown option")
            << (tls + db + QStringList{"--frobnicate"}) << 2 << "unknown option --frobnicate";
        QTest::newRow("no key given")
            << (db + QStringList{"--cert", "{pki}/localhost.pem"}) << 2 << "missing --key";
    }

    void startupFailures() {
        QFETCH(QStringList, args);
        QFETCH(int, exit_code);
        QFETCH(QString, message);
        const auto fill = [&](QString s) {
            return s.replace("{pki}", pki_)
                .replace("{tmp}", tmp_.path())
                .replace("{busy}", QString::number(port_)); // the fixture's service holds it
        };
        for (QString &a : args) {
            a = fill(a);
        }

        QProcess p;
        p.start(BRENMOOR_SERVICE_EXE, args);
        QVERIFY(p.waitForFinished(15000));
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QCOMPARE(p.exitCode(), exit_code);
        const QString err = QString::fromUtf8(p.readAllStandardError());
        QVERIFY2(err.startsWith("brenmoor-service: ") && err.contains(fill(message)),
                 qPrintable(err));
        QVERIFY(!p.readAllStandardOutput().contains("listening on"));
    }

    void help() {
        QProcess p;
        p.start(BRENMOOR_SERVICE_EXE, {"--help"});
        QVERIFY(p.waitForFinished(15000));
        QCOMPARE(p.exitCode(), 0);
        const QByteArray out = p.readAllStandardOutput();
        for (const char *option :
             {"--address", "--port", "--db", "--cert", "--key", "--seed", "--keep-alive-timeout"}) {
            QVERIFY2(out.contains(option), option);
        }
    }
};

QTEST_GUILESS_MAIN(TstService)
#include "tst_service.moc"

// The real brenmoor-service executable, driven over HTTPS with certificate verification on:
// TLS, limits, signals, start-up, slow and hostile clients, kill -9, and what the HTTPS front
// hands to the request handler. The handler's own decisions are tested in process
// (tst_service_core). Cases where the store matters run once on SQLite and once on
// PostgreSQL; two instances on one PostgreSQL database, and the import of a SQLite register
// into it, are tested here too.

#include "pg_scratch.h"
#include "raw_client.h"
#include "service_requests.h"
#include "test_pki.h"

#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sqlite3.h>

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTextStream>
#include <QUrl>
#include <QtTest>

#include <signal.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace servicetest;

const std::string api = "/api/v1/ext";

std::string get_request(const std::string &target = api + "/query_all") {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

// As the client writes an ID segment: every byte outside the unreserved set escaped.
std::string segment(const QString &id) {
    return QUrl::toPercentEncoding(id).toStdString();
}

// A self-signed RSA certificate for 127.0.0.1 with no key-usage limits, as many servers have:
// with it a TLS 1.2 client could pick static RSA key exchange, if the service allowed it.
bool write_rsa_identity(const QString &cert_path, const QString &key_path) {
    EVP_PKEY *key = EVP_RSA_gen(2048);
    X509 *cert = X509_new();
    bool ok = key && cert;
    if (ok) {
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 24L * 3600);
        X509_set_pubkey(cert, key);
        X509_NAME *name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char *>("127.0.0.1"), -1, -1, 0);
        X509_set_issuer_name(cert, name);
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
        X509_EXTENSION *san =
            X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1");
        ok = san && X509_add_ext(cert, san, -1) == 1 && X509_sign(cert, key, EVP_sha256()) > 0;
        X509_EXTENSION_free(san);
    }
    for (const auto &[path, is_cert] : {std::pair{cert_path, true}, std::pair{key_path, false}}) {
        FILE *f = ok ? std::fopen(path.toLocal8Bit().constData(), "wb") : nullptr;
        ok = f && (is_cert ? PEM_write_X509(f, cert)
                           : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr));
        if (f) {
            std::fclose(f);
        }
    }
    X509_free(cert);
    EVP_PKEY_free(key);
    return ok;
}

// The bytes a TLS client opens with, to be sent by hand.
std::string client_hello() {
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    SSL *ssl = SSL_new(ctx);
    BIO *in = BIO_new(BIO_s_mem());
    BIO *out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, in, out);
    SSL_connect(ssl); // wants to read the answer now
    char *data = nullptr;
    const long n = BIO_get_mem_data(out, &data);
    std::string hello(data, static_cast<std::size_t>(n));
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    return hello;
}

std::string integrity_check(const QString &db) {
    sqlite3 *conn = nullptr;
    std::string result = "cannot open";
    if (sqlite3_open_v2(db.toUtf8().constData(), &conn, SQLITE_OPEN_READWRITE, nullptr) ==
        SQLITE_OK) {
        sqlite3_stmt *stmt = nullptr;
        sqlite3_prepare_v2(conn, "PRAGMA integrity_check", -1, &stmt, nullptr);
        result = "no result";
        if (stmt && sqlite3_step(stmt) == SQLITE_ROW) {
            result = reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0));
        }
        sqlite3_finalize(stmt);
    }
    sqlite3_close(conn);
    return result;
}

// Cases whose outcome depends on the store run once per store. Their rows are tagged
// "sqlite" and "postgresql", or "<case> (sqlite)" and "<case> (postgresql)"; init() starts the
// service on the store that the tag names.
bool on_postgresql() {
    const QByteArray tag = QTest::currentDataTag();
    return tag == "postgresql" || tag.endsWith("(postgresql)");
}

void postgresql_only() {
    QTest::addColumn<bool>("postgresql");
    QTest::newRow("postgresql") << true;
}

void both_stores() {
    QTest::addColumn<bool>("postgresql"); // read through the tag by init()
    QTest::newRow("sqlite") << false;
    QTest::newRow("postgresql") << true;
}

} // namespace

class TstService : public QObject {
    Q_OBJECT

private:
    QTemporaryDir tmp_;
    QString pki_;
    QString db_; // a SQLite file, or a PostgreSQL URI
    int db_count_ = 0;
    std::vector<std::unique_ptr<PgScratch>> schemas_;
    std::unique_ptr<QProcess> service_;
    int port_ = 0;
    // A second instance on the same database, for the cases that need two.
    std::unique_ptr<QProcess> second_;
    int second_port_ = 0;

    QString fresh_db() { return tmp_.filePath(QString("register-%1.sqlite").arg(++db_count_)); }

    // An empty register on the store of the current row; empty (and the test failed) when
    // PostgreSQL is not there.
    QString fresh_register() {
        if (!on_postgresql()) {
            return fresh_db();
        }
        ++db_count_; // a log of its own
        schemas_.push_back(std::make_unique<PgScratch>());
        if (!schemas_.back()->error().isEmpty()) {
            QTest::qFail(qPrintable(schemas_.back()->error()), __FILE__, __LINE__);
            return {};
        }
        return QString::fromStdString(schemas_.back()->uri());
    }

    QString log_path() const { return tmp_.filePath(QString("service-%1.log").arg(db_count_)); }

    // Starts a service on a free port and waits for its "listening on" line.
    bool launch(std::unique_ptr<QProcess> &process, int &port, const QString &db,
                const QStringList &extra = {}) {
        port = 0;
        if (db.isEmpty()) {
            return false;
        }
        process = std::make_unique<QProcess>();
        process->setProgram(BRENMOOR_SERVICE_EXE);
        process->setArguments(QStringList{"--db", db, "--cert", pki_ + "/localhost.pem", "--key",
                                          pki_ + "/localhost.key", "--port", "0"} +
                              extra);
        // A file, so that a long log can never fill a pipe and stall the service.
        process->setStandardErrorFile(log_path(), QIODevice::Append);
        process->start();
        if (!process->waitForStarted(10000)) {
            return false;
        }
        QByteArray out;
        QElapsedTimer timer;
        timer.start();
        while (!out.contains('\n') && timer.elapsed() < 15000 &&
               process->state() == QProcess::Running) {
            process->waitForReadyRead(200);
            out += process->readAllStandardOutput();
        }
        const auto match =
            QRegularExpression("^listening on https://127\\.0\\.0\\.1:(\\d+)\n").match(out);
        port = match.hasMatch() ? match.captured(1).toInt() : 0;
        return port > 0;
    }

    // Waits until the service says `text` on its standard output.
    bool wait_for_output(const QByteArray &text) {
        QByteArray out = service_->readAllStandardOutput();
        while (!out.contains(text) && service_->waitForReadyRead(15000)) {
            out += service_->readAllStandardOutput();
        }
        return out.contains(text);
    }

    bool start(const QString &db, const QStringList &extra = {}) {
        return launch(service_, port_, db, extra);
    }

    // The exit code, or -1 when the service did not end by itself.
    static int stop_process(QProcess &process, int sig) {
        ::kill(static_cast<pid_t>(process.processId()), sig);
        if (!process.waitForFinished(15000)) {
            process.kill();
            process.waitForFinished(5000);
            return -1;
        }
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    }

    int stop(int sig = SIGTERM) { return stop_process(*service_, sig); }

    std::unique_ptr<httplib::SSLClient> client(int port = 0) const {
        auto c = std::make_unique<httplib::SSLClient>("127.0.0.1", port ? port : port_);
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
            a.content_type = QByteArray::fromStdString(r->get_header_value("Content-Type"));
            a.allow = QByteArray::fromStdString(r->get_header_value("Allow"));
        }
        return a;
    }

    Answer call(const std::string &method, const std::string &target,
                const QByteArray &body = {}) const {
        return call_on(port_, method, target, body);
    }

    Answer call_on(int port, const std::string &method, const std::string &target,
                   const QByteArray &body = {}) const {
        httplib::Request req;
        req.method = method;
        req.path = target;
        if (!body.isEmpty() || method == "POST" || method == "PUT") {
            req.body = body.toStdString();
            req.set_header("Content-Type", "application/json");
        }
        return answer_of(client(port)->send(req));
    }

    QJsonArray list(int port = 0) const {
        const Answer a = call_on(port ? port : port_, "GET", api + "/query_all");
        return list_of(a.status, a.body);
    }

    QSet<QString> ids_at(int port) const {
        QSet<QString> ids;
        for (const QJsonValue &v : list(port)) {
            ids.insert(v.toObject().value("ID").toString());
        }
        return ids;
    }

    // A failure always answers {"detail": "<text>"} as JSON.
    static QString detail_of(const Answer &a) {
        if (!a.content_type.startsWith("application/json")) {
            return "<not JSON: " + QString::fromLatin1(a.content_type) + ">";
        }
        return detail_in(a.body);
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
        db_ = fresh_register();
        QVERIFY(start(db_));
    }

    void cleanup() {
        if (second_ && second_->state() == QProcess::Running) {
            QCOMPARE(stop_process(*second_, SIGTERM), 0);
        }
        second_.reset();
        if (service_ && service_->state() == QProcess::Running) {
            QCOMPARE(stop(), 0);
        }
        service_.reset();
        schemas_.clear();
    }

    void overHttps_data() { both_stores(); }

    // An answer as the client reads it: a JSON body of the right type, and HEAD answered.
    void overHttps() {
        const Answer added =
            call("POST", api + "/add_one", body_of(entry("com.example.one", "一号插件", -1, "")));
        QCOMPARE(added.status, 201);
        QCOMPARE(added.content_type, "application/json; charset=utf-8");
        QCOMPARE(added.json().object().value("NAME").toString(), "一号插件");
        QCOMPARE(list(), QJsonArray{added.json().object()});
        const httplib::Result head = client()->Head((api + "/query_all").c_str());
        QVERIFY(head);
        QCOMPARE(head->status, 200);
    }

    // Failures whose answer depends on the HTTPS front: methods that the server library routes
    // by itself, the body limit, and a target that must reach the handler as it arrived.
    void failures_data() {
        add_request_columns();

        const QByteArray add = "/api/v1/ext/add_one";
        const auto row = request_row;

        // A raw "/" or "?" after an existing ID must not reach that record.
        row("delete: raw slash after an ID", "DELETE", "/api/v1/ext/delete_one/existing/", "", 404,
            "未知路径：/api/v1/ext/delete_one/existing/（插件 ID "
            "必须是一个路径段，其中的“/”应编码为 "
            "%2F）");
        row("delete: raw question mark", "DELETE", "/api/v1/ext/delete_one/existing?x", "", 400,
            "请求路径不能带查询字符串或片段（插件 ID 中的“?”和“#”应经过百分号编码）");
        // No row for a raw "#": the server library cuts the target there before any handler
        // runs, as every HTTP client does before sending; only the client's encoding helps.

        row("wrong method: unknown to the server library", "TRACE", "/api/v1/ext/query_all", "",
            405, "该路径不支持 TRACE 请求，应使用 GET");
        row("unknown method", "FOO", "/api/v1/ext/query_all", "", 405,
            "该路径不支持 FOO 请求，应使用 GET");
        row("unknown method, unknown path", "BREW", "/api/v1/ext/coffee", "", 404,
            "未知路径：/api/v1/ext/coffee");

        // The limit is 1 MiB; a body of exactly that size is accepted (bodyLimit).
        QByteArray too_large = R"({"ID":"new","NAME":"x","SAFE":1,"NOTES":""})";
        too_large.insert(too_large.size() - 2, QByteArray(1024 * 1024, 'x')); // into "NOTES"
        row("body over the limit", "POST", add, too_large, 413, "请求体过大，上限为 1 MiB");
    }

    void failures() {
        Answer a;
        check_failure_row(std::bind_front(&TstService::call, this), &a);
        if (!QTest::currentTestFailed()) {
            QCOMPARE(detail_of(a), detail_in(a.body)); // sent as JSON
        }
    }

    void idRoundTrip_data() {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("decoy"); // what a wrong reading of the ID would address
        const std::pair<const char *, const char *> cases[] = {
            {"a/b", "a"},    {"what?x", "what"},       {"c#sharp", "c"}, {"100%", "100"},
            {"%41", "A"},    {"two words", "two"},     {"a+b", "a b"},   {"中文插件", "中文"},
            {"..", "decoy"}, {"a/b?c#d%e f中文", "a"},
        };
        for (const char *store : {"sqlite", "postgresql"}) {
            for (const auto &[id, decoy] : cases) {
                QTest::addRow("%s (%s)", id, store) << QString(id) << QString(decoy);
            }
        }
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

    void bodyLimit() {
        // Exactly 1 MiB is still accepted.
        QByteArray body = R"({"ID":"big","NAME":"x","SAFE":1,"NOTES":""})";
        body.insert(body.size() - 2, QByteArray(1024 * 1024 - body.size(), 'x'));
        QCOMPARE(body.size(), 1024 * 1024);
        QCOMPARE(call("POST", api + "/add_one", body).status, 201);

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

    void concurrentRequests_data() { both_stores(); }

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

    void survivesRestart_data() { both_stores(); }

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
        if (!on_postgresql()) {
            QVERIFY2(!QFile::exists(db_ + "-wal"), "the log is folded into the database on close");
        }
        QVERIFY(start(db_));
        QCOMPARE(list(), before);
    }

    // A request under way when SIGTERM arrives is answered and kept. It goes over a connection
    // that an earlier request opened: on a fresh connection httplib may still drop a request
    // that it has not begun to read when the stop comes.
    void shutdownFinishesRequestInFlight_data() { both_stores(); }

    void shutdownFinishesRequestInFlight() {
        const std::string body = body_of(entry("late", "最后一个", 1, "")).toStdString();
        const std::size_t half = body.size() / 2;
        const pid_t pid = static_cast<pid_t>(service_->processId());
        auto c = client();
        c->set_keep_alive(true);
        const httplib::Result first = c->Get((api + "/query_all").c_str());
        QVERIFY(first);
        QCOMPARE(first->status, 200);

        int calls = 0;
        bool stopping_seen = false;
        const httplib::Result r =
            c->Post((api + "/add_one").c_str(),
                    [&](std::size_t, httplib::DataSink &sink) {
                        if (calls++ == 0) {
                            sink.write(body.data(), half);
                            ::kill(pid, SIGTERM);
                            // The rest follows once the service has begun to stop.
                            stopping_seen = wait_for_output("stopping on SIGTERM");
                        } else {
                            sink.write(body.data() + half, body.size() - half);
                            sink.done();
                        }
                        return true;
                    },
                    "application/json");
        QVERIFY(stopping_seen);
        QCOMPARE(answer_of(r).status, 201);
        c.reset();
        QVERIFY(service_->waitForFinished(15000));
        QCOMPARE(service_->exitCode(), 0);

        QVERIFY(start(db_));
        const QJsonArray all = list();
        QCOMPARE(all.size(), 1);
        QCOMPARE(all.at(0).toObject().value("ID").toString(), "late");
    }

    // The longest ID that add_one takes can still be updated and deleted; one byte more is
    // refused at add, before it could become a record that no request can reach.
    void idLengthLimit_data() {
        QTest::addColumn<QString>("longest"); // 8151 bytes once percent-encoded
        for (const char *store : {"sqlite", "postgresql"}) {
            QTest::addRow("ASCII (%s)", store) << QString(8151, 'a');
            QTest::addRow("Chinese (%s)", store) << QString(905, QChar(0x4E2D)) + QString(6, 'a');
        }
    }

    void idLengthLimit() {
        QFETCH(QString, longest);
        QCOMPARE(segment(longest).size(), std::size_t(8151));

        QCOMPARE(call("POST", api + "/add_one", body_of(entry(longest, "长", 1, ""))).status, 201);
        const Answer updated =
            call("PUT", api + "/update_one/" + segment(longest), body_of(entry({}, "改", 0, "")));
        QCOMPARE(updated.status, 200);
        QCOMPARE(updated.json().object().value("ID").toString(), longest);
        QCOMPARE(call("DELETE", api + "/delete_one/" + segment(longest)).status, 200);
        // One byte more no longer fits the request line of a delete.
        QCOMPARE(call("DELETE", api + "/delete_one/" + segment(longest) + "b").status, 414);

        const Answer refused =
            call("POST", api + "/add_one", body_of(entry(longest + "b", "长", 1, "")));
        QCOMPARE(refused.status, 422);
        QCOMPARE(detail_of(refused),
                 "插件 ID 过长：编码到请求路径中为 8152 字节，上限为 8151 字节");
        QCOMPARE(list(), QJsonArray());
    }

    // 200 connections that hold a thread each (100 never start TLS, 100 stop inside their
    // request head) do not keep a normal request waiting: it is answered while every one of
    // them is still open, so it did not wait for their time-outs to free a thread.
    void slowAndSilentConnections() {
        QCOMPARE(stop(), 0);
        QVERIFY(start(db_, {"--request-timeout", "60"}));
        std::vector<std::unique_ptr<RawConnection>> held;
        for (int i = 0; i < 200; ++i) {
            auto c = std::make_unique<RawConnection>(port_);
            QVERIFY(c->ok());
            if (i % 2) {
                QVERIFY(c->handshake());
                QVERIFY(c->send("GET /api/v1/ext/query_all HTTP/1.1\r\nHost: 127.0.0.1\r\nX-A: "));
            }
            held.push_back(std::move(c));
        }
        QCOMPARE(call("GET", api + "/query_all").status, 200);
        for (const auto &c : held) {
            QVERIFY(!c->closed_by_peer());
        }
    }

    // A client that trickles its bytes is cut off once a phase has taken longer than the
    // request time-out, though it never pauses long enough for a single wait to end.
    void slowClient_data() {
        QTest::addColumn<QByteArray>("prefix"); // sent at once after the handshake
        QTest::addColumn<QByteArray>("trickled");
        QTest::addColumn<int>("status"); // the answer, or -1 for none
        const QByteArray head = "POST /api/v1/ext/add_one HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        QTest::newRow("handshake") << QByteArray() << QByteArray() << -1; // the ClientHello
        QTest::newRow("request head")
            << head << QByteArray("X-Slow: " + QByteArray(2000, 'x') + "\r\n\r\n") << 408;
        QTest::newRow("body") << QByteArray(head + "Content-Length: 2000\r\n\r\n")
                              << QByteArray(2000, ' ') << 408;
    }

    void slowClient() {
        QFETCH(QByteArray, prefix);
        QFETCH(QByteArray, trickled);
        QFETCH(int, status);
        QCOMPARE(stop(), 0);
        QVERIFY(start(db_, {"--request-timeout", "1"}));

        RawConnection c(port_);
        QVERIFY(c.ok());
        std::string slow = trickled.toStdString();
        if (slow.empty()) {
            slow = client_hello();
        } else {
            QVERIFY(c.handshake());
            QVERIFY(c.send(prefix.toStdString()));
        }
        // One byte, then a short wait for the service to hang up; at this pace the whole
        // takes 40 s or more.
        std::size_t sent = 0;
        bool closed = false;
        while (sent < slow.size() && !closed) {
            closed = !c.send(std::string_view(slow).substr(sent++, 1));
            pollfd p{c.fd(), POLLRDHUP, 0};
            closed =
                closed || (::poll(&p, 1, 20) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)));
        }
        QVERIFY2(closed, "the service took every byte");
        if (status > 0) {
            QCOMPARE(c.read_answer().status, status);
        }
        QCOMPARE(call("GET", api + "/query_all").status, 200);
    }

    // A chunked body that never ends is read only up to a bound; then the connection is
    // closed and the service goes on serving.
    void endlessChunkedBody() {
        RawConnection c(port_);
        QVERIFY(c.handshake());
        QVERIFY(c.send("POST /api/v1/ext/add_one HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                       "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"));
        const std::string chunk = "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
        std::size_t sent = 0;
        constexpr std::size_t give_up = std::size_t(256) << 20;
        while (sent < give_up && !c.closed_by_peer() && c.send(chunk)) {
            sent += 0x10000;
        }
        QVERIFY2(sent < give_up, "the service read 256 MiB of body");
        QVERIFY(c.wait_closed(std::chrono::seconds(30)));
        QCOMPARE(call("GET", api + "/query_all").status, 200);
    }

    // The number of header fields and the size of the head are capped.
    void manyHeaders_data() {
        QTest::addColumn<int>("fields");
        QTest::addColumn<int>("field_size");
        QTest::addColumn<int>("status"); // -1: the connection may also just end
        QTest::newRow("100 fields") << 100 << 20 << 200;
        QTest::newRow("101 fields") << 101 << 20 << 431;
        QTest::newRow("200,000 fields, 2.4 MB") << 200000 << 12 << -1;
    }

    void manyHeaders() {
        QFETCH(int, fields);
        QFETCH(int, field_size);
        QFETCH(int, status);
        std::string request = "GET /api/v1/ext/query_all HTTP/1.1\r\n";
        for (int i = 0; i < fields - 1; ++i) { // and Host
            std::string line = "X-" + std::to_string(i) + ": ";
            line.resize(static_cast<std::size_t>(field_size) - 2, 'v');
            request += line + "\r\n";
        }
        request += "Host: 127.0.0.1\r\n\r\n";

        RawConnection c(port_);
        QVERIFY(c.handshake());
        const bool all_sent = c.send(request);
        const RawConnection::Answer a = c.read_answer();
        if (status > 0) {
            QVERIFY(all_sent);
            QCOMPARE(a.status, status);
        } else {
            QVERIFY2(a.status == 431 || a.status == -1, a.head.c_str());
        }
        if (a.status == 431) {
            QCOMPARE(a.header("Connection"), "close");
            QVERIFY(c.wait_closed(std::chrono::seconds(30)));
        }
        QCOMPARE(call("GET", api + "/query_all").status, 200);
    }

    // TLS 1.2 only with ephemeral ECDH and an AEAD cipher; TLS 1.3.
    void tlsCiphers_data() {
        QTest::addColumn<bool>("rsa"); // an RSA certificate instead of the P-256 one
        QTest::addColumn<int>("max_version");
        QTest::addColumn<QString>("ciphers");
        QTest::addColumn<bool>("accepted");
        const int v12 = TLS1_2_VERSION;
        QTest::newRow("TLS 1.3") << false << 0 << "" << true;
        QTest::newRow("TLS 1.3, RSA") << true << 0 << "" << true;
        QTest::newRow("ECDHE-ECDSA-AES128-GCM-SHA256")
            << false << v12 << "ECDHE-ECDSA-AES128-GCM-SHA256" << true;
        QTest::newRow("ECDHE-ECDSA-CHACHA20-POLY1305")
            << false << v12 << "ECDHE-ECDSA-CHACHA20-POLY1305" << true;
        QTest::newRow("ECDHE-RSA-AES256-GCM-SHA384")
            << true << v12 << "ECDHE-RSA-AES256-GCM-SHA384" << true;
        QTest::newRow("ECDHE-ECDSA-AES128-SHA (CBC)")
            << false << v12 << "ECDHE-ECDSA-AES128-SHA" << false;
        QTest::newRow("ECDHE-RSA-AES256-SHA384 (CBC)")
            << true << v12 << "ECDHE-RSA-AES256-SHA384" << false;
        QTest::newRow("AES256-GCM-SHA384 (static RSA)")
            << true << v12 << "AES256-GCM-SHA384" << false;
        QTest::newRow("AES128-SHA (static RSA, CBC)") << true << v12 << "AES128-SHA" << false;
        QTest::newRow("DHE-RSA-AES128-GCM-SHA256")
            << true << v12 << "DHE-RSA-AES128-GCM-SHA256" << false;
        QTest::newRow("TLS 1.1") << true << int(TLS1_1_VERSION) << "ALL:@SECLEVEL=0" << false;
    }

    void tlsCiphers() {
        QFETCH(bool, rsa);
        QFETCH(int, max_version);
        QFETCH(QString, ciphers);
        QFETCH(bool, accepted);
        if (rsa) {
            const QString cert = tmp_.filePath("rsa.pem");
            const QString key = tmp_.filePath("rsa.key");
            QVERIFY(QFile::exists(key) || write_rsa_identity(cert, key));
            QCOMPARE(stop(), 0);
            QVERIFY(start(db_, {"--cert", cert, "--key", key}));
        }
        RawConnection c(port_);
        RawConnection::Tls tls;
        tls.max_version = max_version;
        tls.ciphers = ciphers.toStdString();
        QCOMPARE(c.handshake(tls), accepted);
        if (accepted) {
            QVERIFY(c.send(get_request()));
            QCOMPARE(c.read_answer().status, 200);
        }
    }

    void killDuringWrites_data() { both_stores(); }

    // Every write that was answered is there after the service was killed mid-write, and the
    // file is intact; three times over.
    void killDuringWrites() {
        std::vector<QString> acked;
        for (int round = 0; round < 3; ++round) {
            std::mutex mutex;
            std::condition_variable more;
            const std::size_t before = acked.size();
            int running = 4;
            std::vector<std::thread> writers;
            for (int w = 0; w < 4; ++w) {
                writers.emplace_back([&, w] {
                    for (int i = 0;; ++i) {
                        const QString id = QString("r%1-w%2-%3").arg(round).arg(w).arg(i);
                        if (call("POST", api + "/add_one", body_of(entry(id, "写入", 1, "")))
                                .status != 201) {
                            std::lock_guard lock(mutex);
                            --running; // the service is gone
                            more.notify_all();
                            return;
                        }
                        std::lock_guard lock(mutex);
                        acked.push_back(id);
                        more.notify_all();
                    }
                });
            }
            {
                std::unique_lock lock(mutex);
                more.wait(lock, [&] { return acked.size() >= before + 40 || running == 0; });
            }
            ::kill(static_cast<pid_t>(service_->processId()), SIGKILL);
            service_->waitForFinished(15000);
            for (std::thread &t : writers) {
                t.join();
            }
            QVERIFY(acked.size() >= before + 40);
            if (!on_postgresql()) {
                QCOMPARE(integrity_check(db_), "ok");
            }
            QVERIFY(start(db_));
            QSet<QString> stored;
            for (const QJsonValue &v : list()) {
                stored.insert(v.toObject().value("ID").toString());
            }
            for (const QString &id : acked) {
                QVERIFY2(stored.contains(id), qPrintable(id));
            }
        }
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

    void seeding_data() { both_stores(); }

    void seeding() {
        QCOMPARE(stop(), 0);
        const QString db = fresh_register();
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
        QTest::newRow("PostgreSQL unreachable")
            << (tls + any_port +
                QStringList{"--db", "postgresql://u:hunter2@/x?host={tmp}/none&connect_timeout=2"})
            << 1 << "cannot connect";
        QTest::newRow("database option with SQLite")
            << (tls + db + QStringList{"--db-pool", "4"}) << 2 << "need --db postgresql://";
        QTest::newRow("import into SQLite")
            << (db + QStringList{"--import-sqlite", "{tmp}/startup.sqlite"}) << 2
            << "need --db postgresql://";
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
        QVERIFY2(!err.contains("hunter2"), qPrintable(err)); // a password is never shown
        QVERIFY(!p.readAllStandardOutput().contains("listening on"));
    }

    void twoInstances_data() { postgresql_only(); }

    // Two services on one database: what one writes, the other lists at once though it keeps
    // its list between writes; one ID added through both at once is stored once.
    void twoInstances() {
        QVERIFY(launch(second_, second_port_, db_));
        QCOMPARE(list(second_port_), QJsonArray()); // kept by the second from now on
        QCOMPARE(call("POST", api + "/add_one", body_of(entry("a", "甲", 1, ""))).status, 201);
        QCOMPARE(ids_at(second_port_), QSet<QString>{"a"});
        QCOMPARE(
            call_on(second_port_, "PUT", api + "/update_one/a", body_of(entry({}, "乙", 0, "改")))
                .status,
            200);
        QCOMPARE(list().at(0).toObject().value("NAME").toString(), "乙");
        QCOMPARE(call("DELETE", api + "/delete_one/a").status, 200);
        QCOMPARE(list(second_port_), QJsonArray());

        constexpr int rounds = 10;
        std::barrier together(2);
        std::vector<int> statuses[2];
        const auto add_all = [&](int side, int port) {
            for (int round = 0; round < rounds; ++round) {
                together.arrive_and_wait();
                statuses[side].push_back(
                    call_on(port, "POST", api + "/add_one",
                            body_of(entry(QString("same-%1").arg(round), "同", 1, "")))
                        .status);
            }
        };
        std::thread other([&] { add_all(1, second_port_); });
        add_all(0, port_);
        other.join();
        for (int round = 0; round < rounds; ++round) {
            QCOMPARE(QSet<int>({statuses[0][round], statuses[1][round]}), (QSet<int>{201, 409}));
        }
        QCOMPARE(list(), list(second_port_));
        QCOMPARE(list().size(), rounds);
    }

    void killOneOfTwo_data() { postgresql_only(); }

    // One of two services is killed while both take writes: every write either answered is
    // there, and the other service goes on without a failure.
    void killOneOfTwo() {
        QVERIFY(launch(second_, second_port_, db_));
        std::mutex mutex;
        std::condition_variable more;
        QStringList acked;
        int acked_first = 0;
        int acked_second = 0;
        int failed_second = 0;
        int running_second = 2; // so that a broken second service ends the waits below
        bool enough = false;
        std::vector<std::thread> writers;
        for (int w = 0; w < 4; ++w) {
            const bool first = w % 2 == 0;
            writers.emplace_back([&, w, first] {
                for (int i = 0; i < 5000; ++i) {
                    const QString id = QString("w%1-%2").arg(w).arg(i);
                    const int status = call_on(first ? port_ : second_port_, "POST",
                                               api + "/add_one", body_of(entry(id, "写入", 1, "")))
                                           .status;
                    std::lock_guard lock(mutex);
                    if (status == 201) {
                        acked.push_back(id);
                        ++(first ? acked_first : acked_second);
                    } else if (!first) {
                        ++failed_second;
                    }
                    more.notify_all();
                    if ((first && status != 201) || (!first && enough)) {
                        return; // the first is gone, or the second has shown enough
                    }
                }
                std::lock_guard lock(mutex);
                running_second -= first ? 0 : 1;
                more.notify_all();
            });
        }
        int second_at_kill = 0;
        {
            std::unique_lock lock(mutex);
            more.wait(lock, [&] {
                return (acked_first >= 30 && acked_second >= 30) || running_second == 0;
            });
            second_at_kill = acked_second;
        }
        ::kill(static_cast<pid_t>(service_->processId()), SIGKILL);
        QVERIFY(service_->waitForFinished(15000));
        {
            std::unique_lock lock(mutex);
            more.wait(lock,
                      [&] { return acked_second >= second_at_kill + 30 || running_second == 0; });
            enough = true;
        }
        for (std::thread &t : writers) {
            t.join();
        }
        QVERIFY(acked_first >= 30);
        QVERIFY(acked_second >= second_at_kill + 30);
        QCOMPARE(failed_second, 0);
        const QSet<QString> stored = ids_at(second_port_);
        for (const QString &id : acked) {
            QVERIFY2(stored.contains(id), qPrintable(id));
        }
        QVERIFY(start(db_));
        QCOMPARE(list(), list(second_port_));
    }

    void importSqlite_data() { postgresql_only(); }

    // A register kept by the SQLite service is copied into PostgreSQL with its IDs, order and
    // dates; a second import into the register, now not empty, is refused and changes nothing.
    void importSqlite() {
        const QString file = fresh_db();
        QVERIFY(launch(second_, second_port_, file, {"--seed"}));
        const QJsonArray seeded = list(second_port_);
        QVERIFY(seeded.size() > 3);
        const QString first = seeded.at(0).toObject().value("ID").toString();
        const QString third = seeded.at(2).toObject().value("ID").toString();
        QCOMPARE(call_on(second_port_, "DELETE", api + "/delete_one/" + segment(first)).status,
                 200);
        QCOMPARE(call_on(second_port_, "PUT", api + "/update_one/" + segment(third),
                         body_of(entry({}, "改过", -2, "第一行\n第二行")))
                     .status,
                 200);
        QCOMPARE(call_on(second_port_, "POST", api + "/add_one",
                         body_of(entry(first, "重新加入", 0, "")))
                     .status,
                 201);
        // Revisions belong to a register: the copy numbers its records afresh, in list order.
        const auto without_revisions = [](QJsonArray records) {
            for (auto &&r : records) {
                QJsonObject o = r.toObject();
                o.remove("REVISION");
                r = o;
            }
            return records;
        };
        const QJsonArray expected = without_revisions(list(second_port_));
        QCOMPARE(stop_process(*second_, SIGTERM), 0);

        QCOMPARE(list(), QJsonArray()); // kept by the PostgreSQL service from now on
        const auto import = [&](QByteArray &out, QByteArray &err) {
            QProcess p;
            p.start(BRENMOOR_SERVICE_EXE, {"--db", db_, "--import-sqlite", file});
            p.waitForFinished(60000);
            out = p.readAllStandardOutput();
            err = p.readAllStandardError();
            return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        };
        QByteArray out;
        QByteArray err;
        QCOMPARE(import(out, err), 0);
        QVERIFY2(out.startsWith(QString("imported %1 records from ").arg(expected.size()).toUtf8()),
                 out.constData());
        QCOMPARE(without_revisions(list()), expected);

        QCOMPARE(import(out, err), 1);
        QVERIFY2(err.contains("is not empty: nothing imported"), err.constData());
        QCOMPARE(without_revisions(list()), expected);

        // New records go after the imported ones.
        QCOMPARE(call("POST", api + "/add_one", body_of(entry("new", "新", 1, ""))).status, 201);
        const QJsonArray after = list();
        QCOMPARE(after.size(), expected.size() + 1);
        QCOMPARE(after.last().toObject().value("ID").toString(), "new");
    }

    void passwordNotShown_data() { postgresql_only(); }

    // A password in the URI appears in no log line, also when the database fails.
    void passwordNotShown() {
        QCOMPARE(stop(), 0);
        QVERIFY(start(db_ + "&password=hunter2"));
        PgClient other(schemas_.back()->uri());
        QCOMPARE(other.exec("DROP TABLE extensions CASCADE"), QString());
        QCOMPARE(call("GET", api + "/query_all").status, 500);
        QCOMPARE(stop(), 0);
        QFile log(log_path());
        QVERIFY(log.open(QIODevice::ReadOnly));
        const QByteArray text = log.readAll();
        QVERIFY2(text.contains("listening on") && text.contains("storage error"), text.constData());
        QVERIFY2(!text.contains("hunter2"), text.constData());
    }

    void help() {
        QProcess p;
        p.start(BRENMOOR_SERVICE_EXE, {"--help"});
        QVERIFY(p.waitForFinished(15000));
        QCOMPARE(p.exitCode(), 0);
        const QByteArray out = p.readAllStandardOutput();
        for (const char *option :
             {"--address", "--port", "--db", "--cert", "--key", "--seed", "--keep-alive-timeout",
              "--db-pool", "--db-wait-timeout", "--db-statement-timeout", "--db-connect-timeout",
              "--import-sqlite"}) {
            QVERIFY2(out.contains(option), option);
        }
    }
};

QTEST_GUILESS_MAIN(TstService)
#include "tst_service.moc"

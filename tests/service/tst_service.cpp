// The real brenmoor-service executable, driven over HTTPS with certificate verification on:
// TLS, limits, signals, start-up, slow and hostile clients, kill -9, and what the HTTPS front
// hands to the request handler. The handler's own decisions are tested in process
// (tst_service_core). Cases where the store matters run once on SQLite and once on
// PostgreSQL; two instances on one PostgreSQL database, and the import of a SQLite register
// into it, are tested here too. So are accounts made with the command line beside a running
// service, sessions as a browser holds them, and revisions, the change feed and the history
// when several clients write through several instances.

#include "common/http_session.h"
#include "pg_scratch.h"
#include "pg_store.h"
#include "raw_client.h"
#include "service_requests.h"
#include "sqlite_store.h"
#include "test_pki.h"

#include <curl/curl.h>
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
#include <QScopeGuard>
#include <QSet>
#include <QTemporaryDir>
#include <QTextStream>
#include <QUrl>
#include <QtTest>

#include <signal.h>

#include <algorithm>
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
const std::string features = "accounts revisions history changes";
const QByteArray password = "长城 battery staple";

// An answer with the header fields sent beside it.
struct HttpAnswer : Answer {
    httplib::Headers headers; // names ignore case

    std::string header(const std::string &name) const {
        const auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
    std::int64_t revision() const { return json().object().value("REVISION").toInteger(-1); }
};

httplib::Headers as(const std::string &cookie) {
    return {{"Cookie", cookie}};
}

QByteArray credentials(const QString &user, const QByteArray &pass) {
    return body_of(QJsonObject{{"user", user}, {"password", QString::fromUtf8(pass)}});
}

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
        QElapsedTimer timer;
        timer.start();
        while (!process->canReadLine() && timer.elapsed() < 15000 &&
               process->state() == QProcess::Running) {
            process->waitForReadyRead(200);
        }
        const QByteArray out = process->readLine(); // what follows is left for the test to read
        const auto match =
            QRegularExpression("^listening on https://(127\\.0\\.0\\.1|0\\.0\\.0\\.0):(\\d+)\n")
                .match(out);
        port = match.hasMatch() ? match.captured(2).toInt() : 0;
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

    static HttpAnswer answer_of(const httplib::Result &r) {
        HttpAnswer a;
        if (r) {
            a.status = r->status;
            a.body = QByteArray::fromStdString(r->body);
            a.content_type = QByteArray::fromStdString(r->get_header_value("Content-Type"));
            a.allow = QByteArray::fromStdString(r->get_header_value("Allow"));
            a.headers = r->headers;
        }
        return a;
    }

    // Through a client of the caller's, e.g. one that keeps its connection.
    static HttpAnswer send(httplib::SSLClient &c, const std::string &method,
                           const std::string &target, const QByteArray &body = {},
                           const httplib::Headers &headers = {}) {
        httplib::Request req;
        req.method = method;
        req.path = target;
        req.headers = headers;
        if (!body.isEmpty() || method == "POST" || method == "PUT") {
            req.body = body.toStdString();
            req.set_header("Content-Type", "application/json");
        }
        return answer_of(c.send(req));
    }

    HttpAnswer call(const std::string &method, const std::string &target,
                    const QByteArray &body = {}) const {
        return call_on(port_, method, target, body);
    }

    HttpAnswer call_on(int port, const std::string &method, const std::string &target,
                       const QByteArray &body = {}, const httplib::Headers &headers = {}) const {
        return send(*client(port), method, target, body, headers);
    }

    struct Cli {
        int code = -1; // -1: did not end by itself
        QByteArray out;
        QByteArray err;
    };

    // "brenmoor-service user ..." on the current register, with `input` on stdin (a pipe, so
    // the password is read from its first line).
    Cli user(const QStringList &args, const QByteArray &input = {}) const {
        QProcess p;
        p.start(BRENMOOR_SERVICE_EXE, QStringList{"user"} + args + QStringList{"--db", db_});
        Cli r;
        if (!p.waitForStarted(10000)) {
            return r;
        }
        p.write(input);
        p.closeWriteChannel();
        if (p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit) {
            r.code = p.exitCode();
        }
        r.out = p.readAllStandardOutput();
        r.err = p.readAllStandardError();
        return r;
    }

    bool add_account(const QString &name, const QString &role) const {
        const Cli r = user({"add", name, "--role", role}, password + "\n");
        if (r.code != 0) {
            qWarning() << "user add" << name << r.code << r.err;
        }
        return r.code == 0;
    }

    // The "brenmoor_session=<token>" pair of a new session; empty when the sign-in failed.
    std::string sign_in(const QString &name, int port = 0,
                        const QByteArray &pass = password) const {
        const HttpAnswer a =
            call_on(port ? port : port_, "POST", api + "/session", credentials(name, pass));
        const std::string cookie = a.header("Set-Cookie");
        return a.status == 204 ? cookie.substr(0, cookie.find(';')) : std::string();
    }

    QJsonArray list(int port = 0, const std::string &cookie = {}) const {
        const Answer a = call_on(port ? port : port_, "GET", api + "/query_all", {},
                                 cookie.empty() ? httplib::Headers() : as(cookie));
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
        curl_global_init(CURL_GLOBAL_DEFAULT); // before any session, as HttpSession asks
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

    // A stop does not wait for idle kept-alive connections, nor take a further request on
    // them: one that idles is closed, one whose next request comes after the stop gets either a
    // whole answer or a close before any byte of one (the service then exits, so a client can
    // only send it again elsewhere). With keep-alive for an hour, an idle connection that the
    // stop left alone would hold it up.
    void stopEndsKeptAliveConnections() {
        QCOMPARE(stop(), 0);
        QVERIFY(start(db_, {"--keep-alive-timeout", "3600"}));
        for (const char *id : {"甲", "乙", "丙"}) {
            QCOMPARE(call("POST", api + "/add_one", body_of(entry(id, "插件", 1, ""))).status, 201);
        }
        RawConnection idle(port_);
        RawConnection asking(port_);
        for (RawConnection *c : {&idle, &asking}) {
            QVERIFY(c->handshake());
            QVERIFY(c->send(get_request()));
            QCOMPARE(c->read_answer().status, 200);
        }

        ::kill(static_cast<pid_t>(service_->processId()), SIGTERM);
        QVERIFY(wait_for_output("stopping on SIGTERM"));
        asking.send(get_request()); // may fail: the service may have closed it already
        const RawConnection::Answer a = asking.read_answer();
        QVERIFY2(a.status == 200 || a.head.empty(), ("an answer cut short: " + a.head).c_str());
        if (a.status == 200) {
            QCOMPARE(list_of(a.status, QByteArray::fromStdString(a.body)).size(), 3);
        }
        QVERIFY(asking.wait_closed(std::chrono::seconds(30)));
        QVERIFY(idle.wait_closed(std::chrono::seconds(30)));
        QVERIFY(service_->waitForFinished(15000));
        QCOMPARE(service_->exitCode(), 0);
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
                 QStringLiteral("插件 ID 过长：共 %1 个字符，最多只能保留前 %2 个字符")
                     .arg(longest.size() + 1)
                     .arg(longest.size()));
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

    // A burst of connections opened at once all get into the listen queue: with the service
    // paused, so that none is accepted meanwhile, each connect still completes (a short queue
    // drops the SYNs past it, and those connects wait for a resent one). Resumed, the service
    // answers a request on each.
    void connectionBurst() {
        constexpr int burst_size = 350;
        QFile somaxconn("/proc/sys/net/core/somaxconn");
        if (somaxconn.open(QIODevice::ReadOnly) &&
            somaxconn.readAll().trimmed().toInt() <= burst_size) {
            QSKIP("net.core.somaxconn is below the burst");
        }
        QCOMPARE(stop(), 0);
        // The handshakes below run one after the other while every connection waits.
        QVERIFY(start(db_, {"--request-timeout", "120"}));
        const pid_t pid = static_cast<pid_t>(service_->processId());
        ::kill(pid, SIGSTOP);
        auto resume = qScopeGuard([pid] { ::kill(pid, SIGCONT); });

        std::vector<std::unique_ptr<RawConnection>> burst;
        for (int i = 0; i < burst_size; ++i) {
            burst.push_back(std::make_unique<RawConnection>(port_, RawConnection::Connect::Begin));
            QVERIFY(burst.back()->ok());
        }
        const auto connected = [&] {
            return std::count_if(burst.begin(), burst.end(),
                                 [](const auto &c) { return c->connected(); });
        };
        QTRY_COMPARE_WITH_TIMEOUT(connected(), burst_size, 20000);

        resume.dismiss();
        ::kill(pid, SIGCONT);
        const std::string request = "GET " + api +
                                    "/query_all HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                    "Connection: close\r\n\r\n";
        for (const auto &c : burst) {
            QVERIFY(c->handshake());
            QVERIFY(c->send(request));
            QCOMPARE(c->read_answer().status, 200);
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

    // A request line or head past the 64 KiB that the service reads of a head is answered, with
    // a JSON detail, and the connection closed; the service goes on serving.
    void oversizedHead_data() {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<int>("status");
        const QByteArray host = "Host: 127.0.0.1\r\n";
        QTest::newRow("delete with an ID of 66,000 bytes")
            << "DELETE /api/v1/ext/delete_one/" + QByteArray(66000, 'a') + " HTTP/1.1\r\n" + host +
                   "\r\n"
            << 414;
        QByteArray fields;
        for (int i = 0; i < 10; ++i) {
            fields += "X-" + QByteArray::number(i) + ": " + QByteArray(7000, 'v') + "\r\n";
        }
        QTest::newRow("ten fields of 7,000 bytes")
            << "GET /api/v1/ext/query_all HTTP/1.1\r\n" + host + fields + "\r\n"
            << 431;
    }

    void oversizedHead() {
        QFETCH(QByteArray, request);
        QFETCH(int, status);
        RawConnection c(port_);
        QVERIFY(c.handshake());
        QVERIFY(c.send(request.toStdString()));
        const RawConnection::Answer a = c.read_answer();
        QCOMPARE(a.status, status);
        QCOMPARE(a.header("Content-Type"), "application/json; charset=utf-8");
        QVERIFY2(!detail_in(QByteArray::fromStdString(a.body)).startsWith("<no JSON detail"),
                 a.body.c_str());
        QCOMPARE(a.header("Connection"), "close");
        QVERIFY(c.wait_closed(std::chrono::seconds(30)));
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
        // Bound only to port 0, and never spoken to.
        QTest::newRow("any address, no account, no --open")
            << (tls + db + QStringList{"--address", "0.0.0.0", "--port", "0"}) << 2
            << "the register has no account yet, and 0.0.0.0 can be reached from other "
               "machines: create an account first (brenmoor-service user add NAME --role admin "
               "--db ...), or start with --open";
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

    // Accounts made with the command line while the service runs, and a session from sign-in
    // to sign-out as a browser holds it.
    void signInOverHttps_data() { both_stores(); }

    void signInOverHttps() {
        const HttpAnswer open = call("GET", api + "/session");
        QCOMPARE(open.status, 200);
        QCOMPARE(open.json().object(),
                 (QJsonObject{{"user", QJsonValue::Null}, {"role", "editor"}, {"open", true}}));

        QVERIFY(add_account("alice", "editor"));
        const HttpAnswer refused = call("GET", api + "/query_all");
        QCOMPARE(refused.status, 401);
        QCOMPARE(refused.header("Brenmoor-Features"), features);

        // A wrong password and an unknown account are told apart by nothing.
        for (const auto &[name, pass] : {std::pair<QString, QByteArray>{"alice", "wrong password"},
                                         std::pair<QString, QByteArray>{"nobody", password}}) {
            const HttpAnswer a = call("POST", api + "/session", credentials(name, pass));
            QCOMPARE(a.status, 401);
            QCOMPARE(detail_of(a), "账号或密码错误");
            QCOMPARE(a.header("Set-Cookie"), "");
        }

        const HttpAnswer signed_in = call("POST", api + "/session", credentials("alice", password));
        QCOMPARE(signed_in.status, 204);
        QVERIFY(signed_in.body.isEmpty());
        QCOMPARE(signed_in.header("Brenmoor-Features"), features);
        const QStringList parts =
            QString::fromStdString(signed_in.header("Set-Cookie")).split("; ");
        const auto token =
            QRegularExpression("^brenmoor_session=([A-Za-z0-9_-]{43})$").match(parts.value(0));
        QVERIFY2(token.hasMatch(), qPrintable(parts.value(0)));
        const auto bits = QByteArray::fromBase64Encoding(
            token.captured(1).toLatin1(), QByteArray::Base64UrlEncoding |
                                              QByteArray::OmitTrailingEquals |
                                              QByteArray::AbortOnBase64DecodingErrors);
        QVERIFY(bits);
        QCOMPARE(bits.decoded.size() * 8, 256);
        QCOMPARE(QSet<QString>(parts.begin() + 1, parts.end()),
                 (QSet<QString>{"Path=/api/v1/ext", "Max-Age=604800", "Secure", "HttpOnly",
                                "SameSite=Strict"}));

        const std::string cookie = parts.value(0).toStdString();
        const std::string other = sign_in("alice");
        QVERIFY(!other.empty() && other != cookie);

        const HttpAnswer who = call_on(port_, "GET", api + "/session", {}, as(cookie));
        QCOMPARE(who.json().object(),
                 (QJsonObject{{"user", "alice"}, {"role", "editor"}, {"open", false}}));
        QCOMPARE(
            call_on(port_, "POST", api + "/add_one", body_of(entry("a", "甲", 1, "")), as(cookie))
                .status,
            201);
        const HttpAnswer listed = call_on(port_, "GET", api + "/query_all", {}, as(cookie));
        QCOMPARE(list_of(listed.status, listed.body).size(), 1);

        const HttpAnswer out = call_on(port_, "DELETE", api + "/session", {}, as(cookie));
        QCOMPARE(out.status, 204);
        const QString cleared = QString::fromStdString(out.header("Set-Cookie"));
        QVERIFY2(cleared.startsWith("brenmoor_session=;") && cleared.contains("Max-Age=0"),
                 qPrintable(cleared));
        QCOMPARE(call_on(port_, "GET", api + "/query_all", {}, as(cookie)).status, 401);
        QCOMPARE(call_on(port_, "GET", api + "/query_all", {}, as(other)).status, 200);
    }

    // The features header is on every answer, also on those that the server library makes
    // before any handler of the service runs.
    void featuresHeader_data() {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<int>("status");
        const QByteArray host = "Host: 127.0.0.1\r\n";
        QByteArray many_fields = "GET /api/v1/ext/query_all HTTP/1.1\r\n" + host;
        for (int i = 0; i < 100; ++i) {
            many_fields += "X-" + QByteArray::number(i) + ": v\r\n";
        }
        QTest::newRow("list") << QByteArray::fromStdString(get_request()) << 200;
        QTest::newRow("unknown path") << "GET /api/v1/ext/nothing HTTP/1.1\r\n" + host + "\r\n"
                                      << 404;
        QTest::newRow("method the server library does not know")
            << "BREW /api/v1/ext/query_all HTTP/1.1\r\n" + host + "\r\n"
            << 405;
        QTest::newRow("bad request line") << QByteArray("NONSENSE\r\n\r\n") << 400;
        QTest::newRow("request line too long")
            << "GET /api/v1/ext/" + QByteArray(9000, 'x') + " HTTP/1.1\r\n" + host + "\r\n"
            << 414;
        QTest::newRow("too many header fields") << many_fields + "\r\n" << 431;
    }

    void featuresHeader() {
        QFETCH(QByteArray, request);
        QFETCH(int, status);
        RawConnection c(port_);
        QVERIFY(c.handshake());
        QVERIFY(c.send(request.toStdString()));
        const RawConnection::Answer a = c.read_answer();
        QCOMPARE(a.status, status);
        QCOMPARE(a.header("Brenmoor-Features"), features);
    }

    // The list travels as gzip to a client that takes it, and the client's own HTTP session
    // (libcurl) unpacks it to the identity answer byte for byte: seeded, then after updates,
    // deletes and adds laid onto the kept answer (on PostgreSQL made through another
    // instance). A client that names no encoding gets identity.
    void compressedList_data() { both_stores(); }

    void compressedList() {
        QCOMPARE(stop(), 0);
        {
            std::vector<brenmoor::service::Record> records;
            for (int i = 0; i < 2000; ++i) {
                records.push_back({"id-" + std::to_string(i), "插件 " + std::to_string(i), 1,
                                   "2026-01-01T00:00:00Z", std::string(250, 'x'), 0});
            }
            std::unique_ptr<brenmoor::service::Store> store;
            if (on_postgresql()) {
                store = std::make_unique<brenmoor::service::PgStore>(db_.toStdString());
            } else {
                store = std::make_unique<brenmoor::service::SqliteStore>(db_.toStdString());
            }
            QCOMPARE(store->seed_if_empty(records), records.size());
        }
        QVERIFY(start(db_));
        int writer = port_;
        if (on_postgresql()) {
            QVERIFY(launch(second_, second_port_, db_));
            writer = second_port_;
        }
        HttpSession::Options options;
        options.ca_file = pki_ + "/ca.pem";
        HttpSession session(options);
        const QByteArray url =
            "https://127.0.0.1:" + QByteArray::number(port_) + QByteArray::fromStdString(api);
        const auto same_list = [&](const char *what) {
            HttpResponse packed;
            try {
                packed = session.perform("GET", url + "/query_all");
            } catch (const std::exception &e) {
                qWarning("%s: the client's session failed: %s", what, e.what());
                return false;
            }
            RawConnection c(port_);
            if (!c.handshake() || !c.send(get_request())) {
                qWarning("%s: no identity answer", what);
                return false;
            }
            const RawConnection::Answer plain = c.read_answer();
            const bool ok = packed.status == 200 && plain.status == 200 &&
                            packed.header("content-encoding") == "gzip" &&
                            packed.header("vary") == "Accept-Encoding" &&
                            plain.header("Content-Encoding").empty() &&
                            plain.header("Vary") == "Accept-Encoding" &&
                            packed.header("etag").toStdString() == "W/" + plain.header("ETag") &&
                            packed.body.toStdString() == plain.body;
            if (!ok) {
                qWarning("%s: %ld %s, %d %s (%lld and %zu bytes)", what, packed.status,
                         packed.header("etag").constData(), plain.status,
                         plain.header("ETag").c_str(), static_cast<long long>(packed.body.size()),
                         plain.body.size());
            }
            return ok;
        };
        QVERIFY(same_list("seeded"));
        const auto write = [&](const std::string &method, const std::string &target,
                               const QByteArray &body = {}) {
            return call_on(writer, method, api + target, body).status;
        };
        QCOMPARE(
            write("PUT", "/update_one/id-1000", R"({"NAME":"改名","SAFE":0,"NOTES":"说明\n"})"),
            200);
        QVERIFY(same_list("update"));
        QCOMPARE(write("DELETE", "/delete_one/id-0"), 200);
        QCOMPARE(write("DELETE", "/delete_one/id-1999"), 200);
        QVERIFY(same_list("deletes at both ends"));
        QCOMPARE(write("POST", "/add_one", body_of(entry("id-0", "回来", -1, ""))), 201);
        QCOMPARE(write("POST", "/add_one", body_of(entry("新", "新的", -2, "\"引号\""))), 201);
        QVERIFY(same_list("adds"));
        const QJsonArray list = list_of(200, call("GET", api + "/query_all").body);
        QCOMPARE(list.size(), 2000);
        QCOMPARE(list.at(list.size() - 2).toObject().value("ID").toString(), "id-0");
    }

    // The list's ETag is the register's revision: while it stands the list is not sent again;
    // after any change (on PostgreSQL made through another instance) it is.
    void conditionalList_data() { both_stores(); }

    void conditionalList() {
        int writer = port_;
        if (on_postgresql()) {
            QVERIFY(launch(second_, second_port_, db_));
            writer = second_port_;
        }
        QCOMPARE(call("POST", api + "/add_one", body_of(entry("a", "甲", 1, ""))).status, 201);
        const HttpAnswer first = call("GET", api + "/query_all");
        QCOMPARE(first.status, 200);
        const std::string tag = first.header("ETag");
        QVERIFY(QRegularExpression("^\"\\d+\"$").match(QString::fromStdString(tag)).hasMatch());

        const HttpAnswer unchanged =
            call_on(port_, "GET", api + "/query_all", {}, {{"If-None-Match", tag}});
        QCOMPARE(unchanged.status, 304);
        QVERIFY(unchanged.body.isEmpty());
        QCOMPARE(unchanged.header("ETag"), tag);
        QCOMPARE(unchanged.header("Brenmoor-Features"), features);

        const HttpAnswer added =
            call_on(writer, "POST", api + "/add_one", body_of(entry("b", "乙", 0, "")));
        QCOMPARE(added.status, 201);
        const HttpAnswer changed =
            call_on(port_, "GET", api + "/query_all", {}, {{"If-None-Match", tag}});
        QCOMPARE(changed.status, 200);
        QCOMPARE(changed.header("ETag"), added.header("ETag")); // the revision of the add
        QCOMPARE(list_of(changed.status, changed.body).size(), 2);
        QCOMPARE(call_on(port_, "GET", api + "/query_all", {},
                         {{"If-None-Match", changed.header("ETag")}})
                     .status,
                 304);

        // A delete answers no revision, but moves the register's on all the same.
        QCOMPARE(call_on(writer, "DELETE", api + "/delete_one/a").status, 200);
        const HttpAnswer deleted = call_on(port_, "GET", api + "/query_all", {},
                                           {{"If-None-Match", changed.header("ETag")}});
        QCOMPARE(deleted.status, 200);
        QCOMPARE(list_of(deleted.status, deleted.body).size(), 1);
        QVERIFY(QString::fromStdString(deleted.header("ETag")).remove('"').toLongLong() >
                added.revision());
    }

    // Two editors update one record with the revision they both saw, at the same moment: one
    // update is taken, the other is refused with the record as the first left it. On
    // PostgreSQL each editor goes through an instance of its own; on SQLite both through one.
    void ifMatchRace_data() { both_stores(); }

    void ifMatchRace() {
        int ports[2] = {port_, port_};
        if (on_postgresql()) {
            QVERIFY(launch(second_, second_port_, db_));
            ports[1] = second_port_;
        }
        QVERIFY(add_account("alice", "editor"));
        QVERIFY(add_account("bob", "editor"));
        const std::string cookies[2] = {sign_in("alice", ports[0]), sign_in("bob", ports[1])};
        QVERIFY(!cookies[0].empty() && !cookies[1].empty());

        constexpr int rounds = 10;
        std::barrier step(3); // the two editors and this thread
        std::string revision; // set before each round's first step
        HttpAnswer answers[rounds][2];
        const auto editor = [&](int side) {
            auto c = client(ports[side]);
            c->set_keep_alive(true); // connected now, so that the updates go out at once
            send(*c, "GET", api + "/session", {}, as(cookies[side]));
            for (int round = 0; round < rounds; ++round) {
                step.arrive_and_wait(); // the record is there
                answers[round][side] =
                    send(*c, "PUT", api + "/update_one/r" + std::to_string(round),
                         body_of(entry({}, side ? "乙改" : "甲改", 0, "")),
                         {{"Cookie", cookies[side]}, {"If-Match", revision}});
                step.arrive_and_wait(); // both answered
            }
        };
        std::thread alice(editor, 0);
        std::thread bob(editor, 1);
        std::vector<int> added;
        for (int round = 0; round < rounds; ++round) {
            const HttpAnswer a =
                call_on(ports[0], "POST", api + "/add_one",
                        body_of(entry(QString("r%1").arg(round), "原名", 1, "")), as(cookies[0]));
            added.push_back(a.status);
            revision = a.header("ETag");
            step.arrive_and_wait();
            step.arrive_and_wait();
        }
        alice.join();
        bob.join();

        const QJsonArray stored = list(port_, cookies[0]);
        QCOMPARE(stored.size(), rounds);
        for (int round = 0; round < rounds; ++round) {
            QCOMPARE(added[round], 201);
            const HttpAnswer *pair = answers[round];
            QCOMPARE(QSet<int>({pair[0].status, pair[1].status}), (QSet<int>{200, 412}));
            const HttpAnswer &taken = pair[0].status == 200 ? pair[0] : pair[1];
            const HttpAnswer &refused = pair[0].status == 200 ? pair[1] : pair[0];
            QCOMPARE(refused.json().object().value("current").toObject(), taken.json().object());
            QCOMPARE(refused.header("ETag"), taken.header("ETag"));
            QCOMPARE(stored.at(round).toObject(), taken.json().object());
        }
    }

    // A long poll of the change feed is answered with a change made elsewhere: on PostgreSQL
    // through another instance, whose announcement wakes this one.
    void changeFeed_data() { both_stores(); }

    void changeFeed() {
        int writer = port_;
        if (on_postgresql()) {
            QVERIFY(launch(second_, second_port_, db_));
            writer = second_port_;
        }
        const HttpAnswer now = call("GET", api + "/changes?since=0");
        QCOMPARE(now.status, 200);
        std::int64_t since = now.json().object().value("revision").toInteger(-1);
        QCOMPARE(since, 0);

        const struct {
            const char *method;
            std::string target;
            QByteArray body;
        } changes[] = {
            {"POST", api + "/add_one", body_of(entry("feed", "甲", 1, ""))},
            {"PUT", api + "/update_one/feed", body_of(entry({}, "乙", 0, "改"))},
            {"DELETE", api + "/delete_one/feed", {}},
        };
        for (const auto &change : changes) {
            // Sent on a connection made beforehand, so that it is very likely waiting by the
            // time the change, which needs a connection of its own, is made.
            RawConnection poll(port_);
            QVERIFY(poll.handshake());
            QElapsedTimer timer;
            timer.start();
            QVERIFY(poll.send(
                get_request(api + "/changes?since=" + std::to_string(since) + "&wait=10")));
            const HttpAnswer written = call_on(writer, change.method, change.target, change.body);
            QVERIFY2(written.status == 200 || written.status == 201, written.body.constData());
            const RawConnection::Answer a = poll.read_answer();
            qDebug() << change.method << "seen by the long poll after" << timer.elapsed() << "ms";
            QCOMPARE(a.status, 200);
            const QJsonObject feed =
                QJsonDocument::fromJson(QByteArray::fromStdString(a.body)).object();
            const QJsonArray items = feed.value("changes").toArray();
            QCOMPARE(items.size(), 1);
            const QJsonObject item = items.at(0).toObject();
            if (change.method == std::string("DELETE")) {
                QCOMPARE(item.keys(), (QStringList{"ID", "REVISION", "deleted"}));
                QCOMPARE(item.value("ID").toString(), "feed");
                QVERIFY(item.value("deleted").toBool());
            } else {
                QCOMPARE(item, written.json().object());
            }
            QVERIFY(item.value("REVISION").toInteger() > since);
            QCOMPARE(feed.value("revision").toInteger(), item.value("REVISION").toInteger());
            QCOMPARE(feed.value("more").toBool(true), false);
            since = item.value("REVISION").toInteger();
        }
    }

    // A client that follows the feed while writers go through both of two instances ends with
    // the register as it is: no change is passed over, however the commits interleave.
    void changeFeedFollowsWriters_data() { postgresql_only(); }

    void changeFeedFollowsWriters() {
        QVERIFY(launch(second_, second_port_, db_));
        constexpr int writers = 4;
        constexpr int records = 15; // each writer's; the odd ones are deleted again
        std::atomic<int> writing{writers};
        std::atomic<int> failed{0};
        std::vector<std::thread> threads;
        for (int w = 0; w < writers; ++w) {
            threads.emplace_back([&, w] {
                auto c = client(w % 2 ? second_port_ : port_);
                c->set_keep_alive(true);
                for (int i = 0; i < records; ++i) {
                    const std::string id = "w" + std::to_string(w) + "-" + std::to_string(i);
                    const bool ok =
                        send(*c, "POST", api + "/add_one",
                             body_of(entry(QString::fromStdString(id), "新", 1, "")))
                                .status == 201 &&
                        send(*c, "PUT", api + "/update_one/" + id, body_of(entry({}, "改", 0, "")))
                                .status == 200 &&
                        (i % 2 == 0 || send(*c, "DELETE", api + "/delete_one/" + id).status == 200);
                    failed += ok ? 0 : 1;
                }
                --writing;
            });
        }
        QHash<QString, QJsonObject> followed;
        std::int64_t since = 0;
        int bad_answers = 0;
        bool caught_up = false;
        for (int poll = 0; poll < 10000 && !caught_up && bad_answers == 0; ++poll) {
            const bool done = writing == 0; // read before the poll that is to show everything
            const HttpAnswer a = call("GET", api + "/changes?since=" + std::to_string(since) +
                                                 (done ? "&wait=0" : "&wait=5"));
            const QJsonObject feed = a.json().object();
            bad_answers += a.status == 200 ? 0 : 1;
            for (const QJsonValue &v : feed.value("changes").toArray()) {
                const QJsonObject item = v.toObject();
                if (item.value("deleted").toBool()) {
                    followed.remove(item.value("ID").toString());
                } else {
                    followed.insert(item.value("ID").toString(), item);
                }
            }
            since = feed.value("revision").toInteger(since);
            caught_up = done && feed.value("changes").toArray().isEmpty();
        }
        for (std::thread &t : threads) {
            t.join();
        }
        QCOMPARE(failed.load(), 0);
        QCOMPARE(bad_answers, 0);
        QVERIFY(caught_up);
        QHash<QString, QJsonObject> stored;
        for (const QJsonValue &v : list(second_port_)) {
            stored.insert(v.toObject().value("ID").toString(), v.toObject());
        }
        QCOMPARE(stored.size(), writers * (records + 1) / 2);
        QCOMPARE(followed, stored);
    }

    // Editors change records through both of two instances, and one instance is killed under
    // them: every change that was answered is in the history under its editor, and the
    // register is what its history last says.
    void historyAfterKill_data() { postgresql_only(); }

    void historyAfterKill() {
        QVERIFY(launch(second_, second_port_, db_));
        constexpr int editors = 4; // even ones through the first instance, odd through the second
        std::string cookies[editors];
        for (int e = 0; e < editors; ++e) {
            QVERIFY(add_account(QString("editor%1").arg(e), "editor"));
            cookies[e] = sign_in(QString("editor%1").arg(e), e % 2 ? second_port_ : port_);
            QVERIFY(!cookies[e].empty());
        }
        QVERIFY(add_account("admin", "admin"));
        const std::string admin = sign_in("admin", second_port_);
        QVERIFY(!admin.empty());

        struct Done {
            QString operation;
            QString id;
            std::int64_t before; // revisions; 0 for none
            std::int64_t after;
            int editor;
        };
        std::mutex mutex;
        std::condition_variable more;
        std::vector<Done> acked;
        QSet<QString> unsure; // a request went unanswered: the outcome is not known
        int acked_on[2] = {0, 0};
        int running[2] = {editors / 2, editors / 2};
        int failed_second = 0;
        bool enough = false;

        const auto work = [&](int e) {
            const int side = e % 2;
            auto c = client(side ? second_port_ : port_);
            c->set_keep_alive(true);
            const auto finish = [&] {
                --running[side];
                more.notify_all();
            };
            for (int i = 0; i < 5000; ++i) {
                const QString id = QString("e%1-%2").arg(e).arg(i);
                const std::string at = segment(id);
                std::int64_t revision = 0;
                // Add, update and, for every other record, delete.
                for (int op = 0; op < (i % 2 ? 3 : 2); ++op) {
                    httplib::Headers headers = as(cookies[e]);
                    if (op > 0) {
                        headers.emplace("If-Match", '"' + std::to_string(revision) + '"');
                    }
                    const HttpAnswer a =
                        op == 0   ? send(*c, "POST", api + "/add_one",
                                         body_of(entry(id, "新", 1, "")), headers)
                        : op == 1 ? send(*c, "PUT", api + "/update_one/" + at,
                                         body_of(entry({}, "改", 0, QString::number(i))), headers)
                                  : send(*c, "DELETE", api + "/delete_one/" + at, {}, headers);
                    std::lock_guard lock(mutex);
                    if (a.status != (op == 0 ? 201 : 200)) {
                        unsure.insert(id);
                        failed_second += side;
                        return finish();
                    }
                    const std::int64_t after = op == 2 ? 0 : a.revision();
                    acked.push_back({op == 0   ? "add"
                                     : op == 1 ? "update"
                                               : "delete",
                                     id, revision, after, e});
                    revision = after;
                    ++acked_on[side];
                    more.notify_all();
                    if (side == 1 && enough) {
                        return finish();
                    }
                }
            }
            std::lock_guard lock(mutex);
            finish();
        };
        std::vector<std::thread> threads;
        for (int e = 0; e < editors; ++e) {
            threads.emplace_back(work, e);
        }
        int second_at_kill = 0;
        {
            std::unique_lock lock(mutex);
            more.wait(lock, [&] {
                return (acked_on[0] >= 30 && acked_on[1] >= 30) || running[0] == 0 ||
                       running[1] == 0;
            });
            second_at_kill = acked_on[1];
        }
        ::kill(static_cast<pid_t>(service_->processId()), SIGKILL);
        const bool killed = service_->waitForFinished(15000);
        {
            std::unique_lock lock(mutex);
            more.wait(lock, [&] { return acked_on[1] >= second_at_kill + 30 || running[1] == 0; });
            enough = true;
        }
        for (std::thread &t : threads) {
            t.join();
        }
        QVERIFY(killed);
        QVERIFY(acked_on[0] >= 30);
        QVERIFY(acked_on[1] >= second_at_kill + 30);
        QCOMPARE(failed_second, 0);

        QSet<QString> touched = unsure;
        for (const Done &d : acked) {
            touched.insert(d.id);
        }
        QHash<QString, QJsonArray> history; // newest first
        for (const QString &id : touched) {
            const HttpAnswer a = call_on(
                second_port_, "GET", api + "/history/" + segment(id) + "?limit=500", {}, as(admin));
            QCOMPARE(a.status, 200);
            QCOMPARE(a.json().object().value("more").toBool(true), false);
            history.insert(id, a.json().object().value("items").toArray());
        }

        const auto revision_in = [](const QJsonObject &entry, const char *which) {
            return entry.value(which).toObject().value("REVISION").toInteger();
        };
        for (const Done &d : acked) {
            bool found = false;
            for (const QJsonValue &v : history.value(d.id)) {
                const QJsonObject h = v.toObject();
                if (h.value("operation").toString() == d.operation &&
                    revision_in(h, "before") == d.before && revision_in(h, "after") == d.after) {
                    QCOMPARE(h.value("account").toString(), QString("editor%1").arg(d.editor));
                    QCOMPARE(h.value("address").toString(), "127.0.0.1");
                    found = !found;
                }
            }
            QVERIFY2(found, qPrintable(d.operation + " of " + d.id + " at revision " +
                                       QString::number(d.after ? d.after : d.before)));
        }

        // One sequence of revisions for the whole register, whichever instance counted.
        QSet<std::int64_t> revisions;
        int written = 0;
        for (const QJsonArray &entries : std::as_const(history)) {
            for (const QJsonValue &v : entries) {
                if (const std::int64_t r = revision_in(v.toObject(), "after")) {
                    revisions.insert(r);
                    ++written;
                }
            }
        }
        QCOMPARE(revisions.size(), written);

        QHash<QString, QJsonObject> stored;
        for (const QJsonValue &v : list(second_port_, admin)) {
            stored.insert(v.toObject().value("ID").toString(), v.toObject());
        }
        for (const QString &id : touched) {
            // Without history only an add that went unanswered and was never stored.
            const QJsonArray entries = history.value(id);
            QVERIFY2(!entries.isEmpty() || unsure.contains(id), qPrintable(id));
            const QJsonValue last = entries.at(0).toObject().value("after");
            QCOMPARE(stored.contains(id), last.isObject());
            if (last.isObject()) {
                QCOMPARE(stored.value(id), last.toObject());
            }
        }
        for (auto d = acked.rbegin(); d != acked.rend(); ++d) {
            if (!unsure.contains(d->id) && touched.remove(d->id)) { // its last answered change
                QCOMPARE(stored.value(d->id).value("REVISION").toInteger(), d->after);
            }
        }

        // An editor reads the same history without the addresses.
        const HttpAnswer seen_by_editor = call_on(
            second_port_, "GET", api + "/history/" + segment(acked.back().id), {}, as(cookies[1]));
        QCOMPARE(seen_by_editor.status, 200);
        const QJsonArray items = seen_by_editor.json().object().value("items").toArray();
        QVERIFY(!items.isEmpty());
        for (const QJsonValue &v : items) {
            QVERIFY(!v.toObject().contains("address"));
        }
    }

    // Who may start a service whose register has no account: on this machine anyone, and it
    // says so right after the "listening on" line; on an address that other machines reach,
    // only with --open (the refusal is a row of startupFailures) or once an account exists.
    void openRegister_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<bool>("account");
        QTest::newRow("this machine only, no account") << QStringList() << false;
        QTest::newRow("any address, --open")
            << QStringList{"--address", "0.0.0.0", "--open"} << false;
        QTest::newRow("any address, an account") << QStringList{"--address", "0.0.0.0"} << true;
    }

    void openRegister() {
        QFETCH(QStringList, args);
        QFETCH(bool, account);
        QCOMPARE(stop(), 0);
        if (account) {
            QVERIFY(add_account("admin", "admin"));
        }
        QVERIFY(start(db_, args)); // reads the "listening on" line
        QCOMPARE(call("GET", api + "/query_all").status, account ? 401 : 200);
        if (account) {
            // Removing the last account does not open the register to other machines.
            QCOMPARE(user({"remove", "admin"}).code, 0);
            const HttpAnswer closed = call("GET", api + "/query_all");
            QCOMPARE(closed.status, 503);
            QCOMPARE(detail_of(closed), "服务尚未设置任何账号，暂不接受访问");
        }
        QCOMPARE(stop(), 0);
        const QByteArray next = service_->readAllStandardOutput().split('\n').value(0);
        QVERIFY2(next.startsWith(account ? "stopping on SIGTERM" : "no accounts: "),
                 next.constData());
    }

    // Accounts are made and listed with the command line, on the register the service uses.
    void userCommands_data() { both_stores(); }

    void userCommands() {
        // Counted in characters: seven Chinese ones are 21 bytes, and still too short.
        for (const QByteArray &weak : {QByteArray("seven77"), QByteArray("七个字的密码啊")}) {
            const Cli r = user({"add", "alice", "--role", "editor"}, weak + "\n");
            QCOMPARE(r.code, 2);
            QVERIFY2(r.err.contains("the password must have at least 8 characters"),
                     r.err.constData());
        }
        QCOMPARE(user({"list"}).out, "");
        const QByteArray eight = "八个字的中文密码";
        QCOMPARE(user({"add", "alice", "--role", "editor"}, eight + "\n").code, 0);
        const Cli again = user({"add", "alice", "--role", "admin"}, password + "\n");
        QCOMPARE(again.code, 1);
        QVERIFY2(again.err.contains("account alice exists already"), again.err.constData());
        QVERIFY(add_account("bob", "reader"));
        const Cli listed = user({"list"});
        QCOMPARE(listed.code, 0);
        QCOMPARE(listed.out, "alice\teditor\nbob\treader\n");

        // The refused duplicate changed neither role nor password.
        const std::string alice = sign_in("alice", port_, eight);
        QVERIFY(!alice.empty());
        QCOMPARE(
            call_on(port_, "POST", api + "/add_one", body_of(entry("a", "甲", 1, "")), as(alice))
                .status,
            201);
        const std::string bob = sign_in("bob");
        QCOMPARE(call_on(port_, "GET", api + "/query_all", {}, as(bob)).status, 200);
        const HttpAnswer not_allowed =
            call_on(port_, "POST", api + "/add_one", body_of(entry("b", "乙", 1, "")), as(bob));
        QCOMPARE(not_allowed.status, 403);
        QCOMPARE(detail_of(not_allowed), "当前账号（读者）只能查看，不能修改");
    }

    // Changing an account from the command line ends its sessions in the running service at
    // once, and only its own.
    void userChangeEndsSessions_data() {
        QTest::addColumn<QStringList>("command");
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QByteArray>("next_password"); // bob's sign-in afterwards
        QTest::addColumn<int>("add_status");           // what he may then do; 0: no sign-in
        const QByteArray changed = "另一个足够长的密码";
        for (const char *store : {"sqlite", "postgresql"}) {
            QTest::addRow("set-role (%s)", store)
                << QStringList{"set-role", "bob", "--role", "editor"} << QByteArray() << password
                << 201;
            QTest::addRow("set-password (%s)", store)
                << QStringList{"set-password", "bob"} << changed + "\n"
                << changed << 403;
            QTest::addRow("remove (%s)", store)
                << QStringList{"remove", "bob"} << QByteArray() << password << 0;
        }
    }

    void userChangeEndsSessions() {
        QFETCH(QStringList, command);
        QFETCH(QByteArray, input);
        QFETCH(QByteArray, next_password);
        QFETCH(int, add_status);
        QVERIFY(add_account("alice", "editor"));
        QVERIFY(add_account("bob", "reader"));
        const std::string alice = sign_in("alice");
        const std::string bob = sign_in("bob");
        QCOMPARE(call_on(port_, "GET", api + "/query_all", {}, as(bob)).status, 200);

        const Cli r = user(command, input);
        QCOMPARE(r.code, 0);
        QVERIFY2(r.out.contains("its sessions have ended"), r.out.constData());
        QCOMPARE(call_on(port_, "GET", api + "/query_all", {}, as(bob)).status, 401);
        QCOMPARE(call_on(port_, "GET", api + "/query_all", {}, as(alice)).status, 200);

        const std::string again = sign_in("bob", port_, next_password);
        QCOMPARE(again.empty(), add_status == 0);
        if (!again.empty()) {
            QCOMPARE(call_on(port_, "POST", api + "/add_one", body_of(entry("b", "乙", 1, "")),
                             as(again))
                         .status,
                     add_status);
        }
    }
};

QTEST_GUILESS_MAIN(TstService)
#include "tst_service.moc"

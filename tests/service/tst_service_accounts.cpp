// Accounts, sessions, revisions, history and the change feed in the request handler, in process
// over each store (SQLite and PostgreSQL), with a clock the tests move by hand. What only the
// HTTPS front or several processes show is tested on the real executable (tst_service).

#include "pg_scratch.h"
#include "service_requests.h"

#include "api.h"
#include "auth.h"
#include "pg_store.h"
#include "sqlite_store.h"

#include <sqlite3.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <barrier>
#include <map>
#include <memory>
#include <thread>

using namespace brenmoor::service;
using namespace servicetest;

namespace {

// Prefix of the targets that the tests request. The session cookie's Path carries the same path,
// which cookieAndSignOut checks in full.
const std::string api = "/api/v1/ext";
// Seconds since the epoch. init() sets the clock back to this before each test, so a test that
// moves time leaves nothing behind for the next one.
constexpr std::int64_t start_time = 1'800'000'000;

// One request as a test writes it. The constructor takes what nearly every request needs, so the
// other fields are set by name afterwards. The two optional headers tell an absent header from an
// empty one: revisions() expects 200 for an update without If-Match but 400 for one whose If-Match
// is "".
struct Sent {
    Sent(std::string m, std::string t, QByteArray b = {})
        : method(std::move(m))
        , target(std::move(t))
        , body(std::move(b)) {}

    std::string method;
    std::string target;
    QByteArray body;
    std::string cookie;
    std::optional<std::string> if_match;
    std::optional<std::string> if_none_match;
    // An address from a range reserved for documentation. Requests made through call() all come
    // from it, so failed sign-ins made that way would count together; tests of the sign-in limits
    // set their own addresses.
    std::string address = "192.0.2.1";
};

// A reply copied out of the handler's own type, so that it can be kept, compared and read on
// another thread after the request is over.
struct Got {
    int status = 0;
    QByteArray body;
    std::map<std::string, std::string> headers;

    // A body that is not a JSON object gives an empty object here, not an error. Checks on its
    // values must therefore be ones that a missing key fails.
    QJsonObject object() const { return QJsonDocument::fromJson(body).object(); }
    QString detail() const { return detail_in(body); }
    // Names are matched exactly, case included. A missing header reads as an empty string, the
    // same as one sent empty.
    std::string header(const std::string &name) const {
        const auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

// Passes a request straight to the handler, with no network in between. It blocks until the reply
// is complete, which for a long poll can be the whole wait, so such a call needs its own thread.
Got send(Api &a, const Sent &s) {
    Request r;
    r.method = s.method;
    r.target = s.target;
    // Only a view of the bytes: the Sent must live until handle() has returned, which holds
    // because the call is made within this function.
    r.body = std::string_view(s.body.data(), static_cast<std::size_t>(s.body.size()));
    r.cookie = s.cookie;
    r.if_match = s.if_match;
    r.if_none_match = s.if_none_match;
    r.address = s.address;
    const Reply reply = a.handle(r);
    Got g;
    g.status = reply.status;
    g.body = QByteArray::fromStdString(reply.body_text());
    for (const auto &[name, value] : reply.headers) {
        // Should a reply repeat a header name, the last value wins.
        g.headers[name] = value;
    }
    return g;
}

// "brenmoor_session=TOKEN; Path=..." -> "brenmoor_session=TOKEN"
std::string cookie_of(const Got &g) {
    // Without a ';' find() gives npos and the whole value is kept; without the header the result
    // is empty, which is then sent on as no cookie.
    const std::string c = g.header("Set-Cookie");
    return c.substr(0, c.find(';'));
}

QByteArray sign_in_body(const QString &user, const QString &password) {
    return body_of(QJsonObject{{"user", user}, {"password", password}});
}

} // namespace

class TstServiceAccounts : public QObject {
    Q_OBJECT

private:
    // One directory serves the whole run. Under SQLite each test gets its own file in it, numbered
    // by count_, so no test sees another's accounts or records.
    QTemporaryDir tmp_;
    int count_ = 0;
    QString path_;
    // Set only while a test runs on PostgreSQL. The helpers below take its presence as the sign of
    // which store is in use, so it must stay null for SQLite.
    std::unique_ptr<PgScratch> scratch_;
    std::unique_ptr<Store> store_;
    std::unique_ptr<Api> api_;
    // Atomic because the handler's clock reads it on whatever thread a request runs, and several
    // tests send requests from threads of their own.
    std::atomic<std::int64_t> now_{start_time};

    // Reads the column from initTestCase_data, by which Qt Test runs each test function once per
    // store.
    static bool on_postgresql() {
        QFETCH_GLOBAL(bool, postgresql);
        return postgresql;
    }

    // A second store on the same database as store_, as another instance of the service would have
    // it. The caller owns it and must let it go before cleanup() drops the scratch database.
    std::unique_ptr<Store> open_again() const {
        if (scratch_) {
            return std::make_unique<PgStore>(scratch_->uri());
        }
        return std::make_unique<SqliteStore>(path_.toStdString());
    }

    // Limits small enough to reason about: one hour unused, 24 hours (86400 seconds) in all. The
    // clock captures this fixture and reads now_ at each call, so adding to now_ takes effect in
    // handlers that already exist.
    ApiOptions options(bool open_allowed = true) {
        ApiOptions o;
        o.open_allowed = open_allowed;
        o.session_idle_seconds = 3600;
        o.session_max_seconds = 24 * 3600;
        o.clock = [this] {
            return now_.load();
        };
        return o;
    }

    // The plain request: the default address, no If-Match and no If-None-Match, sent to api_.
    // Tests that need any of these build a Sent and call send() themselves.
    Got call(const std::string &method, const std::string &target, const QByteArray &body = {},
             const std::string &cookie = {}) {
        Sent s(method, target, body);
        s.cookie = cookie;
        return send(*api_, s);
    }

    // Writes to the store directly, since no request could make the first account with a role of
    // its choice here. The store is given the hash, not the password. The first account also ends
    // the open mode that openService() tests.
    void add_account(const std::string &name, Role role, const std::string &password) {
        QVERIFY(store_->add_account(Account{name, role, auth::hash_password(password)}));
    }

    // The session cookie of a fresh sign-in.
    std::string signed_in(const QString &user, const QString &password) {
        // Only warns on failure, because the QVERIFY macros use a bare return and cannot stand in
        // a function that returns a value. The test then fails at its next check, and the warning
        // tells why.
        const Got g = call("POST", api + "/session", sign_in_body(user, password));
        if (g.status != 204) {
            qWarning() << "sign-in" << user << g.status << g.body;
        }
        return cookie_of(g);
    }

    // Runs one SQL query against the register as another client would, first column as text.
    QString sql_value(const QByteArray &sql) const {
        // Uses a connection of its own, so it sees only what the service has committed. No row, a
        // NULL and a failed query all give an empty string; tests therefore compare with a
        // definite value such as "0".
        if (scratch_) {
            PgClient c(scratch_->uri());
            return c.value(sql);
        }
        sqlite3 *db = nullptr;
        // Opened without the create flag, so a wrong path is an error and not a new, empty
        // database.
        sqlite3_open_v2(path_.toUtf8().constData(), &db, SQLITE_OPEN_READWRITE, nullptr);
        sqlite3_stmt *stmt = nullptr;
        QString out;
        if (sqlite3_prepare_v2(db, sql.constData(), -1, &stmt, nullptr) == SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW) {
            out = QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0)));
        }
        // The statement goes first: sqlite3_close refuses to close a connection that still has
        // one. Both calls accept null, so the failed cases need no branch.
        sqlite3_finalize(stmt);
        sqlite3_close(db);
        return out;
    }

    // Returns the error text, empty on success, so that a test can compare the result with
    // QString() and see the message when it fails.
    QString sql_exec(const QByteArray &sql) const {
        if (scratch_) {
            PgClient c(scratch_->uri());
            return c.exec(sql);
        }
        sqlite3 *db = nullptr;
        sqlite3_open_v2(path_.toUtf8().constData(), &db, SQLITE_OPEN_READWRITE, nullptr);
        char *error = nullptr;
        sqlite3_exec(db, sql.constData(), nullptr, nullptr, &error);
        const QString out = error ? QString::fromUtf8(error) : QString();
        // SQLite allocated the message, so it is freed with SQLite's own function, after the text
        // has been copied.
        sqlite3_free(error);
        sqlite3_close(db);
        return out;
    }

private slots:
    // Global data: every test function runs for both rows, and one with its own rows runs for each
    // pair. The five rows of sessionEnds thus make ten runs, each with a fresh register from
    // init().
    void initTestCase_data() {
        QTest::addColumn<bool>("postgresql");
        QTest::newRow("sqlite") << false;
        QTest::newRow("postgresql") << true;
    }

    void initTestCase() { QVERIFY(tmp_.isValid()); }

    void init() {
        // Lets go of anything still open before the members are filled again, and leaves scratch_
        // null for a SQLite run.
        cleanup();
        now_ = start_time;
        if (on_postgresql()) {
            scratch_ = std::make_unique<PgScratch>();
            // A failure here makes Qt Test skip the test function, so no test runs without a
            // store.
            QVERIFY2(scratch_->error().isEmpty(), qPrintable(scratch_->error()));
            store_ = std::make_unique<PgStore>(scratch_->uri());
        } else {
            path_ = tmp_.filePath(QString("register-%1.sqlite").arg(++count_));
            store_ = std::make_unique<SqliteStore>(path_.toStdString());
        }
        // The handler works on the store by reference and must be destroyed before it.
        api_ = std::make_unique<Api>(*store_, options());
    }

    // The order matters: the handler uses the store, and the store is connected to the scratch
    // database, so each goes before what it depends on. Qt Test also calls this after each test,
    // passed or failed.
    void cleanup() {
        api_.reset();
        store_.reset();
        scratch_.reset();
    }

    // Who may do what, with accounts in the register: nobody signed in, each role, and a
    // cookie that no sign-in made.
    void roles() {
        add_account("reader", Role::Reader, "reader-pass");
        add_account("editor", Role::Editor, "editor-pass");
        add_account("admin", Role::Admin, "admin-pass");
        // No cookie, yet 401 and not 201: once the register has an account, the open mode is over.
        QCOMPARE(call("POST", api + "/add_one", body_of(entry("seed", "种子", 1, ""))).status, 401);
        // The forged cookie has a token made just as a real one is, but no session was stored for
        // it. It shows that the form of a token alone gives no access.
        const std::map<std::string, std::string> cookies{
            {"none", ""},
            {"forged", "brenmoor_session=" + auth::new_token()},
            {"reader", signed_in("reader", "reader-pass")},
            {"editor", signed_in("editor", "editor-pass")},
            {"admin", signed_in("admin", "admin-pass")},
        };
        QVERIFY(
            call("POST", api + "/add_one", body_of(entry("x", "插件", 1, "")), cookies.at("admin"))
                .status == 201);

        // The rows run from top to bottom and the callers from left to right, and what one changes
        // the next one meets. The editor adds y (201), so the admin's same request finds it there
        // (409); the editor then deletes it (200) and the admin finds nothing (404). Moving a row
        // or a column changes the expected numbers.
        struct Row {
            const char *method;
            std::string target;
            QByteArray body;
            int none, forged, reader, editor, admin; // the status each caller gets
        };
        const QByteArray update = body_of(entry({}, "改名", 0, ""));
        const std::vector<Row> rows{
            {"GET", api + "/query_all", {}, 401, 401, 200, 200, 200},
            {"GET", api + "/history/x", {}, 401, 401, 200, 200, 200},
            {"GET", api + "/changes?since=0", {}, 401, 401, 200, 200, 200},
            {"GET", api + "/session", {}, 401, 401, 200, 200, 200},
            {"GET", api + "/accounts", {}, 401, 401, 403, 403, 200},
            {"PUT", api + "/update_one/x", update, 401, 401, 403, 200, 200},
            {"POST", api + "/add_one", body_of(entry("y", "新", 1, "")), 401, 401, 403, 201, 409},
            {"DELETE", api + "/delete_one/y", {}, 401, 401, 403, 200, 404},
        };
        for (const Row &row : rows) {
            for (const auto &[who, status] :
                 std::vector<std::pair<std::string, int>>{{"none", row.none},
                                                          {"forged", row.forged},
                                                          {"reader", row.reader},
                                                          {"editor", row.editor},
                                                          {"admin", row.admin}}) {
                const Got g = call(row.method, row.target, row.body, cookies.at(who));
                QVERIFY2(g.status == status, qPrintable(QString("%1 %2 as %3: %4 %5")
                                                            .arg(row.method)
                                                            .arg(QString::fromStdString(row.target))
                                                            .arg(QString::fromStdString(who))
                                                            .arg(g.status)
                                                            .arg(QString::fromUtf8(g.body))));
                if (status == 401 || status == 403) {
                    QVERIFY(!g.detail().startsWith("<")); // a Chinese detail
                }
            }
        }
        const QJsonObject me = call("GET", api + "/session", {}, cookies.at("editor")).object();
        QCOMPARE(me.value("user").toString(), "editor");
        QCOMPARE(me.value("role").toString(), "editor");
        // The default given to toBool is the wrong answer on purpose: a missing key reads as true
        // and fails the check.
        QCOMPARE(me.value("open").toBool(true), false);
        // The history names who changed what.
        const QJsonArray items = call("GET", api + "/history/x", {}, cookies.at("reader"))
                                     .object()
                                     .value("items")
                                     .toArray();
        QStringList who;
        for (const QJsonValue &v : items) {
            who << v.toObject().value("account").toString();
        }
        // Newest first: the admin's and the editor's updates from the table, then the admin's add
        // before it. Both updates carry the same values, and the second still gets an entry. The
        // refused callers left none.
        QCOMPARE(who, (QStringList{"admin", "editor", "admin"})); // update, update, add
        QVERIFY(!items[0].toObject().contains("address"));        // addresses are for admins
    }

    // With no account every caller may do what an editor may, and the history says "匿名";
    // a service that must not be open refuses instead.
    void openService() {
        QCOMPARE(call("POST", api + "/add_one", body_of(entry("a", "甲", 1, ""))).status, 201);
        const QJsonObject me = call("GET", api + "/session").object();
        // isNull() holds only for a JSON null. A missing key would be undefined and fail, so this
        // also checks that the key is present.
        QVERIFY(me.value("user").isNull());
        QCOMPARE(me.value("open").toBool(), true);
        // 403 and not 401: the open mode gives an editor's rights, and accounts are for admins.
        QCOMPARE(call("GET", api + "/accounts").status, 403);
        const QJsonArray items = call("GET", api + "/history/a").object().value("items").toArray();
        QCOMPARE(items.size(), 1);
        QCOMPARE(items[0].toObject().value("account").toString(), "匿名");

        // A second handler on the same store, differing only in the option, so the 503 comes from
        // the option and not from the data.
        Api closed(*store_, options(false));
        Sent s{"GET", api + "/query_all"};
        const Got refused = send(closed, s);
        QCOMPARE(refused.status, 503);
        QVERIFY(!refused.detail().startsWith("<"));
    }

    void cookieAndSignOut() {
        add_account("li", Role::Editor, "correct horse");
        const Got in = call("POST", api + "/session", sign_in_body("li", "correct horse"));
        QCOMPARE(in.status, 204);
        QVERIFY(in.body.isEmpty());
        const QString set = QString::fromStdString(in.header("Set-Cookie"));
        // 43 characters of the URL-safe base64 alphabet are what 32 bytes take without padding:
        // 256 bits at 6 bits each, rounded up.
        QVERIFY2(QRegularExpression("^brenmoor_session=[A-Za-z0-9_-]{43}; ").match(set).hasMatch(),
                 qPrintable(set));
        for (const char *flag :
             {"; Secure", "; HttpOnly", "; SameSite=Strict", "; Path=/api/v1/ext"}) {
            QVERIFY2(set.contains(flag), qPrintable(set));
        }
        const std::string cookie = cookie_of(in);
        // Only the token's hash is stored.
        const QString token = QString::fromStdString(cookie.substr(cookie.find('=') + 1));
        QCOMPARE(sql_value("SELECT count(*) FROM sessions"), "1");
        QCOMPARE(sql_value("SELECT token_hash FROM sessions"),
                 QString::fromStdString(auth::token_hash(token.toStdString())));

        // The cookie among others, as a browser would send it.
        QCOMPARE(call("GET", api + "/query_all", {}, "theme=dark; " + cookie + "; x=1").status,
                 200);
        // Signing out works on both sides: Max-Age=0 with an empty value makes the browser drop
        // the cookie, and the row is deleted, so a copy of the cookie kept elsewhere gets 401 as
        // well.
        const Got out = call("DELETE", api + "/session", {}, cookie);
        QCOMPARE(out.status, 204);
        QVERIFY(out.header("Set-Cookie").starts_with("brenmoor_session=; "));
        QVERIFY(out.header("Set-Cookie").find("Max-Age=0") != std::string::npos);
        QCOMPARE(call("GET", api + "/query_all", {}, cookie).status, 401); // replayed
        QCOMPARE(sql_value("SELECT count(*) FROM sessions"), "0");
    }

    // A session ends when unused too long, too long after its sign-in, and when its account's
    // role or password changes or the account goes.
    void sessionEnds_data() {
        QTest::addColumn<QString>("how");
        QTest::newRow("idle") << "idle";
        QTest::newRow("absolute") << "absolute";
        QTest::newRow("role changed") << "role";
        QTest::newRow("password changed") << "password";
        QTest::newRow("account removed") << "remove";
    }

    void sessionEnds() {
        QFETCH(QString, how);
        add_account("wang", Role::Editor, "passw0rd!");
        // The second account serves twice. Its session must outlive a change to the first account,
        // and it keeps the register from being empty after "remove", which would open the service
        // to everyone and hide the ended session.
        add_account("other", Role::Editor, "passw0rd!");
        const std::string cookie = signed_in("wang", "passw0rd!");
        const std::string bystander = signed_in("other", "passw0rd!");
        if (how == "idle") {
            // The second request comes 6000 seconds after the sign-in, past the 3600 allowed, and
            // still gets 200, so each use must start the idle time anew. The last step goes one
            // second past the limit.
            now_ += 3000; // used within the idle time: kept
            QCOMPARE(call("GET", api + "/query_all", {}, cookie).status, 200);
            now_ += 3000;
            QCOMPARE(call("GET", api + "/query_all", {}, cookie).status, 200);
            now_ += 3601;
        } else if (how == "absolute") {
            // 24 steps of 3500 make 84000 seconds, below the 86400 allowed. One more makes 87500,
            // past the limit, while the gap since the last use is still under 3600. Only the limit
            // on the whole session can then end it.
            for (int i = 0; i < 24; ++i) { // busy all the time, yet only for a day
                now_ += 3500;
                QCOMPARE(call("GET", api + "/query_all", {}, cookie).status, 200);
                QCOMPARE(call("GET", api + "/query_all", {}, bystander).status, 200);
            }
            now_ += 3500;
        } else if (how == "role") {
            QVERIFY(store_->set_role("wang", Role::Reader));
        } else if (how == "password") {
            QVERIFY(store_->set_password("wang", auth::hash_password("new password")));
        } else {
            QVERIFY(store_->remove_account("wang"));
        }
        const Got g = call("GET", api + "/query_all", {}, cookie);
        QCOMPARE(g.status, 401);
        QVERIFY(!g.detail().startsWith("<"));
        // In the two cases of time the other session has run out as well, so it is checked only
        // where the account was changed.
        if (how != "idle" && how != "absolute") {
            QCOMPARE(call("GET", api + "/query_all", {}, bystander).status, 200);
        }
    }

    // Failures slow further tries of the account and of the address, growing; an unknown
    // account is answered like a wrong password; every sign-in is recorded.
    void signInAbuse() {
        add_account("zhao", Role::Editor, "right password");
        // Sends from a chosen address, because failures are counted for the account and for the
        // address separately and the test must move one count without the other.
        const auto attempt = [&](const QString &user, const QString &password,
                                 const std::string &address = "192.0.2.1") {
            Sent s{"POST", api + "/session", sign_in_body(user, password)};
            s.address = address;
            return send(*api_, s);
        };
        const Got wrong = attempt("zhao", "wrong");
        const Got unknown = attempt("nobody", "wrong", "192.0.2.2");
        QCOMPARE(wrong.status, 401);
        // Status, body and headers are all compared: any difference would tell a caller which
        // accounts exist. The second address keeps the unknown name's failure out of the first
        // address's count.
        QCOMPARE(unknown.status, wrong.status);
        QCOMPARE(unknown.body, wrong.body);
        QCOMPARE(unknown.headers, wrong.headers);

        // With the first try these make four failures for the account, each from a new address, so
        // no address is near its own limit.
        for (int i = 0; i < 3; ++i) {
            QCOMPARE(attempt("zhao", "wrong", "198.51.100." + std::to_string(i)).status, 401);
        }
        // The fifth failure for the account; from a new address the account still waits.
        QCOMPARE(attempt("zhao", "wrong", "198.51.100.9").status, 401);
        std::vector<int> waits;
        for (int i = 0; i < 4; ++i) {
            // The right password is refused too: while the account waits, the password does not
            // count. Refused tries do not lengthen the wait, as the check below shows.
            const Got slowed = attempt("zhao", "right password", "203.0.113.7");
            QCOMPARE(slowed.status, 429);
            QVERIFY(!slowed.detail().startsWith("<"));
            waits.push_back(std::stoi(slowed.header("Retry-After")));
            // Moves on by exactly the seconds announced. The next try is then checked (401, not
            // 429), so Retry-After is long enough, and its failure makes the next wait longer.
            now_ += waits.back();
            QCOMPARE(attempt("zhao", "wrong", "198.51.100.9").status, 401);
        }
        QVERIFY2(
            waits[0] >= 1 && waits[1] > waits[0] && waits[2] > waits[1] && waits[3] > waits[2],
            qPrintable(
                QString("%1 %2 %3 %4").arg(waits[0]).arg(waits[1]).arg(waits[2]).arg(waits[3])));
        now_ += 3600;
        QCOMPARE(attempt("zhao", "right password", "203.0.113.7").status, 204);
        QCOMPARE(attempt("zhao", "wrong", "203.0.113.7").status, 401); // success cleared it

        // One address trying many accounts is slowed too.
        for (int i = 0; i < 5; ++i) {
            QCOMPARE(attempt("guess" + QString::number(i), "x", "192.0.2.99").status, 401);
        }
        QCOMPARE(attempt("zhao", "right password", "192.0.2.99").status, 429);

        QCOMPARE(sql_value("SELECT count(*) FROM history WHERE operation = 'signin'"), "1");
        // The sum: 1 for the first wrong password, 1 for nobody, 3 and 1 up to the fifth failure,
        // 4 in the loop of waits, 1 after the success and 5 guesses make 16. The tries answered
        // with 429 are not recorded.
        QCOMPARE(sql_value("SELECT count(*) FROM history WHERE operation = 'signin_failed'"), "16");
    }

    // Attempts made all at once are counted before any password is checked: only as many as
    // are free get checked, whatever their number.
    void signInsAtOnce() {
        add_account("sun", Role::Editor, "right password");
        std::vector<std::thread> threads;
        std::atomic<int> refused{0};
        std::atomic<int> checked{0};
        // The count must equal the number of threads, or they would wait here for good. It lets
        // them all go at once, so that the tries overlap.
        std::barrier start(12);
        for (int i = 0; i < 12; ++i) {
            // i is captured by value, since the loop changes it while the threads run.
            threads.emplace_back([&, i] {
                Sent s{"POST", api + "/session", sign_in_body("sun", "wrong")};
                s.address = "198.51.100." + std::to_string(i); // each from its own address
                start.arrive_and_wait();
                // Any status other than 429 and 401 adds 0, so an unexpected reply shows as a sum
                // below 12. The threads only count; the checks come after the join, on the test's
                // own thread.
                const int status = send(*api_, s).status;
                (status == 429 ? refused : checked) += status == 429 || status == 401;
            });
        }
        for (std::thread &t : threads) {
            t.join();
        }
        // Five, as in signInAbuse, where the fifth failure starts the wait. The clock stands still
        // during this test, so no wait can end and let a sixth through.
        QCOMPARE(checked.load(), 5);
        QCOMPARE(refused.load(), 7);
        QCOMPARE(sql_value("SELECT count(*) FROM history WHERE operation = 'signin_failed'"), "5");
    }

    // 422 is for a body that cannot be a sign-in at all: not an object, a missing or mistyped
    // field, or a value too long. 401 is for a well-formed one that matches no account.
    void badSignIns_data() {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("status");
        QTest::newRow("no JSON") << QByteArray("user=a") << 422;
        QTest::newRow("array") << QByteArray("[]") << 422;
        QTest::newRow("no password") << QByteArray(R"({"user":"a"})") << 422;
        QTest::newRow("number as user") << QByteArray(R"({"user":1,"password":"x"})") << 422;
        QTest::newRow("over-long user") << sign_in_body(QString(300, 'a'), "secret123") << 422;
        QTest::newRow("over-long password") << sign_in_body("li", QString(1100, 'p')) << 422;
        QTest::newRow("control character in the name") << sign_in_body("l\ni", "secret123") << 401;
        // PostgreSQL would read the name only up to the NUL, as "li".
        QTest::newRow("NUL in the name")
            << QByteArray(R"({"user":"li\u0000x","password":"secret123"})") << 401;
    }

    void badSignIns() {
        QFETCH(QByteArray, body);
        QFETCH(int, status);
        // Must match the password used in the rows, so that those with an odd name are refused for
        // the name alone.
        add_account("li", Role::Editor, "secret123");
        const Got g = call("POST", api + "/session", body);
        QCOMPARE(g.status, status);
        QVERIFY(!g.detail().startsWith("<"));
        QCOMPARE(sql_value("SELECT count(*) FROM sessions"), "0");
    }

    // If-Match on update and delete: the revision the client saw, or a 412 with what is there.
    void revisions() {
        const Got added = call("POST", api + "/add_one", body_of(entry("r", "一", 1, "")));
        const qint64 first = added.object().value("REVISION").toInteger();
        QVERIFY(first > 0);
        QCOMPARE(added.header("ETag"), "\"" + std::to_string(first) + "\"");
        // An empty optional sends no If-Match at all. The tag is passed raw, quotes included, so
        // that malformed ones can be sent too.
        const auto update = [&](std::optional<std::string> tag, const QString &name) {
            Sent s{"PUT", api + "/update_one/r", body_of(entry({}, name, 0, "注"))};
            s.if_match = std::move(tag);
            return send(*api_, s);
        };
        const Got second = update("\"" + std::to_string(first) + "\"", "二");
        QCOMPARE(second.status, 200);
        const qint64 rev2 = second.object().value("REVISION").toInteger();
        QVERIFY(rev2 > first);

        // The first revision again, after the update above has moved the record on. The reply
        // carries the record as it is now, so a client can show it without another request.
        const Got stale = update("\"" + std::to_string(first) + "\"", "旧的");
        QCOMPARE(stale.status, 412);
        QVERIFY(!stale.detail().isEmpty());
        const QJsonObject current = stale.object().value("current").toObject();
        QCOMPARE(current.value("NAME").toString(), "二");
        QCOMPARE(current.value("REVISION").toInteger(), rev2);

        // None of these can be read as one revision: not a number, no quotes, a fraction, empty,
        // two strong tags. They get 400, unlike a well-formed tag that does not match, which gets
        // 412.
        for (const char *bad : {"\"abc\"", "-1", "\"1.5\"", "", "\"1\", \"2\""}) {
            const Got g = update(std::string(bad), "坏");
            QVERIFY2(g.status == 400, bad);
        }
        // A weak tag never matches, even the current revision's.
        QCOMPARE(update("W/\"" + std::to_string(rev2) + "\"", "弱").status, 412);
        // Here a list is accepted: the weak tag is passed over and the one strong tag is current,
        // since the refused update before it changed nothing.
        QCOMPARE(update("W/\"1\", \"" + std::to_string(rev2) + "\"", "列表").status, 200);
        // "*" asks only that the record exists, whatever its revision.
        QCOMPARE(update("*", "三").status, 200);
        QCOMPARE(update(std::nullopt, "四").status, 200); // as before revisions
        // The last updates moved the revision on, so the current one is read from the list, where
        // the record is the only entry.
        const qint64 now_rev = list_of(200, call("GET", api + "/query_all").body)[0]
                                   .toObject()
                                   .value("REVISION")
                                   .toInteger();

        Sent del{"DELETE", api + "/delete_one/r"};
        del.if_match = "\"" + std::to_string(rev2) + "\"";
        QCOMPARE(send(*api_, del).status, 412);
        del.if_match = "\"" + std::to_string(now_rev) + "\"";
        QCOMPARE(send(*api_, del).status, 200);
        // The same tag once more: a record that is gone gives 404, not 412, so its absence is
        // reported ahead of the tag. The update below meets the same rule.
        QCOMPARE(send(*api_, del).status, 404);
        QCOMPARE(update("\"" + std::to_string(now_rev) + "\"", "五").status, 404);
        QCOMPARE(call("GET", api + "/query_all").body, QByteArray("[]"));
    }

    // Two editors with the same revision at once, through two stores as two instances would:
    // exactly one wins, every time.
    void twoEditorsRace() {
        // With its own store, the second handler shares nothing with api_ but the database. The
        // check of the revision and the write must then be one step there; a lock inside one store
        // would not be enough. Declared before the handler that uses it, so it is destroyed after
        // it.
        const std::unique_ptr<Store> other_store = open_again();
        Api other(*other_store, options());
        QCOMPARE(call("POST", api + "/add_one", body_of(entry("lb.test.2", "插件", 1, ""))).status,
                 201);
        // Repeated because a single round may happen to run one after the other and prove nothing.
        for (int round = 0; round < 15; ++round) {
            // Read anew each round, since the winner of the last one has moved the revision.
            const QJsonObject rec =
                list_of(200, call("GET", api + "/query_all").body)[0].toObject();
            const std::string tag = "\"" + std::to_string(rec.value("REVISION").toInteger()) + "\"";
            std::barrier start(2);
            int statuses[2] = {0, 0};
            const auto edit = [&](Api &a, int side) {
                Sent s{"PUT", api + "/update_one/lb.test.2",
                       body_of(entry({}, side ? "改名" : "插件", side ? 1 : -1,
                                     side ? "" : "第二个人的备注"))};
                s.if_match = tag;
                start.arrive_and_wait();
                // Each thread writes only its own element, and both are read after the joins, so
                // no lock is needed.
                statuses[side] = send(a, s).status;
            };
            std::thread t1(edit, std::ref(*api_), 0);
            std::thread t2(edit, std::ref(other), 1);
            t1.join();
            t2.join();
            // Two times 200 would mean that one edit silently overwrote the other; two times 412
            // that neither was stored.
            QVERIFY2((statuses[0] == 200 && statuses[1] == 412) ||
                         (statuses[0] == 412 && statuses[1] == 200),
                     qPrintable(QString("%1 %2").arg(statuses[0]).arg(statuses[1])));
        }
    }

    // Newest first, with the record before and after; paged by "before".
    void history() {
        QCOMPARE(call("POST", api + "/add_one", body_of(entry("h/1 中", "甲", 1, ""))).status, 201);
        QCOMPARE(call("POST", api + "/add_one", body_of(entry("other", "乙", 1, ""))).status, 201);
        // The ID "h/1 中" percent-encoded as one path segment: %2F is the slash, %20 the space and
        // the last three bytes the character in UTF-8. The handler must split the path before
        // decoding, or the slash would cut the ID in two.
        const std::string seg = "/h%2F1%20%E4%B8%AD";
        QCOMPARE(
            call("PUT", api + "/update_one" + seg, body_of(entry({}, "甲二", -1, "有问题"))).status,
            200);
        QCOMPARE(call("PUT", api + "/update_one" + seg, body_of(entry({}, "甲三", -1, ""))).status,
                 200);
        QCOMPARE(call("DELETE", api + "/delete_one" + seg).status, 200);
        QCOMPARE(call("POST", api + "/add_one", body_of(entry("h/1 中", "复活", 0, ""))).status,
                 201);

        const QJsonObject all = call("GET", api + "/history" + seg).object();
        const QJsonArray items = all.value("items").toArray();
        QCOMPARE(all.value("more").toBool(true), false);
        QStringList ops;
        for (const QJsonValue &v : items) {
            ops << v.toObject().value("operation").toString();
        }
        // Entries outlive the record: the one added again under the same ID continues the old
        // history. The record "other" must not appear, which the exact list shows.
        QCOMPARE(ops, (QStringList{"add", "delete", "update", "update", "add"}));
        // Index 2 is the later of the two updates, since the newest entry is at 0.
        const QJsonObject changed = items[2].toObject();
        QCOMPARE(changed.value("before").toObject().value("NAME").toString(), "甲二");
        QCOMPARE(changed.value("after").toObject().value("NAME").toString(), "甲三");
        QCOMPARE(changed.value("after").toObject().value("NOTES").toString(), "");
        QVERIFY(items[1].toObject().value("after").isNull());
        QVERIFY(items[4].toObject().value("before").isNull());
        QVERIFY(QRegularExpression(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$)")
                    .match(changed.value("time").toString())
                    .hasMatch());

        // Pages of two, in the same order.
        QStringList paged;
        std::string next;
        // Five entries in pages of two need three rounds (2, 2, 1). The bound of five keeps a
        // "next" that does not advance from looping forever; the comparison below then fails.
        for (int page = 0; page < 5; ++page) {
            const QJsonObject p = call("GET", api + "/history" + seg + "?limit=2" + next).object();
            for (const QJsonValue &v : p.value("items").toArray()) {
                paged << v.toObject().value("operation").toString();
            }
            if (!p.value("more").toBool()) {
                break;
            }
            next = "&before=" + std::to_string(p.value("next").toInteger());
        }
        QCOMPARE(paged, ops);

        // An ID never used gives an empty list and not an error.
        QCOMPARE(call("GET", api + "/history/unknown").object().value("items").toArray().size(), 0);
        // Just outside the limits on both sides, no number, an unknown name and a name given
        // twice: each is refused and not ignored.
        for (const char *bad :
             {"?limit=0", "?limit=501", "?before=-1", "?limit=x", "?page=2", "?limit=2&limit=3"}) {
            const Got g = call("GET", api + "/history" + seg + bad);
            QVERIFY2(g.status == 400 && !g.detail().startsWith("<"), bad);
        }
    }

    // Changes after a revision, oldest first, deletions included; in batches; a long poll
    // that a change ends; and the faults of the query.
    void changes() {
        const auto changes_since = [&](qint64 since, const std::string &more = {}) {
            return call("GET", api + "/changes?since=" + std::to_string(since) + more).object();
        };
        // The starting revision is asked for and not assumed to be 0, which not every store need
        // begin with.
        const qint64 start = changes_since(0).value("revision").toInteger();
        QCOMPARE(call("POST", api + "/add_one", body_of(entry("a", "甲", 1, ""))).status, 201);
        QCOMPARE(call("POST", api + "/add_one", body_of(entry("b", "乙", 1, ""))).status, 201);
        QCOMPARE(call("PUT", api + "/update_one/a", body_of(entry({}, "甲二", 0, ""))).status, 200);
        QCOMPARE(call("DELETE", api + "/delete_one/b").status, 200);

        const QJsonObject c = changes_since(start);
        const QJsonArray items = c.value("changes").toArray();
        // Four writes but two entries: the feed gives each record once, in its latest state. The
        // add and update of a become one entry with the new name, the add and delete of b one
        // marked deleted. Their order is that of the last change to each.
        QCOMPARE(items.size(), 2);
        QCOMPARE(items[0].toObject().value("NAME").toString(), "甲二");
        QCOMPARE(items[1].toObject().value("ID").toString(), "b");
        QCOMPARE(items[1].toObject().value("deleted").toBool(), true);
        QVERIFY(items[0].toObject().value("REVISION").toInteger() <
                items[1].toObject().value("REVISION").toInteger());
        // The revision to ask from next time is that of the last entry, so nothing is skipped or
        // sent twice.
        QCOMPARE(c.value("revision").toInteger(),
                 items[1].toObject().value("REVISION").toInteger());
        QCOMPARE(c.value("more").toBool(true), false);
        QCOMPARE(changes_since(c.value("revision").toInteger()).value("changes").toArray().size(),
                 0);

        // A revision that the register has not reached yet is refused, as no reply can have given
        // it. A wait of 31 is refused too, while the polls below use 30.
        const std::string beyond = "?since=" + std::to_string(c.value("revision").toInteger() + 1);
        for (const std::string &bad :
             std::vector<std::string>{"?since=-1", "?since=abc", beyond, "?since=0&wait=31",
                                      "?since=0&wait=-1", "?since=0&until=3"}) {
            const Got g = call("GET", api + "/changes" + bad);
            QVERIFY2(g.status == 400 && !g.detail().startsWith("<"), bad.c_str());
        }

        // A long poll is answered by the change that another caller makes while it waits.
        const qint64 head = c.value("revision").toInteger();
        Got polled;
        std::thread poller([&] {
            polled = call("GET", api + "/changes?since=" + std::to_string(head) + "&wait=30");
        });
        // Goes on only once the poll is really waiting. If the add came first, the poll would find
        // the change at once and the test would say nothing about waking it.
        QTRY_COMPARE(store_->change_signal().waiting(), std::size_t{1});
        QCOMPARE(call("POST", api + "/add_one", body_of(entry("c", "丙", 1, ""))).status, 201);
        // polled is written by the other thread, so it may be read only after this join.
        poller.join();
        QCOMPARE(polled.status, 200);
        QCOMPARE(polled.object().value("changes").toArray().size(), 1);
        QCOMPARE(polled.object().value("changes").toArray()[0].toObject().value("ID").toString(),
                 "c");

        // Stopping the service ends a wait at once, with nothing new.
        const qint64 last = polled.object().value("revision").toInteger();
        Got stopped;
        std::thread waiting([&] {
            stopped = call("GET", api + "/changes?since=" + std::to_string(last) + "&wait=30");
        });
        // Again the wait must have begun, so that it is the stop that ends it.
        QTRY_COMPARE(store_->change_signal().waiting(), std::size_t{1});
        // The waiting request gets an ordinary 200 with no changes, not an error, so a client can
        // simply ask again. Nothing uses this handler after that; the next test gets a new one.
        api_->stop_waiting();
        waiting.join();
        QCOMPARE(stopped.status, 200);
        QCOMPARE(stopped.object().value("changes").toArray().size(), 0);
    }

    // More than one batch: the first says more follow and where to go on from.
    void changeBatches() {
        std::vector<Record> records;
        // 1005 records are one full batch of 1000 and 5 over, the least that shows both a cut and
        // a remainder clearly.
        for (int i = 0; i < 1005; ++i) {
            records.push_back(
                Record{"id-" + std::to_string(i), "名", 1, "2026-01-01T00:00:00Z", "", 0});
        }
        // Seeded through the store in one call. The records get their revisions in the order of
        // the vector, so id-0 comes first in the feed and id-1004 last.
        QCOMPARE(store_->seed_if_empty(records), records.size());
        const QJsonObject first = call("GET", api + "/changes?since=0").object();
        QCOMPARE(first.value("more").toBool(), true);
        const QJsonArray a = first.value("changes").toArray();
        QCOMPARE(a.size(), 1000);
        QCOMPARE(a[0].toObject().value("ID").toString(), "id-0");
        // Goes on from the revision in the first reply. That must be the last one sent and not the
        // register's newest, or the remaining five would be lost.
        const QJsonObject rest =
            call("GET",
                 api + "/changes?since=" + std::to_string(first.value("revision").toInteger()))
                .object();
        QCOMPARE(rest.value("more").toBool(true), false);
        QCOMPARE(rest.value("changes").toArray().size(), 5);
        QCOMPARE(rest.value("changes").toArray()[4].toObject().value("ID").toString(), "id-1004");
    }

    // The list's ETag is the register's revision: a refresh of an unchanged register is 304.
    void listRevalidation() {
        const Got first = call("GET", api + "/query_all");
        const std::string tag = first.header("ETag");
        QVERIFY(QRegularExpression("^\"\\d+\"$").match(QString::fromStdString(tag)).hasMatch());
        Sent s{"GET", api + "/query_all"};
        s.if_none_match = tag;
        const Got same = send(*api_, s);
        QCOMPARE(same.status, 304);
        QVERIFY(same.body.isEmpty());
        QCOMPARE(same.header("ETag"), tag);
        // One match anywhere in the list is enough for a 304.
        s.if_none_match = "\"999999\", " + tag;
        QCOMPARE(send(*api_, s).status, 304);
        // If-None-Match compares weakly, so W/ makes no difference here, whereas If-Match in
        // revisions() never accepts a weak tag.
        s.if_none_match = "W/" + tag; // as a compressing proxy passes it on
        QCOMPARE(send(*api_, s).status, 304);

        QCOMPARE(call("POST", api + "/add_one", body_of(entry("n", "新", 1, ""))).status, 201);
        // The tag from before the add is now out of date, so the whole list comes again under a
        // new tag.
        s.if_none_match = tag;
        const Got changed = send(*api_, s);
        QCOMPARE(changed.status, 200);
        QVERIFY(changed.header("ETag") != tag);
        QCOMPARE(list_of(changed.status, changed.body).size(), 1);
    }

    // A change whose history entry cannot be written is not stored either.
    void changeAndHistoryTogether() {
        QCOMPARE(call("POST", api + "/add_one", body_of(entry("keep", "原样", 1, ""))).status, 201);
        // The two stores keep the register's revision in tables of different names.
        const QString revision_before =
            sql_value(scratch_ ? "SELECT revision FROM register_revision"
                               : "SELECT revision FROM register_state");
        // A trigger that fails every insert into history, so that the change itself would succeed
        // and only its entry cannot be written. 53100 is PostgreSQL's code for a full disk, which
        // lets the handler tell it from a refused value.
        const QString refuse =
            scratch_ ? "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                       "RAISE EXCEPTION 'disk full' USING ERRCODE = '53100'; END $$; "
                       "CREATE TRIGGER refuse BEFORE INSERT ON history FOR EACH ROW EXECUTE "
                       "FUNCTION refuse();"
                     : "CREATE TRIGGER refuse BEFORE INSERT ON history BEGIN "
                       "SELECT RAISE(ABORT, 'disk trouble'); END;";
        QCOMPARE(sql_exec(refuse.toUtf8()), QString());
        const QJsonArray before = list_of(200, call("GET", api + "/query_all").body);
        // One change of each kind, since each must undo its own write. The list is evaluated in
        // order, and as none of them is stored, each meets the same register.
        const std::vector<Got> failed{
            call("PUT", api + "/update_one/keep", body_of(entry({}, "改了", 0, "x"))),
            call("DELETE", api + "/delete_one/keep"),
            call("POST", api + "/add_one", body_of(entry("new", "新", 1, ""))),
        };
        for (const Got &g : failed) {
            // SQLite can only refuse the row from a trigger; PostgreSQL reports a full disk.
            QVERIFY2(g.status == (scratch_ ? 503 : 422) && !g.detail().startsWith("<"),
                     g.body.constData());
        }
        // Compares whole records, revisions included, so a change undone only in part would show.
        QCOMPARE(list_of(200, call("GET", api + "/query_all").body), before);
        // The one entry is from the add at the start, made before the trigger.
        QCOMPARE(sql_value("SELECT count(*) FROM history"), "1");
        // The revision must not move either: the list's ETag and the change feed depend on it and
        // would announce a change that never happened.
        QCOMPARE(sql_value(scratch_ ? "SELECT revision FROM register_revision"
                                    : "SELECT revision FROM register_state"),
                 revision_before);
    }
};

// A main with QCoreApplication and no GUI, so the tests run on a machine without a display.
QTEST_GUILESS_MAIN(TstServiceAccounts)
#include "tst_service_accounts.moc"

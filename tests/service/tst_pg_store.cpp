// What only the PostgreSQL store has, in process against the test cluster: several stores on
// one database (as several service instances), connections that the server drops, changes
// that it rolls back, the pool's bound, the schema set-up when several start at once, and
// passwords kept out of every text.
// The answers that both stores share are tested in tst_service_core.

#include "pg_scratch.h"
#include "service_requests.h"

#include "api.h"
#include "pg_store.h"

#include <QtTest>

#include <atomic>
#include <barrier>
#include <memory>
#include <thread>
#include <vector>

using brenmoor::service::Api;
using brenmoor::service::PgOptions;
using brenmoor::service::PgStore;
using brenmoor::service::redact_uri;
using brenmoor::service::Reply;
using brenmoor::service::StoreError;
using brenmoor::service::StoreFailure;

namespace {

using namespace servicetest;

const std::string api = "/api/v1/ext";

Answer call(Api &a, const std::string &method, const std::string &target,
            const QByteArray &body = {}) {
    const Reply r = a.handle(method, target, std::string_view(body.data(), body.size()));
    Answer out;
    out.status = r.status;
    out.body = QByteArray::fromStdString(r.body_text());
    return out;
}

QStringList ids_in(Api &a) {
    const Answer got = call(a, "GET", api + "/query_all");
    QStringList ids;
    for (const QJsonValue &v : list_of(got.status, got.body)) {
        ids << v.toObject().value("ID").toString();
    }
    return ids;
}

QByteArray adding(const QString &id) {
    return body_of(entry(id, "名称", 1, ""));
}

} // namespace

class TstPgStore : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<PgScratch> scratch_;

    // The scratch schema's URI under an application name of its own, so that this test can
    // find its store's connections among the server's.
    std::string uri() const { return scratch_->uri() + "&application_name=" + scratch_->schema(); }

    QByteArray backends_sql(const char *what) const {
        return QByteArray("SELECT ") + what + " FROM pg_stat_activity WHERE application_name = '" +
               QByteArray::fromStdString(scratch_->schema()) + "'";
    }

    // The server's process of the store's connection that waits for a lock; 0 when none does.
    QString waiting_backend(PgClient &admin) const {
        return admin.value(backends_sql("coalesce(max(pid), 0)") + " AND wait_event_type = 'Lock'");
    }

private slots:
    void init() {
        scratch_ = std::make_unique<PgScratch>();
        QVERIFY2(scratch_->error().isEmpty(), qPrintable(scratch_->error()));
    }

    void cleanup() { scratch_.reset(); }

    // Two stores on one database behave as one register: what one writes the other lists at
    // once, though it keeps its list between writes; one ID added through both at once is
    // stored once; an update or delete that races a delete gets 404, never a failure.
    void twoStoresOneDatabase() {
        PgStore first_store(uri());
        PgStore second_store(uri());
        Api first(first_store);
        Api second(second_store);

        QCOMPARE(ids_in(second), QStringList());
        QCOMPARE(call(first, "POST", api + "/add_one", adding("a")).status, 201);
        QCOMPARE(ids_in(second), QStringList{"a"});
        QCOMPARE(call(second, "PUT", api + "/update_one/a", body_of(entry({}, "新", 0, ""))).status,
                 200);
        const Answer listed = call(first, "GET", api + "/query_all");
        QCOMPARE(listed.json().array().at(0).toObject().value("NAME").toString(), "新");
        QCOMPARE(call(second, "POST", api + "/add_one", adding("b")).status, 201);
        QCOMPARE(call(first, "DELETE", api + "/delete_one/a").status, 200);
        QCOMPARE(ids_in(second), QStringList{"b"});
        QCOMPARE(ids_in(first), QStringList{"b"});

        constexpr int rounds = 30;
        std::vector<int> statuses[2];
        std::barrier start(2);
        const auto race = [&](Api &mine, int side) {
            for (int round = 0; round < rounds; ++round) {
                const std::string id = "r" + std::to_string(round);
                start.arrive_and_wait();
                statuses[side].push_back(
                    call(mine, "POST", api + "/add_one", adding(QString::fromStdString(id)))
                        .status);
                start.arrive_and_wait();
                // Both delete, or one updates while the other deletes.
                const bool updates = side == 0 && round % 2 == 1;
                statuses[side].push_back(
                    updates ? call(mine, "PUT", api + "/update_one/" + id,
                                   body_of(entry({}, "改", 1, "")))
                                  .status
                            : call(mine, "DELETE", api + "/delete_one/" + id).status);
            }
        };
        std::thread other([&] { race(second, 1); });
        race(first, 0);
        other.join();

        for (int round = 0; round < rounds; ++round) {
            const int add0 = statuses[0][2 * round];
            const int add1 = statuses[1][2 * round];
            QVERIFY2((add0 == 201 && add1 == 409) || (add0 == 409 && add1 == 201),
                     qPrintable(QString("round %1: %2 and %3").arg(round).arg(add0).arg(add1)));
            const int change0 = statuses[0][2 * round + 1];
            const int delete1 = statuses[1][2 * round + 1];
            QCOMPARE(delete1 == 200 || delete1 == 404, true);
            QCOMPARE(change0 == 200 || change0 == 404, true);
            if (round % 2 == 0) { // two deletes: exactly one found the record
                QCOMPARE(change0 + delete1, 200 + 404);
            } else { // the update came before the delete, or found nothing
                QCOMPARE(delete1, 200);
            }
        }
        QCOMPARE(ids_in(first), QStringList{"b"});
        QCOMPARE(ids_in(second), QStringList{"b"});
    }

    // Idle connections that the server closed are replaced before use; a read whose connection
    // breaks under way is read again; a change whose connection breaks under way is answered
    // 503, since it may or may not have been stored.
    void lostConnections() {
        PgOptions options;
        options.statement_timeout = std::chrono::seconds(30); // the waits here end by events
        PgStore store(uri(), options);
        Api service(store);
        PgClient admin(scratch_->uri());
        QVERIFY(admin.ok());

        QCOMPARE(call(service, "POST", api + "/add_one", adding("before")).status, 201);
        QCOMPARE(ids_in(service), QStringList{"before"});
        QCOMPARE(admin.exec(backends_sql("pg_terminate_backend(pid)")), QString());
        QTRY_COMPARE(admin.value(backends_sql("count(*)")), "0");
        QCOMPARE(call(service, "POST", api + "/add_one", adding("after")).status, 201);
        QCOMPARE(ids_in(service), (QStringList{"before", "after"}));

        // A change waits behind another client's lock, and its connection is cut.
        PgClient locker(scratch_->uri());
        QCOMPARE(locker.exec("BEGIN; LOCK TABLE extensions IN EXCLUSIVE MODE"), QString());
        Answer cut;
        std::thread writer([&] { cut = call(service, "POST", api + "/add_one", adding("cut")); });
        QTRY_VERIFY(waiting_backend(admin) != "0");
        QCOMPARE(admin.exec("SELECT pg_terminate_backend(" + waiting_backend(admin).toUtf8() + ")"),
                 QString());
        writer.join();
        QCOMPARE(cut.status, 503);
        QCOMPARE(detail_in(cut.body), "与数据库的连接中断，无法确认修改是否已保存，请刷新后查看");
        QCOMPARE(locker.exec("ROLLBACK"), QString());

        // A read waits behind a lock that stops readers too; its connection is cut once, and
        // the read is made again on a new one.
        QCOMPARE(call(service, "DELETE", api + "/delete_one/after").status, 200); // a new list
        QCOMPARE(locker.exec("BEGIN; LOCK TABLE extensions IN ACCESS EXCLUSIVE MODE"), QString());
        Answer read;
        std::thread reader([&] { read = call(service, "GET", api + "/query_all"); });
        QTRY_VERIFY(waiting_backend(admin) != "0");
        const QString first_pid = waiting_backend(admin);
        QCOMPARE(admin.exec("SELECT pg_terminate_backend(" + first_pid.toUtf8() + ")"), QString());
        QTRY_VERIFY(waiting_backend(admin) != "0" && waiting_backend(admin) != first_pid);
        QCOMPARE(locker.exec("ROLLBACK"), QString());
        reader.join();
        QCOMPARE(list_of(read.status, read.body).size(), 1);
    }

    // A pool of one: while its connection waits on a lock, a second request waits for the
    // pool up to its bound and is answered 503; the first then completes.
    void poolBound() {
        PgOptions options;
        options.pool_size = 1;
        options.wait_timeout = std::chrono::milliseconds(200);
        options.statement_timeout = std::chrono::seconds(30);
        PgStore store(uri(), options);
        Api service(store);
        PgClient admin(scratch_->uri());
        PgClient locker(scratch_->uri());
        QCOMPARE(locker.exec("BEGIN; LOCK TABLE extensions IN EXCLUSIVE MODE"), QString());

        Answer added;
        std::thread writer([&] { added = call(service, "POST", api + "/add_one", adding("a")); });
        QTRY_VERIFY(waiting_backend(admin) != "0");
        const Answer waited = call(service, "GET", api + "/query_all");
        QCOMPARE(waited.status, 503);
        QCOMPARE(detail_in(waited.body), "数据库繁忙，请稍后重试");
        QCOMPARE(admin.value(backends_sql("count(*)")), "1");
        QCOMPARE(locker.exec("ROLLBACK"), QString());
        writer.join();
        QCOMPARE(added.status, 201);
        QCOMPARE(ids_in(service), QStringList{"a"});
    }

    void rolledBack_data() {
        QTest::addColumn<QByteArray>("state");
        QTest::addColumn<int>("failures");
        QTest::addColumn<int>("status");
        QTest::newRow("serialization failure, then stored") << QByteArray("40001") << 2 << 201;
        QTest::newRow("deadlock, then stored") << QByteArray("40P01") << 2 << 201;
        QTest::newRow("serialization failure every time") << QByteArray("40001") << 3 << 503;
    }

    // A change that the server rolled back (serialization failure, deadlock) changed nothing,
    // so it is made again, up to the bound in all; past it the answer is 503 and nothing is
    // stored. The failures come from a trigger that counts its calls in a sequence, which a
    // rollback does not undo.
    void rolledBack() {
        QFETCH(QByteArray, state);
        QFETCH(int, failures);
        QFETCH(int, status);
        PgOptions options;
        QCOMPARE(options.attempts, 3);
        PgStore store(uri(), options);
        Api service(store);
        PgClient admin(scratch_->uri());
        QCOMPARE(admin.exec("CREATE SEQUENCE calls; "
                            "CREATE FUNCTION fail_first() RETURNS trigger LANGUAGE plpgsql AS $$ "
                            "BEGIN IF nextval('calls') <= " +
                            QByteArray::number(failures) +
                            " THEN RAISE EXCEPTION 'made to fail' USING ERRCODE = '" + state +
                            "'; END IF; RETURN NEW; END $$; "
                            "CREATE TRIGGER fail_first BEFORE INSERT ON extensions FOR EACH ROW "
                            "EXECUTE FUNCTION fail_first()"),
                 QString());

        const Answer added = call(service, "POST", api + "/add_one", adding("a"));
        QCOMPARE(added.status, status);
        QCOMPARE(admin.value("SELECT last_value FROM calls"), "3");
        if (status == 503) {
            QCOMPARE(detail_in(added.body), "数据库繁忙，请稍后重试");
            QCOMPARE(ids_in(service), QStringList());
        } else {
            QCOMPARE(ids_in(service), QStringList{"a"});
        }
    }

    // Services that start at once on a new database set it up once; a database set up by a
    // newer service is refused rather than misread.
    void schemaSetUp() {
        constexpr int starting = 4;
        std::atomic<int> failed{0};
        std::vector<std::thread> threads;
        std::barrier start(starting);
        for (int i = 0; i < starting; ++i) {
            threads.emplace_back([&] {
                start.arrive_and_wait();
                try {
                    PgStore store(uri());
                    store.generation();
                } catch (const StoreError &) {
                    ++failed;
                }
            });
        }
        for (std::thread &t : threads) {
            t.join();
        }
        QCOMPARE(failed.load(), 0);
        PgClient admin(scratch_->uri());
        QCOMPARE(admin.value("SELECT count(*) FROM service_schema"), "2");

        QCOMPARE(admin.exec("INSERT INTO service_schema (version) VALUES (99)"), QString());
        try {
            PgStore store(uri());
            QFAIL("a schema of a newer service was accepted");
        } catch (const StoreError &e) {
            QVERIFY2(QString(e.what()).contains("newer service (schema version 99"), e.what());
        }
    }

    // A database that cannot be reached fails at start, and the message shows the URI
    // without its password.
    void unreachable() {
        const std::string uri = "postgresql://someone:s3cr%65t@/nowhere?host=/nonexistent&"
                                "password=other-secret&connect_timeout=2";
        try {
            PgStore store(uri);
            QFAIL("a store without a server");
        } catch (const StoreError &e) {
            QCOMPARE(e.kind(), StoreFailure::Unavailable);
            const QString text = e.what();
            QVERIFY2(text.contains("postgresql://someone@/nowhere?host=/nonexistent&"
                                   "connect_timeout=2"),
                     e.what());
            for (const char *secret : {"s3cr", "secret", "other-secret"}) {
                QVERIFY2(!text.contains(secret), e.what());
            }
        }
    }

    void redaction_data() {
        QTest::addColumn<QString>("uri");
        QTest::addColumn<QString>("shown");
        QTest::newRow("no password") << "postgresql://u@h:5432/db?sslmode=require"
                                     << "postgresql://u@h:5432/db?sslmode=require";
        QTest::newRow("in the user part") << "postgresql://u:p%40ss@h/db"
                                          << "postgresql://u@h/db";
        QTest::newRow("empty user") << "postgres://:pw@h/db"
                                    << "postgres://@h/db";
        QTest::newRow("parameter alone") << "postgresql:///db?password=pw"
                                         << "postgresql:///db";
        QTest::newRow("parameter first") << "postgresql:///db?password=pw&host=/run"
                                         << "postgresql:///db?host=/run";
        QTest::newRow("parameter last") << "postgresql:///db?host=/run&password=pw"
                                        << "postgresql:///db?host=/run";
        QTest::newRow("parameter name encoded") << "postgresql:///db?pass%77ord=pw&a=b"
                                                << "postgresql:///db?a=b";
        QTest::newRow("both") << "postgresql://u:x@h?password=y&password=z"
                              << "postgresql://u@h";
    }

    void redaction() {
        QFETCH(QString, uri);
        QFETCH(QString, shown);
        QCOMPARE(QString::fromStdString(redact_uri(uri.toStdString())), shown);
    }
};

QTEST_GUILESS_MAIN(TstPgStore)
#include "tst_pg_store.moc"

// The service's request handler in process, over each store: a real SQLite register in a
// temporary folder, and a schema of its own in the test PostgreSQL cluster. Each request goes
// straight into Api as (method, target, body), with no TLS and no process in between; every
// case runs once per store, and both must give the same answers. What only the HTTPS front
// decides is tested on the real executable (tst_service).

#include "pg_scratch.h"
#include "service_requests.h"

#include "api.h"
#include "list_cache.h"
#include "pg_store.h"
#include "sqlite_store.h"

#include <sqlite3.h>
#include <zlib.h>

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QtTest>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

using brenmoor::service::Api;
using brenmoor::service::Encoding;
using brenmoor::service::ListCache;
using brenmoor::service::PgOptions;
using brenmoor::service::PgStore;
using brenmoor::service::Record;
using brenmoor::service::Reply;
using brenmoor::service::Request;
using brenmoor::service::SqliteStore;
using brenmoor::service::Store;
using brenmoor::service::StoreError;
using brenmoor::service::StoreFailure;

namespace {

// Base path that the tests put in front of an operation's name. The data tables spell the whole
// path out instead, because some of their rows test the base path itself, such as
// "/api/v1/extquery_all".
const std::string api = "/api/v1/ext";

using namespace servicetest;

// A second connection to the register's SQLite file, as another program would hold it.
class OtherConnection {
public:
    // SQLITE_OPEN_CREATE is left out on purpose of the flags: a wrong path then gives an error at
    // the first exec() rather than a new, empty database.
    explicit OtherConnection(const QString &path) {
        sqlite3_open_v2(path.toUtf8().constData(), &db_, SQLITE_OPEN_READWRITE, nullptr);
    }
    ~OtherConnection() { sqlite3_close(db_); } // an open transaction is rolled back
    // The object owns its handle, and a copy would close the same one a second time.
    OtherConnection(const OtherConnection &) = delete;
    OtherConnection &operator=(const OtherConnection &) = delete;

    // Empty on success, else SQLite's message.
    QString exec(const QByteArray &sql) {
        // With no place given for an error text, sqlite3_exec allocates none, so nothing has to be
        // freed here; the message is read from the connection.
        if (sqlite3_exec(db_, sql.constData(), nullptr, nullptr, nullptr) == SQLITE_OK) {
            return {};
        }
        // SQLite owns this text and may overwrite it at the next call on the connection, so it is
        // copied into a QString before returning.
        return QString::fromUtf8(sqlite3_errmsg(db_));
    }

private:
    sqlite3 *db_ = nullptr;
};

} // namespace

// A gzip member read back by zlib itself; empty when it is not one.
std::string gunzip(const std::string &gz) {
    // Zeroed, so that zlib uses its default allocator and starts with no input.
    z_stream z{};
    // 15 is the largest window (32 KB) and 16 more tells zlib to accept a gzip header and trailer
    // only, so a bare zlib or deflate stream fails here instead of passing for gzip.
    if (inflateInit2(&z, 16 + 15) != Z_OK) {
        return {};
    }
    std::string out;
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(gz.data()));
    z.avail_in = static_cast<uInt>(gz.size());
    int rc = Z_OK;
    char buf[65536];
    // Each round gets a whole empty buffer, so Z_OK means that there may be more to come. The loop
    // ends at Z_STREAM_END, or at an error; input that is cut short ends it too, with Z_BUF_ERROR,
    // once inflate can make no more progress.
    while (rc == Z_OK) {
        z.next_out = reinterpret_cast<Bytef *>(buf);
        z.avail_out = sizeof buf;
        rc = inflate(&z, Z_NO_FLUSH);
        // Only the part that inflate filled is kept: with 100 bytes of room left over, 65536 - 100
        // = 65436 bytes are appended.
        out.append(buf, sizeof buf - z.avail_out);
    }
    // The stream must have reached its end, with its checksum verified by zlib, and must use up
    // all the input. Bytes after the member therefore count as a failure as well.
    const bool whole = rc == Z_STREAM_END && z.avail_in == 0;
    inflateEnd(&z);
    return whole ? out : std::string();
}

// The kept answer's gzip form unpacks to its identity form, byte for byte.
bool both_encodings_match(ListCache &cache) {
    // One snapshot serves both comparisons, so the two forms belong to the same answer even if the
    // list changes meanwhile. A failed gunzip() gives an empty text, which cannot equal a list, as
    // the shortest list is "[]".
    const auto body = cache.snapshot().body;
    return gunzip(body->text(Encoding::Gzip)) == body->text(Encoding::Identity);
}

// Runs each test against a register of its own. The global data table picks the store, init()
// builds the store and an Api on top of it, and cleanup() takes them down again. Most tests send
// requests through the Api with call() and list(); the list cache tests write to the store
// directly and keep a ListCache of their own, which they compare with fresh_list(), a list built
// by a second store on the same register.
class TstServiceCore : public QObject {
    Q_OBJECT

private:
    // One folder for the whole run; its files are told apart by count_, so no test meets the
    // register of an earlier one.
    QTemporaryDir tmp_;
    int count_ = 0;
    QString path_;                       // SQLite
    // Also the mark of the current store: it is null while a test runs on SQLite, and the helpers
    // choose by it. path_ cannot serve for that, as it keeps its last value.
    std::unique_ptr<PgScratch> scratch_; // PostgreSQL
    std::unique_ptr<Store> store_;
    std::unique_ptr<Api> api_;

    // A write that meets another connection's lock fails after this, not after seconds.
    static constexpr std::chrono::milliseconds busy_timeout{20};

    // Short limits, so that a write held up by another connection's lock is given up after a
    // quarter of a second and the test can look at the answer.
    static PgOptions pg_options() {
        PgOptions o;
        o.statement_timeout = std::chrono::milliseconds(250);
        o.wait_timeout = std::chrono::milliseconds(250);
        return o;
    }

    // Reads the column named "postgresql" of the global table, so both_stores() must have set it
    // up and the name here has to stay the same as there.
    static bool on_postgresql() {
        QFETCH_GLOBAL(bool, postgresql);
        return postgresql;
    }

    // Another store on the same register, as a second service would open it.
    std::unique_ptr<Store> open_again() const {
        // Two stores on one register share nothing in memory, so whatever the second one returns
        // was read from the database.
        if (scratch_) {
            return std::make_unique<PgStore>(scratch_->uri(), pg_options());
        }
        return std::make_unique<SqliteStore>(path_.toStdString(), busy_timeout);
    }

    // The list as a cache of another store on the register builds it from nothing.
    std::string fresh_list() const {
        // The store is declared first because the cache works on it and must be gone before it.
        // The text is returned by value, since both are destroyed on return.
        const std::unique_ptr<Store> other = open_again();
        return ListCache(*other).snapshot().body->text(Encoding::Identity);
    }

    // The namespace has to be written out: this method hides the free function of the same name,
    // and a plain call would look for it only in the class.
    Answer call(const std::string &method, const std::string &target, const QByteArray &body = {}) {
        return servicetest::call(*api_, method, target, body);
    }

    // Goes through the Api and so sees the list as a client does, kept answer included. Use
    // fresh_list() where the database itself must be asked.
    QJsonArray list() {
        const Answer a = call("GET", api + "/query_all");
        return list_of(a.status, a.body);
    }

private slots:
    // Data given to initTestCase is global in QtTest: every test below, with each of its own rows,
    // is run once for each row added here.
    void initTestCase_data() { both_stores(); }

    void initTestCase() { QVERIFY(tmp_.isValid()); }

    void init() {
        cleanup(); // QtTest skips cleanup() after a failed init()
        if (on_postgresql()) {
            scratch_ = std::make_unique<PgScratch>();
            // On failure this returns from init() at once, so no store is opened on a schema that
            // was not made.
            QVERIFY2(scratch_->error().isEmpty(), qPrintable(scratch_->error()));
            store_ = std::make_unique<PgStore>(scratch_->uri(), pg_options());
        } else {
            // The counter goes up at every init(), so each row of a data-driven test also starts
            // with a new file.
            path_ = tmp_.filePath(QString("register-%1.sqlite").arg(++count_));
            store_ = std::make_unique<SqliteStore>(path_.toStdString(), busy_timeout);
        }
        // The Api refers to the store, so it is made last and, in cleanup(), released first.
        api_ = std::make_unique<Api>(*store_);
    }

    void cleanup() {
        // Users go before what they use: the Api before its store, and the store before the schema
        // it is connected to. Resetting an empty pointer does nothing, so this may run twice or
        // after an init() that stopped halfway.
        api_.reset();
        store_.reset();
        scratch_.reset();
    }

    // One register followed through add, update, delete and add again. Each part builds on the
    // records left by the one before, so the order of the blocks matters.
    void operations() {
        QCOMPARE(list(), QJsonArray());

        // Cut to whole seconds, like the date in the answer. With milliseconds kept, a record
        // added at 12:00:00.700 and dated 12:00:00 would seem older than a "before" of
        // 12:00:00.500.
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
        // keys() is sorted by name, so this checks the exact set of members, whatever their order
        // in the reply. EXTRA must not be among them.
        QCOMPARE(stored.keys(),
                 (QStringList{"ID", "NAME", "NOTES", "REVISION", "SAFE", "UPDATE_DATE"}));
        QCOMPARE(stored.value("ID").toString(), "com.example.one");
        QCOMPARE(stored.value("NAME").toString(), "一号插件");
        // 99 is returned when the member is absent or is no integer. It is no valid mark, so such
        // a reply cannot pass; with the usual default of 0 the check for mark 0 further down would
        // prove nothing.
        QCOMPARE(stored.value("SAFE").toInt(99), -1);
        QCOMPARE(stored.value("NOTES").toString(), "第一行\n第二行");
        const QString date = stored.value("UPDATE_DATE").toString();
        QVERIFY2(QRegularExpression(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$)").match(date).hasMatch(),
                 qPrintable(date));
        const QDateTime when = QDateTime::fromString(date, Qt::ISODate);
        // now() is read again here, after the reply, so the date must lie between the two
        // readings. This also rules out the 1999 date that the client sent.
        QVERIFY2(when >= before && when <= now(), qPrintable(date));
        // Compares whole objects: the list must show the record exactly as the reply to the add
        // gave it, with the same date and revision.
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
        // Not "later than": the add and the update often fall within the same second and then
        // carry the same date.
        QVERIFY(QDateTime::fromString(changed.value("UPDATE_DATE").toString(), Qt::ISODate) >=
                when);
        QCOMPARE(list(), QJsonArray{changed});

        // The list keeps insertion order, also after a delete.
        for (const char *id : {"b", "c", "d"}) {
            QCOMPARE(call("POST", api + "/add_one", body_of(entry(id, "n", 1, ""))).status, 201);
        }
        const Answer deleted = call("DELETE", api + "/delete_one/b");
        QCOMPARE(deleted.status, 200);
        QCOMPARE(deleted.json().object(), (QJsonObject{{"ID", "b"}, {"deleted", true}}));
        // The ID was freed by the delete, so this is a plain add and not a conflict, and the
        // record takes a new place at the end.
        QCOMPARE(call("POST", api + "/add_one", body_of(entry("b", "n", -2, ""))).status, 201);
        QStringList order;
        for (const QJsonValue &v : list()) {
            order << v.toObject().value("ID").toString();
        }
        // "b" was added before "c" and "d" but now follows them: its old place is not given back.
        QCOMPARE(order, (QStringList{"com.example.one", "c", "d", "b"}));

        // HEAD is answered as GET; the front leaves the body out.
        const Answer head = call("HEAD", api + "/query_all");
        QCOMPARE(head.status, 200);
        QCOMPARE(head.json().array().size(), 4);
    }

    // Each row is a request with the status and the exact message it must be refused with. The
    // rows count on a record "existing" being in the register, and on none named "new" or
    // "missing".
    void failures_data() {
        add_request_columns();

        const QByteArray add = "/api/v1/ext/add_one";
        const QByteArray update = "/api/v1/ext/update_one/existing";
        const QByteArray good_update = R"({"NAME":"x","SAFE":1,"NOTES":""})";
        // The value is pasted in as raw JSON, so a row can send any type or spelling:
        // adding("1.5") gives "SAFE":1.5, and a text needs its own quotes.
        const auto adding = [](const QByteArray &safe) {
            return R"({"ID":"new","NAME":"x","SAFE":)" + safe + R"(,"NOTES":""})";
        };
        const auto row = request_row;
        // This hint belongs to update_one and delete_one alone, where a raw "/" within an ID makes
        // an extra segment. Other unknown paths get the message without it.
        const QString one_segment = "（插件 ID 必须是一个路径段，其中的“/”应编码为 %2F）";
        const QString no_query =
            "请求路径不能带查询字符串或片段（插件 ID 中的“?”和“#”应经过百分号编码）";
        const QString not_integer = "字段 SAFE 必须是整数";
        const QString not_a_mark = "无效，只能是 1、0、-1 或 -2";

        row("add: ID exists", "POST", add, R"({"ID":"existing","NAME":"x","SAFE":1,"NOTES":""})",
            409, "插件 ID 已存在：existing");
        row("update: unknown ID", "PUT", "/api/v1/ext/update_one/missing", good_update, 404,
            "未找到插件：missing");
        row("delete: unknown ID", "DELETE", "/api/v1/ext/delete_one/missing", "", 404,
            "未找到插件：missing");

        // A raw "/", "?" or "#" after an existing ID must not reach that record.
        row("update: raw slash after an ID", "PUT", update + "/x", good_update, 404,
            "未知路径：/api/v1/ext/update_one/existing/x" + one_segment);
        row("delete: raw slash after an ID", "DELETE", "/api/v1/ext/delete_one/existing/", "", 404,
            "未知路径：/api/v1/ext/delete_one/existing/" + one_segment);
        row("delete: raw question mark", "DELETE", "/api/v1/ext/delete_one/existing?x", "", 400,
            no_query);
        row("delete: raw number sign", "DELETE", "/api/v1/ext/delete_one/existing#x", "", 400,
            no_query);
        // "%2" has only one hex digit. It is refused instead of being taken literally, so the
        // request cannot end up at a record with a similar ID.
        row("delete: bad percent escape", "DELETE", "/api/v1/ext/delete_one/existing%2", "", 400,
            "插件 ID 的百分号编码无效");
        row("update: no ID segment", "PUT", "/api/v1/ext/update_one/", good_update, 404,
            "未知路径：/api/v1/ext/update_one/" + one_segment);
        row("unknown path", "GET", "/api/v1/ext/query", "", 404, "未知路径：/api/v1/ext/query");
        row("query_all with a slash after it", "GET", "/api/v1/ext/query_all/", "", 404,
            "未知路径：/api/v1/ext/query_all/");
        // The base path must be followed by "/": a plain comparison of the first characters would
        // take this for query_all.
        row("operation outside the base path", "GET", "/api/v1/extquery_all", "", 404,
            "未知路径：/api/v1/extquery_all");
        row("unknown path outside the API", "GET", "/", "", 404, "未知路径：/");

        row("wrong method: query_all", "POST", "/api/v1/ext/query_all", "{}", 405,
            "该路径不支持 POST 请求，应使用 GET");
        row("wrong method: add_one", "GET", add, "", 405, "该路径不支持 GET 请求，应使用 POST");
        // HEAD stands in for GET only where GET is allowed, so here it is refused like any other
        // wrong method.
        row("wrong method: HEAD on add_one", "HEAD", add, "", 405,
            "该路径不支持 HEAD 请求，应使用 POST");
        row("wrong method: update_one", "POST", update, good_update, 405,
            "该路径不支持 POST 请求，应使用 PUT");
        row("wrong method: delete_one", "GET", "/api/v1/ext/delete_one/existing", "", 405,
            "该路径不支持 GET 请求，应使用 DELETE");

        row("body: empty", "POST", add, "", 422, "请求体不是有效的 JSON（位置 0）");
        // Positions are byte offsets from 0. The text is 19 bytes long, so 19 is its end, where a
        // value was still expected.
        row("body: cut short", "POST", add, R"({"ID":"new","NAME":)", 422,
            "请求体不是有效的 JSON（位置 19）");
        // The object takes up bytes 0 to 42 and the space is byte 43, which is allowed; the "x" at
        // 44 is the first byte that does not belong.
        row("body: trailing text", "POST", add, adding("1") + " x", 422,
            "请求体不是有效的 JSON（位置 44）");
        row("body: array", "POST", add, R"([{"ID":"new"}])", 422, "请求体必须是 JSON 对象");
        row("body: string", "PUT", update, R"("text")", 422, "请求体必须是 JSON 对象");
        // Byte 20 is the 0xFF itself, the first byte after the opening quote of the NAME value at
        // 19.
        row("body: invalid UTF-8", "POST", add,
            "{\"ID\":\"new\",\"NAME\":\"\xff\",\"SAFE\":1,\"NOTES\":\"\"}", 422,
            "请求体含有无效的 UTF-8 文本（位置 20）");
        // Here the bytes are plain ASCII and only the escape is wrong. It takes up bytes 20 to 25,
        // and the position given is the one after it, where the second half of the pair should
        // have begun.
        row("body: lone surrogate", "POST", add,
            R"({"ID":"new","NAME":"\ud800","SAFE":1,"NOTES":""})", 422,
            "请求体含有无效的 UTF-8 文本（位置 26）");
        // Refused rather than settled in favour of one value, as the client could not tell which
        // ID had been stored.
        row("body: duplicate member", "POST", add,
            R"({"ID":"new","ID":"other","NAME":"x","SAFE":1,"NOTES":""})", 422,
            "请求体中的字段重复：ID");
        // The deep value sits in a member that is otherwise ignored, so it is the parser that must
        // stop. 100000 levels would be enough to exhaust the stack of a recursive parser that had
        // no limit.
        row("body: nested too deep", "POST", add,
            R"({"ID":"new","NAME":"x","SAFE":1,"NOTES":"","X":)" + QByteArray(100000, '[') +
                QByteArray(100000, ']') + "}",
            422, "请求体嵌套层数过多");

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
        row("SAFE a boolean", "POST", add, adding("true"), 422, not_integer);
        row("SAFE a text", "POST", add, adding(R"("1")"), 422, not_integer);
        row("SAFE a fraction", "POST", add, adding("1.5"), 422, not_integer);
        // Equal to 1 as a number, but the written form counts: a fraction part makes it no
        // integer.
        row("SAFE written as 1.0", "PUT", update, R"({"NAME":"x","SAFE":1.0,"NOTES":""})", 422,
            not_integer);
        row("SAFE not a mark", "POST", add, adding("2"), 422, "安全标记 2 " + not_a_mark);
        // 10^20 does not fit into 64 bits, so the message leaves the number out, unlike the row
        // for 2. It is still an integer, hence the complaint about the mark and not about the
        // type.
        row("SAFE beyond 64 bits", "POST", add, adding("100000000000000000000"), 422,
            "安全标记 " + not_a_mark);
        // The limit is on the encoded length. A letter takes one byte, so 8151 of them fit and
        // 8152 do not. In the next row 905 characters take 905 * 9 = 8145 bytes, which fits, and
        // 906 take 8154, which does not.
        row("add: ID too long for its update path", "POST", add,
            R"({"ID":")" + QByteArray(8152, 'a') + R"(","NAME":"x","SAFE":1,"NOTES":""})", 422,
            "插件 ID 过长：共 8152 个字符，最多只能保留前 8151 个字符");
        // Room per character varies: 906 of these take 9 bytes each once encoded.
        row("add: Chinese ID too long", "POST", add,
            "{\"ID\":\"" + QString(906, QChar(0x957F)).toUtf8() +
                "\",\"NAME\":\"x\",\"SAFE\":1,\"NOTES\":\"\"}",
            422, "插件 ID 过长：共 906 个字符，最多只能保留前 905 个字符");
        row("add: empty ID", "POST", add, R"({"ID":"","NAME":"x","SAFE":1,"NOTES":""})", 422,
            "插件 ID 不能为空");
        row("update: empty NAME", "PUT", update, R"({"NAME":"","SAFE":1,"NOTES":""})", 422,
            "插件名称不能为空");
        // The string is raw C++, so "\t" reaches the service as a JSON escape and is a tab only
        // after parsing: the check for blanks has to work on the decoded text.
        row("add: ID of spaces", "POST", add, R"({"ID":"  \t","NAME":"x","SAFE":1,"NOTES":""})",
            422, "插件 ID 不能为空");
        // Blank by Unicode's rules, not only by ASCII's: a name that looks empty on screen must
        // not get in either.
        row("add: ID of ideographic spaces", "POST", add,
            "{\"ID\":\"\u3000\u3000\",\"NAME\":\"x\",\"SAFE\":1,\"NOTES\":\"\"}", 422,
            "插件 ID 不能为空");
        row("update: NAME of no-break spaces", "PUT", update,
            "{\"NAME\":\"\u00A0\u2003\",\"SAFE\":1,\"NOTES\":\"\"}", 422, "插件名称不能为空");
    }

    // The checker gets call() bound to this object, and so uses the current test's Api. A member
    // pointer does not carry the default argument along, so the body has to be passed each time.
    void failures() { check_failure_row(std::bind_front(&TstServiceCore::call, this)); }

    // Failures of the database itself, made for real by a second connection to it: its write
    // lock (busy), a unique index or a trigger that refuses the change (constraint), and a
    // table that is gone (anything else).
    void storageFailures_data() {
        // QtTest fills the columns by position, so the values of each row below must follow this
        // order.
        QTest::addColumn<QByteArray>("other");    // what the other connection runs first
        QTest::addColumn<QByteArray>("other_pg"); // the same on PostgreSQL
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("detail");
        QTest::addColumn<int>("retried"); // the same request once the other has closed; 0: none

        const QByteArray add = "/api/v1/ext/add_one";
        const QByteArray adding = R"({"ID":"new","NAME":"原名","SAFE":1,"NOTES":""})";
        const QByteArray update = "/api/v1/ext/update_one/existing";
        const QByteArray updating = R"({"NAME":"新名","SAFE":0,"NOTES":""})";
        const QByteArray remove = "/api/v1/ext/delete_one/existing";
        // Takes SQLite's write lock at once, though nothing is written. A plain BEGIN would lock
        // nothing until its first statement.
        const QByteArray lock = "BEGIN IMMEDIATE";
        // Readers go on; writers wait for it until their statement time-out.
        const QByteArray lock_pg = "BEGIN; LOCK TABLE extensions IN EXCLUSIVE MODE";
        // Makes a trigger that raises an error under the code of a failed check, which the store
        // sees as a constraint. Without ERRCODE, RAISE EXCEPTION reports a general code outside
        // the constraint class. The function needs no RETURN, as it always raises.
        const auto refuse_pg = [](const QByteArray &event) {
            return "CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                   "RAISE EXCEPTION 'refused' USING ERRCODE = 'check_violation'; END $$; "
                   "CREATE TRIGGER refuse BEFORE " +
                   event + " ON extensions FOR EACH ROW EXECUTE FUNCTION refuse()";
        };
        const QString busy = "数据库繁忙，请稍后重试";
        const QString refused = "数据不符合存储约束";
        const QString failed = "服务内部错误：数据库操作失败";

        const QByteArray drop = "DROP TABLE extensions";
        QTest::newRow("add while another writes")
            << lock << lock_pg << QByteArray("POST") << add << adding << 503 << busy << 201;
        QTest::newRow("update while another writes")
            << lock << lock_pg << QByteArray("PUT") << update << updating << 503 << busy << 200;
        QTest::newRow("delete while another writes")
            << lock << lock_pg << QByteArray("DELETE") << remove << QByteArray() << 503 << busy
            << 200;
        // The record "existing" already has the name that the body brings, while the ID "new" is
        // free. Only the index can refuse it, so the answer is 422 and not the 409 of a known ID.
        QTest::newRow("add: a unique index refuses the name")
            << QByteArray("CREATE UNIQUE INDEX one_name ON extensions (NAME)")
            << QByteArray("CREATE UNIQUE INDEX one_name ON extensions (name)") << QByteArray("POST")
            << add << adding << 422 << refused << 0;
        // RAISE(ABORT) undoes the statement and makes SQLite report a constraint error, the same
        // kind as from the index above.
        QTest::newRow("update: a trigger refuses it")
            << QByteArray("CREATE TRIGGER frozen BEFORE UPDATE ON extensions "
                          "BEGIN SELECT RAISE(ABORT, 'frozen'); END")
            << refuse_pg("UPDATE") << QByteArray("PUT") << update << updating << 422 << refused
            << 0;
        QTest::newRow("delete: a trigger refuses it")
            << QByteArray("CREATE TRIGGER kept BEFORE DELETE ON extensions "
                          "BEGIN SELECT RAISE(ABORT, 'kept'); END")
            << refuse_pg("DELETE") << QByteArray("DELETE") << remove << QByteArray() << 422
            << refused << 0;
        // The table goes after the store has been opened, so the failure comes up in the request
        // itself and not while connecting.
        QTest::newRow("add: the table is gone")
            << drop << drop << QByteArray("POST") << add << adding << 500 << failed << 0;
        QTest::newRow("list: the table is gone")
            << drop << drop << QByteArray("GET") << QByteArray("/api/v1/ext/query_all")
            << QByteArray() << 500 << failed << 0;
    }

    // Adds one record, lets the second connection interfere, sends the request and checks the
    // refusal. It then checks that the register is unchanged and, for the lock rows, that the same
    // request works once the lock is gone.
    void storageFailures() {
        QFETCH(QByteArray, other);
        QFETCH(QByteArray, other_pg);
        QFETCH(QByteArray, method);
        QFETCH(QByteArray, target);
        QFETCH(QByteArray, body);
        QFETCH(int, status);
        QFETCH(QString, detail);
        QFETCH(int, retried);

        QCOMPARE(
            call("POST", api + "/add_one", body_of(entry("existing", "原名", 1, "原说明"))).status,
            201);
        // The list is not read before a table goes: a kept list would still be answered.
        const bool table_stays = !other.startsWith("DROP");
        const QJsonArray before = table_stays ? list() : QJsonArray();

        // Declared outside the branches so that the connection, and with it the lock of its open
        // transaction, lasts through the request.
        std::unique_ptr<OtherConnection> sqlite;
        std::unique_ptr<PgClient> pg;
        if (scratch_) {
            pg = std::make_unique<PgClient>(scratch_->uri());
            QCOMPARE(pg->exec(other_pg), QString());
        } else {
            sqlite = std::make_unique<OtherConnection>(path_);
            QCOMPARE(sqlite->exec(other), QString());
        }
        const Answer a = call(method.toStdString(), target.toStdString(), body);
        QCOMPARE(a.status, status);
        QCOMPARE(detail_in(a.body), detail);
        // Closing the connection ends its transaction and frees the lock, which the retry needs.
        // Indexes and triggers were committed on their own and stay.
        sqlite.reset();
        pg.reset();

        if (table_stays) {
            // A refused write must leave nothing behind, neither in the database nor in the kept
            // list.
            QCOMPARE(list(), before);
        }
        if (retried) {
            // A 201 for the repeated add also proves that the first attempt stored nothing, as
            // otherwise the ID would exist and the answer would be 409.
            QCOMPARE(call(method.toStdString(), target.toStdString(), body).status, retried);
        }
    }

    // Every character that JSON must escape, characters beyond the BMP and an embedded NUL
    // come back exactly; bytes that are no UTF-8 still give valid JSON.
    void textRoundTrip() {
        // Built character by character because the first one is U+0000, which would end a C string
        // literal early.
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
        // The two halves combine to one character: 0x10000 + 0x3D * 0x400 + 0x200 = U+1F600. The
        // request literal is raw, so the service receives the escapes and not the emoji.
        QCOMPARE(list().at(0).toObject().value("NAME").toString(), QString::fromUtf8("😀"));

        // The escapes are well formed, so the ID is decoded and looked up, and the message about
        // the unknown ID then has to quote bytes that are no UTF-8.
        const Answer missing = call("DELETE", api + "/delete_one/%FF%FE");
        QCOMPARE(missing.status, 404);
        // U+FFFD takes the place of the bad bytes, which keeps the reply valid JSON.
        QVERIFY2(detail_in(missing.body).contains(QChar(0xFFFD)), missing.body.constData());
    }

    // The kept list always matches a list read afresh from the database, in both encodings:
    // after each kind of write, after writes that fail, and after writes that race with
    // readers.
    void listCache() {
        Store &store = *store_;
        const brenmoor::service::Actor someone{"", "127.0.0.1"};
        // A cache of the test's own, next to the one behind the Api, so that its snapshots and
        // counters can be read. Writes go to the store directly and the cache is not told of them:
        // it has to notice by itself.
        ListCache cache(store);
        const auto text = [&] {
            return cache.snapshot().body->text(Encoding::Identity);
        };
        const auto same = [&] {
            return both_encodings_match(cache) && text() == fresh_list();
        };

        QCOMPARE(text(), "[]");
        QVERIFY(both_encodings_match(cache));
        QVERIFY(cache.snapshot().body == cache.snapshot().body); // kept, not built again
        QVERIFY(store.add(someone, "a", "甲", 1, ""));
        QVERIFY(same());
        QVERIFY(store.update(someone, "a", "乙", 0, "说明"));
        QVERIFY(same());
        QVERIFY(store.add(someone, "b", "丙", -1, ""));
        // Two writes without a read in between, so the next snapshot has to take in both at once.
        QVERIFY(store.remove(someone, "a"));
        QVERIFY(same());
        // Held so that the pointer can be compared later. Holding it also keeps its address from
        // being used again for a new body, which could make the comparison succeed by chance.
        const auto kept = cache.snapshot().body;
        QVERIFY(!store.add(someone, "b", "重复", 1, ""));
        QVERIFY(!store.update(someone, "missing", "x", 1, ""));
        QVERIFY(!store.remove(someone, "missing"));
        try {
            // The Api would turn a mark of 7 away before it got this far. Called directly, the
            // store passes it on and the table's own constraint has to refuse it.
            store.add(someone, "c", "x", 7, "");
            QFAIL("a mark that the table refuses was stored");
        } catch (const StoreError &e) {
            QCOMPARE(e.kind(), StoreFailure::Constraint);
        }
        // The same object, not just equal text: four writes that changed nothing must not cause
        // the list to be made again.
        QVERIFY(cache.snapshot().body == kept);
        QVERIFY(same());
        QVERIFY(store.remove(someone, "b"));
        QCOMPARE(text(), "[]");
        QVERIFY(same());

        // Writers race with readers. No answer shows a record newer than the revision it is
        // tagged with, or misses an add that was answered before the read began; and the
        // readers share the checks, so the list is brought on at most once per write.
        constexpr int writers = 2;
        constexpr int readers = 6;
        std::array<std::atomic<int>, writers> answered{};
        std::atomic<int> writing{writers};
        std::vector<std::thread> threads;
        for (int w = 0; w < writers; ++w) {
            threads.emplace_back([&, w] {
                for (int i = 0; i < 50; ++i) {
                    store.add(someone, "w" + std::to_string(w) + "-" + std::to_string(i), "并发", 1,
                              "");
                    // Counted only after add() has returned, so a reader that sees the number n
                    // knows that the records 0 to n - 1 are in the database.
                    ++answered[w];
                }
                // The readers go on until both writers have come this far, so they keep reading
                // during the whole race.
                --writing;
            });
        }
        const ListCache::Counts before = cache.counts();
        std::atomic<bool> ahead{false};
        std::atomic<bool> missed{false};
        for (int r = 0; r < readers; ++r) {
            threads.emplace_back([&] {
                while (writing > 0) {
                    std::array<int, writers> done{};
                    for (int w = 0; w < writers; ++w) {
                        // Must be read before the snapshot is taken. Read after it, the count
                        // could include an add that came between the two, and a correct list would
                        // be reported as missing it.
                        done[w] = answered[w];
                    }
                    const ListCache::Snapshot got = cache.snapshot();
                    const QJsonArray rows =
                        QJsonDocument::fromJson(
                            QByteArray::fromStdString(got.body->text(Encoding::Identity)))
                            .array();
                    QSet<QString> ids;
                    for (const QJsonValue &row : rows) {
                        ids.insert(row.toObject().value("ID").toString());
                        // A record with a higher revision than its list would break revalidation:
                        // a client could hold the newer content under the older tag.
                        if (row.toObject().value("REVISION").toInteger() >
                            static_cast<qint64>(got.revision)) {
                            ahead = true;
                        }
                    }
                    for (int w = 0; w < writers; ++w) {
                        for (int i = 0; i < done[w]; ++i) {
                            // Once set it stays set. The flag is only recorded here, because the
                            // checking macros return from the function they stand in and would
                            // merely leave this lambda.
                            missed = missed || !ids.contains(QString("w%1-%2").arg(w).arg(i));
                        }
                    }
                }
            });
        }
        // Joined before any check: a failing QVERIFY returns, and destroying a thread that is
        // still joinable ends the whole program.
        for (std::thread &t : threads) {
            t.join();
        }
        QVERIFY(!ahead);
        QVERIFY(!missed);
        const ListCache::Counts after = cache.counts();
        // Two writers with 50 adds each make 100 writes. If the six readers did not share the
        // work, one write could be taken in up to six times and the sum would go past that.
        QVERIFY2(after.patches + after.builds - before.patches - before.builds <= 100,
                 std::to_string(after.patches - before.patches).c_str());
        QVERIFY(same());
        // The list was empty before the race, so exactly the 100 raced records must be there.
        QCOMPARE(QJsonDocument::fromJson(QByteArray::fromStdString(text())).array().size(), 100);
    }

    // On a list of many blocks a write is laid onto the kept answer: only the blocks it
    // touches are made again, and the result is the list read afresh, byte for byte, in both
    // encodings. Many changes at once are read whole instead.
    void listPatches() {
        Store &store = *store_;
        const brenmoor::service::Actor someone{"", "127.0.0.1"};
        std::vector<Record> seeded;
        for (int i = 0; i < 3000; ++i) {
            // About 300 bytes each: a dozen blocks. Escapes and Chinese on the way.
            seeded.push_back(Record{"id-" + std::to_string(i), "插件 \"" + std::to_string(i) + "\"",
                                    std::array{1, 0, -1, -2}[i % 4], "2026-01-01T00:00:00Z",
                                    std::string(200 + i % 50, 'n') + "\n说明", 0});
        }
        // Seeding only works on an empty register and returns how many records it stored; all 3000
        // must be in for the IDs used below.
        QCOMPARE(store.seed_if_empty(seeded), seeded.size());
        ListCache cache(store);
        const std::size_t blocks = cache.snapshot().body->blocks().size();
        // With only a few blocks, the limits on remade blocks below would say little, as they
        // would be near the size of the whole list.
        QVERIFY2(blocks >= 10, std::to_string(blocks).c_str());
        // From here on a second build would mean that the cache gave up patching and read
        // everything again.
        QCOMPARE(cache.counts().builds, 1u);

        const auto update = [&](const std::string &id) {
            return bool(store.update(someone, id, "新名", 0, "改过"));
        };
        const auto remove = [&](const std::string &id) {
            return bool(store.remove(someone, id));
        };
        const auto add = [&](const std::string &id) {
            return bool(store.add(someone, id, "新", 1, ""));
        };
        // A write with the name shown when it fails and the highest number of blocks it may cost.
        struct Step {
            const char *what;
            std::function<bool()> write;
            std::uint64_t most_blocks; // made by the patch
        };
        // The steps run in this order on one register and one cache, so a later step must not use
        // a record that an earlier one removed. The limits add up: a delete may cost 1 block and
        // an add at the end 2, so moving a record to the end may cost 3.
        const std::vector<Step> steps{
            {"update in the middle", [&] { return update("id-1500"); }, 1},
            {"update of the first and the last",
             [&] { return update("id-0") && update("id-2999"); }, 2},
            {"delete in the middle", [&] { return remove("id-1501"); }, 1},
            {"add at the end", [&] { return add("new-1"); }, 2},
            {"delete, then add the ID again: it moves to the end",
             [&] { return remove("id-700") && add("id-700"); }, 3},
            {"add, then delete: nothing to show", [&] { return add("brief") && remove("brief"); },
             0},
            {"a whole block deleted, one by one",
             [&] {
                 // Removes 300 records, id-100 to id-399, which are untouched by the steps before.
                 for (int i = 100; i < 400; ++i) {
                     if (!remove("id-" + std::to_string(i))) {
                         return false;
                     }
                     // Brings the cache on after each delete, so that it sees 300 single changes.
                     // Left to pile up, they would be read whole, like the updates at the end of
                     // this test, and the number of builds would no longer be 1.
                     cache.snapshot();
                 }
                 return true;
             },
             400},
        };
        for (const Step &step : steps) {
            // Taken before the write, because the last step already patches the cache while it
            // runs.
            const ListCache::Counts before = cache.counts();
            QVERIFY2(step.write(), step.what);
            // This snapshot is what makes the cache take in the write; the counters are read only
            // afterwards.
            QVERIFY2(both_encodings_match(cache), step.what);
            QVERIFY2(cache.snapshot().body->text(Encoding::Identity) == fresh_list(), step.what);
            const ListCache::Counts after = cache.counts();
            QVERIFY2(after.builds == 1, step.what);
            // Holds for the add and delete that cancel out too: the cache still has to move on to
            // the new revision, though it makes no block for it.
            QVERIFY2(after.patches > before.patches, step.what);
            QVERIFY2(after.blocks_made - before.blocks_made <= step.most_blocks, step.what);
        }

        // More changes than blocks to patch: read whole.
        for (int i = 1000; i < 1200; ++i) {
            // 200 updates with no snapshot between them, so the cache meets them all at its next
            // read.
            QVERIFY(update("id-" + std::to_string(i)));
        }
        QVERIFY(both_encodings_match(cache));
        QVERIFY(cache.snapshot().body->text(Encoding::Identity) == fresh_list());
        QCOMPARE(cache.counts().builds, 2u);
    }

    // The answer's encoding and its tags: gzip when the request takes it, with a weak ETag
    // (a strong one names the identity bytes alone); either tag revalidates either encoding.
    void listEncodings() {
        // One record is enough: the test looks at headers and at both forms of the same list, not
        // at its contents.
        QCOMPARE(call("POST", api + "/add_one", body_of(entry("z", "乙", 1, ""))).status, 201);
        // Fills the Request by hand, since call() has no way to give these headers. An empty
        // optional stands for a header that was not sent, which is not the same as one with an
        // empty value.
        const auto get = [&](std::optional<std::string> accept,
                             std::optional<std::string> if_none_match = std::nullopt) {
            Request r;
            r.method = "GET";
            r.target = "/api/v1/ext/query_all";
            r.address = "127.0.0.1";
            r.accept_encoding = std::move(accept);
            r.if_none_match = std::move(if_none_match);
            return api_->handle(r);
        };
        // Gives the first header of exactly this name, or an empty text if there is none;
        // comparing with "" therefore checks that a header is not set.
        const auto header = [](const Reply &r, const std::string &name) {
            for (const auto &[n, v] : r.headers) {
                if (n == name) {
                    return v;
                }
            }
            return std::string();
        };
        const Reply plain = get(std::nullopt);
        QCOMPARE(plain.encoding, Encoding::Identity);
        QCOMPARE(header(plain, "Content-Encoding"), "");
        // Needed on the plain answer as well: without it a shared cache could hand one client's
        // encoding to a client that asked for the other.
        QCOMPARE(header(plain, "Vary"), "Accept-Encoding");
        const std::string tag = header(plain, "ETag");
        // Digits in quotes, such as "12", with no W/ in front: the strong form. The gzip answer
        // carries the same digits as W/"12".
        QVERIFY(QRegularExpression("^\"\\d+\"$").match(QString::fromStdString(tag)).hasMatch());

        const Reply packed = get("deflate, gzip, br, zstd"); // what Debian 12's libcurl sends
        QCOMPARE(packed.encoding, Encoding::Gzip);
        QCOMPARE(header(packed, "Content-Encoding"), "gzip");
        QCOMPARE(header(packed, "Vary"), "Accept-Encoding");
        QCOMPARE(header(packed, "ETag"), "W/" + tag);
        QCOMPARE(gunzip(packed.body_text()), plain.body_text());
        QCOMPARE(get("identity").encoding, Encoding::Identity);

        // The three cases mix what is accepted with what is sent: a strong tag with gzip, a weak
        // one with gzip, and a weak one without. If-None-Match compares weakly, so W/"12" and "12"
        // count as equal.
        for (const auto &[accept, inm] : {std::pair{std::optional<std::string>("gzip"), tag},
                                          std::pair{std::optional<std::string>("gzip"), "W/" + tag},
                                          std::pair{std::optional<std::string>(), "W/" + tag}}) {
            const Reply r = get(accept, inm);
            QCOMPARE(r.status, 304);
            // The tag in the reply follows the encoding that would have been sent, not the tag
            // that came in: the first case sends the strong tag and gets the weak one back.
            QCOMPARE(header(r, "ETag"), (accept ? "W/" : "") + tag);
            QCOMPARE(header(r, "Vary"), "Accept-Encoding");
        }
    }

    void acceptsGzip_data() {
        QTest::addColumn<QString>("value");
        QTest::addColumn<bool>("gzip");
        QTest::newRow("libcurl") << "deflate, gzip, br, zstd" << true;
        QTest::newRow("alone") << "gzip" << true;
        // Names and the "q" are matched without regard to case, and blanks around the parts do not
        // count.
        QTest::newRow("case and spaces") << "  GZip ;Q=0.5 " << true;
        QTest::newRow("old name") << "x-gzip" << true;
        QTest::newRow("any") << "*" << true;
        QTest::newRow("weight 0") << "gzip;q=0" << false;
        // Zero may be written with up to three decimals and still means "not acceptable", while
        // 0.001 in the next row is the smallest weight that accepts.
        QTest::newRow("weight 0.000") << "br, gzip; q=0.000" << false;
        QTest::newRow("small weight") << "gzip;q=0.001" << true;
        // An entry that names gzip outweighs "*", in whichever order they come: here it refuses
        // what "*" allows, and in the next row it allows what "*" refuses.
        QTest::newRow("any but gzip") << "*, gzip;q=0" << false;
        QTest::newRow("gzip over any 0") << "*;q=0, gzip" << true;
        QTest::newRow("any refused") << "*;q=0" << false;
        QTest::newRow("others only") << "deflate, br" << false;
        QTest::newRow("identity") << "identity" << false;
        QTest::newRow("empty") << "" << false;
        // The whole name has to match, not just its beginning.
        QTest::newRow("a longer name") << "gzipped" << false;
    }

    void acceptsGzip() {
        QFETCH(QString, value);
        QFETCH(bool, gzip);
        // Calls the parser directly, without a request. The store that init() makes for each row
        // plays no part here.
        QCOMPARE(brenmoor::service::accepts_gzip(value.toStdString()), gzip);
    }
};

// Runs with a QCoreApplication and no GUI, so the test needs no display.
QTEST_GUILESS_MAIN(TstServiceCore)
#include "tst_service_core.moc"

// The session's connections: reuse, peers that close idle connections, connections that
// break once a request is out, and responses that must not cost unbounded time or memory.

#include "common/http_session.h"
#include "raw_peer.h"
#include "test_main.h"
#include "test_peer.h"
#include "test_pki.h"

#include <QtTest>

#include <sys/resource.h>
#include <zlib.h>

#include <atomic>
#include <fstream>
#include <optional>

using testsupport::RawPeer;
using testsupport::test_pki;
using Kind = TransportError::Kind;
using Close = RawPeer::Close;
using Response = RawPeer::Response;

Q_DECLARE_METATYPE(TransportError::Kind)
Q_DECLARE_METATYPE(RawPeer::Close)
Q_DECLARE_METATYPE(RawPeer::Response)

namespace {

constexpr auto kWait = std::chrono::seconds(20);
constexpr std::int64_t MiB = 1024 * 1024;

HttpSession::Options options() {
    HttpSession::Options o;
    o.extra_ca_pem = QByteArray::fromStdString(test_pki().ca_cert_pem);
    return o;
}

// The four operations as the worker sends them: method, path and whether a body goes along.
struct Operation {
    const char *method;
    const char *path;
    bool body;
};

Operation operation(const QString &name) {
    if (name == "add") {
        return {"POST", "/api/v1/ext/add_one", true};
    }
    if (name == "update") {
        return {"PUT", "/api/v1/ext/update_one/x", true};
    }
    if (name == "delete") {
        return {"DELETE", "/api/v1/ext/delete_one/x", false};
    }
    return {"GET", "/api/v1/ext/query_all", false};
}

// Sends one request; the failure's kind, or none on success.
std::optional<Kind> send(HttpSession &session, const std::string &origin, const QString &op,
                         QString *detail = nullptr) {
    const Operation o = operation(op);
    const QByteArray url = QByteArray::fromStdString(origin) + o.path;
    const QByteArray body = R"({"NAME":"n","SAFE":1,"NOTES":""})";
    try {
        session.perform(o.method, url, o.body ? &body : nullptr);
        return std::nullopt;
    } catch (const TransportError &e) {
        if (detail != nullptr) {
            *detail = e.detail();
        }
        return e.kind();
    }
}

#define SEND_OK(session, peer, op)                                                                 \
    do {                                                                                           \
        QString detail_;                                                                           \
        const auto kind_ = send(session, (peer).origin(), op, &detail_);                           \
        QVERIFY2(!kind_, qPrintable(QStringLiteral("failed: kind %1, %2")                          \
                                        .arg(kind_ ? int(*kind_) : -1)                             \
                                        .arg(detail_)));                                           \
    } while (false)

QStringList methods_and_connections(const RawPeer &peer) {
    QStringList seen;
    for (const auto &r : peer.requests()) {
        seen << QStringLiteral("%1@%2").arg(QString::fromStdString(r.method)).arg(r.connection);
    }
    return seen;
}

// A gzip body of `unpacked` zero bytes, made once per size.
std::string gzip_of_zeros(std::int64_t unpacked) {
    z_stream z{};
    deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY);
    const std::string zeros(MiB, '\0');
    std::string out;
    char buf[65536];
    for (std::int64_t left = unpacked; left >= 0; left -= MiB) {
        const bool last = left <= MiB;
        z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(zeros.data()));
        z.avail_in = uInt(last ? left : MiB);
        do {
            z.next_out = reinterpret_cast<Bytef *>(buf);
            z.avail_out = sizeof buf;
            deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
            out.append(buf, sizeof buf - z.avail_out);
        } while (z.avail_out == 0);
        if (last) {
            break;
        }
    }
    deflateEnd(&z);
    return out;
}

// Under the thread sanitizer its shadow of every byte touched counts as resident too.
#ifdef __SANITIZE_THREAD__
constexpr bool resident_size_is_ours = false;
#else
constexpr bool resident_size_is_ours = true;
#endif

std::int64_t peak_resident_bytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return std::int64_t(usage.ru_maxrss) * 1024;
}

std::int64_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::int64_t pages = 0;
    std::int64_t resident = 0;
    statm >> pages >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

} // namespace

class TestHttpSession : public QObject {
    Q_OBJECT

private slots:
    void idle_connection_closed_by_peer_data();
    void idle_connection_closed_by_peer();
    void broken_connection_is_not_resent_data();
    void broken_connection_is_not_resent();
    void response_bounds_data();
    void response_bounds();
    void failure_kinds_data();
    void failure_kinds();
    void body_to_a_sink_data();
    void body_to_a_sink();
};

void TestHttpSession::idle_connection_closed_by_peer_data() {
    QTest::addColumn<Close>("close");
    QTest::newRow("close_notify and FIN") << Close::Clean;
    QTest::newRow("FIN only") << Close::Fin;
    QTest::newRow("reset") << Close::Reset;
}

// Every request succeeds on its first and only try: on the kept-alive connection while the
// peer keeps it, and on a fresh one each time the peer has closed it, right after or much
// later. Many rounds on one session, since libcurl counts its silent resends over a handle's
// whole life and gives up for good after five.
void TestHttpSession::idle_connection_closed_by_peer() {
    QFETCH(Close, close);

    RawPeer peer;
    peer.set_idle_timeout(std::chrono::milliseconds(150), close);
    HttpSession session(options());
    QStringList expected;

    SEND_OK(session, peer, "query");
    SEND_OK(session, peer, "add"); // within the idle time-out: the same connection
    expected << "GET@1"
             << "POST@1";
    const QStringList ops{"query", "add", "update", "delete"};
    for (int round = 1; round <= 9; ++round) {
        const QString op = ops[round % ops.size()];
        QVERIFY(peer.wait_idle_closed(round, kWait));
        if (round == 9) {
            // Well after: libcurl looks over its idle connections at most once a second.
            QTest::qWait(1100);
        }
        SEND_OK(session, peer, op);
        expected << QStringLiteral("%1@%2").arg(operation(op).method).arg(round + 1);
    }
    QCOMPARE(methods_and_connections(peer), expected); // each once, on its first try
}

void TestHttpSession::broken_connection_is_not_resent_data() {
    QTest::addColumn<Close>("close");
    QTest::addColumn<bool>("reused");
    QTest::addColumn<QString>("op");
    const std::pair<const char *, Close> closes[] = {
        {"close_notify and FIN", Close::Clean}, {"FIN only", Close::Fin}, {"reset", Close::Reset}};
    for (const auto &[name, close] : closes) {
        for (const bool reused : {false, true}) {
            for (const char *op : {"query", "add", "update", "delete"}) {
                QTest::addRow("%s, %s connection, %s", name, reused ? "kept-alive" : "new", op)
                    << close << reused << QString(op);
            }
        }
    }
}

// The peer takes the request and hangs up before answering. Whether or not it acted on the
// request, the client cannot know: one failure, and the request is never sent again (libcurl
// by itself would send it once more when the connection was a reused one).
void TestHttpSession::broken_connection_is_not_resent() {
    QFETCH(Close, close);
    QFETCH(bool, reused);
    QFETCH(QString, op);

    RawPeer peer;
    const std::size_t breaking = reused ? 1 : 0;
    std::atomic<std::size_t> seen = 0;
    peer.set_handler([&](const RawPeer::Request &r) {
        if (seen++ == breaking) {
            Response drop = Response::of(Response::Kind::Drop);
            drop.close = close;
            return drop;
        }
        return Response::json(200, r.method == "GET" ? "[]" : "{}");
    });
    HttpSession session(options());
    if (reused) {
        SEND_OK(session, peer, "query");
    }

    QCOMPARE(send(session, peer.origin(), op), std::optional<Kind>(Kind::ConnectionBroken));
    QCOMPARE(peer.request_count(), breaking + 1); // exactly once

    SEND_OK(session, peer, op); // and the session goes on
    QCOMPARE(peer.request_count(), breaking + 2);
}

void TestHttpSession::response_bounds_data() {
    QTest::addColumn<Response>("response");
    QTest::addColumn<Kind>("kind");

    QTest::newRow("endless body") << Response::of(Response::Kind::Endless) << Kind::BodyTooLarge;
    Response large = Response::json(200, std::string(9 * MiB, ' '));
    QTest::newRow("body over the limit") << large << Kind::BodyTooLarge;
    // About 1 MB on the wire that would unpack to 256 MiB.
    Response bomb = Response::json(200, gzip_of_zeros(256 * MiB));
    bomb.headers.emplace_back("Content-Encoding", "gzip");
    QTest::newRow("gzip bomb") << bomb << Kind::BodyTooLarge;
    QTest::newRow("trickle") << Response::of(Response::Kind::Trickle) << Kind::TooSlow;
    Response line = Response::of(Response::Kind::HugeHeaders);
    line.header_bytes = MiB;
    QTest::newRow("one header line of 1 MiB") << line << Kind::HeadersTooLarge;
    Response many = line;
    many.one_line = false;
    QTest::newRow("1 MiB of small headers") << many << Kind::HeadersTooLarge;
}

// Each bound ends the request with its own kind while the response is still arriving, and the
// session is free for the next request.
void TestHttpSession::response_bounds() {
    QFETCH(Response, response);
    QFETCH(Kind, kind);

    RawPeer peer;
    std::atomic<bool> first = true;
    peer.set_handler([&](const RawPeer::Request &) {
        return first.exchange(false) ? response : Response::json(200, "[]");
    });
    HttpSession::Options o = options();
    o.max_body_bytes = 8 * MiB;
    o.min_speed_window = std::chrono::seconds(2); // the trickle sends 20 bytes a second
    HttpSession session(o);

    const std::int64_t resident_before = resident_bytes();
    const std::int64_t peak_before = peak_resident_bytes();
    QCOMPARE(send(session, peer.origin(), "query"), std::optional<Kind>(kind));
    // The body never grew much past the bound: the bomb unpacked whole would show here.
    QVERIFY2(!resident_size_is_ours ||
                 peak_resident_bytes() <= std::max(peak_before, resident_before + 128 * MiB),
             "memory grew past the body bound");

    SEND_OK(session, peer, "query");
    QCOMPARE(peer.request_count(), std::size_t(2));
}

void TestHttpSession::failure_kinds_data() {
    QTest::addColumn<QString>("peer");
    QTest::addColumn<Kind>("kind");

    QTest::newRow("nothing listens") << "unreachable" << Kind::CannotConnect;
    QTest::newRow("untrusted certificate") << "untrusted" << Kind::CertificateUntrusted;
    QTest::newRow("certificate for another host") << "wrong host" << Kind::CertificateMismatch;
    QTest::newRow("redirect loop") << "loop" << Kind::TooManyRedirects;
    QTest::newRow("redirect to http") << "downgrade" << Kind::InsecureRedirect;
}

void TestHttpSession::failure_kinds() {
    QFETCH(QString, peer);
    QFETCH(Kind, kind);

    using testsupport::Reply;
    using testsupport::TestPeer;
    std::unique_ptr<TestPeer> server;
    std::string origin;
    int port = 0;
    if (peer == "unreachable") {
        port = testsupport::unused_port();
        origin = "https://127.0.0.1:" + std::to_string(port);
    } else {
        server = std::make_unique<TestPeer>(peer == "untrusted"    ? TestPeer::Identity::Untrusted
                                            : peer == "wrong host" ? TestPeer::Identity::WrongHost
                                                                   : TestPeer::Identity::Localhost);
        port = server->port();
        origin = server->origin();
        const std::string http = "http://127.0.0.1:" + std::to_string(port);
        server->set_handler([peer, http](const testsupport::RecordedRequest &r) {
            return Reply::redirect(peer == "downgrade" ? http + r.target : r.target);
        });
    }

    HttpSession session(options());
    try {
        session.perform("GET", QByteArray::fromStdString(origin) + "/api/v1/ext/query_all");
        QFAIL("the request succeeded");
    } catch (const TransportError &e) {
        QCOMPARE(e.kind(), kind);
        QCOMPARE(e.context().host, QString("127.0.0.1"));
        QCOMPARE(e.context().port, long(port));
        QVERIFY(!e.detail().isEmpty()); // libcurl's own words go along
    }
}

BRENMOOR_TEST_GUILESS_MAIN(TestHttpSession)

#include "tst_http_session.moc"

namespace {

// Takes the bodies of successes only, and keeps their pieces as they came.
struct KeepingSink : HttpSession::BodySink {
    bool take(long status, const QHash<QByteArray, QByteArray> &headers,
              std::int64_t declared) override {
        seen_status = status;
        seen_declared = declared;
        seen_type = headers.value("content-type");
        return status >= 200 && status <= 299;
    }
    void piece(const char *data, std::size_t size) override {
        if (bytes.size() + qsizetype(size) > fail_after) {
            throw std::runtime_error("full");
        }
        bytes.append(data, qsizetype(size));
        ++pieces;
    }
    long seen_status = 0;
    std::int64_t seen_declared = 0;
    QByteArray seen_type;
    QByteArray bytes;
    int pieces = 0;
    qsizetype fail_after = std::numeric_limits<qsizetype>::max();
};

} // namespace

void TestHttpSession::body_to_a_sink_data() {
    QTest::addColumn<Response>("response");
    QTest::addColumn<bool>("streamed");
    const std::string list(3 * MiB, 'x');
    QTest::newRow("a success, as sent") << Response::json(200, list) << true;
    Response packed = Response::json(200, gzip_of_zeros(2 * MiB));
    packed.headers.emplace_back("Content-Encoding", "gzip");
    QTest::newRow("a success, packed") << packed << true;
    QTest::newRow("a failure") << Response::json(404, R"({"detail":"gone"})") << false;
}

// A sink that takes a body gets it unpacked, piece by piece, and the response none; one that
// does not leaves it in the response; the body's bound holds either way, and a sink that
// fails ends the request as a failure, leaving the session free for the next.
void TestHttpSession::body_to_a_sink() {
    QFETCH(Response, response);
    QFETCH(bool, streamed);
    RawPeer peer;
    std::atomic<int> served = 0;
    peer.set_handler([&](const RawPeer::Request &) {
        return served++ < 3 ? response : Response::json(200, "[]");
    });
    HttpSession::Options o = options();
    o.max_body_bytes = 8 * MiB;
    HttpSession session(o);
    const QByteArray url = QByteArray::fromStdString(peer.origin()) + "/api/v1/ext/query_all";

    KeepingSink sink;
    const HttpResponse got = session.perform("GET", url, nullptr, {}, &sink);
    QCOMPARE(got.streamed, streamed);
    QCOMPARE(sink.seen_status, got.status);
    QCOMPARE(sink.seen_type, QByteArray("application/json"));
    const QByteArray unpacked = QTest::currentDataTag() == QByteArray("a success, packed")
                                    ? QByteArray(2 * MiB, '\0')
                                    : QByteArray::fromStdString(response.body);
    if (streamed) {
        QVERIFY(got.body.isEmpty());
        QCOMPARE(sink.bytes.size(), unpacked.size());
        QVERIFY(sink.bytes == unpacked);
        QVERIFY(sink.pieces > 1);
    } else {
        QCOMPARE(got.body, unpacked);
        QCOMPARE(sink.pieces, 0);
    }

    KeepingSink small;
    HttpSession::Options tight = o;
    tight.max_body_bytes = MiB;
    HttpSession bounded(tight);
    try {
        bounded.perform("GET", url, nullptr, {}, &small);
        QVERIFY(!streamed && response.body.size() < std::size_t(MiB));
    } catch (const TransportError &e) {
        QVERIFY(streamed);
        QCOMPARE(e.kind(), Kind::BodyTooLarge);
    }

    KeepingSink failing;
    failing.fail_after = 1000;
    try {
        session.perform("GET", url, nullptr, {}, &failing);
        QVERIFY(!streamed);
    } catch (const TransportError &) {
        QVERIFY(streamed);
    }
    SEND_OK(session, peer, "query");
}

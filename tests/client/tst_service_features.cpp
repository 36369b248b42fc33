// What the worker does with a service that names features in its answers, and that it does
// nothing of it with one that names none: the requests a plain service sees stay as they were.

#include "common/api_worker.h"
#include "test_main.h"
#include "test_peer.h"
#include "test_pki.h"

#include <QSignalSpy>
#include <QtTest>

using testsupport::RecordedRequest;
using testsupport::Reply;
using testsupport::test_pki;
using testsupport::TestPeer;

namespace {

// Sent as the value of one header field, names parted by spaces; answer() adds the field only when
// the service is to offer them.
const std::string features = "accounts revisions history changes";

// The base URL carries a path, so the targets compared below begin with /api/v1/ext. The test
// authority's certificate goes in as an extra one.
ApiWorker::Options options_for(const TestPeer &peer) {
    ApiWorker::Options options;
    options.base_url = QString::fromStdString(peer.origin()) + "/api/v1/ext";
    options.extra_ca_pem = QByteArray::fromStdString(test_pki().ca_cert_pem);
    return options;
}

// A JSON answer that names the service's features, or none.
Reply answer(int status, std::string body, bool offering,
             std::vector<std::pair<std::string, std::string>> headers = {}) {
    Reply r = Reply::json(status, std::move(body));
    // This assignment replaces the whole header list, so the features field has to be appended
    // after it or it would be lost.
    r.headers = std::move(headers);
    if (offering) {
        r.headers.emplace_back("Brenmoor-Features", features);
    }
    return r;
}

// QVariantMap sorts its keys as NAME, NOTES, SAFE, yet the body expected in
// plain_service_requests_whole has SAFE before NOTES: that order does not come from this map.
const QVariantMap payload{{"NAME", "名称"}, {"SAFE", 1}, {"NOTES", ""}};

} // namespace

// Each test drives a worker of its own against its own TestPeer, then looks at two sides: the
// signals the worker gave and the requests the peer recorded. Replies are either queued, and then
// must stand in the order of the requests, or picked by a handler. Counts are checked straight
// after a do_ call with no waiting, so these calls must have finished their exchange when they
// return.
class TestServiceFeatures : public QObject {
    Q_OBJECT

private slots:

    // If-Match and If-None-Match go out only to a service that keeps revisions.
    void conditional_requests_data() {
        QTest::addColumn<bool>("offering");
        QTest::newRow("plain service") << false;
        QTest::newRow("service with revisions") << true;
    }

    void conditional_requests() {
        QFETCH(bool, offering);
        TestPeer peer;
        // The ETag goes out in both rows, so a plain service hands over a tag as well. What keeps
        // If-None-Match away there is the missing feature, not a missing tag.
        peer.push_reply(answer(200, R"([{"ID":"a","REVISION":7}])", offering, {{"ETag", "\"7\""}}));
        Reply unchanged = answer(304, "", offering, {{"ETag", "\"7\""}});
        // A 304 has no body, so it names no content type either.
        unchanged.content_type.clear();
        // The second read differs by row: with revisions it is answered 304 and gives
        // queryAllUnchanged, without them it is a full 200 and gives a second table.
        peer.push_reply(offering ? unchanged : answer(200, "[]", false));
        peer.push_reply(answer(200, "{}", offering));
        peer.push_reply(answer(200, "{}", offering));
        ApiWorker worker(options_for(peer));
        QSignalSpy tables(&worker, &ApiWorker::queryAllTableFinished);
        QSignalSpy unchanged_spy(&worker, &ApiWorker::queryAllUnchanged);
        QSignalSpy errors(&worker, &ApiWorker::error);

        worker.do_query_all();
        worker.do_query_all();
        // The revision is passed as the number 7 and must arrive as an entity tag, quotes
        // included: "7".
        worker.do_update_one_at("a", payload, 7);
        worker.do_delete_one_at("a", 7);
        QCOMPARE(errors.count(), 0);
        QCOMPARE(tables.count(), offering ? 1 : 2);
        QCOMPARE(unchanged_spy.count(), offering ? 1 : 0);

        const std::vector<RecordedRequest> sent = peer.requests();
        // QCOMPARE leaves the test when it fails, so the indexes up to 3 below stay in range.
        QCOMPARE(sent.size(), std::size_t(4));
        QVERIFY(!sent[0].has_header("If-None-Match"));
        QCOMPARE(sent[1].has_header("If-None-Match"), offering);
        QCOMPARE(sent[2].has_header("If-Match"), offering);
        QCOMPARE(sent[3].has_header("If-Match"), offering);
        if (offering) {
            QCOMPARE(sent[1].header("If-None-Match"), std::string("\"7\""));
            QCOMPARE(sent[2].header("If-Match"), std::string("\"7\""));
            QCOMPARE(sent[3].header("If-Match"), std::string("\"7\""));
        }
        // No revision known: nothing to match against.
        peer.push_reply(answer(200, "{}", offering));
        // Revision 0 stands for none known, and must leave If-Match out in both rows, even where
        // the service keeps revisions.
        worker.do_update_one_at("a", payload, 0);
        QVERIFY(!peer.requests().back().has_header("If-Match"));
    }

    // A plain service sees every request whole as it always did: the same lines, the same
    // header fields (none added for the features it does not offer) and the same bodies,
    // a list read the first time and again.
    void plain_service_requests_whole() {
        TestPeer peer;
        peer.push_reply(answer(200, R"([{"ID":"a","NAME":"n","SAFE":1}])", false));
        peer.push_reply(answer(200, R"([{"ID":"a","NAME":"n","SAFE":2}])", false));
        peer.push_reply(answer(200, "{}", false));
        ApiWorker worker(options_for(peer));
        worker.do_query_all();
        worker.do_query_all();
        worker.do_update_one("a", payload);
        QStringList seen;
        for (const RecordedRequest &r : peer.requests()) {
            // Only the names of the header fields are compared, lower-cased and sorted, since
            // neither case nor order matters in them. The values are left out, so a field added or
            // dropped shows up but a changed value does not.
            QStringList names;
            for (const auto &[name, value] : r.headers) {
                names << QString::fromStdString(name).toLower();
            }
            names.sort();
            seen << QString::fromStdString(r.method + " " + r.target) + " | " + names.join(u',') +
                        " | " + QString::fromStdString(r.body);
        }
        const QString list = "GET /api/v1/ext/query_all | accept,accept-encoding,host | ";
        // The inner parentheses keep the commas of the braced list from being read as further
        // macro arguments. Both reads must give the same string, which ends after the last bar
        // because a GET here has no body.
        QCOMPARE(seen, (QStringList{list, list,
                                    "PUT /api/v1/ext/update_one/a | accept,accept-encoding,"
                                    "content-length,content-type,host | "
                                    "{\"NAME\":\"名称\",\"SAFE\":1,\"NOTES\":\"\"}"}));
    }

    // A failure travels as a value too: the status, the body as JSON and the wait of a 429.
    void failures_as_values() {
        TestPeer peer;
        peer.push_reply(
            answer(412, R"({"detail":"已被修改","current":{"ID":"a","NAME":"新"}})", true));
        peer.push_reply(answer(429, R"({"detail":"过于频繁"})", true, {{"Retry-After", "8"}}));
        ApiWorker worker(options_for(peer));
        QSignalSpy failures(&worker, &ApiWorker::failed);
        QSignalSpy errors(&worker, &ApiWorker::error);
        // Replies are taken in order, so the update meets the 412 and the sign-in the 429. Each
        // failure must give both signals: failed with the value and error with the text made from
        // it.
        worker.do_update_one_at("a", payload, 3);
        worker.do_sign_in("li", "secret");
        QCOMPARE(failures.count(), 2);
        QCOMPARE(errors.count(), 2);
        const auto conflict = failures[0][0].value<ApiFailure>();
        QVERIFY(conflict.is_status(412));
        QCOMPARE(conflict.detail, "已被修改");
        QCOMPARE(conflict.body.toMap().value("current").toMap().value("NAME").toString(), "新");
        QCOMPARE(errors[0][0].toString(), error_text(conflict));
        const auto slowed = failures[1][0].value<ApiFailure>();
        QVERIFY(slowed.is_status(429));
        QCOMPARE(slowed.retry_after, "8");
    }

    // Signing in keeps the service's cookie for the requests after it, hands it out for
    // remembering, and signing out forgets it; a remembered one can be put back.
    void sign_in_and_out() {
        TestPeer peer;
        // Signing in takes more than one request: the POST is answered without a body, so the role
        // in signedIn can only come from the GET of the session. The handler therefore answers by
        // method and target.
        peer.set_handler([](const RecordedRequest &r) {
            if (r.method == "POST" && r.target == "/api/v1/ext/session") {
                Reply ok = answer(204, "", true,
                                  {{"Set-Cookie", "brenmoor_session=tok3n; Path=/api/v1/ext; "
                                                  "Secure; HttpOnly; SameSite=Strict"}});
                ok.content_type.clear();
                return ok;
            }
            if (r.method == "GET" && r.target == "/api/v1/ext/session") {
                return answer(200, R"({"user":"li","role":"reader","open":false})", true);
            }
            if (r.method == "DELETE") {
                // An empty value with Max-Age=0 makes the cookie expire at once, which is how the
                // service takes it back.
                Reply ok = answer(204, "", true,
                                  {{"Set-Cookie", "brenmoor_session=; Path=/api/v1/ext; "
                                                  "Max-Age=0; Secure; HttpOnly"}});
                ok.content_type.clear();
                return ok;
            }
            return answer(200, "[]", true);
        });
        ApiWorker worker(options_for(peer));
        QSignalSpy signed_in(&worker, &ApiWorker::signedIn);
        QSignalSpy signed_out(&worker, &ApiWorker::signedOut);
        QSignalSpy errors(&worker, &ApiWorker::error);

        worker.do_sign_in("li", "密码 with space");
        QCOMPARE(errors.count(), 0);
        QCOMPARE(signed_in.count(), 1);
        QCOMPARE(signed_in[0][0].toMap().value("role").toString(), "reader");
        // Kept from before the sign-out, to be given to a second worker below. Only the cookie's
        // name and value are looked for, not the form of the bytes.
        const QByteArray cookies = signed_in[0][1].toByteArray();
        QVERIFY(cookies.contains("brenmoor_session"));
        QVERIFY(cookies.contains("tok3n"));
        QCOMPARE(peer.requests().front().body,
                 std::string(R"({"password":"密码 with space","user":"li"})"));

        worker.do_query_all();
        // Only name=value goes back to the service; Path, Secure and the other attributes stay
        // with the client.
        QCOMPARE(peer.requests().back().header("Cookie"), std::string("brenmoor_session=tok3n"));

        worker.do_sign_out();
        QCOMPARE(signed_out.count(), 1);
        worker.do_query_all();
        QVERIFY(!peer.requests().back().has_header("Cookie"));

        ApiWorker later(options_for(peer)); // as at the next start
        // This worker never signed in, so the cookie it sends can only come from the bytes put
        // back, which must happen before the request.
        later.restore_session(cookies);
        later.do_query_all();
        QCOMPARE(peer.requests().back().header("Cookie"), std::string("brenmoor_session=tok3n"));
    }

    // The id must stay one path segment: the slash becomes %2F, the space %20 and 中 its three
    // UTF-8 bytes, %E4%B8%AD. A position of 0 asks for the first page and sends no query, while 42
    // becomes ?before=42. The signal carries the id as it was given, not encoded.
    void history_pages() {
        TestPeer peer;
        peer.push_reply(answer(200, R"({"items":[],"more":false})", true));
        peer.push_reply(answer(200, R"({"items":[],"more":false})", true));
        ApiWorker worker(options_for(peer));
        QSignalSpy pages(&worker, &ApiWorker::historyFinished);
        worker.do_history("a/b 中", 0);
        worker.do_history("a/b 中", 42);
        QCOMPARE(pages.count(), 2);
        QCOMPARE(pages[0][0].toString(), "a/b 中");
        QCOMPARE(peer.requests()[0].target, std::string("/api/v1/ext/history/a%2Fb%20%E4%B8%AD"));
        QCOMPARE(peer.requests()[1].target,
                 std::string("/api/v1/ext/history/a%2Fb%20%E4%B8%AD?before=42"));
    }
};

BRENMOOR_TEST_GUILESS_MAIN(TestServiceFeatures)
#include "tst_service_features.moc"

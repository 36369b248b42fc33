// The road of requests without a window: the real worker on its thread, against an HTTPS peer
// in this process. Links the core library alone, so it also shows that the controller needs no
// widget.

#include "common/api_worker.h"
#include "common/protocol.h"
#include "common/request_controller.h"
#include "test_peer.h"
#include "test_pki.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QThread>
#include <QtTest>

#include <curl/curl.h>

#include <atomic>
#include <memory>

using testsupport::RecordedRequest;
using testsupport::Reply;
using testsupport::test_pki;
using testsupport::TestPeer;
using Kind = RequestController::Kind;
using Request = RequestController::Request;

namespace {

constexpr int kTimeout = 20'000;

// A worker on its own thread against `peer`, and the controller in front of it.
struct Rig {
    explicit Rig(TestPeer &peer) {
        ApiWorker::Options options;
        options.base_url = QString::fromStdString(peer.origin()) + "/api/v1/ext";
        options.extra_ca_pem = QByteArray::fromStdString(test_pki().ca_cert_pem);
        worker = std::make_unique<ApiWorker>(std::move(options));
        worker->moveToThread(&thread);
        thread.start();
        controller = std::make_unique<RequestController>(worker.get());
    }
    ~Rig() {
        if (thread.isRunning()) {
            controller->shut_down(&thread, kTimeout);
        }
    }

    // Returns once every answer to the requests handed over so far has reached the controller:
    // a marker queued on the worker thread behind them, whose own answer comes after theirs.
    bool barrier() {
        const auto passed = std::make_shared<std::atomic<bool>>(false);
        QObject *back = controller.get();
        QMetaObject::invokeMethod(
            worker.get(),
            [back, passed] {
                QMetaObject::invokeMethod(
                    back, [passed] { *passed = true; }, Qt::QueuedConnection);
            },
            Qt::QueuedConnection);
        return QTest::qWaitFor([&] { return passed->load(); }, kTimeout);
    }

    QThread thread;
    std::unique_ptr<ApiWorker> worker;
    std::unique_ptr<RequestController> controller;
};

QVariantMap body_of(const RecordedRequest &r) {
    return QJsonDocument::fromJson(QByteArray::fromStdString(r.body)).object().toVariantMap();
}

QString line_of(const RecordedRequest &r) {
    return QString::fromStdString(r.method + ' ' + r.target);
}

const ExtensionRecord shown{.id = "a/b", .name = "旧名", .safe = 1, .notes = "", .revision = 0};
const ExtensionRecord typed{.id = "new", .name = "新名", .safe = -1, .notes = "第一行\n第二行"};

} // namespace

class TestRequestController : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { curl_global_init(CURL_GLOBAL_DEFAULT); }
    void cleanupTestCase() { curl_global_cleanup(); }

    // Requests reach the service in the order they were handed over, each answer is paired
    // with its own request, a change is followed by a reload, and a failure in the middle
    // neither ends the busy time early nor shifts the pairing.
    void hand_over_in_order_and_busy_across_a_failure() {
        TestPeer peer;
        peer.set_handler([](const RecordedRequest &r) {
            if (r.method == "POST") {
                return Reply::json(500, R"({"detail":"存储失败"})");
            }
            return Reply::json(200, r.method == "GET" ? "[]" : "{}");
        });
        Rig rig(peer);
        QSignalSpy busy(rig.controller.get(), &RequestController::busyChanged);
        QList<Kind> changed;
        QList<Kind> failed;
        connect(rig.controller.get(), &RequestController::changed, this,
                [&](const Request &done, const QVariantMap &) { changed << done.kind; });
        connect(rig.controller.get(), &RequestController::failed, this,
                [&](const Request &request, const ApiFailure &failure) {
                    QVERIFY(failure.is_status(500));
                    QCOMPARE(failure.detail, "存储失败");
                    failed << request.kind;
                });

        rig.controller->query();
        rig.controller->add(typed);
        rig.controller->update(shown, typed);
        rig.controller->remove(shown);
        rig.controller->query();
        QCOMPARE(rig.controller->pending_requests(), 5);
        QTRY_VERIFY_WITH_TIMEOUT(!rig.controller->busy(), kTimeout);

        QStringList lines;
        for (const RecordedRequest &r : peer.requests()) {
            lines << line_of(r);
        }
        // The two reloads follow the changes that went through, after what was queued then.
        QCOMPARE(lines,
                 QStringList({"GET /api/v1/ext/query_all", "POST /api/v1/ext/add_one",
                              "PUT /api/v1/ext/update_one/a%2Fb",
                              "DELETE /api/v1/ext/delete_one/a%2Fb", "GET /api/v1/ext/query_all",
                              "GET /api/v1/ext/query_all", "GET /api/v1/ext/query_all"}));
        QCOMPARE(changed, QList<Kind>({Kind::Update, Kind::Delete}));
        QCOMPARE(failed, QList<Kind>({Kind::Add}));
        QCOMPARE(busy.count(), 2);
        QCOMPARE(busy.at(0).at(0).toBool(), true);
        QCOMPARE(busy.at(1).at(0).toBool(), false);
        QCOMPARE(rig.controller->pending_requests(), 0);
    }

    // A failed add or edit is shown first, then gives back what was entered, for the editor to
    // open on again; nothing is reloaded. Closing while the failure is shown keeps the editor
    // shut.
    void failed_change_comes_back_with_its_input_data() {
        QTest::addColumn<bool>("edit");
        QTest::addColumn<bool>("close_meanwhile");
        QTest::newRow("add") << false << false;
        QTest::newRow("edit") << true << false;
        QTest::newRow("edit, window closed meanwhile") << true << true;
    }

    void failed_change_comes_back_with_its_input() {
        QFETCH(bool, edit);
        QFETCH(bool, close_meanwhile);
        TestPeer peer;
        peer.push_reply(Reply::json(409, R"({"detail":"插件 ID 已存在"})"));
        Rig rig(peer);
        QStringList order;
        std::optional<ExtensionRecord> reopened_on;
        ExtensionRecord given_back;
        connect(rig.controller.get(), &RequestController::failed, this,
                [&](const Request &request, const ApiFailure &failure) {
                    order << "shown";
                    QCOMPARE(request.kind, edit ? Kind::Update : Kind::Add);
                    QCOMPARE(error_text(failure), "API 错误 (状态 409): 插件 ID 已存在");
                    if (close_meanwhile) {
                        rig.controller->close();
                    }
                });
        connect(rig.controller.get(), &RequestController::editorWanted, this,
                [&](const std::optional<ExtensionRecord> &record, const ExtensionRecord &input) {
                    order << "editor";
                    reopened_on = record;
                    given_back = input;
                });

        if (edit) {
            rig.controller->update(shown, typed);
        } else {
            rig.controller->add(typed);
        }
        QVERIFY(rig.barrier());

        const QStringList expected =
            close_meanwhile ? QStringList{"shown"} : QStringList{"shown", "editor"};
        QCOMPARE(order, expected);
        if (!close_meanwhile) {
            QCOMPARE(given_back, typed);
            QCOMPARE(reopened_on.has_value(), edit);
            if (edit) {
                QCOMPARE(*reopened_on, shown);
            }
        }
        QCOMPARE(peer.request_count(), 1u);
        const QVariantMap sent = body_of(peer.requests().front());
        QCOMPARE(sent.contains(field::ID), !edit); // an edit's ID travels in the path only
        QCOMPARE(sent.value(field::NOTES).toString(), typed.notes);
    }

    // Once closing, nothing more is handed over and no answer is acted on; what was handed over
    // before still reaches the service before the worker thread ends.
    void closing_guard() {
        TestPeer peer;
        peer.set_handler([](const RecordedRequest &r) {
            return Reply::json(200, r.method == "GET" ? "[]" : "{}");
        });
        Rig rig(peer);
        QSignalSpy changed(rig.controller.get(), &RequestController::changed);
        QSignalSpy lists(rig.controller.get(), &RequestController::listRead);

        rig.controller->add(typed);
        rig.controller->query();
        rig.controller->shut_down(&rig.thread, kTimeout);
        QVERIFY(rig.controller->closing());
        QVERIFY(rig.thread.isFinished());
        QCOMPARE(peer.request_count(), 2u); // the confirmed add was not dropped

        QCoreApplication::sendPostedEvents(); // the answers emitted before the thread ended
        QCOMPARE(rig.controller->pending_requests(), 0);
        QCOMPARE(changed.count(), 0); // and so no reload after the add either
        QCOMPARE(lists.count(), 0);
        rig.controller->query();
        rig.controller->remove(shown);
        QCOMPARE(rig.controller->pending_requests(), 0);
        QVERIFY(!rig.controller->busy());
    }

    // Undo after a delete adds the entry back through the ordinary add, as it was: its ID,
    // name, mark and notes, no revision; a mark that is none of the four goes back unchanged.
    void undo_puts_the_deleted_entry_back_data() {
        QTest::addColumn<QVariant>("mark");
        QTest::addColumn<QString>("sent_mark");
        QTest::newRow("a mark, as the list reads it") << QVariant(-2.0) << "-2";
        QTest::newRow("none of the four") << QVariant(7) << "7";
    }

    void undo_puts_the_deleted_entry_back() {
        QFETCH(QVariant, mark);
        QFETCH(QString, sent_mark);
        TestPeer peer;
        peer.set_handler([](const RecordedRequest &r) {
            return Reply::json(200, r.method == "GET" ? "[]" : "{}");
        });
        Rig rig(peer);
        const ExtensionRecord deleted =
            ExtensionRecord::from_map({{field::ID, "x"},
                                       {field::NAME, "名"},
                                       {field::SAFE, mark},
                                       {field::NOTES, "注"},
                                       {field::UPDATE_DATE, "2024-01-02T03:04:05"},
                                       {field::REVISION, 12}});
        QList<Request> done;
        connect(rig.controller.get(), &RequestController::changed, this,
                [&](const Request &r, const QVariantMap &) { done << r; });

        rig.controller->remove(deleted);
        QTRY_COMPARE_WITH_TIMEOUT(done.size(), 1, kTimeout);
        QCOMPARE(done[0].kind, Kind::Delete);
        rig.controller->undo_delete(done[0].record);
        QTRY_COMPARE_WITH_TIMEOUT(done.size(), 2, kTimeout);
        QCOMPARE(done[1].kind, Kind::Add);
        QVERIFY(done[1].undo);
        QVERIFY(rig.barrier());

        const std::vector<RecordedRequest> sent = peer.requests();
        QCOMPARE(sent.size(), 4u); // delete, its reload, the add, its reload
        QCOMPARE(line_of(sent[0]), "DELETE /api/v1/ext/delete_one/x");
        QCOMPARE(sent[0].header("If-Match"), ""); // the peer names no revisions
        QCOMPARE(line_of(sent[2]), "POST /api/v1/ext/add_one");
        QCOMPARE(QString::fromStdString(sent[2].body),
                 R"({"ID":"x","NAME":"名","SAFE":)" + sent_mark + R"(,"NOTES":"注"})");
    }

    // A failure is routed by its kind, never by its text: someone else's change (412 with the
    // current entry) and an edit of an entry deleted meanwhile (404 from a service that keeps
    // revisions) each have their own way; anything else is shown.
    void failures_go_their_way_by_kind_data() {
        QTest::addColumn<bool>("edit");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("features");
        QTest::addColumn<QString>("way");
        const QString current = R"({"detail":"已被修改","current":{"ID":"a/b","REVISION":9}})";
        QTest::newRow("edit, 412") << true << 412 << current << "revisions"
                                   << "conflict";
        QTest::newRow("delete, 412") << false << 412 << current << "revisions"
                                     << "conflict";
        QTest::newRow("412 without the entry") << true << 412 << R"({"detail":"已被修改"})"
                                               << "revisions"
                                               << "shown";
        QTest::newRow("edit, 404") << true << 404 << R"({"detail":"无"})"
                                   << "revisions"
                                   << "deleted meanwhile";
        QTest::newRow("edit, 404, no revisions") << true << 404 << R"({"detail":"无"})"
                                                 << ""
                                                 << "shown";
        QTest::newRow("delete, 404") << false << 404 << R"({"detail":"无"})"
                                     << "revisions"
                                     << "shown";
        QTest::newRow("edit, 401, no accounts") << true << 401 << R"({"detail":"需要登录"})"
                                                << "revisions"
                                                << "shown";
    }

    void failures_go_their_way_by_kind() {
        QFETCH(bool, edit);
        QFETCH(int, status);
        QFETCH(QString, body);
        QFETCH(QString, features);
        QFETCH(QString, way);
        TestPeer peer;
        Reply reply = Reply::json(status, body.toStdString());
        if (!features.isEmpty()) {
            reply.headers.emplace_back("Brenmoor-Features", features.toStdString());
        }
        peer.push_reply(reply);
        Rig rig(peer);
        QStringList ways;
        QVariantMap theirs;
        connect(rig.controller.get(), &RequestController::conflict, this,
                [&](const Request &r, const QVariantMap &current) {
                    ways << "conflict";
                    theirs = current;
                    QCOMPARE(r.record, shown);
                });
        connect(rig.controller.get(), &RequestController::deletedMeanwhile, this,
                [&](const Request &r) {
                    ways << "deleted meanwhile";
                    QCOMPARE(r.input, typed);
                });
        connect(rig.controller.get(), &RequestController::failed, this,
                [&](const Request &, const ApiFailure &failure) {
                    ways << "shown";
                    QVERIFY(failure.is_status(status));
                });
        connect(rig.controller.get(), &RequestController::signInWanted, this,
                [&] { ways << "sign in"; });

        if (edit) {
            rig.controller->update(shown, typed);
        } else {
            rig.controller->remove(shown);
        }
        QVERIFY(rig.barrier());
        QCOMPARE(ways, QStringList{way});
        if (way == "conflict") {
            QCOMPARE(theirs.value(field::REVISION).toInt(), 9);
        }
    }

    // On a service with accounts, a request refused for want of a sign-in waits for one: once
    // signed in it goes once more (a second refusal is shown, not asked again); without a
    // sign-in an add comes back for its editor.
    void refused_requests_wait_for_a_sign_in_data() {
        QTest::addColumn<bool>("signed_in");
        QTest::addColumn<int>("second_status");
        QTest::newRow("signed in") << true << 200;
        QTest::newRow("signed in, refused again") << true << 401;
        QTest::newRow("not signed in") << false << 0;
    }

    void refused_requests_wait_for_a_sign_in() {
        QFETCH(bool, signed_in);
        QFETCH(int, second_status);
        TestPeer peer;
        std::atomic<int> adds = 0;
        peer.set_handler([&](const RecordedRequest &r) {
            int status = 401;
            if (r.method == "POST" && ++adds == 2) {
                status = second_status;
            } else if (r.method == "GET" && r.target.ends_with("/query_all")) {
                status = 200;
            }
            Reply reply = Reply::json(status, status == 200 ? (r.method == "GET" ? "[]" : "{}")
                                                            : R"({"detail":"需要登录"})");
            reply.headers.emplace_back("Brenmoor-Features", "accounts");
            return reply;
        });
        Rig rig(peer);
        QSignalSpy asked(rig.controller.get(), &RequestController::signInWanted);
        QSignalSpy changed(rig.controller.get(), &RequestController::changed);
        QSignalSpy failed(rig.controller.get(), &RequestController::failed);
        QList<ExtensionRecord> editor;
        connect(rig.controller.get(), &RequestController::editorWanted, this,
                [&](const std::optional<ExtensionRecord> &, const ExtensionRecord &input) {
                    editor << input;
                });

        rig.controller->add(typed);
        QTRY_COMPARE_WITH_TIMEOUT(asked.count(), 1, kTimeout);
        QVERIFY(rig.barrier());      // the session request the features brought is answered too
        QCOMPARE(failed.count(), 0); // neither the refusal nor the session's 401 is shown
        rig.controller->sign_in_ended(signed_in);
        QVERIFY(rig.barrier());
        QVERIFY(rig.barrier()); // the reload after the add, if any

        QCOMPARE(asked.count(), 1);
        QCOMPARE(adds.load(), signed_in ? 2 : 1);
        QCOMPARE(changed.count(), second_status == 200 ? 1 : 0);
        QCOMPARE(failed.count(), second_status == 401 ? 1 : 0);
        // Given back without a sign-in, and after the refusal that is shown.
        const QList<ExtensionRecord> given_back =
            signed_in && second_status == 200 ? QList<ExtensionRecord>() : QList{typed};
        QCOMPARE(editor, given_back);
        QCOMPARE(rig.controller->pending_requests(), 0);
    }
};

QTEST_GUILESS_MAIN(TestRequestController)
#include "tst_request_controller.moc"

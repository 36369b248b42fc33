/*
 * Plays the service in memory for window tests and drives the window and its sign-in dialog
 * against it. Requests enter through the handler that Service installs on the peer; it holds one
 * mutex while it answers, and a request for changes gives that mutex up while it waits for a newer
 * revision. Tests alter the records through the `_meanwhile` methods, which raise the revision and
 * wake those waiting. Scene ties peer, service and window together, and SignInSteps plays a list
 * of inputs into the dialog from a timer. Set up accounts and records before Scene::open(), as the
 * window may send requests from then on.
 */
#pragma once

// A peer that offers accounts, revisions and history (or nothing), the window against it, and
// a driver for the sign-in dialog: what the window tests of signing in share.

#include "components/sign_in_dialog.h"
#include "window_fixture.h"

#include "fluent/line_edit.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QTimer>
#include <QtTest>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

namespace accounttest {

using testsupport::RecordedRequest;
using testsupport::Reply;
using testsupport::TestPeer;
using windowtest::options_for;

// In milliseconds, as the QTRY macros take it.
constexpr int kTimeout = 15000;
const std::string base = "/api/v1/ext";

// A small service with accounts, revisions and history, or (offering = false) a plain one.
class Service {
public:
    explicit Service(TestPeer &peer, bool offering)
        : offering(offering) {
        // In the lambda a bare `offering` would name the constructor's parameter, which is not
        // captured; `this->` reaches the member. The lock is a unique_lock because changes() has
        // to release it while waiting.
        peer.set_handler([this](const RecordedRequest &r) {
            std::unique_lock lock(mutex);
            if (this->offering && r.method == "GET" && r.target.rfind(base + "/changes?", 0) == 0) {
                return changes(r, lock);
            }
            Reply reply = answer(r);
            // Wakes the waiting requests after anything that may have changed a record. A sign-in
            // wakes them too, but they check the revision again and go on waiting.
            if (r.method != "GET") {
                changed.notify_all();
            }
            return reply;
        });
    }

    // Lets a request for changes that waits go, and waits until none is left.
    ~Service() {
        // Without this wait, a request still inside changes() would wake up on a destroyed mutex
        // and condition variable.
        std::unique_lock lock(mutex);
        closing = true;
        changed.notify_all();
        changed.wait(lock, [this] { return waiting == 0; });
    }

    struct Entry {
        QString name;
        int safe = 1;
        QString notes;
        qint64 revision = 0;
    };

    // Guarded by `mutex`.
    std::mutex mutex;
    // Ordered by ID, and so are the lists built from it.
    std::map<QString, Entry> records;
    // While this is empty, records can be read and changed without a session; GET on the session
    // itself still answers 401.
    std::map<QString, std::pair<QString, QString>> accounts; // user -> password, role
    std::map<std::string, QString> sessions;                 // cookie value -> user
    // Starts above the revisions 5 and 6 of Scene's records, so a client that asks for changes
    // since 10 waits until something happens.
    qint64 revision = 10;
    int slow_down = 0;                 // sign-ins answered 429 before any is checked
    QByteArray history_pages[2];       // the first page, the page before "next"
    std::map<QString, qint64> removed; // ID -> the revision that removed it
    std::condition_variable changed;   // a record changed, or the service closes
    int waiting = 0;                   // requests for changes waiting now
    bool closing = false;
    int feed_failures = 0; // requests for changes answered 503 before any is served

    // The ID must exist, since at() throws otherwise. The revision is included here even for a
    // plain service, unlike in entry_json().
    QVariantMap record_of(const QString &id) {
        std::lock_guard lock(mutex);
        const Entry &e = records.at(id);
        return {{"ID", id},
                {"NAME", e.name},
                {"SAFE", e.safe},
                {"NOTES", e.notes},
                {"UPDATE_DATE", "2026-01-01T00:00:00Z"},
                {"REVISION", e.revision}};
    }

    bool has(const QString &id) {
        std::lock_guard lock(mutex);
        return records.count(id) == 1;
    }

    // Another person's edit, as if made on another client.
    void change_meanwhile(const QString &id, const QString &name) {
        std::lock_guard lock(mutex);
        records.at(id).name = name;
        records.at(id).revision = ++revision;
        changed.notify_all();
    }
    // The revision in `entry` is ignored: the record gets the next one, as a real change would.
    void add_meanwhile(const QString &id, const Entry &entry) {
        std::lock_guard lock(mutex);
        records[id] = entry;
        records[id].revision = ++revision;
        changed.notify_all();
    }
    void remove_meanwhile(const QString &id) {
        std::lock_guard lock(mutex);
        records.erase(id);
        // The removal takes a revision of its own, so that a waiting request has something newer
        // to report.
        removed[id] = ++revision;
        changed.notify_all();
    }

private:
    const bool offering;

    // The features header goes on errors as well as successes, so a client learns what is offered
    // even from a 401. `headers` replaces those already in the reply, so it is set before the
    // features are added.
    Reply json(int status, const QByteArray &body,
               std::vector<std::pair<std::string, std::string>> headers = {}) {
        Reply reply = Reply::json(status, body.toStdString());
        reply.headers = std::move(headers);
        if (offering) {
            reply.headers.emplace_back("Brenmoor-Features", "accounts revisions history changes");
        }
        return reply;
    }
    Reply empty(int status, std::vector<std::pair<std::string, std::string>> headers = {}) {
        Reply reply = json(status, {}, std::move(headers));
        reply.content_type.clear();
        return reply;
    }
    QByteArray entry_json(const QString &id, const Entry &e) {
        QJsonObject o{{"ID", id},
                      {"NAME", e.name},
                      {"SAFE", e.safe},
                      {"NOTES", e.notes},
                      {"UPDATE_DATE", "2026-01-01T00:00:00Z"}};
        if (offering) {
            o.insert("REVISION", e.revision);
        }
        return QJsonDocument(o).toJson(QJsonDocument::Compact);
    }
    // Takes what follows the first "=", so "brenmoor_session=t1" gives "t1". Without a "=", find()
    // returns npos, and npos + 1 wraps to 0: the whole text is looked up and matches no session.
    QString user_of(const RecordedRequest &r) {
        const std::string cookie = r.header("Cookie");
        const auto it = sessions.find(cookie.substr(cookie.find('=') + 1));
        return it == sessions.end() ? QString() : it->second;
    }
    // Empty without a session. A user with a session must still be in `accounts`, or at() throws.
    QString role_of(const RecordedRequest &r) {
        const QString user = user_of(r);
        return user.isEmpty() ? QString() : accounts.at(user).second;
    }

    // Every record changed after `since`, once there is one (or the service closes).
    Reply changes(const RecordedRequest &r, std::unique_lock<std::mutex> &lock) {
        if (!accounts.empty() && user_of(r).isEmpty()) {
            return json(401, R"({"detail":"请先登录"})");
        }
        // Counted down only for requests that passed the sign-in check.
        if (feed_failures > 0) {
            --feed_failures;
            return json(503, R"({"detail":"服务暂时不可用"})");
        }
        // 6 is the length of "since=". When no "&" follows, the count passed to substr() is huge
        // and is cut at the end of the target.
        const std::size_t at = r.target.find("since=") + 6;
        const qint64 since = std::stoll(r.target.substr(at, r.target.find('&', at) - at));
        if (since > revision) {
            return json(400, R"({"detail":"since 超出了当前修订号"})");
        }
        // The wait releases the mutex, so other requests and the test can go on. It has no time
        // limit; a client behind the current revision is answered at once. The count and the
        // notification after it are what the destructor waits for.
        ++waiting;
        changed.wait(lock, [&] { return closing || revision > since; });
        --waiting;
        changed.notify_all();
        QByteArray list;
        for (const auto &[id, e] : records) {
            if (e.revision > since) {
                list += (list.isEmpty() ? "" : ",") + entry_json(id, e);
            }
        }
        // A record removed and then added again is left out here, as the loop above reports it
        // with its new revision. With `since` 10, a removal that took revision 11 is listed as
        // deleted.
        for (const auto &[id, at_revision] : removed) {
            if (at_revision > since && records.count(id) == 0) {
                list += (list.isEmpty() ? "" : ",") +
                        QJsonDocument(
                            QJsonObject{{"ID", id}, {"REVISION", at_revision}, {"deleted", true}})
                            .toJson(QJsonDocument::Compact);
            }
        }
        return json(200, "{\"revision\":" + QByteArray::number(revision) +
                             ",\"more\":false,\"changes\":[" + list + "]}");
    }

    // The order of the checks matters: the session route comes before the 401, or nobody could
    // sign in, and the reader's 403 comes before any record is touched.
    Reply answer(const RecordedRequest &r) {
        const std::string path = r.target.substr(0, r.target.find('?'));
        const bool locked = offering && !accounts.empty();
        if (offering && path == base + "/session") {
            if (r.method == "POST") {
                // Refused before the password is looked at, so even a right one fails until the
                // count is used up. wait_in_words() puts these 120 seconds as "2 分钟".
                if (slow_down > 0) {
                    --slow_down;
                    return json(429, R"({"detail":"登录失败次数过多"})", {{"Retry-After", "120"}});
                }
                const QJsonObject in =
                    QJsonDocument::fromJson(QByteArray::fromStdString(r.body)).object();
                const auto it = accounts.find(in.value("user").toString());
                if (it == accounts.end() || it->second.first != in.value("password").toString()) {
                    return json(401, R"({"detail":"账号或密码错误"})");
                }
                const std::string token = "t" + std::to_string(sessions.size() + 1);
                sessions[token] = it->first;
                return empty(204, {{"Set-Cookie", "brenmoor_session=" + token +
                                                      "; Path=/api/v1/ext; Secure; HttpOnly"}});
            }
            // Max-Age=0 makes the client drop its cookie, while the erase ends the session on this
            // side.
            if (r.method == "DELETE") {
                sessions.erase(r.header("Cookie").substr(r.header("Cookie").find('=') + 1));
                return empty(204, {{"Set-Cookie", "brenmoor_session=; Path=/api/v1/ext; "
                                                  "Max-Age=0; Secure; HttpOnly"}});
            }
            if (user_of(r).isEmpty()) {
                return json(401, R"({"detail":"请先登录"})");
            }
            return json(
                200, QJsonDocument(
                         QJsonObject{{"user", user_of(r)}, {"role", role_of(r)}, {"open", false}})
                         .toJson(QJsonDocument::Compact));
        }
        if (locked && user_of(r).isEmpty()) {
            return json(401, R"({"detail":"请先登录"})");
        }
        const bool change = r.method != "GET";
        if (locked && change && role_of(r) == "reader") {
            return json(403, R"({"detail":"当前账号只能查看"})");
        }
        if (r.method == "GET" && path == base + "/query_all") {
            // The revision serves as the tag of the whole list: at revision 10 it is "10" in
            // quotes, and a client that sends it back gets a 304 without a body.
            const std::string tag = "\"" + std::to_string(revision) + "\"";
            if (offering && r.header("If-None-Match") == tag) {
                return empty(304, {{"ETag", tag}});
            }
            QByteArray list = "[";
            for (const auto &[id, e] : records) {
                // The list starts as "[", so a size above 1 means that a record is already in it
                // and a comma is due.
                list += (list.size() > 1 ? "," : "") + entry_json(id, e);
            }
            return json(200, list + "]", {{"ETag", tag}});
        }
        // The ID is not looked at: the test fills both pages beforehand, and "before=" in the
        // target selects the second.
        if (offering && r.method == "GET" && path.rfind(base + "/history/", 0) == 0) {
            const bool later = r.target.find("before=") != std::string::npos;
            return json(200, history_pages[later ? 1 : 0]);
        }
        // IDs travel percent-encoded in the path and are decoded before the lookup.
        const auto id_after = [&](const std::string &prefix) {
            return QString::fromUtf8(QByteArray::fromPercentEncoding(
                QByteArray::fromStdString(path.substr(prefix.size()))));
        };
        if (r.method == "POST") {
            const QJsonObject in =
                QJsonDocument::fromJson(QByteArray::fromStdString(r.body)).object();
            // An ID that exists already is overwritten, not refused.
            Entry e{in.value("NAME").toString(), in.value("SAFE").toInt(),
                    in.value("NOTES").toString(), ++revision};
            records[in.value("ID").toString()] = e;
            return json(201, entry_json(in.value("ID").toString(), e));
        }
        const bool update = r.method == "PUT";
        const QString id = id_after(base + (update ? "/update_one/" : "/delete_one/"));
        const auto it = records.find(id);
        // Checked before the revision, so a record removed meanwhile gives 404 and not 412.
        if (it == records.end()) {
            return json(404, R"({"detail":"未找到插件"})");
        }
        // Without If-Match the change goes through whatever the revision. With it, a client still
        // holding revision 5 after change_meanwhile() made it 11 gets 412, along with the record
        // as it is now.
        if (offering && r.has_header("If-Match") &&
            r.header("If-Match") != "\"" + std::to_string(it->second.revision) + "\"") {
            return json(412, R"({"detail":"此插件已被他人修改","current":)" +
                                 entry_json(id, it->second) + "}");
        }
        if (update) {
            const QJsonObject in =
                QJsonDocument::fromJson(QByteArray::fromStdString(r.body)).object();
            it->second = {in.value("NAME").toString(), in.value("SAFE").toInt(),
                          in.value("NOTES").toString(), ++revision};
            return json(200, entry_json(id, it->second));
        }
        records.erase(it);
        // As in remove_meanwhile(), the removal is kept for the change feed. `id` is a separate
        // string, so it outlives the erased record.
        removed[id] = ++revision;
        return json(200, R"({"deleted":true})");
    }
};

// The member order matters: `service` needs `peer` when it is built, and destruction runs
// backwards, so the window goes first, then the service, then the peer.
struct Scene {
    TestPeer peer;
    Service service;
    bool remember;
    std::unique_ptr<MainWindow> window;

    explicit Scene(bool offering, bool remember_sign_in = false)
        : service(peer, offering)
        , remember(remember_sign_in) {
        service.records["a"] = {"甲", 1, "", 5};
        service.records["b"] = {"乙", 0, "备注", 6};
    }

    // Apart from the constructor, so that a test can prepare the service first. QVERIFY returns
    // from the enclosing function on failure, which is why this and the other checking helpers
    // return void; the test itself runs on.
    void open() {
        window = std::make_unique<MainWindow>(QStringLiteral("插件Brenmoor 1.0.0"), 1000, 760,
                                              options_for(peer), nullptr, remember);
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    }

    MainInterface *page() const { return window->main_interface; }

    QModelIndex index_of(const QString &id) const {
        return windowtest::index_of(page()->tbv_m->model(), id, 0);
    }

    void select(const QString &id) {
        const QModelIndex cell = index_of(id);
        QVERIFY(cell.isValid());
        page()->tbv_m->selectRow(cell.row());
    }

    // The requests the user's actions sent; those of the change feed are apart.
    std::vector<RecordedRequest> sent(const std::string &method) const {
        std::vector<RecordedRequest> out;
        for (const RecordedRequest &r : peer.requests()) {
            if (r.method == method && !is_feed(r)) {
                out.push_back(r);
            }
        }
        return out;
    }

    static bool is_feed(const RecordedRequest &r) {
        return r.target.rfind(base + "/changes?", 0) == 0;
    }
    std::vector<RecordedRequest> feed() const {
        std::vector<RecordedRequest> out;
        for (const RecordedRequest &r : peer.requests()) {
            if (is_feed(r)) {
                out.push_back(r);
            }
        }
        return out;
    }

    // A barrier: once a refresh handed over now is answered, all before it are too.
    void served() {
        // The wait runs the event loop, without which the answers could not reach the window.
        page()->pbn_refresh->click();
        QTRY_VERIFY_WITH_TIMEOUT(window->pending_requests() == 0, kTimeout);
    }
};

// Acts on the sign-in dialog each time it is open and waiting for input: step i gets what the
// dialog said before it (empty the first time) and fills and confirms it, or cancels it.
struct SignInSteps {
    struct Step {
        QString user;
        QString password;
        bool cancel = false;
    };

    QList<Step> steps;
    QStringList said;

    // The timer belongs to `window`, but its function uses this object, which must therefore live
    // until the steps are done or the window is gone.
    void run(QWidget *window) {
        auto *timer = new QTimer(window);
        timer->setInterval(5);
        QObject::connect(timer, &QTimer::timeout, window, [this, window, timer] {
            for (SignInDialog *dialog : windowtest::shown<SignInDialog>(window)) {
                // A dialog without the property counts as 0, so the first step takes a new dialog
                // and later ones stay with it. After a failed sign-in, the same dialog has 1 step
                // done and `said` has 1 entry, so the second step follows. Another dialog needs
                // another SignInSteps.
                if (dialog->is_busy() || steps.isEmpty() ||
                    dialog->property("steps_done").toInt() != said.size()) {
                    continue;
                }
                // Read before the click, as confirming replaces the text.
                said << (dialog->lbl_status->isVisible() ? dialog->lbl_status->text() : QString());
                dialog->setProperty("steps_done", int(said.size()));
                // Taken off the list, and counted above, before the click, so that whatever the
                // click sets off finds the state up to date.
                const Step step = steps.takeFirst();
                if (step.cancel) {
                    dialog->cancelButton()->click();
                } else {
                    dialog->lne_user->setText(step.user);
                    dialog->lne_password->setText(step.password);
                    dialog->yesButton()->click();
                }
                if (steps.isEmpty()) {
                    timer->stop();
                    // deleteLater() because the timer's own signal is still being handled.
                    timer->deleteLater();
                }
                // One step per tick: the click may have closed dialogs that the loop would go on
                // to visit.
                return;
            }
        });
        timer->start();
    }
};

} // namespace accounttest

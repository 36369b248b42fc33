#pragma once

#include "common/api_errors.h"
#include "common/extension_record.h"
#include "common/record_table.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QQueue>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <optional>
#include <string_view>

class ApiWorker;
class QThread;

// The road of every request between the window and the worker, without a widget. Requests go
// over as queued calls, in order; the worker answers in the same order, so each answer belongs
// to the oldest request still open. The controller counts what is under way, hands nothing over
// once closing, reloads after a change, puts a deleted entry back on request, keeps requests
// that a service with accounts refused until someone signs in, and, when an add or an edit
// fails, gives back what was entered so that the editor can open on it again.
//
// Failures arrive as values (ApiWorker::failed) and are acted on by their kind; the window is
// told what to show.
class RequestController : public QObject {
    Q_OBJECT
public:
    enum class Kind { Query, Add, Update, Delete, SignIn, SignOut, Session, History };

    // A request handed over, kept until its one answer arrives.
    struct Request {
        Kind kind = Kind::Query;
        ExtensionRecord input{};   // add, update: what the user entered
        ExtensionRecord record{};  // update, delete: the entry as the list showed it
        bool repeated = false;     // sent again after a sign-in: a second 401 is not asked again
        bool remember = false;     // sign-in: keep the session
        bool undo = false;         // add: a deleted entry put back; query: the reload after it
        bool after_change = false; // query: the reload after a change that went through
        QString history_id{};      // history: whose
        qlonglong before = 0;      // history: the page below this revision; 0 the first
    };

    // `worker` is moved to its thread by the caller and outlives the controller's requests.
    explicit RequestController(ApiWorker *worker, QObject *parent = nullptr);

    void query();
    void add(const ExtensionRecord &input);
    // Against the revision `shown` carries, on a service that keeps revisions.
    void update(const ExtensionRecord &shown, const ExtensionRecord &input);
    void remove(const ExtensionRecord &shown);
    // Adds `deleted` back as it was, through the ordinary add.
    void undo_delete(const ExtensionRecord &deleted);
    void sign_in(const QString &user, const QString &password, bool remember);
    void sign_out();
    void history(const QString &item_id, qlonglong before = 0);

    // The sign-in that signInWanted() asked for has ended. Signed in, the refused requests go
    // once more; otherwise an add or an edit among them comes back through editorWanted().
    void sign_in_ended(bool signed_in);

    // From now on nothing is handed over and no answer is acted on.
    void close();
    // close(), then ends `worker_thread` once the requests handed over before have been served
    // (a change the user confirmed still reaches the service). After `grace_ms` the request
    // under way and those behind it are aborted, which takes effect within about a second.
    void shut_down(QThread *worker_thread, int grace_ms);
    bool closing() const { return closed; }

    int pending_requests() const { return int(pending.size()); }
    bool busy() const { return !pending.isEmpty(); }
    // Whether the service offers a feature (protocol::feature), by its last answer.
    bool offers(std::string_view feature) const;

signals:
    // Whether any request is under way; said when that changes.
    void busyChanged(bool busy);
    void featuresChanged(const QStringList &features);

    void listRead(const RecordTableRef &table);
    void listUnchanged();
    // An add, update or delete went through; the reload after it is already handed over.
    void changed(const RequestController::Request &done, const QVariantMap &result);
    // A failure that no way below took: for the window to show. When the request was an add
    // or an edit, editorWanted() follows once this has returned.
    void failed(const RequestController::Request &request, const ApiFailure &failure);
    // The editor, to open again on what was entered: `shown` is the entry an edit was made on,
    // none for an add.
    void editorWanted(const std::optional<ExtensionRecord> &shown, const ExtensionRecord &input);

    // Accounts: the service refused a request for want of a sign-in (sign_in_ended() follows);
    // a sign-in failed; one went through; the session ended; who is signed in.
    void signInWanted();
    void signInFailed(const ApiFailure &failure);
    void signedIn(const QVariantMap &account, const QByteArray &cookies, bool remember);
    void signedOut();
    void sessionKnown(const QVariantMap &account);

    void historyRead(const QString &item_id, const QVariantMap &page);
    void historyFailed(const ApiFailure &failure);

    // Someone changed the entry meanwhile (412); `current` is the service's version of it.
    void conflict(const RequestController::Request &request, const QVariantMap &current);
    // An edit of an entry that someone deleted meanwhile.
    void deletedMeanwhile(const RequestController::Request &request);

private:
    template <typename Call> void hand_over(Request request, Call call);
    void send(const Request &request);
    Request answered();
    void on_failure(const ApiFailure &failure);
    bool take_by_kind(const Request &request, const ApiFailure &failure);
    void on_change(const QVariantMap &result);
    void on_features(const QStringList &features);

    ApiWorker *worker;
    QQueue<Request> pending;
    QList<Request> awaiting_sign_in; // refused with 401, sent again once signed in
    QSet<QString> service_features;
    bool session_asked = false;
    bool closed = false;
};

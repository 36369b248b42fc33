/*
 * Passes requests to the worker and turns its answers into signals for the window. A public call
 * builds a Request, send() picks the worker call for its kind, and hand_over() queues the request
 * and posts the call to the worker's thread. Each worker signal first goes through answered(),
 * which takes the oldest request off the queue; only this order ties an answer to its request.
 * Failures go through take_by_kind() first, and a request refused with 401 may wait in
 * awaiting_sign_in until sign_in_ended().
 */
#include "common/request_controller.h"

#include "common/api_worker.h"
#include "common/protocol.h"

#include <QDeadlineTimer>
#include <QMetaObject>
#include <QThread>

#include <utility>

RequestController::RequestController(ApiWorker *worker, QObject *parent)
    : QObject(parent)
    , worker(worker) {
    connect(worker, &ApiWorker::featuresChanged, this, &RequestController::on_features);
    // answered() runs even when closed: skipping it would leave a finished request at the head,
    // and later answers would be matched to the wrong one.
    connect(worker, &ApiWorker::queryAllTableFinished, this, [this](const RecordTableRef &table) {
        answered();
        if (!closed) {
            emit listRead(table);
        }
    });
    connect(worker, &ApiWorker::queryAllUnchanged, this, [this] {
        answered();
        if (!closed) {
            emit listUnchanged();
        }
    });
    connect(worker, &ApiWorker::addOneFinished, this, &RequestController::on_change);
    connect(worker, &ApiWorker::updateOneFinished, this, &RequestController::on_change);
    connect(worker, &ApiWorker::deleteOneFinished, this, &RequestController::on_change);
    connect(worker, &ApiWorker::failed, this, &RequestController::on_failure);
    connect(worker, &ApiWorker::signedIn, this,
            [this](const QVariantMap &account, const QByteArray &cookies) {
                const Request done = answered();
                if (!closed) {
                    emit signedIn(account, cookies, done.remember);
                }
            });
    connect(worker, &ApiWorker::signedOut, this, [this] {
        answered();
        if (closed) {
            return;
        }
        // Cleared before the reload, so that the next feature list asks again who is signed in.
        session_asked = false;
        emit signedOut();
        query(); // the service asks for a sign-in again
    });
    connect(worker, &ApiWorker::sessionFinished, this, [this](const QVariantMap &account) {
        answered();
        if (!closed) {
            emit sessionKnown(account);
        }
    });
    connect(worker, &ApiWorker::historyFinished, this,
            [this](const QString &item_id, const QVariantMap &page) {
                answered();
                if (!closed) {
                    emit historyRead(item_id, page);
                }
            });
}

// The call runs in the worker's thread, so it should hold copies of what it needs and leave the
// controller's members alone.
template <typename Call> void RequestController::hand_over(Request request, Call call) {
    if (closed) {
        return;
    }
    pending.enqueue(std::move(request));
    // Only the step from none to one is announced; a second request while one is open emits
    // nothing.
    if (pending.size() == 1) {
        emit busyChanged(true);
    }
    QMetaObject::invokeMethod(worker, std::move(call), Qt::QueuedConnection);
}

// Each request ends in exactly one answer, and answers come in the order of the requests.
RequestController::Request RequestController::answered() {
    // An answer with no open request yields a default Request, whose kind is Query.
    if (pending.isEmpty()) {
        return {};
    }
    Request done = pending.dequeue();
    // This goes out before the answer's own signal, and a slot may call close() here, so callers
    // test `closed` only afterwards.
    if (pending.isEmpty()) {
        emit busyChanged(false);
    }
    return done;
}

void RequestController::send(const Request &r) {
    ApiWorker *w = worker;
    switch (r.kind) {
    case Kind::Query:
        hand_over(r, [w] { w->do_query_all(); });
        break;
    case Kind::Add:
        // The body is built here, before the call is posted, so the worker gets a finished copy.
        hand_over(r, [w, body = r.input.add_body()] { w->do_add_one(body); });
        break;
    case Kind::Update:
        hand_over(r,
                  [w, id = r.record.id, payload = r.input.update_payload(),
                   revision = r.record.revision] { w->do_update_one_at(id, payload, revision); });
        break;
    case Kind::Delete:
        hand_over(r, [w, id = r.record.id, revision = r.record.revision] {
            w->do_delete_one_at(id, revision);
        });
        break;
    case Kind::Session:
        hand_over(r, [w] { w->do_session(); });
        break;
    case Kind::SignOut:
        hand_over(r, [w] { w->do_sign_out(); });
        break;
    case Kind::History:
        hand_over(r, [w, id = r.history_id, before = r.before] { w->do_history(id, before); });
        break;
    case Kind::SignIn:
        break; // carries a password: only sign_in() hands it over, never a copy kept to resend
    }
}

void RequestController::query() {
    send({});
}

void RequestController::add(const ExtensionRecord &input) {
    send({.kind = Kind::Add, .input = input});
}

void RequestController::update(const ExtensionRecord &shown, const ExtensionRecord &input) {
    send({.kind = Kind::Update, .input = input, .record = shown});
}

void RequestController::remove(const ExtensionRecord &shown) {
    send({.kind = Kind::Delete, .record = shown});
}

void RequestController::undo_delete(const ExtensionRecord &deleted) {
    ExtensionRecord input = deleted;
    input.revision = 0; // added anew: the service gives it a new revision
    send({.kind = Kind::Add, .input = input, .undo = true});
}

void RequestController::sign_in(const QString &user, const QString &password, bool remember) {
    // The password lives only in the posted call; the queued Request carries just the kind and
    // `remember`.
    hand_over({.kind = Kind::SignIn, .remember = remember},
              [w = worker, user, password] { w->do_sign_in(user, password); });
}

void RequestController::sign_out() {
    send({.kind = Kind::SignOut});
}

void RequestController::history(const QString &item_id, qlonglong before) {
    send({.kind = Kind::History, .history_id = item_id, .before = before});
}

void RequestController::sign_in_ended(bool signed_in) {
    // The list is emptied before the loop, so a request refused from now on joins a fresh list,
    // not the one being walked. If the sign-in did not succeed, kinds other than add and update
    // are dropped.
    const QList<Request> waiting = std::exchange(awaiting_sign_in, {});
    for (Request r : waiting) {
        if (closed) {
            return;
        }
        if (signed_in) {
            r.repeated = true;
            send(r);
        } else if (r.kind == Kind::Add) {
            emit editorWanted(std::nullopt, r.input); // nothing typed is lost
        } else if (r.kind == Kind::Update) {
            emit editorWanted(r.record, r.input);
        }
    }
}

bool RequestController::offers(std::string_view feature) const {
    return service_features.contains(protocol_text(feature));
}

void RequestController::on_features(const QStringList &features) {
    service_features = QSet<QString>(features.begin(), features.end());
    // offers() reads the set stored just above, so that assignment must come first. The flag keeps
    // later feature lists from asking again until a sign-out clears it.
    if (offers(protocol::feature::accounts) && !session_asked) {
        // Who is signed in decides what the commands allow; a 401 here asks nothing.
        session_asked = true;
        send({.kind = Kind::Session});
    }
    emit featuresChanged(features);
}

void RequestController::on_change(const QVariantMap &result) {
    const Request done = answered();
    if (closed) {
        return;
    }
    // `undo` passes from the add to its reload: undo_delete() sends an add with undo set, and the
    // query after it carries undo and after_change. It is sent before changed() is emitted, so
    // slots already find the controller busy.
    send({.undo = done.undo, .after_change = true});
    emit changed(done, result);
}

void RequestController::on_failure(const ApiFailure &failure) {
    const Request failed_request = answered();
    if (closed || take_by_kind(failed_request, failure)) {
        return;
    }
    emit failed(failed_request, failure);
    // What the user typed comes back in the editor, to correct and send again or to cancel.
    if (closed) {
        // Tested again because a slot of failed() may have closed the controller.
        return;
    }
    if (failed_request.kind == Kind::Add) {
        emit editorWanted(std::nullopt, failed_request.input);
    } else if (failed_request.kind == Kind::Update) {
        emit editorWanted(failed_request.record, failed_request.input);
    }
}

// The ways out of a failure that depend on its kind; false for the others.
bool RequestController::take_by_kind(const Request &r, const ApiFailure &failure) {
    // These kinds end here whatever the status, so a 401 to one of them never waits for a sign-in.
    switch (r.kind) {
    case Kind::SignIn:
        emit signInFailed(failure);
        return true;
    case Kind::Session:
        return true; // nobody signed in yet: the list's own 401 asks
    case Kind::History:
        emit historyFailed(failure);
        return true;
    default:
        break;
    }
    // A 401 changed nothing: sign in, then the request goes once more.
    if (failure.is_status(401) && offers(protocol::feature::accounts) && !r.repeated) {
        awaiting_sign_in.append(r);
        emit signInWanted();
        return true;
    }
    // A body that is no map gives an empty `current`, so a 412 without the service's version ends
    // in failed() instead of conflict().
    const QVariantMap current = failure.body.toMap().value(QStringLiteral("current")).toMap();
    if (failure.is_status(412) && !current.isEmpty() &&
        (r.kind == Kind::Update || r.kind == Kind::Delete)) {
        emit conflict(r, current);
        return true;
    }
    // Updates only: a 404 to a delete is reported through failed().
    if (failure.is_status(404) && r.kind == Kind::Update && offers(protocol::feature::revisions)) {
        emit deletedMeanwhile(r);
        return true;
    }
    return false;
}

void RequestController::close() {
    // Open requests stay in the queue and are still taken off as answers arrive.
    closed = true;
}

void RequestController::shut_down(QThread *worker_thread, int grace_ms) {
    close();
    // Queued behind the requests handed over before, so they are served first.
    QMetaObject::invokeMethod(
        worker, [worker_thread] { worker_thread->quit(); }, Qt::QueuedConnection);
    // This blocks the calling thread. With a grace of 2000 ms, a worker done after 300 ms ends the
    // wait there; otherwise abort() is called directly, as a queued call would stand behind the
    // very request it has to cut short. The second wait has no limit.
    if (!worker_thread->wait(QDeadlineTimer(grace_ms))) {
        worker->abort();
        worker_thread->wait();
    }
}

/*
 * Keeps a record table current by asking the service, one request after another, for the changes
 * since the revision it holds. follow() supplies the table and revision, poll() turns each answer
 * into a patch that becomes the base of the next, and a single-shot timer starts every round.
 * Going through the timer even at zero delay returns to the event loop between requests, so queued
 * calls such as stop() get their turn.
 */
#include "common/change_feed.h"

#include "common/api_worker.h"
#include "common/protocol.h"

#include <QTimer>
#include <QVariantMap>

#include <algorithm>

ChangeFeed::ChangeFeed()
    : ChangeFeed(Options{}) {}

ChangeFeed::ChangeFeed(Options options_)
    : options(options_)
    , session(static_cast<const HttpSession::Options &>(options_))
    , next_poll(new QTimer(this)) {
    qRegisterMetaType<TablePatch>("TablePatch");
    qRegisterMetaType<ApiFailure>("ApiFailure");
    next_poll->setSingleShot(true);
    connect(next_poll, &QTimer::timeout, this, &ChangeFeed::poll);
}

ChangeFeed::~ChangeFeed() = default;

// The request blocks this object's thread, so the abort is raised directly, while the
// acknowledgement is queued and runs there only after poll() has returned.
void ChangeFeed::interrupt() {
    const std::uint64_t ticket = session.request_abort();
    QMetaObject::invokeMethod(
        this, [this, ticket] { session.acknowledge_abort(ticket); }, Qt::QueuedConnection);
}

void ChangeFeed::follow(RecordTableRef table, qlonglong at) {
    base = std::move(table);
    revision = at;
    retry = std::chrono::milliseconds(0);
    schedule(std::chrono::milliseconds(0));
}

void ChangeFeed::stop() {
    base.reset();
    next_poll->stop();
}

// An empty value just clears the old cookies. Polling restarts here only if a 401 had halted it
// and a table is still held.
void ChangeFeed::use_cookies(QByteArray cookies) {
    session.forget_cookies();
    if (!cookies.isEmpty()) {
        session.restore_cookies(cookies);
    }
    if (std::exchange(signed_out, false) && base) {
        schedule(std::chrono::milliseconds(0));
    }
}

void ChangeFeed::schedule(std::chrono::milliseconds delay) {
    next_poll->start(delay);
}

void ChangeFeed::poll() {
    if (!base || signed_out) {
        return;
    }
    const protocol::FeatureRoute &route = protocol::route(protocol::FeatureRequest::Changes);
    const QByteArray method = protocol_text(route.method).toLatin1();
    const QByteArray url = options.base_url.toUtf8() + protocol_text(route.path).toUtf8() +
                           "?since=" + QByteArray::number(revision) +
                           "&wait=" + QByteArray::number(options.wait_seconds);
    qint64 now = -1;
    QVariantList changes;
    ApiFailure failure;
    const bool ok = ApiWorker::run_request(
        [&] {
            const QVariantMap answer =
                ApiWorker::_handle_response(session.perform(method.constData(), url)).toMap();
            bool number = false;
            now = answer.value(QStringLiteral("revision")).toLongLong(&number);
            // The revision may stay equal but never go back: holding 42, an answer of 41 fails as
            // a decode error and is retried.
            if (!number || now < revision ||
                answer.value(QStringLiteral("changes")).typeId() != QMetaType::QVariantList) {
                throw JsonDecodeError("响应不是修改记录。");
            }
            changes = answer.value(QStringLiteral("changes")).toList();
        },
        &failure);
    if (!ok) {
        if (failure.kind == ApiFailure::Kind::Transport &&
            failure.transport == TransportError::Kind::Aborted) {
            schedule(std::chrono::milliseconds(0)); // interrupted for a call queued behind
            return;
        }
        if (failure.is_status(400)) {
            base.reset(); // a revision the service does not know
            emit lost();
            return;
        }
        if (failure.is_status(401)) {
            // The base and revision are kept, so use_cookies() can resume where polling halted; -1
            // tells listeners that no retry is scheduled.
            signed_out = true;
            emit broken(failure, -1);
            return;
        }
        // Starting from 0, the clamp lifts the first delay to first_retry; if that is 1 s, further
        // failures give 2 s, 4 s and so on up to longest_retry.
        retry = std::clamp(retry * 2, options.first_retry, options.longest_retry);
        emit broken(failure, int(retry.count()));
        schedule(retry);
        return;
    }
    retry = std::chrono::milliseconds(0);
    // A batch that says more follow is followed at once by the next request all the same.
    TablePatch patch = patch_table(base, changes, now);
    // Taken before the patch is moved into the signal below.
    base = patch.table;
    const bool moved = std::exchange(revision, now) != now;
    // A new revision is announced even when no row changed.
    if (!patch.empty() || moved) {
        emit patched(std::move(patch));
    }
    schedule(std::chrono::milliseconds(0));
}

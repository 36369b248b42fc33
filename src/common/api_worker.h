#pragma once

#include "common/http_session.h"
#include "common/record_table.h"
#include "common/service_url.h"

#include <QByteArray>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <functional>
#include <string_view>

// Performs the extension service's four operations. It lives on a worker thread of its own
// and serves one request at a time, in the order the requests were handed over (queued
// invocation); each request ends in exactly one signal: its result signal or error().
//
// Create it without a parent on the GUI thread, then move it to the worker thread. The
// network session is set up on that thread at the first request (see HttpSession on
// libcurl's global set-up).
class ApiWorker : public QObject {
    Q_OBJECT

public:
    struct Options : HttpSession::Options {
        QString base_url = BASE_URL; // requests go below this address
    };

    ApiWorker();
    explicit ApiWorker(Options options); // tests point it at a local peer

    // Judges the final response of one request: returns the body decoded as JSON, throws
    // APIException for a status from 400 to 599 and JsonDecodeError for a success body that
    // is no JSON. The body is read as UTF-8 unless the response declares another charset.
    // Inside the worker failures stay typed (api_errors.h); error() carries their text.
    static QVariant _handle_response(const HttpResponse &response);

    // Runs one request's work, catching its failure as a value; false when it failed.
    static bool run_request(const std::function<void()> &operation, ApiFailure *failure);

    // An ID as one path segment: its UTF-8 bytes, each outside A-Z a-z 0-9 - . _ ~ written
    // as %XX with upper-case hex digits.
    static QByteArray id_segment(const QString &item_id);

    // Safe from any thread: ends the request under way, and those already handed over,
    // each with error(). Requests handed over after this call are served as usual.
    void abort();

    const QString base_url;
    // Used only on the worker thread (abort() aside).
    HttpSession session;

    // Whether the service offers a feature (protocol::feature), by the features header of its
    // last answer. Worker thread only.
    bool offers(std::string_view feature) const;

public slots:
    void do_query_all();
    void do_add_one(QVariantMap extension);
    void do_update_one(QString item_id, QVariantMap payload);
    void do_delete_one(QString item_id);

    // The service's additions, used only when it offers them. Update and delete with the
    // revision the list showed: with a revision above 0, on a service that keeps revisions,
    // the request carries If-Match and a change made meanwhile ends in a 412 failure.
    void do_update_one_at(QString item_id, QVariantMap payload, qlonglong revision);
    void do_delete_one_at(QString item_id, qlonglong revision);
    void do_sign_in(QString user, QString password);
    void do_sign_out();
    void do_session();
    // One page of a record's history, newest first; `before` 0 for the first page.
    void do_history(QString item_id, qlonglong before);
    // Puts a remembered sign-in back into the session; no request, no signal.
    void restore_session(QByteArray cookies);
    // The list shown now stands at `revision` (changes were put in since it was read): the
    // next refresh asks for it only if the register has moved on.
    void set_list_revision(qlonglong revision);
    // The list page shows `table` now (changes were put into it): the next list read holds
    // the texts of rows that did not change where this table has them.
    void set_shown_table(RecordTableRef table);

signals:
    void queryAllFinished(QVariantList extensions);
    void addOneFinished(QVariantMap result);
    void updateOneFinished(QVariantMap result);
    void deleteOneFinished(QVariantMap result);
    void error(QString message);
    // Comes with queryAllFinished for the same answer: the list read into the table the list
    // page shows, immutable, so that the GUI thread has nothing left to decode.
    void queryAllTableFinished(RecordTableRef table);

    // Comes just before error(), for the same failure, as a value.
    void failed(ApiFailure failure);
    // The list has not changed since the last one (a 304): instead of queryAllFinished.
    void queryAllUnchanged();
    // Just before queryAllTableFinished, on a service that keeps revisions: the register's
    // revision that list stands at.
    void listRevision(qlonglong revision);
    void signedIn(QVariantMap session, QByteArray cookies);
    void signedOut();
    void sessionFinished(QVariantMap session); // "user", "role", "open"
    void historyFinished(QString item_id, QVariantMap page);
    // Whenever the features the service names change, before the answer's own signal.
    void featuresChanged(QStringList features);

private:
    HttpResponse send(std::string_view method, const QByteArray &path,
                      const QByteArray *json = nullptr, const QList<QByteArray> &headers = {},
                      HttpSession::BodySink *sink = nullptr);
    QVariant request(std::string_view method, const QByteArray &path, const QVariantMap *body,
                     const QList<QByteArray> &headers = {});
    bool request_map(std::string_view method, const QByteArray &path, const QVariantMap *body,
                     QVariantMap *result, ApiFailure *failure,
                     const QList<QByteArray> &headers = {});
    void fail(const ApiFailure &failure);
    QList<QByteArray> if_match(qlonglong revision) const;

    QSet<QString> features;
    // The list's ETag from the last full answer, sent back as If-None-Match on a service that
    // keeps revisions.
    QByteArray list_etag;
    // The table shown, not kept alive here.
    std::weak_ptr<const RecordTable> shown_table;
};

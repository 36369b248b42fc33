#pragma once

#include "common/http_session.h"
#include "common/record_table.h"
#include "common/service_url.h"

#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

// Performs the extension service's four operations. It lives on a worker thread of its own
// and serves one request at a time, in the order the requests were handed over (queued
// invocation); each request ends in exactly one signal: its result signal or error().
//
// Create it without a parent on the GUI thread, then move it to the worker thread. The
// network session is set up on that thread at the first request. curl_global_init() must
// have run in main() before any thread started.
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

    // An ID as one path segment: its UTF-8 bytes, each outside A-Z a-z 0-9 - . _ ~ written
    // as %XX with upper-case hex digits.
    static QByteArray id_segment(const QString &item_id);

    // Safe from any thread: ends the request under way, and those already handed over,
    // each with error(). Requests handed over after this call are served as usual.
    void abort();

    const QString base_url;
    // Used only on the worker thread (abort() aside).
    HttpSession session;

public slots:
    void do_query_all();
    void do_add_one(QVariantMap extension);
    void do_update_one(QString item_id, QVariantMap payload);
    void do_delete_one(QString item_id);

signals:
    void queryAllFinished(QVariantList extensions);
    void addOneFinished(QVariantMap result);
    void updateOneFinished(QVariantMap result);
    void deleteOneFinished(QVariantMap result);
    void error(QString message);
    // Comes with queryAllFinished for the same answer: the list read into the table the list
    // page shows, immutable, so that the GUI thread has nothing left to decode.
    void queryAllTableFinished(RecordTableRef table);

private:
    QVariant request(const char *method, const QByteArray &path, const QVariantMap *body);
    bool request_map(const char *method, const QByteArray &path, const QVariantMap *body,
                     QVariantMap *result, QString *failure);
};

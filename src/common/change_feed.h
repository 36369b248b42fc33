#pragma once

#include "common/api_errors.h"
#include "common/http_session.h"
#include "common/record_table.h"
#include "common/service_url.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <chrono>
#include <cstdint>

class QTimer;

// Keeps the list current on a service that offers its change feed: one request that waits for
// the register's next changes is kept open, on a connection of its own, and each batch comes
// out as the table it last knew with the changes put in. It lives on a thread of its own, so
// neither the user's requests nor the window wait for it; its slots are called queued.
//
// Failures stay quiet: the feed retries after growing waits, and only says so by broken().
class ChangeFeed : public QObject {
    Q_OBJECT

public:
    struct Options : HttpSession::Options {
        QString base_url = BASE_URL;
        int wait_seconds = 25; // how long the service may hold one request
        std::chrono::milliseconds first_retry{1000};
        std::chrono::milliseconds longest_retry{60000};
        Options() { stall_timeout = std::chrono::seconds(wait_seconds + 15); }
    };

    ChangeFeed();
    explicit ChangeFeed(Options options);
    ~ChangeFeed() override;

    // Safe from any thread: ends the request under way at once, so that calls queued behind
    // it are served.
    void interrupt();

public slots:
    // Follows the register from `table`, which stands at `revision`; replaces what was
    // followed before.
    void follow(RecordTableRef table, qlonglong revision);
    // Follows nothing until the next follow().
    void stop();
    // The sign-in of the user's session (its cookie lines), or none when empty. A feed that
    // was refused for want of one goes on.
    void use_cookies(QByteArray cookies);

signals:
    // Changes put into the table last handed out (or followed); `patch.base` is that table.
    void patched(TablePatch patch);
    // A request for changes failed; the next goes out after `retry_ms`, or, for a 401,
    // after the next use_cookies().
    void broken(ApiFailure failure, int retry_ms);
    // The service no longer knows the revision followed (its register was replaced): the list
    // must be read again, and followed from there.
    void lost();

private:
    void poll();
    void schedule(std::chrono::milliseconds delay);

    const Options options;
    HttpSession session;
    QTimer *next_poll = nullptr;
    RecordTableRef base; // null while nothing is followed
    qint64 revision = 0;
    std::chrono::milliseconds retry{0};
    bool signed_out = false; // refused with 401: waits for use_cookies()
};

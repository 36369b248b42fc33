#pragma once

#include "common/api_errors.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

// The final response of a request, after redirects.
struct HttpResponse {
    long status = 0;
    QByteArray body;
    QByteArray content_type; // as the response declared it; may be empty
    // The final response's header fields, names in lower case; a field sent twice keeps its
    // last value.
    QHash<QByteArray, QByteArray> headers;
    bool streamed = false; // the body went to a BodySink instead of `body`

    QByteArray header(const QByteArray &lower_case_name) const {
        return headers.value(lower_case_name);
    }
};

// One libcurl easy handle, kept for the session's whole life so that connections and
// cookies carry over from one request to the next. The handle is created on the first
// request, so on the thread that performs them; after that only that thread may call
// perform(). request_abort() and acknowledge_abort() are safe from any thread.
//
// A request is sent at most once. A kept-alive connection that the peer has closed while it
// sat idle is replaced before anything is sent on it; once a request may have reached the
// peer, a broken connection ends it (TransportError::Kind::ConnectionBroken) instead of
// letting libcurl send it again on a new one.
//
// curl_global_init() must have run before the first request. The program links the curl loader
// (src/curl_loader/), which runs it once, at libcurl's load on the first request; a program
// linking libcurl itself (the tests) calls it in main() before any thread starts, and
// curl_global_cleanup() after the last session is gone.
class HttpSession {
public:
    struct Options {
        QByteArray extra_ca_pem = build_extra_ca_pem(); // trusted besides the store below
        QString ca_file;                                // empty: libcurl's default store
        std::chrono::milliseconds connect_timeout{10'000};
        std::chrono::milliseconds stall_timeout{30'000}; // longest wait without a byte
        // Slower than min_speed bytes per second on average over min_speed_window ends the
        // request, so a peer that trickles bytes cannot hold the worker for ever.
        std::int64_t min_speed = 1024;
        std::chrono::seconds min_speed_window{30};
        // The body as unpacked, checked while it arrives. A million realistic records are
        // about 330 MB of JSON.
        std::int64_t max_body_bytes = std::int64_t(512) * 1024 * 1024;
        std::int64_t max_header_bytes = 256 * 1024; // of one response
        long max_redirects = 10;
    };

    // Takes a final response's body piece by piece as it arrives, when it wants that one.
    class BodySink {
    public:
        virtual ~BodySink() = default;
        // Before the first byte of the final response's body: whether to take it. `declared` is
        // the Content-Length (of the bytes as sent, packed or not), or -1.
        virtual bool take(long status, const QHash<QByteArray, QByteArray> &headers,
                          std::int64_t declared) = 0;
        // The next bytes, unpacked; an exception ends the request as a failed write.
        virtual void piece(const char *data, std::size_t size) = 0;
    };

    HttpSession();
    explicit HttpSession(Options options);
    ~HttpSession();
    HttpSession(const HttpSession &) = delete;
    HttpSession &operator=(const HttpSession &) = delete;

    const Options &options() const { return options_; }

    // Sends one request (method "GET", "POST", "PUT" or "DELETE") and waits for the final
    // response. A json_body goes out as it is, with Content-Type application/json; each of
    // `extra_headers` ("Name: value") goes out as it is too.
    // Throws TransportError for every failure that leaves no HTTP response.
    HttpResponse perform(const char *method, const QByteArray &url,
                         const QByteArray *json_body = nullptr,
                         const QList<QByteArray> &extra_headers = {}, BodySink *sink = nullptr);

    // The cookies the session holds, in libcurl's cookie-file lines, and putting such lines
    // back (a remembered sign-in); forget_cookies() drops them all. Only on the thread that
    // performs the requests.
    QByteArray cookies();
    void restore_cookies(const QByteArray &lines);
    void forget_cookies();

    // Aborting works by tickets: request_abort() makes every request end at once until
    // acknowledge_abort() has been called with the ticket it returned (or a later one).
    std::uint64_t request_abort();
    void acknowledge_abort(std::uint64_t ticket);
    bool abort_pending() const;

    // The certificates of BRENMOOR_CA_FILE (PEM text), empty when the option was unset.
    static QByteArray build_extra_ca_pem();

private:
    struct Handle;
    struct Transfer;

    // The session's sockets, so that request_abort() can wake a request that waits on one
    // (an open long poll) at once instead of at libcurl's next progress call.
    void watch_sockets();
    struct SocketWatch;
    friend struct SocketWatch;

    Options options_;
    // Before the handle: closing it closes its sockets through the watch.
    std::mutex sockets_mutex_;
    std::vector<int> sockets_;
    std::unique_ptr<Handle> handle_;
    std::atomic<std::uint64_t> abort_requested_{0};
    std::atomic<std::uint64_t> abort_acknowledged_{0};
};

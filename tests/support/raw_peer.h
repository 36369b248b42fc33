#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

// An HTTPS/1.1 peer on 127.0.0.1 that owns its sockets, for what a ready-made server cannot
// be made to do: close an idle kept-alive connection cleanly, silently or with a reset; break
// a connection once a request has arrived; and answer without end, a byte at a time, or with
// headers of any size. It serves each connection on a thread of its own and logs every
// request exactly once, as it arrived. The certificate is test_pki()'s localhost one.
class RawPeer {
public:
    // How a connection ends: TLS close_notify then FIN; FIN only; or a reset (RST).
    enum class Close { Clean, Fin, Reset };

    struct Request {
        int connection = 0; // 1 for the first connection accepted, and so on
        std::string method;
        std::string target;
        std::string body;
    };

    struct Response {
        enum class Kind {
            Normal,      // status, headers and body with a Content-Length
            Drop,        // no answer: the connection ends as `close` says
            Endless,     // a chunked body that never ends
            Trickle,     // a long body, one byte every `interval`
            HugeHeaders, // `header_bytes` of headers: one line, or many small ones
            Stall,       // no answer at all until the client goes or the peer stops
        } kind = Kind::Normal;
        int status = 200;
        std::string body;
        std::vector<std::pair<std::string, std::string>> headers;
        Close close = Close::Reset;
        std::chrono::milliseconds interval{50};
        std::size_t header_bytes = 0;
        bool one_line = true;

        static Response json(int status, std::string body);
        static Response of(Kind kind);
    };

    using Handler = std::function<Response(const Request &)>;

    RawPeer();
    ~RawPeer();
    RawPeer(const RawPeer &) = delete;
    RawPeer &operator=(const RawPeer &) = delete;

    int port() const { return port_; }
    std::string origin() const; // "https://127.0.0.1:<port>"

    // Answers every request; by default 200 with "{}" (or "[]" for a GET).
    void set_handler(Handler handler);
    // An idle kept-alive connection is closed `how` after `timeout` without a request;
    // zero (the default) keeps it open.
    void set_idle_timeout(std::chrono::milliseconds timeout, Close how);

    std::vector<Request> requests() const;
    std::size_t request_count() const;
    int connections_accepted() const;
    int idle_closed() const;
    // Waits until the peer has closed `count` idle connections in all; false on time-out.
    bool wait_idle_closed(int count, std::chrono::milliseconds timeout) const;

    void stop(); // idempotent; also done by the destructor

private:
    struct Connection;
    void accept_loop();
    void serve(int fd, int id);

    std::shared_ptr<void> ssl_ctx_;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1}; // written once on stop, so every wait can watch it
    int port_ = -1;
    std::thread acceptor_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool stopping_ = false;
    Handler handler_;
    std::chrono::milliseconds idle_timeout_{0};
    Close idle_close_ = Close::Clean;
    std::vector<Request> requests_;
    int accepted_ = 0;
    int idle_closed_ = 0;
    std::set<int> open_fds_;
    std::vector<std::thread> workers_;
};

} // namespace testsupport

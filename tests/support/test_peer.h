#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class SSLServer;
struct Request;
struct Response;
} // namespace httplib

namespace testsupport {

// One request as the peer saw it.
struct RecordedRequest {
    int remote_port = -1; // the client's port: the same for requests on one connection
    std::string method;
    std::string target; // the request target exactly as sent (path and query, still encoded)
    std::string path;   // the path as the server decoded it
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body; // the body bytes as received

    bool has_header(const std::string &name) const; // names compare case-insensitively
    std::string header(const std::string &name) const;
    std::size_t header_count(const std::string &name) const;
};

// A scripted answer.
struct Reply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";            // empty: no Content-Type header
    std::vector<std::pair<std::string, std::string>> headers; // e.g. Location, Set-Cookie
    std::chrono::milliseconds delay{0};                       // wait this long before answering
    bool stall = false; // never answer, until release_stalled() or the peer stops

    static Reply json(int status, std::string body);
    static Reply redirect(std::string location, int status = 302);
    static Reply stalled();
};

// An HTTPS peer on 127.0.0.1 and a free port, serving on threads of its own. Every request
// is recorded; answers come from the queue of pushed replies first, then from the handler,
// and otherwise are a 404 with a JSON "detail". The certificate comes from test_pki().
// Constructing a peer makes the process ignore SIGPIPE (a peer may write to a socket the
// client has already closed).
class TestPeer {
public:
    enum class Identity { Localhost, WrongHost, Untrusted };
    using Handler = std::function<Reply(const RecordedRequest &)>;

    explicit TestPeer(Identity identity = Identity::Localhost);
    ~TestPeer();
    TestPeer(const TestPeer &) = delete;
    TestPeer &operator=(const TestPeer &) = delete;

    int port() const { return port_; }
    std::string origin() const; // "https://127.0.0.1:<port>"

    void set_handler(Handler handler);
    void push_reply(Reply reply);

    std::vector<RecordedRequest> requests() const;
    std::size_t request_count() const;

    // Answers held by stall, now and from then on, go out as 200 with an empty JSON object.
    void release_stalled();
    void stop(); // idempotent; also done by the destructor

private:
    void serve(const httplib::Request &req, httplib::Response &res);

    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
    int port_ = -1;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    bool released_ = false;
    Handler handler_;
    std::deque<Reply> replies_;
    std::vector<RecordedRequest> requests_;
};

// A port on 127.0.0.1 that nobody listens on right now (best effort: the port was bound
// and released again).
int unused_port();

} // namespace testsupport

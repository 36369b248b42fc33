/*
 * Runs a scripted HTTPS server for tests and keeps a copy of what clients send it. The constructor
 * builds the server from one of the test key pairs, routes requests to serve(), binds a port and
 * only then starts the listening thread. serve() runs on the server's threads: it records the
 * request, picks an answer and may hold it back before filling in the response. The script, the
 * recorded requests and the two flags that end a wait are shared under one mutex, and a condition
 * variable wakes held answers. Stopping must end those waits before the thread is joined.
 */
#include "test_peer.h"

#include "test_pki.h"

#include <httplib.h>
#include <openssl/pem.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <strings.h>

namespace testsupport {
namespace {

bool same_name(const std::string &a, const std::string &b) {
    return a.size() == b.size() && strcasecmp(a.c_str(), b.c_str()) == 0;
}

// The reference stays valid for the rest of the process, because test_pki() keeps its result in a
// static.
const KeyPair &identity_keys(TestPeer::Identity identity) {
    const TestPki &pki = test_pki();
    switch (identity) {
    case TestPeer::Identity::WrongHost:
        return pki.wrong_host;
    case TestPeer::Identity::Untrusted:
        return pki.untrusted;
    case TestPeer::Identity::Localhost:
        break;
    }
    return pki.localhost;
}

std::unique_ptr<httplib::SSLServer> make_server(const KeyPair &keys) {
    // The memory BIOs read the strings in place, so keys must stay alive until both are freed. A
    // step that fails leaves a null pointer, which the free functions accept, so one cleanup path
    // serves success and failure.
    BIO *cert_bio = BIO_new_mem_buf(keys.cert_pem.data(), static_cast<int>(keys.cert_pem.size()));
    BIO *key_bio = BIO_new_mem_buf(keys.key_pem.data(), static_cast<int>(keys.key_pem.size()));
    X509 *cert = cert_bio ? PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr) : nullptr;
    EVP_PKEY *key = key_bio ? PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(cert_bio);
    BIO_free(key_bio);
    std::unique_ptr<httplib::SSLServer> server;
    if (cert && key) {
        // The server takes its own references.
        server = std::make_unique<httplib::SSLServer>(cert, key);
    }
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!server || !server->is_valid()) {
        throw std::runtime_error("test peer: cannot set up the TLS server");
    }
    return server;
}

} // namespace

bool RecordedRequest::has_header(const std::string &name) const {
    return header_count(name) > 0;
}

std::string RecordedRequest::header(const std::string &name) const {
    // The first match wins. A missing header gives an empty string, just like one sent empty;
    // has_header() tells the two apart.
    for (const auto &[key, value] : headers) {
        if (same_name(key, name)) {
            return value;
        }
    }
    return {};
}

std::size_t RecordedRequest::header_count(const std::string &name) const {
    return static_cast<std::size_t>(std::count_if(
        headers.begin(), headers.end(), [&](const auto &h) { return same_name(h.first, name); }));
}

Reply Reply::json(int status, std::string body) {
    Reply reply;
    reply.status = status;
    reply.body = std::move(body);
    return reply;
}

Reply Reply::redirect(std::string location, int status) {
    Reply reply;
    reply.status = status;
    reply.content_type.clear();
    reply.headers.emplace_back("Location", std::move(location));
    return reply;
}

Reply Reply::stalled() {
    Reply reply;
    reply.stall = true;
    return reply;
}

TestPeer::TestPeer(Identity identity)
    : server_(make_server(identity_keys(identity))) {
    ::signal(SIGPIPE, SIG_IGN);
    // With a low limit the server would close busy connections itself, and a new remote_port would
    // no longer show that the client chose to reconnect.
    server_->set_keep_alive_max_count(1000);
    const auto handler = [this](const httplib::Request &req, httplib::Response &res) {
        serve(req, res);
    };
    // Routing matches the decoded path; accept every path, line breaks included.
    const std::string any = R"([\s\S]*)";
    server_->Get(any, handler);
    server_->Post(any, handler);
    server_->Put(any, handler);
    server_->Patch(any, handler);
    server_->Delete(any, handler);
    server_->Options(any, handler);
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) {
        throw std::runtime_error("test peer: cannot bind to 127.0.0.1");
    }
    // The socket listens already, so clients may connect before the thread runs.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
}

TestPeer::~TestPeer() {
    stop();
}

std::string TestPeer::origin() const {
    return "https://127.0.0.1:" + std::to_string(port_);
}

void TestPeer::set_handler(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

void TestPeer::push_reply(Reply reply) {
    std::lock_guard lock(mutex_);
    replies_.push_back(std::move(reply));
}

// Returns a copy, so a test can walk through it while further requests arrive.
std::vector<RecordedRequest> TestPeer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t TestPeer::request_count() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

void TestPeer::release_stalled() {
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex, so a serve() that has just found the flag false cannot miss the
        // wake-up. Nothing resets it, so later stalled replies do not wait.
        released_ = true;
    }
    wake_.notify_all();
}

void TestPeer::stop() {
    {
        std::lock_guard lock(mutex_);
        // Must come before server_->stop() and join(): a worker still holding an answer would keep
        // the listening thread from finishing.
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) {
        server_->stop();
        thread_.join();
    }
}

void TestPeer::serve(const httplib::Request &req, httplib::Response &res) {
    RecordedRequest record;
    record.remote_port = req.remote_port;
    record.method = req.method;
    record.target = req.target;
    record.path = req.path;
    for (const auto &[name, value] : req.headers) {
        // The server adds the socket addresses as headers of its own; keep what was sent.
        if (!same_name(name, "REMOTE_ADDR") && !same_name(name, "REMOTE_PORT") &&
            !same_name(name, "LOCAL_ADDR") && !same_name(name, "LOCAL_PORT")) {
            record.headers.emplace_back(name, value);
        }
    }
    record.body = req.body;

    std::unique_lock lock(mutex_);
    // Recorded before an answer is chosen, so request_count() already includes a request whose
    // answer is being held.
    requests_.push_back(record);
    Reply reply;
    if (!replies_.empty()) {
        reply = std::move(replies_.front());
        replies_.pop_front();
    } else if (handler_) {
        // The copy is called without the lock, so a handler may call methods such as push_reply()
        // on this peer, and set_handler() may replace it meanwhile.
        Handler handler = handler_;
        lock.unlock();
        reply = handler(record);
        lock.lock();
    } else {
        reply = Reply::json(404, R"({"detail":"no reply scripted"})");
    }

    if (reply.stall) {
        wake_.wait(lock, [this] { return stopping_ || released_; });
        reply = Reply::json(200, "{}");
    } else if (reply.delay.count() > 0) {
        // Only stopping cuts a delay short; release_stalled() does not. The mutex is free during
        // the wait, so other requests are still served.
        wake_.wait_for(lock, reply.delay, [this] { return stopping_; });
    }
    lock.unlock();

    res.status = reply.status;
    for (const auto &[name, value] : reply.headers) {
        res.set_header(name, value);
    }
    if (reply.content_type.empty()) {
        res.body = reply.body;
    } else {
        res.set_content(reply.body, reply.content_type.c_str());
    }
}

int unused_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        throw std::runtime_error("unused_port: socket failed");
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose; getsockname() then reads back the number, which is in network
    // byte order.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
                    ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0;
    ::close(fd);
    if (!ok) {
        throw std::runtime_error("unused_port: bind failed");
    }
    return ntohs(addr.sin_port);
}

} // namespace testsupport

#include "https_server.h"

#include "api.h"
#include "log.h"

#include <brenmoor/protocol.h>

#include <fcntl.h>
#include <httplib.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace brenmoor::service {

// httplib's stop() marks the server as ending before the connections have finished, and its
// writer then leaves out the body of any answer not yet begun (the headers, with their
// Content-Length, still go out). So the service stops on its own: it shuts the listening
// socket, which ends httplib's accept loop, and closes the connections itself; httplib never
// sees the server end while it still serves a connection.
class TlsListener : public httplib::SSLServer {
public:
    using SSLServer::SSLServer;
    int socket() const { return svr_sock_; }
};

namespace {

// With a charset, httplib does not compress the answer: a list of a million records would
// otherwise be compressed on every request (brotli at its slowest setting).
constexpr const char *json_type = "application/json; charset=utf-8";

// The most that one TLS record carries.
constexpr std::size_t tls_record_bytes = 16 * 1024;

// Every target; "[\s\S]" rather than "." so that a decoded line break matches as well. The
// real routing is Api's, on the raw target.
const std::string any_target = R"([\s\S]*)";

thread_local std::optional<std::chrono::steady_clock::time_point> request_start;

// Forward secrecy and AEAD only. TLS 1.3 suites are all AEAD with ephemeral keys.
constexpr const char *tls12_ciphers = "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                                      "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                                      "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// A real client sends a handful of headers; a head with hundreds is abuse.
constexpr std::size_t max_header_fields = 100;

// Requests on one connection before it is closed: high enough that a kept-alive client rarely
// pays a new handshake.
constexpr std::size_t keep_alive_max_requests = 1000;

// The methods that httplib's request-line parser knows; anything else it answers 400.
bool known_to_httplib(const std::string &m) {
    for (const char *k :
         {"GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH", "PRI"}) {
        if (m == k) {
            return true;
        }
    }
    return false;
}

// httplib's pool starts all its threads at once; this one starts a thread only when a
// connection finds none idle, up to its limit, so a large limit costs nothing until used.
class GrowingPool : public httplib::TaskQueue {
public:
    explicit GrowingPool(std::size_t max_threads)
        : max_threads_(max_threads) {}
    ~GrowingPool() override { shutdown(); }

    void enqueue(std::function<void()> fn) override {
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(fn));
            if (idle_ < jobs_.size() && threads_.size() < max_threads_) {
                threads_.emplace_back([this] { work(); });
            }
        }
        wake_.notify_one();
    }

    void shutdown() override {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (std::thread &t : threads_) {
            if (t.joinable()) {
                t.join();
            }
        }
    }

private:
    void work() {
        std::unique_lock lock(mutex_);
        for (;;) {
            ++idle_;
            wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            --idle_;
            if (jobs_.empty()) {
                return; // stopping, and every job done
            }
            std::function<void()> job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job();
            lock.lock();
        }
    }

    const std::size_t max_threads_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_; // grows under mutex_; joined only by shutdown()
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

// httplib adds the peer's and its own address as headers of its own.
std::size_t client_header_count(const httplib::Request &req) {
    std::size_t n = req.headers.size();
    for (const char *own : {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT"}) {
        n -= std::min(n, req.headers.count(own));
    }
    return n;
}

bool declares_body(const httplib::Request &req) {
    return req.has_header("Transfer-Encoding") ||
           (req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0");
}

std::string openssl_errors() {
    std::string text;
    while (const unsigned long code = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        if (!text.empty()) {
            text += "; ";
        }
        text += buf;
    }
    return text.empty() ? "no detail from OpenSSL" : text;
}

void check_readable(const std::string &path, const char *what) {
    if (path.empty()) {
        throw std::runtime_error(std::string("no ") + what + " file given");
    }
    std::FILE *file = std::fopen(path.c_str(), "rb");
    if (!file) {
        throw std::runtime_error(std::string("cannot read ") + what + " file " + path + ": " +
                                 std::strerror(errno));
    }
    errno = 0;
    std::fgetc(file); // a folder opens, but does not read
    const bool failed = std::ferror(file);
    const int err = errno;
    std::fclose(file);
    if (failed) {
        throw std::runtime_error(std::string("cannot read ") + what + " file " + path + ": " +
                                 std::strerror(err));
    }
}

// Log lines hold the target as it came, with anything that could break a line escaped.
std::string printable(std::string_view s) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c > 0x20 && c < 0x7F) {
            out += ch;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

void answer(httplib::Response &res, Reply reply) {
    res.status = reply.status;
    res.set_header(std::string(protocol::features_header), features_value);
    if (!reply.allow.empty()) {
        res.set_header("Allow", reply.allow);
    }
    for (auto &[name, value] : reply.headers) {
        res.set_header(name, value);
    }
    if (connection::closing()) {
        res.set_header("Connection", "close");
    }
    if (reply.list) {
        // Written straight from the shared blocks: a list can be hundreds of MB.
        const Encoding encoding = reply.encoding;
        const std::size_t size = reply.list->size(encoding);
        connection::answer_ready(size);
        res.set_content_provider(
            size, json_type,
            [list = std::move(reply.list), encoding, gathered = std::string()](
                std::size_t offset, std::size_t length, httplib::DataSink &sink) mutable {
                const std::string_view piece = list->at(encoding, offset);
                if (piece.size() >= tls_record_bytes || piece.size() >= length) {
                    return !piece.empty() &&
                           sink.write(piece.data(), std::min(piece.size(), length));
                }
                // Small pieces (the commas, a compressed block) go out together, a TLS record's
                // worth at a time, instead of a record and a packet each.
                gathered.clear();
                const std::size_t want = std::min(tls_record_bytes, length);
                while (gathered.size() < want) {
                    const std::string_view p = list->at(encoding, offset + gathered.size());
                    if (p.empty()) {
                        break;
                    }
                    gathered += p.substr(0, want - gathered.size());
                }
                return sink.write(gathered.data(), gathered.size());
            });
        return;
    }
    if (reply.no_body) {
        connection::answer_ready(0);
        return;
    }
    connection::answer_ready(reply.body.size());
    res.body = std::move(reply.body);
    res.set_header("Content-Type", json_type);
}

// What Api reads of a request: the target as it came, the body, a few headers, the peer.
Request request_of(const httplib::Request &req, std::string_view body) {
    Request r;
    r.method = req.method;
    r.target = req.target;
    r.body = body;
    const auto range = req.headers.equal_range("Cookie");
    for (auto it = range.first; it != range.second; ++it) {
        r.cookie += r.cookie.empty() ? "" : "; ";
        r.cookie += it->second;
    }
    if (req.has_header("If-Match")) {
        r.if_match = req.get_header_value("If-Match");
    }
    if (req.has_header("If-None-Match")) {
        r.if_none_match = req.get_header_value("If-None-Match");
    }
    const auto codings = req.headers.equal_range("Accept-Encoding");
    for (auto it = codings.first; it != codings.second; ++it) {
        r.accept_encoding = r.accept_encoding ? *r.accept_encoding + ", " + it->second : it->second;
    }
    r.address = req.remote_addr;
    return r;
}

std::string size_text(std::size_t bytes) {
    if (bytes % (1024 * 1024) == 0) {
        return std::to_string(bytes / (1024 * 1024)) + " MiB";
    }
    if (bytes % 1024 == 0) {
        return std::to_string(bytes / 1024) + " KiB";
    }
    return std::to_string(bytes) + " 字节";
}

std::string host_and_port(const std::string &address, int port) {
    const bool ipv6 = address.find(':') != std::string::npos;
    return (ipv6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

// httplib's queue holds 5 connections, compiled into the library: a burst of clients would
// wait a second or more each for a resent SYN. The kernel caps a backlog at this value.
int longest_backlog() {
    std::ifstream file("/proc/sys/net/core/somaxconn");
    int value = 0;
    return file >> value && value > SOMAXCONN ? value : SOMAXCONN;
}

} // namespace

HttpsServer::HttpsServer(const ServerOptions &options)
    : options_(options) {
    limits_.request_timeout = std::chrono::seconds(options_.request_timeout);
    limits_.max_body_bytes = options_.max_body + 8 * 1024 * 1024;
    check_readable(options_.cert_path, "certificate");
    check_readable(options_.key_path, "key");

    std::string failure;
    const std::string &cert = options_.cert_path;
    const std::string &key = options_.key_path;
    server_ = std::make_unique<TlsListener>([&](SSL_CTX &ctx) {
        ERR_clear_error();
        SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
        SSL_CTX_set_options(&ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION |
                                      SSL_OP_CIPHER_SERVER_PREFERENCE);
        if (SSL_CTX_set_cipher_list(&ctx, tls12_ciphers) != 1) {
            failure = "cannot set the TLS cipher list (" + openssl_errors() + ")";
            return false;
        }
        connection::install(ctx, limits_);
        // An encrypted key fails here instead of waiting for a pass phrase on a terminal.
        SSL_CTX_set_default_passwd_cb(&ctx, [](char *, int, int, void *) { return 0; });
        if (SSL_CTX_use_certificate_chain_file(&ctx, cert.c_str()) != 1) {
            failure = "certificate file " + cert + " holds no usable PEM certificate (" +
                      openssl_errors() + ")";
            return false;
        }
        if (SSL_CTX_use_PrivateKey_file(&ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
            failure = "cannot use key file " + key + " with certificate " + cert + " (" +
                      openssl_errors() + ")";
            return false;
        }
        if (SSL_CTX_check_private_key(&ctx) != 1) {
            failure = "key file " + key + " does not belong to certificate " + cert + " (" +
                      openssl_errors() + ")";
            return false;
        }
        return true;
    });
    if (!server_->is_valid()) {
        throw std::runtime_error(failure.empty() ? "cannot set up TLS: " + openssl_errors()
                                                 : failure);
    }

    // httplib's default also sets SO_REUSEPORT, which would let a second service share the
    // port silently instead of failing to start.
    server_->set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    server_->set_payload_max_length(options_.max_body);
    server_->set_keep_alive_timeout(options_.keep_alive_timeout);
    server_->set_keep_alive_max_count(keep_alive_max_requests);
    // Each single wait; the guard bounds the whole of each phase.
    server_->set_read_timeout(options_.request_timeout);
    server_->set_write_timeout(options_.request_timeout);
    server_->set_tcp_nodelay(true);
    // httplib serves each connection on a pool thread until it closes, idle or not, and its
    // default pool has 8 threads.
    const auto threads = static_cast<std::size_t>(options_.max_connections);
    server_->new_task_queue = [threads] {
        return new GrowingPool(threads);
    };
    install_handlers();
}

HttpsServer::~HttpsServer() {
    if (listener_ >= 0) {
        ::close(listener_);
    }
}

void HttpsServer::install_handlers() {
    httplib::SSLServer &s = *server_;

    s.set_pre_routing_handler([this](const httplib::Request &req, httplib::Response &res) {
        request_start = std::chrono::steady_clock::now();
        connection::head_done();
        if (client_header_count(req) > max_header_fields) {
            connection::close_after_answer(); // its body, if any, stays unread
            answer(res, error_reply(431, "请求头过多，上限为 " + std::to_string(max_header_fields) +
                                             " 个"));
            return httplib::Server::HandlerResponse::Handled;
        }
        const std::string &m = req.method;
        if (m == "GET" || m == "HEAD" || m == "POST" || m == "PUT" || m == "DELETE" ||
            m == "PATCH" || m == "OPTIONS") {
            return httplib::Server::HandlerResponse::Unhandled;
        }
        // Methods that httplib routes nowhere still get 404 or 405 as Api sees them.
        if (declares_body(req)) {
            connection::close_after_answer();
        }
        answer(res, api_->handle(request_of(req, {})));
        return httplib::Server::HandlerResponse::Handled;
    });

    const auto plain = [this](const httplib::Request &req, httplib::Response &res) {
        answer(res, api_->handle(request_of(req, req.body)));
    };
    // The body is read here, not by httplib, so that the limit holds for chunked and
    // compressed bodies too and not only for a declared Content-Length. Past the limit the
    // rest is read and dropped, as httplib does for a Content-Length over it, so that the
    // connection stays in step for the answer and any request after it; the guard ends that
    // at ConnectionLimits::max_body_bytes, and the connection closes after the answer.
    const auto reading = [this](const httplib::Request &req, httplib::Response &res,
                                const httplib::ContentReader &read) {
        std::string body;
        bool too_large = false;
        const bool complete = read([&](const char *data, std::size_t n) {
            if (too_large || body.size() + n > options_.max_body) {
                too_large = true;
                body.clear();
                return true;
            }
            body.append(data, n);
            return true;
        });
        if (!complete) {
            connection::close_after_answer();
        }
        if (too_large || res.status == 413 ||
            connection::cutoff() == connection::Cutoff::BodyTooLarge) {
            answer(res, error_reply(413, "请求体过大，上限为 " + size_text(options_.max_body)));
            return;
        }
        if (connection::cutoff() == connection::Cutoff::TimedOut) {
            answer(res, error_reply(408, "请求体发送超时"));
            return;
        }
        if (!complete) {
            const int status = res.status >= 400 ? res.status : 400;
            answer(res, error_reply(status, default_detail(status)));
            return;
        }
        answer(res, api_->handle(request_of(req, body)));
    };
    s.Get(any_target, plain);
    s.Options(any_target, plain);
    // DELETE too: httplib would read its body itself, with no limit on a chunked one.
    s.Delete(any_target, reading);
    s.Post(any_target, reading);
    s.Put(any_target, reading);
    s.Patch(any_target, reading);

    // Failures that httplib answers by itself get a JSON detail like every other one.
    s.set_error_handler(httplib::Server::HandlerWithResponse(
        [this](const httplib::Request &req, httplib::Response &res) {
            if (!res.body.empty()) {
                return httplib::Server::HandlerResponse::Unhandled;
            }
            if (res.status == 400) {
                switch (connection::cutoff()) {
                case connection::Cutoff::HeadTooLarge:
                    answer(res, error_reply(431, "请求头过大"));
                    return httplib::Server::HandlerResponse::Handled;
                case connection::Cutoff::TimedOut:
                    answer(res, error_reply(408, "请求头发送超时"));
                    return httplib::Server::HandlerResponse::Handled;
                default:
                    break;
                }
                // httplib refuses a method it does not know before reading the headers; the
                // method and target are parsed by then. It gets 404 or 405 like TRACE, and the
                // unread headers end the connection.
                if (!req.method.empty() && !known_to_httplib(req.method) &&
                    (req.version == "HTTP/1.1" || req.version == "HTTP/1.0")) {
                    connection::close_after_answer();
                    answer(res, api_->handle(request_of(req, {})));
                    return httplib::Server::HandlerResponse::Handled;
                }
            }
            answer(res, error_reply(res.status, default_detail(res.status)));
            return httplib::Server::HandlerResponse::Handled;
        }));
    s.set_exception_handler(
        [](const httplib::Request &, httplib::Response &res, std::exception_ptr failure) {
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception &e) {
                log_line(std::string("internal error: ") + e.what());
            } catch (...) {
                log_line("internal error");
            }
            answer(res, error_reply(500, default_detail(500)));
        });

    s.set_logger([](const httplib::Request &req, const httplib::Response &res) {
        connection::answer_sent();
        std::string line = printable(req.method);
        line += ' ';
        line += printable(req.target);
        line += ' ';
        line += std::to_string(res.status);
        line += ' ';
        if (request_start) {
            const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                                std::chrono::steady_clock::now() - *request_start)
                                .count();
            char ms[32];
            std::snprintf(ms, sizeof ms, "%.1f ms", static_cast<double>(us) / 1000.0);
            line += ms;
            request_start.reset();
        } else {
            line += '-';
        }
        log_line(line);
    });
}

int HttpsServer::bind() {
    errno = 0;
    int port = options_.port;
    bool bound;
    if (port == 0) {
        port = server_->bind_to_any_port(options_.address);
        bound = port > 0;
    } else {
        bound = server_->bind_to_port(options_.address, port);
    }
    std::lock_guard lock(listener_mutex_);
    if (bound) {
        // listen() again only sets the length of the queue.
        listener_ = ::listen(server_->socket(), longest_backlog()) == 0
                        ? fcntl(server_->socket(), F_DUPFD_CLOEXEC, 0)
                        : -1;
        bound = listener_ >= 0;
    }
    if (!bound) {
        const int err = errno;
        throw std::runtime_error(
            "cannot listen on " + host_and_port(options_.address, options_.port) + ": " +
            (err ? std::strerror(err) : "the address cannot be resolved or bound"));
    }
    return port;
}

void HttpsServer::listen(Api &api) {
    api_ = &api;
    if (!stop_requested_) {
        // Returns false after a stop, since the accept that ends it fails.
        server_->listen_after_bind();
    }
    std::lock_guard lock(listener_mutex_);
    if (listener_ >= 0) {
        ::close(listener_);
        listener_ = -1;
    }
}

void HttpsServer::stop() {
    stop_requested_ = true;
    {
        std::lock_guard lock(listener_mutex_);
        if (listener_ >= 0) {
            // The accept waiting on it fails, and httplib's loop ends once every connection
            // has closed.
            ::shutdown(listener_, SHUT_RDWR);
        }
    }
    connection::stop_all(*server_->ssl_context());
}

} // namespace brenmoor::service

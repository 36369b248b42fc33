/*
 * Runs an HTTP server over TLS on blocking loopback sockets and answers as the handler's Response
 * asks, well-formed or not. The constructor opens the port and starts the accept thread, which
 * hands every accepted connection to its own worker in serve(). A worker gathers bytes into a
 * request, logs it, calls the handler and then either loops for the next request or ends the
 * connection. The log, counters, settings and open descriptors are shared under mutex_. Stopping
 * sets a flag, shuts the open sockets and writes to a pipe that the polls watch, then joins the
 * threads.
 */
#include "raw_peer.h"

#include "test_pki.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <strings.h>

namespace testsupport {
namespace {

std::shared_ptr<void> make_context() {
    const KeyPair &keys = test_pki().localhost;
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    BIO *cert_bio = BIO_new_mem_buf(keys.cert_pem.data(), int(keys.cert_pem.size()));
    BIO *key_bio = BIO_new_mem_buf(keys.key_pem.data(), int(keys.key_pem.size()));
    X509 *cert = cert_bio ? PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr) : nullptr;
    EVP_PKEY *key = key_bio ? PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr) : nullptr;
    const bool ok = ctx && cert && key && SSL_CTX_use_certificate(ctx, cert) == 1 &&
                    SSL_CTX_use_PrivateKey(ctx, key) == 1;
    // The context takes its own references to the certificate and key, so the local handles are
    // released on success and failure alike. These free functions accept null, which covers an
    // earlier step that failed.
    BIO_free(cert_bio);
    BIO_free(key_bio);
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!ok) {
        SSL_CTX_free(ctx);
        throw std::runtime_error("raw peer: cannot set up TLS");
    }
    return {ctx, [](void *p) {
                SSL_CTX_free(static_cast<SSL_CTX *>(p));
            }};
}

// False means the connection can no longer be written to, and callers then stop using it. Empty
// data succeeds without calling SSL_write.
bool write_all(SSL *ssl, const std::string &data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const int n = SSL_write(ssl, data.data() + done, int(data.size() - done));
        if (n <= 0) {
            return false;
        }
        done += std::size_t(n);
    }
    return true;
}

// The phrase is only informative in HTTP, so a code not listed still gives a usable line, such as
// "HTTP/1.1 500 Status".
std::string reason(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 201:
        return "Created";
    case 404:
        return "Not Found";
    case 409:
        return "Conflict";
    default:
        return "Status";
    }
}

} // namespace

RawPeer::Response RawPeer::Response::json(int status, std::string body) {
    Response r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

// Fields other than the kind keep their defaults, so of(Kind::Drop) ends with a reset unless the
// caller changes `close` afterwards.
RawPeer::Response RawPeer::Response::of(Kind kind) {
    Response r;
    r.kind = kind;
    return r;
}

RawPeer::RawPeer()
    : ssl_ctx_(make_context()) {
    ::signal(SIGPIPE, SIG_IGN); // the client may be gone before a write
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // The port stays zero, so the kernel picks a free one at bind and getsockname reads it back
    // into the same struct.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), len) != 0 ||
        ::listen(listen_fd_, 64) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0 ||
        ::pipe2(wake_, O_CLOEXEC) != 0) {
        throw std::runtime_error("raw peer: cannot listen on 127.0.0.1");
    }
    port_ = ntohs(addr.sin_port);
    // Started last, because the loop uses the listening socket and the pipe at once.
    acceptor_ = std::thread([this] { accept_loop(); });
}

RawPeer::~RawPeer() {
    stop();
}

std::string RawPeer::origin() const {
    return "https://127.0.0.1:" + std::to_string(port_);
}

void RawPeer::set_handler(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

// A worker reads these settings when it starts waiting with an empty buffer, so a connection
// already waiting keeps the old ones until its next wait.
void RawPeer::set_idle_timeout(std::chrono::milliseconds timeout, Close how) {
    std::lock_guard lock(mutex_);
    idle_timeout_ = timeout;
    idle_close_ = how;
}

std::vector<RawPeer::Request> RawPeer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t RawPeer::request_count() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

int RawPeer::connections_accepted() const {
    std::lock_guard lock(mutex_);
    return accepted_;
}

int RawPeer::idle_closed() const {
    std::lock_guard lock(mutex_);
    return idle_closed_;
}

// `count` is a total since construction, not since this call: with two already closed, waiting for
// 2 returns at once. The predicate is needed because changed_ is also notified for every logged
// request.
bool RawPeer::wait_idle_closed(int count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return idle_closed_ >= count; });
}

// The lock must be released before the joins, since workers take it in end(). A handler must not
// call this, as it would join the thread it runs on.
void RawPeer::stop() {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) {
            return;
        }
        stopping_ = true;
        for (const int fd : open_fds_) {
            ::shutdown(fd, SHUT_RDWR); // wakes a thread blocked in a read or write
        }
    }
    // Nobody reads this byte, so the pipe stays readable and one write wakes every poll, including
    // those that start later.
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(wake_[1], &byte, 1);
    acceptor_.join();
    // With the acceptor joined, nothing adds to workers_ any more, so it can be walked without the
    // lock.
    for (std::thread &worker : workers_) {
        worker.join();
    }
    ::close(listen_fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

void RawPeer::accept_loop() {
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 || fds[1].revents != 0) {
            return;
        }
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        std::lock_guard lock(mutex_);
        // stop() may have set the flag between the poll and this lock. It would then have missed
        // this descriptor, so the connection is closed here instead of getting a worker.
        if (stopping_) {
            ::close(fd);
            return;
        }
        open_fds_.insert(fd);
        const int id = ++accepted_;
        workers_.emplace_back([this, fd, id] { serve(fd, id); });
    }
}

// One connection, start to end.
struct RawPeer::Connection {
    RawPeer &peer;
    int fd;
    SSL *ssl;

    // 1: readable, 0: `timeout` passed, -1: the peer stops. A negative timeout waits for ever.
    int wait(std::chrono::milliseconds timeout) const {
        // Bytes OpenSSL has already decrypted no longer show up in poll, so without this check the
        // wait could block on data that has arrived.
        if (SSL_pending(ssl) > 0) {
            return 1;
        }
        pollfd fds[2] = {{fd, POLLIN, 0}, {peer.wake_[0], POLLIN, 0}};
        const int n = ::poll(fds, 2, timeout.count() > 0 ? int(timeout.count()) : -1);
        if (n < 0 || fds[1].revents != 0) {
            return -1;
        }
        // A hang-up by the client also counts as readable; the SSL_read that follows reports it.
        return n == 0 ? 0 : 1;
    }

    // Waits for the client to hang up (or the peer to stop), reading and dropping its bytes.
    void until_client_leaves() const {
        char buf[4096];
        while (wait(std::chrono::milliseconds(-1)) == 1 && SSL_read(ssl, buf, sizeof buf) > 0) {
        }
    }

    // True when the interval passed without a stop. Zero makes it a mere check of the pipe. A
    // client that has left is noticed by the next write, not here.
    bool pause(std::chrono::milliseconds interval) const {
        pollfd stop{peer.wake_[0], POLLIN, 0};
        return ::poll(&stop, 1, int(interval.count())) == 0;
    }

    // Must be called without mutex_ held, and the connection is unusable afterwards. Fin needs no
    // branch, since a plain close does it.
    void end(Close how) {
        if (how == Close::Clean) {
            SSL_shutdown(ssl);
        } else if (how == Close::Reset) {
            // Lingering with a zero time makes close() send a reset instead of a FIN.
            const linger hard{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        }
        SSL_free(ssl);
        ssl = nullptr;
        {
            // The descriptor leaves the set before it is closed; otherwise stop() could shut down
            // a number the system had already given to something else.
            std::lock_guard lock(peer.mutex_);
            peer.open_fds_.erase(fd);
        }
        ::close(fd);
    }
};

void RawPeer::serve(int fd, int id) {
    Connection c{*this, fd, SSL_new(static_cast<SSL_CTX *>(ssl_ctx_.get()))};
    SSL_set_fd(c.ssl, fd);
    if (SSL_accept(c.ssl) != 1) {
        ERR_clear_error();
        c.end(Close::Reset);
        return;
    }
    // Lives across requests: bytes read beyond one request's body are the start of the next.
    std::string buffer;
    char chunk[16384];
    for (;;) {
        // A request: its head, then as many body bytes as it declares.
        std::size_t head_end;
        while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
            std::chrono::milliseconds idle{0};
            Close how = Close::Clean;
            // The idle limit applies only while nothing of a request has arrived, which includes
            // the wait for the first one. Once part of a head is buffered, the wait has no limit.
            if (buffer.empty()) {
                std::lock_guard lock(mutex_);
                idle = idle_timeout_;
                how = idle_close_;
            }
            const int ready = c.wait(idle.count() > 0 ? idle : std::chrono::milliseconds(-1));
            if (ready == 0) {
                // Ended before it is counted, so the socket is already closed when
                // wait_idle_closed() sees the new total.
                c.end(how);
                std::lock_guard lock(mutex_);
                ++idle_closed_;
                changed_.notify_all();
                return;
            }
            const int n = ready > 0 ? SSL_read(c.ssl, chunk, sizeof chunk) : 0;
            if (n <= 0) {
                c.end(Close::Fin);
                return;
            }
            buffer.append(chunk, std::size_t(n));
        }
        Request request;
        request.connection = id;
        const std::string head = buffer.substr(0, head_end);
        // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the method is the first 3 characters
        // and the target is the 2 from position 4, "/a".
        const std::size_t sp1 = head.find(' ');
        const std::size_t sp2 = head.find(' ', sp1 + 1);
        request.method = head.substr(0, sp1);
        request.target = head.substr(sp1 + 1, sp2 - sp1 - 1);
        std::size_t length = 0;
        // `at` sits on the line break before each header. The head was cut before its blank line,
        // so the last header has no break after it and runs to the end. Without a Content-Length
        // the body is taken as empty.
        for (std::size_t at = head.find("\r\n"); at != std::string::npos;) {
            const std::size_t next = head.find("\r\n", at + 2);
            const std::string line =
                head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
            if (line.size() > 15 && strncasecmp(line.c_str(), "content-length:", 15) == 0) {
                length = std::strtoull(line.c_str() + 15, nullptr, 10);
            }
            at = next;
        }
        buffer.erase(0, head_end + 4);
        while (buffer.size() < length) {
            const int n = c.wait(std::chrono::milliseconds(-1)) > 0
                              ? SSL_read(c.ssl, chunk, sizeof chunk)
                              : 0;
            if (n <= 0) {
                c.end(Close::Fin);
                return;
            }
            buffer.append(chunk, std::size_t(n));
        }
        request.body = buffer.substr(0, length);
        buffer.erase(0, length);

        // Copied under the lock but called outside it, so a handler may use the peer's locking
        // methods, such as requests(), without deadlock. Logging comes first, so that log already
        // holds the current request. Handlers for different connections can run at the same time.
        Handler handler;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
            handler = handler_;
            changed_.notify_all();
        }
        Response r =
            handler ? handler(request) : Response::json(200, request.method == "GET" ? "[]" : "{}");

        std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + reason(r.status) + "\r\n";
        if (r.kind != Response::Kind::HugeHeaders) {
            for (const auto &[name, value] : r.headers) {
                out += name + ": " + value + "\r\n";
            }
        }
        using Kind = Response::Kind;
        switch (r.kind) {
        case Kind::Normal:
            // The type and length are added here, so r.headers should not carry them too.
            out += "Content-Type: application/json\r\nContent-Length: " +
                   std::to_string(r.body.size()) + "\r\n\r\n" + r.body;
            if (!write_all(c.ssl, out)) {
                c.end(Close::Fin);
                return;
            }
            // Continues the outer loop: this is the one kind that keeps the connection for another
            // request.
            continue;
        case Kind::Drop:
            c.end(r.close);
            return;
        case Kind::Endless: {
            out += "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
            // Chunk sizes are hexadecimal, so "10000" announces the 65536 spaces that follow. The
            // zero-sized chunk that would end the body is never sent.
            const std::string piece = "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
            for (bool ok = write_all(c.ssl, out); ok && c.pause(std::chrono::milliseconds(0));) {
                ok = write_all(c.ssl, piece);
            }
            break;
        }
        case Kind::Trickle:
            // At the default 50 ms a byte, the declared length would take about 58 days, so in
            // practice the client or a stop ends it.
            out += "Content-Type: application/json\r\nContent-Length: 100000000\r\n\r\n";
            for (bool ok = write_all(c.ssl, out); ok && c.pause(r.interval);) {
                ok = write_all(c.ssl, " ");
            }
            break;
        case Kind::HugeHeaders:
            if (r.one_line) {
                out += "X-Big: " + std::string(r.header_bytes, 'a') + "\r\n";
            } else {
                // The size includes the status line, and the last header may overshoot the target
                // by part of its length.
                for (std::size_t i = 0; out.size() < r.header_bytes; ++i) {
                    out += "X-Many-" + std::to_string(i) + ": value\r\n";
                }
            }
            out += "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
            if (write_all(c.ssl, out)) {
                // Waits before the reset below, which could otherwise discard bytes the client has
                // not read yet.
                c.until_client_leaves();
            }
            break;
        case Kind::Stall:
            c.until_client_leaves();
            break;
        }
        c.end(Close::Reset);
        return;
    }
}

} // namespace testsupport

/*
 * A test client that sends raw bytes over loopback TCP, with or without TLS, and shows how the
 * service answers or closes. The constructor connects, or only begins to, in which case
 * connected() finishes the job; handshake() then adds TLS if wanted. From there send() and
 * read_some() use TLS whenever ssl_ is set, and read_answer() and wait_closed() are built on
 * read_some(). Bytes read beyond one answer wait in pending_ for the next read_answer().
 */
#include "raw_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace {

// Splits the time into whole seconds and microseconds: 1500 ms becomes 1 s and 500000 us. For
// these socket options zero means no timeout at all.
void set_timeout(int fd, int option, std::chrono::milliseconds t) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(t.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
    setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

bool iequal(std::string_view a, std::string_view b) {
    // The sizes are compared first because std::equal reads b for as long as a runs. The casts are
    // needed because tolower() is undefined for negative char values.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

} // namespace

std::string RawConnection::Answer::header(std::string_view name) const {
    // Starting at the first line break skips the status line. The head is stored without its final
    // blank line, so the last header has no break after it: end is npos there, the line runs to
    // the end of the head and the loop stops. The first header that matches wins.
    std::size_t at = head.find("\r\n");
    while (at != std::string::npos && at + 2 < head.size()) {
        const std::size_t start = at + 2;
        const std::size_t end = head.find("\r\n", start);
        const std::string_view line(head.data() + start,
                                    (end == std::string::npos ? head.size() : end) - start);
        const std::size_t colon = line.find(':');
        if (colon != std::string_view::npos && iequal(line.substr(0, colon), name)) {
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') {
                value.remove_prefix(1);
            }
            return std::string(value);
        }
        at = end;
    }
    return {};
}

RawConnection::RawConnection(int port, Connect how) {
    const bool begin = how == Connect::Begin;
    // With Begin the socket does not block, so connect() returns at once and connected() finds out
    // later how it went.
    fd_ = ::socket(AF_INET, SOCK_STREAM | (begin ? SOCK_NONBLOCK : 0), 0);
    if (fd_ < 0) {
        return;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        // EINPROGRESS is the normal reply of a non-blocking connect and not a failure. Any other
        // error leaves fd_ at -1.
        if (begin && errno == EINPROGRESS) {
            connecting_ = true;
        } else {
            ::close(fd_);
            fd_ = -1;
            return;
        }
    }
    // The connection was made at once after all, so the socket goes back to blocking mode here and
    // not in connected().
    if (begin && !connecting_) {
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    }
    // Small writes are sent at once and not held back to be joined with later ones, which matters
    // to a test that sends a request in pieces.
    int yes = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    // A service that stops reading must fail a send, not block the test.
    set_timeout(fd_, SO_SNDTIMEO, std::chrono::seconds(10));
}

bool RawConnection::connected() {
    if (!connecting_) {
        return ok();
    }
    // Polls without waiting, so a test may call this repeatedly. A refused connection also makes
    // the socket writable, and SO_ERROR tells it from a made one. False means either not yet or
    // failed.
    pollfd p{fd_, POLLOUT, 0};
    int error = 0;
    socklen_t size = sizeof error;
    if (::poll(&p, 1, 0) <= 0 || getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &size) != 0 ||
        error != 0) {
        return false;
    }
    connecting_ = false;
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    return true;
}

RawConnection::~RawConnection() {
    if (ssl_) {
        SSL_free(ssl_);
    }
    if (ctx_) {
        SSL_CTX_free(ctx_);
    }
    // SSL_set_fd() does not pass ownership of the socket to OpenSSL, so it is closed here with or
    // without TLS.
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

bool RawConnection::handshake(const Tls &tls) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (!ctx_) {
        return false;
    }
    // Seclevel 0, so that the client offers whatever the test names; the service decides.
    SSL_CTX_set_security_level(ctx_, 0);
    // Zero leaves OpenSSL's own bound in place.
    if (tls.min_version) {
        SSL_CTX_set_min_proto_version(ctx_, tls.min_version);
    }
    if (tls.max_version) {
        SSL_CTX_set_max_proto_version(ctx_, tls.max_version);
    }
    // This list rules TLS 1.2 and older; TLS 1.3 takes its suites from the separate call below. On
    // an early return the destructor frees ctx_.
    if (!tls.ciphers.empty() && SSL_CTX_set_cipher_list(ctx_, tls.ciphers.c_str()) != 1) {
        return false;
    }
    if (!tls.ciphersuites.empty() &&
        SSL_CTX_set_ciphersuites(ctx_, tls.ciphersuites.c_str()) != 1) {
        return false;
    }
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    // Bounds a handshake that the service never answers; read_some() sets its own bound later.
    set_timeout(fd_, SO_RCVTIMEO, std::chrono::seconds(30));
    return SSL_connect(ssl_) == 1;
}

std::string RawConnection::negotiated_cipher() const {
    return ssl_ ? SSL_get_cipher_name(ssl_) : "";
}

std::string RawConnection::negotiated_version() const {
    return ssl_ ? SSL_get_version(ssl_) : "";
}

bool RawConnection::send(std::string_view bytes) {
    // One pass may send only part of the bytes, so the view shrinks until it is empty. SSL_write()
    // takes an int length, so a TLS piece is at most 1 << 20 bytes.
    while (!bytes.empty()) {
        long n;
        if (ssl_) {
            n = SSL_write(ssl_, bytes.data(),
                          static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 20)));
        } else {
            // MSG_NOSIGNAL turns a write to a closed connection into an error return; SIGPIPE
            // would end the test program.
            n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        }
        if (n <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Above 0 is a byte count and 0 is the end of the stream. -1 covers a timeout and, without TLS, a
// recv() error such as a reset.
long RawConnection::read_some(char *buf, std::size_t n, std::chrono::milliseconds bound) {
    // Bytes that OpenSSL has already decrypted no longer make the socket readable, so poll() could
    // wait for data that is here already.
    if (!(ssl_ && SSL_pending(ssl_) > 0)) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(bound.count())) <= 0) {
            return -1;
        }
    }
    set_timeout(fd_, SO_RCVTIMEO, bound); // a record cut short must not block past the bound
    if (ssl_) {
        const int got = SSL_read(ssl_, buf, static_cast<int>(n));
        if (got > 0) {
            return got;
        }
        // A receive timeout appears as SSL_ERROR_WANT_READ and gives -1. A close alert, a broken
        // stream and a protocol error all count as the end.
        const int err = SSL_get_error(ssl_, got);
        return err == SSL_ERROR_ZERO_RETURN || err == SSL_ERROR_SYSCALL || err == SSL_ERROR_SSL
                   ? 0
                   : -1;
    }
    return ::recv(fd_, buf, n, 0);
}

RawConnection::Answer RawConnection::read_answer(std::chrono::milliseconds bound) {
    Answer a;
    // Starts with what the last call left over, so two answers that came in one read are handed
    // out one by one.
    std::string data = std::move(pending_);
    pending_.clear();
    char buf[16384];
    std::size_t head_end;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
        // The bound holds for each read, not for the whole answer.
        const long n = read_some(buf, sizeof buf, bound);
        if (n <= 0) {
            return a;
        }
        data.append(buf, static_cast<std::size_t>(n));
    }
    a.head = data.substr(0, head_end);
    // A missing header reads as 0: the answer then has no body, and whatever follows the head goes
    // to pending_.
    const std::size_t length = std::strtoul(a.header("Content-Length").c_str(), nullptr, 10);
    std::string rest = data.substr(head_end + 4);
    while (rest.size() < length) {
        const long n = read_some(buf, sizeof buf, bound);
        // When the body is cut short, the head is filled in but body and status are not.
        if (n <= 0) {
            return a;
        }
        rest.append(buf, static_cast<std::size_t>(n));
    }
    // With a length of 5 and 12 bytes at hand, 5 become the body and 7 are kept for the next
    // answer.
    a.body = rest.substr(0, length);
    pending_ = rest.substr(length);
    // The prefix is 9 characters long, so the code begins at index 9 and three digits need 12 in
    // all: "HTTP/1.1 200" gives 200.
    if (a.head.starts_with("HTTP/1.1 ") && a.head.size() >= 12) {
        a.status = std::atoi(a.head.c_str() + 9);
    }
    return a;
}

bool RawConnection::wait_closed(std::chrono::milliseconds bound) {
    // A fixed end time, since read_some() takes its bound per call: a peer that keeps sending
    // would otherwise prolong the wait with each chunk.
    const auto until = std::chrono::steady_clock::now() + bound;
    char buf[16384];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        const long n = read_some(buf, sizeof buf, left);
        // Data that still arrives is thrown away. A reset gives -1 just as a timeout does, and
        // closed_by_peer() tells the two apart.
        if (n == 0 || (n < 0 && closed_by_peer())) {
            return true;
        }
    }
}

bool RawConnection::closed_by_peer() const {
    // POLLRDHUP reports that the peer has shut its sending side even while unread bytes remain,
    // and polling consumes none of them. POLLHUP and POLLERR are reported without being asked for.
    pollfd p{fd_, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

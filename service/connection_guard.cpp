#include "connection_guard.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cstdint>
#include <optional>

namespace brenmoor::service::connection {

namespace {

using Clock = std::chrono::steady_clock;

enum class Phase { Handshake, AwaitHead, Head, Body, Answer };

struct State {
    const ConnectionLimits *limits = nullptr;
    BIO *bio = nullptr;
    int fd = -1;
    Phase phase = Phase::Handshake;
    std::optional<Clock::time_point> read_deadline;
    std::optional<Clock::time_point> write_deadline;
    std::uint64_t phase_start = 0; // bytes read before the phase began
    bool closing = false;
    Cutoff cutoff = Cutoff::None;
};

thread_local State state;

int limits_index() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

Clock::time_point after(std::chrono::milliseconds t) {
    return Clock::now() + t;
}

bool allow_read(State &s) {
    if (s.closing || s.cutoff != Cutoff::None) {
        return false;
    }
    const Clock::time_point now = Clock::now();
    if (s.phase == Phase::AwaitHead) {
        // The first byte of the next request: the time for its head starts now, not while the
        // connection idled (httplib's keep-alive timeout bounds that).
        s.phase = Phase::Head;
        s.read_deadline = now + s.limits->request_timeout;
        s.phase_start = BIO_number_read(s.bio);
    }
    if (s.read_deadline && now > *s.read_deadline) {
        s.cutoff = Cutoff::TimedOut;
        return false;
    }
    const std::uint64_t read = BIO_number_read(s.bio) - s.phase_start;
    if (s.phase == Phase::Head && read >= s.limits->max_head_bytes) {
        s.cutoff = Cutoff::HeadTooLarge;
        return false;
    }
    if (s.phase == Phase::Body && read >= s.limits->max_body_bytes) {
        s.cutoff = Cutoff::BodyTooLarge;
        return false;
    }
    return true;
}

bool allow_write(State &s) {
    const Clock::time_point now = Clock::now();
    if (s.phase == Phase::Handshake) {
        return !(s.read_deadline && now > *s.read_deadline);
    }
    if (!s.write_deadline) {
        // An answer that httplib writes by itself: small.
        s.write_deadline = now + s.limits->request_timeout;
    }
    if (now > *s.write_deadline) {
        s.cutoff = Cutoff::TimedOut;
        return false;
    }
    return true;
}

// Runs before each read and write on the socket; a refusal looks to OpenSSL like a failed
// socket call, so httplib ends the connection as it would after a network error.
long bio_callback(BIO *bio, int oper, const char *, std::size_t, int, long, int ret,
                  std::size_t *) {
    State &s = state;
    if (bio != s.bio || !s.limits) {
        return ret;
    }
    const bool allowed = oper == BIO_CB_READ    ? allow_read(s)
                         : oper == BIO_CB_WRITE ? allow_write(s)
                                                : true;
    if (!allowed) {
        BIO_clear_retry_flags(bio);
        return -1;
    }
    return ret;
}

void info_callback(const SSL *ssl, int where, int) {
    State &s = state;
    if (where & SSL_CB_HANDSHAKE_START) {
        // Once per connection: renegotiation is off, and TLS 1.3 does not start a handshake
        // again.
        s = State();
        s.limits = static_cast<const ConnectionLimits *>(
            SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), limits_index()));
        s.fd = SSL_get_fd(ssl);
        s.bio = SSL_get_rbio(ssl);
        s.read_deadline = after(s.limits->request_timeout);
        BIO_set_callback_ex(s.bio, bio_callback);
        if (BIO *w = SSL_get_wbio(ssl); w && w != s.bio) {
            BIO_set_callback_ex(w, bio_callback);
        }
        int yes = 1;
        setsockopt(s.fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    } else if ((where & SSL_CB_HANDSHAKE_DONE) && s.phase == Phase::Handshake) {
        s.phase = Phase::AwaitHead;
        s.read_deadline.reset();
    }
}

} // namespace

void install(SSL_CTX &ctx, const ConnectionLimits &limits) {
    SSL_CTX_set_ex_data(&ctx, limits_index(), const_cast<ConnectionLimits *>(&limits));
    SSL_CTX_set_info_callback(&ctx, info_callback);
}

void head_done() {
    State &s = state;
    s.phase = Phase::Body;
    s.read_deadline = after(s.limits->request_timeout);
    s.phase_start = BIO_number_read(s.bio);
}

void answer_ready(std::size_t bytes) {
    State &s = state;
    s.phase = Phase::Answer;
    s.read_deadline.reset();
    s.write_deadline = after(s.limits->request_timeout +
                             std::chrono::milliseconds(bytes * 1000 / s.limits->answer_rate));
}

void answer_sent() {
    State &s = state;
    s.phase = Phase::AwaitHead;
    s.read_deadline.reset();
    s.write_deadline.reset();
    if (s.closing || s.cutoff != Cutoff::None) {
        // Wakes httplib's wait for a next request at once; its read then fails.
        shutdown(s.fd, SHUT_RD);
    }
}

void close_after_answer() {
    state.closing = true;
}

bool closing() {
    return state.closing || state.cutoff != Cutoff::None;
}

Cutoff cutoff() {
    return state.cutoff;
}

} // namespace brenmoor::service::connection

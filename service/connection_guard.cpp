#include "connection_guard.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_set>

namespace brenmoor::service::connection {

namespace {

using Clock = std::chrono::steady_clock;

enum class Phase { Handshake, AwaitHead, Head, Body, Answer };

struct State;

// The open connections of one SSL_CTX, so that a stop can reach those that wait for a request.
// A connection decides under `mutex` whether to take its next request, so a stop either comes
// before that (and the request is not read) or after (and the request is answered).
struct Registry {
    std::mutex mutex;
    std::atomic<bool> stopping{false};
    std::unordered_set<State *> open;
};

struct State {
    const ConnectionLimits *limits = nullptr;
    Registry *registry = nullptr; // set while the connection is in `registry->open`
    // Guarded by registry->mutex: between requests; and whether the stop found the next
    // request arriving already, so that it is still answered.
    bool idle = false;
    bool last_request = false;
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

// The registry lives as long as its SSL_CTX, which outlives every connection made with it.
int registry_index() {
    static const int index =
        SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr,
                                 [](void *, void *registry, CRYPTO_EX_DATA *, int, long, void *) {
                                     delete static_cast<Registry *>(registry);
                                 });
    return index;
}

// Wakes httplib's wait for a next request at once; its read then fails.
void wake(const State &s) {
    shutdown(s.fd, SHUT_RD);
}

void enter(State &s, Registry *registry) {
    std::lock_guard lock(registry->mutex);
    registry->open.insert(&s);
    s.registry = registry;
}

// Before httplib closes the socket, so that a stop never touches a descriptor used again.
void leave(State &s) {
    if (!s.registry) {
        return;
    }
    std::lock_guard lock(s.registry->mutex);
    s.registry->open.erase(&s);
    s.registry = nullptr;
}

void become_idle(State &s) {
    bool stopping;
    {
        std::lock_guard lock(s.registry->mutex);
        s.idle = true;
        stopping = s.registry->stopping;
    }
    if (stopping || s.closing || s.cutoff != Cutoff::None) {
        wake(s);
    }
}

// False for a request sent after the server began to stop: it is left unread and the
// connection closes, so the client knows that nothing of it was done.
bool take_request(State &s) {
    std::lock_guard lock(s.registry->mutex);
    if (s.registry->stopping && !s.last_request) {
        return false;
    }
    s.last_request = false;
    s.idle = false;
    return true;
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
        if (!take_request(s)) {
            s.closing = true;
            return false;
        }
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
    if (oper == BIO_CB_FREE) {
        leave(s);
        return ret;
    }
    const bool allowed = oper == BIO_CB_READ    ? allow_read(s)
                         : oper == BIO_CB_WRITE ? allow_write(s)
                                                : true;
    if (!allowed) {
        BIO_clear_retry_flags(bio);
        // A head cut short reads as its end rather than as a failure: httplib then answers what
        // it has (414 for a request line past its limit) instead of closing without a word.
        return oper == BIO_CB_READ && s.phase == Phase::Head ? 0 : -1;
    }
    return ret;
}

void info_callback(const SSL *ssl, int where, int) {
    State &s = state;
    if (where & SSL_CB_HANDSHAKE_START) {
        // Once per connection: renegotiation is off, and TLS 1.3 does not start a handshake
        // again.
        leave(s);
        s = State();
        SSL_CTX *ctx = SSL_get_SSL_CTX(ssl);
        s.limits = static_cast<const ConnectionLimits *>(SSL_CTX_get_ex_data(ctx, limits_index()));
        s.fd = SSL_get_fd(ssl);
        s.bio = SSL_get_rbio(ssl);
        s.read_deadline = after(s.limits->request_timeout);
        BIO_set_callback_ex(s.bio, bio_callback);
        if (BIO *w = SSL_get_wbio(ssl); w && w != s.bio) {
            BIO_set_callback_ex(w, bio_callback);
        }
        int yes = 1;
        setsockopt(s.fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        enter(s, static_cast<Registry *>(SSL_CTX_get_ex_data(ctx, registry_index())));
    } else if ((where & SSL_CB_HANDSHAKE_DONE) && s.phase == Phase::Handshake) {
        s.phase = Phase::AwaitHead;
        s.read_deadline.reset();
        become_idle(s);
    }
}

} // namespace

void install(SSL_CTX &ctx, const ConnectionLimits &limits) {
    SSL_CTX_set_ex_data(&ctx, limits_index(), const_cast<ConnectionLimits *>(&limits));
    if (!SSL_CTX_get_ex_data(&ctx, registry_index())) {
        SSL_CTX_set_ex_data(&ctx, registry_index(), new Registry);
    }
    SSL_CTX_set_info_callback(&ctx, info_callback);
}

void stop_all(SSL_CTX &ctx) {
    auto *registry = static_cast<Registry *>(SSL_CTX_get_ex_data(&ctx, registry_index()));
    if (!registry) {
        return;
    }
    std::lock_guard lock(registry->mutex);
    registry->stopping = true;
    for (State *s : registry->open) {
        if (!s->idle) {
            continue;
        }
        int waiting = 0;
        if (ioctl(s->fd, FIONREAD, &waiting) == 0 && waiting > 0) {
            s->last_request = true; // sent before the stop, not yet read
        } else {
            wake(*s);
        }
    }
}

void head_done() {
    State &s = state;
    if (s.phase == Phase::AwaitHead) {
        // A request that OpenSSL had read ahead, without a read on the socket: it is under way
        // now, whether or not the server stops meanwhile.
        std::lock_guard lock(s.registry->mutex);
        s.idle = false;
    }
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
    become_idle(s);
}

void close_after_answer() {
    state.closing = true;
}

bool closing() {
    const State &s = state;
    return s.closing || s.cutoff != Cutoff::None || (s.registry && s.registry->stopping);
}

Cutoff cutoff() {
    return state.cutoff;
}

} // namespace brenmoor::service::connection

#include "common/http_session.h"

#include "common/build_config.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::vector<X509 *> read_certificates(const QByteArray &pem) {
    std::vector<X509 *> certs;
    if (pem.isEmpty()) {
        return certs;
    }
    BIO *bio = BIO_new_mem_buf(pem.constData(), static_cast<int>(pem.size()));
    if (bio == nullptr) {
        return certs;
    }
    while (X509 *cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        certs.push_back(cert);
    }
    BIO_free(bio);
    ERR_clear_error(); // the end of the text reads as an error
    return certs;
}

// Adds the extra certificates to the store libcurl has just filled from the system, so
// both are trusted.
CURLcode add_extra_certificates(CURL *, void *ssl_ctx, void *user) {
    const auto *certs = static_cast<const std::vector<X509 *> *>(user);
    X509_STORE *store = SSL_CTX_get_cert_store(static_cast<SSL_CTX *>(ssl_ctx));
    if (store == nullptr) {
        return CURLE_SSL_CERTPROBLEM;
    }
    for (X509 *cert : *certs) {
        X509_STORE_add_cert(store, cert); // a certificate already present is fine
    }
    ERR_clear_error();
    return CURLE_OK;
}

using Kind = TransportError::Kind;

struct HeaderList {
    curl_slist *list = nullptr;
    ~HeaderList() { curl_slist_free_all(list); }
    void add(const char *line) {
        curl_slist *grown = curl_slist_append(list, line);
        if (grown == nullptr) {
            throw TransportError(Kind::Setup, QStringLiteral("out of memory"));
        }
        list = grown;
    }
};

template <typename T> void set(CURL *curl, CURLoption option, T value) {
    const CURLcode rc = curl_easy_setopt(curl, option, value);
    if (rc != CURLE_OK) {
        throw TransportError(Kind::Setup, QString::fromUtf8(curl_easy_strerror(rc)));
    }
}

// The host and port a failure concerns: those of the last address tried, after redirects.
TransportError::Context where(CURL *curl) {
    TransportError::Context context;
    const char *url = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &url) != CURLE_OK || url == nullptr) {
        return context;
    }
    CURLU *parts = curl_url();
    if (parts == nullptr) {
        return context;
    }
    if (curl_url_set(parts, CURLUPART_URL, url, 0) == CURLUE_OK) {
        char *host = nullptr;
        if (curl_url_get(parts, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
            context.host = QString::fromUtf8(host);
            if (context.host.startsWith(QLatin1Char('[')) &&
                context.host.endsWith(QLatin1Char(']'))) {
                context.host = context.host.mid(1, context.host.size() - 2);
            }
        }
        curl_free(host);
        char *port = nullptr;
        if (curl_url_get(parts, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
            context.port = QByteArray(port).toLong();
        }
        curl_free(port);
    }
    curl_url_cleanup(parts);
    return context;
}

// Whether the kept-alive connection the next request would reuse has been closed by the peer
// (FIN, TLS close_notify or reset) while it sat idle. An idle HTTP/1.1 connection has nothing
// to read, so anything readable means it is no longer fit to carry a request.
bool cached_connection_closed(CURL *curl) {
    curl_socket_t socket = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(curl, CURLINFO_ACTIVESOCKET, &socket) != CURLE_OK ||
        socket == CURL_SOCKET_BAD) {
        return false;
    }
    pollfd entry{socket, POLLIN | POLLRDHUP, 0};
    return ::poll(&entry, 1, 0) > 0 &&
           (entry.revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

} // namespace

// State of the request under way, shared with libcurl's callbacks.
struct HttpSession::Transfer {
    enum class End { None, Aborted, Stalled, Resend, BodyTooLarge, HeadersTooLarge };

    Transfer(HttpSession *session, CURL *curl)
        : session(session)
        , curl(curl) {}

    HttpSession *session;
    CURL *curl;
    QByteArray body;
    BodySink *sink = nullptr;
    bool body_begun = false;     // the final response's first byte has come
    bool to_sink = false;        // ... and the sink takes its body
    std::int64_t body_bytes = 0; // of it, unpacked
    Clock::time_point last_activity = Clock::now();
    curl_off_t last_dlnow = 0;
    curl_off_t last_ulnow = 0;
    End end = End::None;
    bool request_sent = false;             // a request of this call may have reached the peer
    bool awaiting_response = false;        // sent, and no response has begun since
    bool in_headers = false;               // between a response's status line and its blank line
    std::int64_t header_bytes = 0;         // of the response being received
    QHash<QByteArray, QByteArray> headers; // of the response being received

    const Options &options() const { return session->options_; }

    // Called before every request goes out on a connection, the first one, each redirect and
    // any resend libcurl decides on by itself. A resend is what happens when a connection
    // breaks before the answer began: the request may already have reached the peer.
    static int on_request(void *user, char *, char *, int, int) {
        auto *self = static_cast<Transfer *>(user);
        if (self->awaiting_response) {
            self->end = End::Resend;
            return CURL_PREREQFUNC_ABORT;
        }
        self->request_sent = true;
        self->awaiting_response = true;
        self->in_headers = false;
        // The stall bound counts from here: setting up the connection has a bound of its own.
        self->last_activity = Clock::now();
        return CURL_PREREQFUNC_OK;
    }

    static size_t on_header(char *data, size_t size, size_t count, void *user) {
        auto *self = static_cast<Transfer *>(user);
        const size_t bytes = size * count;
        self->last_activity = Clock::now();
        if (!self->in_headers) { // a status line: a response begins
            self->in_headers = true;
            self->awaiting_response = false;
            self->header_bytes = 0;
            self->headers.clear();
        } else if (const char *colon = static_cast<const char *>(std::memchr(data, ':', bytes))) {
            const QByteArray name = QByteArray(data, colon - data).trimmed().toLower();
            const QByteArray value =
                QByteArray(colon + 1, qsizetype(data + bytes - colon - 1)).trimmed();
            if (!name.isEmpty()) {
                self->headers.insert(name, value);
            }
        }
        self->header_bytes += std::int64_t(bytes);
        if (self->header_bytes > self->options().max_header_bytes) {
            self->end = End::HeadersTooLarge;
            return 0;
        }
        if ((bytes == 2 && data[0] == '\r' && data[1] == '\n') || (bytes == 1 && data[0] == '\n')) {
            self->in_headers = false;
        }
        return bytes;
    }

    static size_t on_body(char *data, size_t size, size_t count, void *user) {
        auto *self = static_cast<Transfer *>(user);
        const size_t bytes = size * count;
        const std::int64_t limit = self->options().max_body_bytes;
        if (self->body_bytes + std::int64_t(bytes) > limit) {
            self->end = End::BodyTooLarge;
            return 0;
        }
        try {
            if (!self->body_begun) {
                self->body_begun = true;
                // The declared length (packed, when compressed) spares most regrowing.
                curl_off_t declared = -1;
                curl_easy_getinfo(self->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
                long status = 0;
                curl_easy_getinfo(self->curl, CURLINFO_RESPONSE_CODE, &status);
                self->to_sink = self->sink != nullptr &&
                                self->sink->take(status, self->headers, std::int64_t(declared));
                if (!self->to_sink && declared > 0 && declared <= limit) {
                    self->body.reserve(qsizetype(declared));
                }
            }
            self->body_bytes += std::int64_t(bytes);
            if (self->to_sink) {
                self->sink->piece(data, bytes);
            } else {
                self->body.append(data, static_cast<qsizetype>(bytes));
            }
        } catch (...) {
            return 0; // libcurl ends the transfer with a write error
        }
        self->last_activity = Clock::now();
        return bytes;
    }

    static int on_progress(void *user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
        auto *self = static_cast<Transfer *>(user);
        const Clock::time_point now = Clock::now();
        if (dlnow != self->last_dlnow || ulnow != self->last_ulnow) {
            self->last_dlnow = dlnow;
            self->last_ulnow = ulnow;
            self->last_activity = now;
        }
        if (self->session->abort_pending()) {
            self->end = End::Aborted;
            return 1;
        }
        // Before the request goes out, the connect time-out is the bound.
        if (self->request_sent && now - self->last_activity > self->options().stall_timeout) {
            self->end = End::Stalled;
            return 1;
        }
        return 0;
    }

    TransportError failure(CURLcode rc, const char *error_text) const;
};

// Turns libcurl's result into a kind. Our own callbacks know best why they stopped; after
// that, whether the request may have gone out decides between "could not connect" and "the
// connection broke".
TransportError HttpSession::Transfer::failure(CURLcode rc, const char *error_text) const {
    const QString detail =
        QString::fromUtf8(error_text[0] != '\0' ? error_text : curl_easy_strerror(rc));
    TransportError::Context context = where(curl);
    const auto seconds = [](auto duration) {
        return std::chrono::duration_cast<std::chrono::seconds>(duration).count();
    };
    switch (end) {
    case End::Aborted:
        return {Kind::Aborted, {}};
    case End::Stalled:
        context.limit = seconds(options().stall_timeout);
        return {Kind::Stalled, {}, context};
    case End::Resend:
        return {Kind::ConnectionBroken, {}, context};
    case End::BodyTooLarge:
        context.limit = options().max_body_bytes;
        return {Kind::BodyTooLarge, {}, context};
    case End::HeadersTooLarge:
        context.limit = options().max_header_bytes;
        return {Kind::HeadersTooLarge, {}, context};
    case End::None:
        break;
    }
    switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
        return {Kind::CannotResolve, detail, context};
    case CURLE_COULDNT_CONNECT:
        return {Kind::CannotConnect, detail, context};
    case CURLE_PEER_FAILED_VERIFICATION: {
        // OpenSSL reports a chain it could not trust; a host name check that failed leaves no
        // chain error (libcurl's own check marks it "unspecified").
        long verify = X509_V_OK;
        curl_easy_getinfo(curl, CURLINFO_SSL_VERIFYRESULT, &verify);
        const bool name = verify == X509_V_OK || verify == X509_V_ERR_UNSPECIFIED ||
                          verify == X509_V_ERR_HOSTNAME_MISMATCH ||
                          verify == X509_V_ERR_IP_ADDRESS_MISMATCH;
        return {name ? Kind::CertificateMismatch : Kind::CertificateUntrusted, detail, context};
    }
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_ISSUER_ERROR:
        return {Kind::CertificateUntrusted, detail, context};
    case CURLE_TOO_MANY_REDIRECTS:
        context.limit = options().max_redirects;
        return {Kind::TooManyRedirects, detail, context};
    case CURLE_UNSUPPORTED_PROTOCOL:
        return {Kind::InsecureRedirect, detail, context};
    case CURLE_OPERATION_TIMEDOUT:
        if (!request_sent) {
            return {Kind::CannotConnect, detail, context};
        }
        context.limit = seconds(options().min_speed_window);
        context.rate = options().min_speed;
        return {Kind::TooSlow, detail, context};
    case CURLE_OUT_OF_MEMORY:
        // libcurl's own bound on one header line reports itself this way.
        if (in_headers) {
            context.limit = options().max_header_bytes;
            return {Kind::HeadersTooLarge, detail, context};
        }
        return {Kind::Other, detail, context};
    default:
        break;
    }
    if (request_sent) {
        return {Kind::ConnectionBroken, detail, context};
    }
    if (rc == CURLE_SSL_CONNECT_ERROR || rc == CURLE_SEND_ERROR || rc == CURLE_RECV_ERROR ||
        rc == CURLE_GOT_NOTHING) {
        return {Kind::TlsFailed, detail, context};
    }
    return {Kind::Other, detail, context};
}

// The easy handle with everything that holds for all requests. Per-request options are set
// anew by perform(), never by resetting the handle.
struct HttpSession::Handle {
    CURL *curl = nullptr;
    std::vector<X509 *> extra_certs;

    explicit Handle(const Options &options)
        : extra_certs(read_certificates(options.extra_ca_pem)) {
        try {
            if (!options.extra_ca_pem.trimmed().isEmpty() && extra_certs.empty()) {
                throw TransportError(Kind::Setup,
                                     QStringLiteral("the extra CA certificates cannot be read"));
            }
            curl = curl_easy_init();
            if (curl == nullptr) {
                throw TransportError(Kind::Setup, QStringLiteral("curl_easy_init failed"));
            }
            configure(options);
        } catch (...) {
            release();
            throw;
        }
    }
    ~Handle() { release(); }
    Handle(const Handle &) = delete;
    Handle &operator=(const Handle &) = delete;

    void configure(const Options &options) {
        set(curl, CURLOPT_NOSIGNAL, 1L); // requests run on a worker thread
        // Addresses are built already encoded; an ID such as ".." must stay a segment.
        set(curl, CURLOPT_PATH_AS_IS, 1L);
        set(curl, CURLOPT_PROTOCOLS_STR, "https");
        set(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https"); // a redirect never leaves TLS
        // One request per connection at a time: "sent at most once" is then simple to hold.
        set(curl, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
        // Only the connection in use is kept: a connection replaced because the peer closed
        // it is dropped at once instead of waiting in the cache to be tried again.
        set(curl, CURLOPT_MAXCONNECTS, 1L);
        set(curl, CURLOPT_FOLLOWLOCATION, 1L);
        set(curl, CURLOPT_MAXREDIRS, options.max_redirects);
        set(curl, CURLOPT_COOKIEFILE, ""); // cookie engine, in memory only
        set(curl, CURLOPT_SSL_VERIFYPEER, 1L);
        set(curl, CURLOPT_SSL_VERIFYHOST, 2L);
        if (!options.ca_file.isEmpty()) {
            set(curl, CURLOPT_CAINFO, options.ca_file.toLocal8Bit().constData()); // copied
        }
        if (!extra_certs.empty()) {
            set(curl, CURLOPT_SSL_CTX_FUNCTION, &add_extra_certificates);
            set(curl, CURLOPT_SSL_CTX_DATA, static_cast<void *>(&extra_certs));
        }
        set(curl, CURLOPT_ACCEPT_ENCODING, "");
        set(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
        set(curl, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(options.min_speed));
        set(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.min_speed_window.count()));
        set(curl, CURLOPT_NOPROGRESS, 0L);
        set(curl, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
        set(curl, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
        set(curl, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
        set(curl, CURLOPT_PREREQFUNCTION, &Transfer::on_request);
    }

    void release() {
        if (curl != nullptr) {
            curl_easy_cleanup(curl);
            curl = nullptr;
        }
        for (X509 *cert : extra_certs) {
            X509_free(cert);
        }
        extra_certs.clear();
    }
};

namespace {

// Drops the handle's pointers into one call of perform(), however that call ends.
struct ForgetRequest {
    CURL *curl;
    ~ForgetRequest() {
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, nullptr);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, nullptr);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, nullptr);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, nullptr);
        curl_easy_setopt(curl, CURLOPT_PREREQDATA, nullptr);
    }
};

} // namespace

HttpSession::HttpSession()
    : HttpSession(Options{}) {}

HttpSession::HttpSession(Options options)
    : options_(std::move(options)) {}

HttpSession::~HttpSession() = default;

QByteArray HttpSession::build_extra_ca_pem() {
    return QByteArray(reinterpret_cast<const char *>(build_config::extra_ca_pem),
                      static_cast<qsizetype>(build_config::extra_ca_pem_size));
}

std::uint64_t HttpSession::request_abort() {
    const std::uint64_t ticket = ++abort_requested_;
    // A request waiting for bytes wakes up at once; the socket is shut, not closed, so its
    // number stays libcurl's until libcurl closes it (through close_socket, under the lock).
    std::lock_guard lock(sockets_mutex_);
    for (const int socket : sockets_) {
        ::shutdown(socket, SHUT_RDWR);
    }
    return ticket;
}

struct HttpSession::SocketWatch {
    static curl_socket_t open(void *session, curlsocktype, curl_sockaddr *address) {
        auto *self = static_cast<HttpSession *>(session);
        std::lock_guard lock(self->sockets_mutex_);
        const int socket =
            ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
        if (socket < 0) {
            return CURL_SOCKET_BAD;
        }
        self->sockets_.push_back(socket);
        return socket;
    }
    static int close(void *session, curl_socket_t socket) {
        auto *self = static_cast<HttpSession *>(session);
        std::lock_guard lock(self->sockets_mutex_);
        self->sockets_.erase(std::remove(self->sockets_.begin(), self->sockets_.end(), socket),
                             self->sockets_.end());
        return ::close(socket);
    }
};

void HttpSession::acknowledge_abort(std::uint64_t ticket) {
    std::uint64_t seen = abort_acknowledged_.load();
    while (seen < ticket && !abort_acknowledged_.compare_exchange_weak(seen, ticket)) {
    }
}

bool HttpSession::abort_pending() const {
    return abort_requested_.load() > abort_acknowledged_.load();
}

void HttpSession::watch_sockets() {
    set(handle_->curl, CURLOPT_OPENSOCKETFUNCTION, &SocketWatch::open);
    set(handle_->curl, CURLOPT_OPENSOCKETDATA, static_cast<void *>(this));
    set(handle_->curl, CURLOPT_CLOSESOCKETFUNCTION, &SocketWatch::close);
    set(handle_->curl, CURLOPT_CLOSESOCKETDATA, static_cast<void *>(this));
}

HttpResponse HttpSession::perform(const char *method, const QByteArray &url,
                                  const QByteArray *json_body,
                                  const QList<QByteArray> &extra_headers, BodySink *sink) {
    if (abort_pending()) {
        throw TransportError(Kind::Aborted, {});
    }
    if (!handle_) {
        handle_ = std::make_unique<Handle>(options_);
        watch_sockets();
    }
    CURL *curl = handle_->curl;
    const ForgetRequest forget{curl};

    Transfer transfer(this, curl);
    transfer.sink = sink;
    char error_text[CURL_ERROR_SIZE] = {};
    HeaderList headers;
    headers.add("Expect:"); // no 100-continue round trip before a body

    set(curl, CURLOPT_ERRORBUFFER, error_text);
    set(curl, CURLOPT_URL, url.constData());
    set(curl, CURLOPT_XFERINFODATA, static_cast<void *>(&transfer));
    set(curl, CURLOPT_WRITEDATA, static_cast<void *>(&transfer));
    set(curl, CURLOPT_HEADERDATA, static_cast<void *>(&transfer));
    set(curl, CURLOPT_PREREQDATA, static_cast<void *>(&transfer));
    // Not a retry: nothing has been sent on the fresh connection's behalf yet.
    set(curl, CURLOPT_FRESH_CONNECT, cached_connection_closed(curl) ? 1L : 0L);

    const QByteArray verb(method);
    if (json_body != nullptr) {
        headers.add("Content-Type: application/json");
        set(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json_body->size()));
        set(curl, CURLOPT_POSTFIELDS, json_body->constData());
    } else if (verb == "POST") {
        set(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
        set(curl, CURLOPT_POSTFIELDS, "");
    } else {
        set(curl, CURLOPT_HTTPGET, 1L);
    }
    for (const QByteArray &line : extra_headers) {
        headers.add(line.constData());
    }
    const bool plain = verb == "GET" || verb == "POST";
    set(curl, CURLOPT_CUSTOMREQUEST, plain ? nullptr : method);
    set(curl, CURLOPT_HTTPHEADER, headers.list);

    const CURLcode rc = curl_easy_perform(curl);
    if (rc != CURLE_OK) {
        if (abort_pending()) {
            throw TransportError(Kind::Aborted, {}); // its socket was shut to wake it
        }
        throw transfer.failure(rc, error_text);
    }

    HttpResponse response;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
    const char *content_type = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &content_type) == CURLE_OK &&
        content_type != nullptr) {
        response.content_type = content_type;
    }
    response.body = std::move(transfer.body);
    response.streamed = transfer.to_sink;
    response.headers = std::move(transfer.headers);
    return response;
}

QByteArray HttpSession::cookies() {
    if (!handle_) {
        return {};
    }
    curl_slist *list = nullptr;
    if (curl_easy_getinfo(handle_->curl, CURLINFO_COOKIELIST, &list) != CURLE_OK) {
        return {};
    }
    QByteArray lines;
    for (curl_slist *item = list; item != nullptr; item = item->next) {
        lines += item->data;
        lines += '\n';
    }
    curl_slist_free_all(list);
    return lines;
}

void HttpSession::restore_cookies(const QByteArray &lines) {
    if (!handle_) {
        handle_ = std::make_unique<Handle>(options_);
        watch_sockets();
    }
    for (const QByteArray &line : lines.split('\n')) {
        if (!line.trimmed().isEmpty()) {
            set(handle_->curl, CURLOPT_COOKIELIST, line.constData());
        }
    }
}

void HttpSession::forget_cookies() {
    if (handle_) {
        set(handle_->curl, CURLOPT_COOKIELIST, "ALL");
    }
}

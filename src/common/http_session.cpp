#include "common/http_session.h"

#include "common/build_config.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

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

struct HeaderList {
    curl_slist *list = nullptr;
    ~HeaderList() { curl_slist_free_all(list); }
    void add(const char *line) {
        curl_slist *grown = curl_slist_append(list, line);
        if (grown == nullptr) {
            throw TransportError("网络请求失败: 内存不足。");
        }
        list = grown;
    }
};

template <typename T> void set(CURL *curl, CURLoption option, T value) {
    const CURLcode rc = curl_easy_setopt(curl, option, value);
    if (rc != CURLE_OK) {
        throw TransportError(std::string("网络请求失败: 无法设置请求 (") + curl_easy_strerror(rc) +
                             ")");
    }
}

QString seconds_text(std::chrono::milliseconds ms) {
    return QString::number(static_cast<double>(ms.count()) / 1000.0);
}

} // namespace

// State of the request under way, shared with libcurl's callbacks.
struct HttpSession::Transfer {
    enum class End { None, Aborted, Stalled };

    HttpSession *session = nullptr;
    QByteArray body;
    Clock::time_point last_activity = Clock::now();
    curl_off_t last_dlnow = 0;
    curl_off_t last_ulnow = 0;
    End end = End::None;

    static size_t on_body(char *data, size_t size, size_t count, void *user) {
        auto *self = static_cast<Transfer *>(user);
        const size_t bytes = size * count;
        try {
            self->body.append(data, static_cast<qsizetype>(bytes));
        } catch (...) {
            return 0; // libcurl ends the transfer with a write error
        }
        self->last_activity = Clock::now();
        return bytes;
    }

    static size_t on_header(char *, size_t size, size_t count, void *user) {
        static_cast<Transfer *>(user)->last_activity = Clock::now();
        return size * count;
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
        if (now - self->last_activity > self->session->options_.stall_timeout) {
            self->end = End::Stalled;
            return 1;
        }
        return 0;
    }
};

// The easy handle with everything that holds for all requests. Per-request options are set
// anew by perform(), never by resetting the handle.
struct HttpSession::Handle {
    CURL *curl = nullptr;
    std::vector<X509 *> extra_certs;

    explicit Handle(const Options &options)
        : extra_certs(read_certificates(options.extra_ca_pem)) {
        try {
            if (!options.extra_ca_pem.trimmed().isEmpty() && extra_certs.empty()) {
                throw TransportError("网络请求失败: 附加的 CA 证书无法读取。");
            }
            curl = curl_easy_init();
            if (curl == nullptr) {
                throw TransportError("网络请求失败: 无法创建网络会话。");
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
        set(curl, CURLOPT_NOPROGRESS, 0L);
        set(curl, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
        set(curl, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
        set(curl, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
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
    return ++abort_requested_;
}

void HttpSession::acknowledge_abort(std::uint64_t ticket) {
    std::uint64_t seen = abort_acknowledged_.load();
    while (seen < ticket && !abort_acknowledged_.compare_exchange_weak(seen, ticket)) {
    }
}

bool HttpSession::abort_pending() const {
    return abort_requested_.load() > abort_acknowledged_.load();
}

HttpResponse HttpSession::perform(const char *method, const QByteArray &url,
                                  const QByteArray *json_body) {
    static const QString aborted_text = QStringLiteral("请求已取消。");
    if (abort_pending()) {
        throw TransportError(aborted_text.toStdString());
    }
    if (!handle_) {
        handle_ = std::make_unique<Handle>(options_);
    }
    CURL *curl = handle_->curl;
    const ForgetRequest forget{curl};

    Transfer transfer;
    transfer.session = this;
    char error_text[CURL_ERROR_SIZE] = {};
    HeaderList headers;
    headers.add("Expect:"); // no 100-continue round trip before a body

    set(curl, CURLOPT_ERRORBUFFER, error_text);
    set(curl, CURLOPT_URL, url.constData());
    set(curl, CURLOPT_XFERINFODATA, static_cast<void *>(&transfer));
    set(curl, CURLOPT_WRITEDATA, static_cast<void *>(&transfer));
    set(curl, CURLOPT_HEADERDATA, static_cast<void *>(&transfer));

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
    const bool plain = verb == "GET" || verb == "POST";
    set(curl, CURLOPT_CUSTOMREQUEST, plain ? nullptr : method);
    set(curl, CURLOPT_HTTPHEADER, headers.list);

    const CURLcode rc = curl_easy_perform(curl);
    if (rc != CURLE_OK) {
        if (rc == CURLE_ABORTED_BY_CALLBACK && transfer.end == Transfer::End::Aborted) {
            throw TransportError(aborted_text.toStdString());
        }
        if (rc == CURLE_ABORTED_BY_CALLBACK && transfer.end == Transfer::End::Stalled) {
            throw TransportError(QStringLiteral("请求超时: 服务器在 %1 秒内没有发送任何数据。")
                                     .arg(seconds_text(options_.stall_timeout))
                                     .toStdString());
        }
        const std::string detail = error_text[0] != '\0' ? error_text : curl_easy_strerror(rc);
        if (rc == CURLE_OPERATION_TIMEDOUT) {
            throw TransportError("请求超时: " + detail);
        }
        throw TransportError("网络请求失败: " + detail);
    }

    HttpResponse response;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
    const char *content_type = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &content_type) == CURLE_OK &&
        content_type != nullptr) {
        response.content_type = content_type;
    }
    response.body = std::move(transfer.body);
    return response;
}

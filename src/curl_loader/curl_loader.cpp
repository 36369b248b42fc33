// The libcurl functions the program calls, and the few OpenSSL ones it calls beside them,
// defined here and forwarded to libcurl loaded at the first call: the first request, on the
// worker thread, after the window has shown. Linked into the program instead of libcurl, so
// that neither libcurl nor its many dependencies (OpenSSL among them) load at start.
//
// libcurl's global set-up runs once, right after the load, instead of in main() before any
// thread starts: the libcurl Debian ships says that curl_global_init() is thread-safe
// (CURL_VERSION_THREADSAFE), and the load runs under a once-flag anyway.
#include "curl_loader/curl_loader.h"

#include "common/api_errors.h"
#include "common/start_trace.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <dlfcn.h>

#include <cstdarg>
#include <cstdlib>
#include <mutex>

namespace {

struct Api {
    decltype(&curl_global_init) global_init = nullptr;
    decltype(&curl_global_cleanup) global_cleanup = nullptr;
    decltype(&curl_version_info) version_info = nullptr;
    decltype(&curl_easy_init) easy_init = nullptr;
    decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&curl_easy_perform) easy_perform = nullptr;
    decltype(&curl_easy_setopt) easy_setopt = nullptr;
    decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&curl_easy_strerror) easy_strerror = nullptr;
    decltype(&curl_free) free = nullptr;
    decltype(&curl_slist_append) slist_append = nullptr;
    decltype(&curl_slist_free_all) slist_free_all = nullptr;
    decltype(&curl_url) url = nullptr;
    decltype(&curl_url_cleanup) url_cleanup = nullptr;
    decltype(&curl_url_get) url_get = nullptr;
    decltype(&curl_url_set) url_set = nullptr;
    // OpenSSL, which libcurl has loaded with itself.
    decltype(&BIO_new_mem_buf) bio_new_mem_buf = nullptr;
    decltype(&BIO_free) bio_free = nullptr;
    decltype(&PEM_read_bio_X509) pem_read_bio_x509 = nullptr;
    decltype(&ERR_clear_error) err_clear_error = nullptr;
    decltype(&SSL_CTX_get_cert_store) ssl_ctx_get_cert_store = nullptr;
    decltype(&X509_STORE_add_cert) x509_store_add_cert = nullptr;
    decltype(&X509_free) x509_free = nullptr;
};

const char *library_name = "libcurl.so.4";
std::once_flag load_once;
Api loaded_api;
bool load_ok = false;
QString load_failure;

template <typename F> bool resolve(void *library, const char *name, F &into) {
    into = reinterpret_cast<F>(dlsym(library, name));
    if (into == nullptr && load_failure.isEmpty())
        load_failure = QStringLiteral("%1: %2 is missing")
                           .arg(QLatin1String(library_name), QLatin1String(name));
    return into != nullptr;
}

void load() {
    void *library = dlopen(library_name, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        load_failure = QString::fromLocal8Bit(dlerror());
        return;
    }
    Api a;
    // Every name is tried, so that the failure names the first one missing.
    bool ok = resolve(library, "curl_global_init", a.global_init);
    ok = resolve(library, "curl_global_cleanup", a.global_cleanup) && ok;
    ok = resolve(library, "curl_version_info", a.version_info) && ok;
    ok = resolve(library, "curl_easy_init", a.easy_init) && ok;
    ok = resolve(library, "curl_easy_cleanup", a.easy_cleanup) && ok;
    ok = resolve(library, "curl_easy_perform", a.easy_perform) && ok;
    ok = resolve(library, "curl_easy_setopt", a.easy_setopt) && ok;
    ok = resolve(library, "curl_easy_getinfo", a.easy_getinfo) && ok;
    ok = resolve(library, "curl_easy_strerror", a.easy_strerror) && ok;
    ok = resolve(library, "curl_free", a.free) && ok;
    ok = resolve(library, "curl_slist_append", a.slist_append) && ok;
    ok = resolve(library, "curl_slist_free_all", a.slist_free_all) && ok;
    ok = resolve(library, "curl_url", a.url) && ok;
    ok = resolve(library, "curl_url_cleanup", a.url_cleanup) && ok;
    ok = resolve(library, "curl_url_get", a.url_get) && ok;
    ok = resolve(library, "curl_url_set", a.url_set) && ok;
    // Looked up through libcurl's handle: its dependencies are searched too.
    ok = resolve(library, "BIO_new_mem_buf", a.bio_new_mem_buf) && ok;
    ok = resolve(library, "BIO_free", a.bio_free) && ok;
    ok = resolve(library, "PEM_read_bio_X509", a.pem_read_bio_x509) && ok;
    ok = resolve(library, "ERR_clear_error", a.err_clear_error) && ok;
    ok = resolve(library, "SSL_CTX_get_cert_store", a.ssl_ctx_get_cert_store) && ok;
    ok = resolve(library, "X509_STORE_add_cert", a.x509_store_add_cert) && ok;
    ok = resolve(library, "X509_free", a.x509_free) && ok;
    if (!ok)
        return; // the library stays mapped: harmless, and dlclose() could run its destructors
    const curl_version_info_data *version = a.version_info(CURLVERSION_NOW);
    if (version == nullptr || (version->features & CURL_VERSION_SSL) == 0) {
        load_failure = QStringLiteral("%1 has no TLS").arg(QLatin1String(library_name));
        return;
    }
    // A libcurl without a thread-safe global init would need it before any thread starts;
    // Debian 12's has one (7.88). Ours runs under the once-flag either way.
    const CURLcode rc = a.global_init(CURL_GLOBAL_DEFAULT);
    if (rc != CURLE_OK) {
        load_failure = QStringLiteral("curl_global_init: %1").arg(int(rc));
        return;
    }
    loaded_api = a;
    load_ok = true;
    start_step("libcurl loaded (worker)");
    // Torn down last, after main() has returned and every session has gone with the window.
    std::atexit([] { loaded_api.global_cleanup(); });
}

bool ensure_loaded() {
    std::call_once(load_once, load);
    return load_ok;
}

// The functions that make or use something: without the library they end the request.
const Api &api() {
    if (!ensure_loaded())
        throw TransportError(TransportError::Kind::LibraryMissing, load_failure);
    return loaded_api;
}

// The functions that release something: without the library there is nothing to release.
const Api *api_if_loaded() {
    return ensure_loaded() ? &loaded_api : nullptr;
}

} // namespace

namespace curl_loader {

void use_library(const char *name) {
    library_name = name;
}

bool loaded() {
    return ensure_loaded();
}

QString failure() {
    ensure_loaded();
    return load_failure;
}

bool global_init_thread_safe() {
    if (!ensure_loaded())
        return false;
    const curl_version_info_data *version = loaded_api.version_info(CURLVERSION_NOW);
    return version != nullptr && (version->features & CURL_VERSION_THREADSAFE) != 0;
}

} // namespace curl_loader

extern "C" {

CURLcode curl_global_init(long flags) {
    // Done once by the load itself; only reports whether it worked.
    (void)flags;
    return ensure_loaded() ? CURLE_OK : CURLE_FAILED_INIT;
}

void curl_global_cleanup(void) {} // at exit, after the load (see load())

CURL *curl_easy_init(void) {
    return api().easy_init();
}

void curl_easy_cleanup(CURL *curl) {
    if (const Api *a = api_if_loaded())
        a->easy_cleanup(curl);
}

CURLcode curl_easy_perform(CURL *curl) {
    return api().easy_perform(curl);
}

// The enums before the "..." of the two variadic functions are int-sized and promote to int,
// so va_start on them works as it does in libcurl's own definitions of the same functions;
// clang warns of the promotion all the same.
static_assert(sizeof(CURLoption) == sizeof(int) && sizeof(CURLINFO) == sizeof(int));
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wvarargs"
#endif

// Variadic: the one argument after the option is taken by the option's type range, as
// libcurl's header numbers them.
CURLcode curl_easy_setopt(CURL *curl, CURLoption option, ...) {
    const Api &a = api();
    va_list args;
    va_start(args, option);
    CURLcode rc = CURLE_BAD_FUNCTION_ARGUMENT;
    const int kind = int(option) / 10000 * 10000;
    switch (kind) {
    case CURLOPTTYPE_LONG:
        rc = a.easy_setopt(curl, option, va_arg(args, long));
        break;
    case CURLOPTTYPE_OBJECTPOINT:
        rc = a.easy_setopt(curl, option, va_arg(args, void *));
        break;
    case CURLOPTTYPE_FUNCTIONPOINT:
        // Any function pointer type travels alike; libcurl casts it back.
        rc = a.easy_setopt(curl, option, va_arg(args, void (*)()));
        break;
    case CURLOPTTYPE_OFF_T:
        rc = a.easy_setopt(curl, option, va_arg(args, curl_off_t));
        break;
    case CURLOPTTYPE_BLOB:
        rc = a.easy_setopt(curl, option, va_arg(args, struct curl_blob *));
        break;
    default:
        break;
    }
    va_end(args);
    return rc;
}

// Every kind of information is written through one pointer.
CURLcode curl_easy_getinfo(CURL *curl, CURLINFO info, ...) {
    const Api &a = api();
    va_list args;
    va_start(args, info);
    void *into = va_arg(args, void *);
    va_end(args);
    return a.easy_getinfo(curl, info, into);
}

#if defined(__clang__)
#pragma clang diagnostic pop
#endif

const char *curl_easy_strerror(CURLcode code) {
    if (const Api *a = api_if_loaded())
        return a->easy_strerror(code);
    return "libcurl is not loaded";
}

void curl_free(void *p) {
    if (const Api *a = api_if_loaded())
        a->free(p);
}

struct curl_slist *curl_slist_append(struct curl_slist *list, const char *text) {
    return api().slist_append(list, text);
}

void curl_slist_free_all(struct curl_slist *list) {
    if (const Api *a = api_if_loaded())
        a->slist_free_all(list);
}

CURLU *curl_url(void) {
    return api().url();
}

void curl_url_cleanup(CURLU *handle) {
    if (const Api *a = api_if_loaded())
        a->url_cleanup(handle);
}

CURLUcode curl_url_get(CURLU *handle, CURLUPart what, char **part, unsigned int flags) {
    return api().url_get(handle, what, part, flags);
}

CURLUcode curl_url_set(CURLU *handle, CURLUPart what, const char *part, unsigned int flags) {
    return api().url_set(handle, what, part, flags);
}

BIO *BIO_new_mem_buf(const void *buf, int len) {
    return api().bio_new_mem_buf(buf, len);
}

int BIO_free(BIO *bio) {
    if (const Api *a = api_if_loaded())
        return a->bio_free(bio);
    return 0;
}

X509 *PEM_read_bio_X509(BIO *bio, X509 **into, pem_password_cb *cb, void *user) {
    return api().pem_read_bio_x509(bio, into, cb, user);
}

void ERR_clear_error(void) {
    if (const Api *a = api_if_loaded())
        a->err_clear_error();
}

X509_STORE *SSL_CTX_get_cert_store(const SSL_CTX *ctx) {
    return api().ssl_ctx_get_cert_store(ctx);
}

int X509_STORE_add_cert(X509_STORE *store, X509 *cert) {
    return api().x509_store_add_cert(store, cert);
}

void X509_free(X509 *cert) {
    if (const Api *a = api_if_loaded())
        a->x509_free(cert);
}

} // extern "C"

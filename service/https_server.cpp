#include "https_server.h"

#include "api.h"
#include "log.h"

#include <httplib.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <thread>

namespace brenmoor::service {

namespace {

// With a charset, httplib does not compress the answer: a list of a million records would
// otherwise be compressed on every request (brotli at its slowest setting).
constexpr const char *json_type = "application/json; charset=utf-8";

// Every target; "[\s\S]" rather than "." so that a decoded line break matches as well. The
// real routing is Api's, on the raw target.
const std::string any_target = R"([\s\S]*)";

thread_local std::optional<std::chrono::steady_clock::time_point> request_start;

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
    res.body = std::move(reply.body);
    res.set_header("Content-Type", json_type);
    if (!reply.allow.empty()) {
        res.set_header("Allow", reply.allow);
    }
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

} // namespace

HttpsServer::HttpsServer(const ServerOptions &options)
    : options_(options) {
    check_readable(options_.cert_path, "certificate");
    check_readable(options_.key_path, "key");

    std::string failure;
    const std::string &cert = options_.cert_path;
    const std::string &key = options_.key_path;
    server_ = std::make_unique<httplib::SSLServer>([&](SSL_CTX &ctx) {
        ERR_clear_error();
        SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
        SSL_CTX_set_options(&ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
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
    install_handlers();
}

HttpsServer::~HttpsServer() = default;

void HttpsServer::install_handlers() {
    httplib::SSLServer &s = *server_;

    s.set_pre_routing_handler([this](const httplib::Request &req, httplib::Response &res) {
        request_start = std::chrono::steady_clock::now();
        const std::string &m = req.method;
        if (m == "GET" || m == "HEAD" || m == "POST" || m == "PUT" || m == "DELETE" ||
            m == "PATCH" || m == "OPTIONS") {
            return httplib::Server::HandlerResponse::Unhandled;
        }
        // Methods that httplib routes nowhere still get 404 or 405 as Api sees them.
        answer(res, api_->handle(req.method, req.target, {}));
        return httplib::Server::HandlerResponse::Handled;
    });

    const auto plain = [this](const httplib::Request &req, httplib::Response &res) {
        answer(res, api_->handle(req.method, req.target, req.body));
    };
    // The body is read here, not by httplib, so that the limit holds for chunked and
    // compressed bodies too and not only for a declared Content-Length. Past the limit the
    // rest is read and dropped, as httplib does for a Content-Length over it, so that the
    // connection stays in step for the answer and any request after it.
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
        if (too_large || res.status == 413) {
            answer(res, error_reply(413, "请求体过大，上限为 " + size_text(options_.max_body)));
            return;
        }
        if (!complete) {
            const int status = res.status >= 400 ? res.status : 400;
            answer(res, error_reply(status, default_detail(status)));
            return;
        }
        answer(res, api_->handle(req.method, req.target, body));
    };
    s.Get(any_target, plain);
    s.Delete(any_target, plain);
    s.Options(any_target, plain);
    s.Post(any_target, reading);
    s.Put(any_target, reading);
    s.Patch(any_target, reading);

    // Failures that httplib answers by itself get a JSON detail like every other one.
    s.set_error_handler(
        httplib::Server::HandlerWithResponse([](const httplib::Request &, httplib::Response &res) {
            if (!res.body.empty()) {
                return httplib::Server::HandlerResponse::Unhandled;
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
        server_->listen_after_bind();
    }
    listen_ended_ = true;
}

void HttpsServer::stop() {
    stop_requested_ = true;
    while (!listen_ended_) {
        if (server_->is_running()) {
            server_->stop();
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

} // namespace brenmoor::service

#pragma once

#include <chrono>
#include <string>
#include <string_view>

using SSL = struct ssl_st;
using SSL_CTX = struct ssl_ctx_st;

// One connection to a service on 127.0.0.1 that sends exactly the bytes it is given, for
// clients that no HTTP library would be: silent, slow, malformed or endless.
class RawConnection {
public:
    struct Tls {
        int min_version = 0; // 0: OpenSSL's default; else e.g. TLS1_2_VERSION
        int max_version = 0;
        std::string ciphers;      // TLS 1.2 and below; empty: OpenSSL's default
        std::string ciphersuites; // TLS 1.3; empty: OpenSSL's default
    };

    struct Answer {
        int status = -1; // -1: no complete answer before the connection ended
        std::string head;
        std::string body;
        std::string header(std::string_view name) const; // first value; names ignore case
    };

    enum class Connect {
        Wait,  // connect() returns once the connection is made
        Begin, // connect() only sends the SYN; connected() tells when the service took it
    };

    // Connects; ok() tells whether it did (with Begin: whether the attempt could start).
    explicit RawConnection(int port, Connect how = Connect::Wait);
    ~RawConnection();
    RawConnection(const RawConnection &) = delete;
    RawConnection &operator=(const RawConnection &) = delete;

    bool ok() const { return fd_ >= 0; }
    // Whether a connection begun with Connect::Begin is made, without waiting; from then on it
    // behaves as one made with Connect::Wait.
    bool connected();
    int fd() const { return fd_; }

    // The TLS handshake; false when the service refuses it or hangs up.
    bool handshake(const Tls &tls);
    bool handshake() { return handshake(Tls()); }
    std::string negotiated_cipher() const;
    std::string negotiated_version() const;

    // Through TLS after a handshake, plain before. False once the service stopped taking data.
    bool send(std::string_view bytes);
    // Reads one answer with a Content-Length body; gives up after `bound`.
    Answer read_answer(std::chrono::milliseconds bound = std::chrono::seconds(30));
    // Waits until the service closes the connection, reading and dropping what it sends;
    // false when it is still open after `bound`.
    bool wait_closed(std::chrono::milliseconds bound);
    // Whether the service has closed its side, without waiting.
    bool closed_by_peer() const;

private:
    int fd_ = -1;
    bool connecting_ = false;
    SSL_CTX *ctx_ = nullptr;
    SSL *ssl_ = nullptr;
    std::string pending_; // read past the last answer

    // Bytes read within `bound`: > 0 data, 0 end of stream, < 0 nothing in time or an error.
    long read_some(char *buf, std::size_t n, std::chrono::milliseconds bound);
};

#pragma once

#include <chrono>
#include <cstddef>

using SSL_CTX = struct ssl_ctx_st;

namespace brenmoor::service {

// Bounds on what one connection may cost. httplib bounds only each single wait, so a client
// that sends a byte just before every wait ends holds a thread for ever; and it reads a request
// head of any size. These checks sit in the connection's socket BIO, where every byte passes.
struct ConnectionLimits {
    // Each of the TLS handshake, the request head (line and headers) and the body must be in
    // within this time; an answer gets it too, plus the time its size needs at `answer_rate`.
    std::chrono::milliseconds request_timeout{5000};
    std::size_t answer_rate = 64 * 1024; // bytes per second
    // Bytes of one request head as they arrive (TLS records, so a little above the text).
    std::size_t max_head_bytes = 64 * 1024;
    // Bytes the body phase may read: the body limit plus what is read and dropped past it, so
    // that a client sending a little too much still gets its 413 on a connection in step.
    std::size_t max_body_bytes = 9 * 1024 * 1024;
};

// Everything below acts on the connection that the calling thread serves: httplib serves a
// connection on one thread from the handshake to the close.
namespace connection {

// Watches every connection made with `ctx` (which must outlive them); also switches Nagle off,
// so that an answer written in two parts does not wait for the client's delayed ACK.
void install(SSL_CTX &ctx, const ConnectionLimits &limits);

// From any thread: no connection made with `ctx` takes a further request. Idle ones close now,
// the others once their answer is out, which then says "Connection: close" if not yet begun.
void stop_all(SSL_CTX &ctx);

// The request head has been read; the body phase starts.
void head_done();
// The answer of `bytes` is about to be written.
void answer_ready(std::size_t bytes);
// The answer is out; the connection waits for the next request.
void answer_sent();

// Nothing more is read from this connection: it ends once the current answer is out. For a
// connection whose stream is out of step (a body not read to its end) or abused.
void close_after_answer();
bool closing(); // also after the guard failed a read, and once the server stops

// Why the last read failed, if the guard failed it.
enum class Cutoff { None, TimedOut, HeadTooLarge, BodyTooLarge };
Cutoff cutoff();

} // namespace connection

} // namespace brenmoor::service

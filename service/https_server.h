#pragma once

#include "connection_guard.h"

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

namespace brenmoor::service {

class Api;
class TlsListener;

struct ServerOptions {
    std::string address = "127.0.0.1";
    int port = 8443; // 0: any free port
    std::string cert_path;
    std::string key_path;
    std::size_t max_body = 1024 * 1024;
    int keep_alive_timeout = 5; // seconds an idle kept-alive connection stays open
    int request_timeout = 5;    // seconds; see ConnectionLimits
    // Connections served at once, idle kept-alive ones included; more wait for a free thread.
    int max_connections = 256;
};

// The HTTPS front of the service: TLS, routing of every request to Api, the size limit,
// one log line per request, and an orderly stop.
class HttpsServer {
public:
    // Loads certificate and key; throws std::runtime_error with a message fit for the user.
    explicit HttpsServer(const ServerOptions &options);
    ~HttpsServer();
    HttpsServer(const HttpsServer &) = delete;
    HttpsServer &operator=(const HttpsServer &) = delete;

    // Binds the listening socket, with the longest listen queue that the system allows;
    // returns the port; throws std::runtime_error.
    int bind();
    // Serves until stop(); requests in flight are finished before it returns.
    void listen(Api &api);
    // From any thread, also while listen() is only about to start. No connection takes a
    // further request: idle ones close at once, busy ones after their answer.
    void stop();

private:
    ServerOptions options_;
    ConnectionLimits limits_; // read by every connection, so it outlives server_
    std::unique_ptr<TlsListener> server_;
    Api *api_ = nullptr;
    std::atomic<bool> stop_requested_{false};
    // Our own descriptor of the listening socket: httplib closes its one when listen() ends.
    std::mutex listener_mutex_;
    int listener_ = -1;

    void install_handlers();
};

} // namespace brenmoor::service

// brenmoor-service: the reference extension service.

#include "api.h"
#include "demo_data.h"
#include "https_server.h"
#include "log.h"
#include "sqlite_store.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

namespace {

using namespace brenmoor::service;

constexpr const char *usage = R"(Usage: brenmoor-service --db PATH --cert PATH --key PATH [options]

The reference extension service: the plugin register over HTTPS, kept in SQLite.

Options:
  --address ADDR   address to listen on (default 127.0.0.1, this machine only)
  --port N         port to listen on (default 8443; 0 picks a free port)
  --db PATH        SQLite database file, created when missing (its folder must exist)
  --cert PATH      PEM certificate, optionally followed by its chain
  --key PATH       PEM private key of that certificate (not encrypted)
  --seed           put about 20 demo entries into the database if it is empty
  --keep-alive-timeout SECONDS
                   how long an idle kept-alive connection stays open (default 5,
                   1 to 3600)
  --request-timeout SECONDS
                   time a client has for the TLS handshake, then for the request
                   line and headers, then for the body; each wait for data ends
                   after it too, and an answer must be taken within it plus one
                   second per 64 KiB (default 5, 1 to 3600)
  --max-connections N
                   connections served at once, idle kept-alive ones included;
                   more wait for one to end (default 256, 1 to 10000)
  -h, --help       show this text and exit

Limits: a request body of at most 1 MiB (413), at most 100 header fields and
64 KiB of request head (431), and an ID of at most 8151 bytes once percent-encoded
into the path (8151 ASCII letters or 905 Chinese characters; longer ones are
refused at add_one with 422, since their update and delete would not fit the
8192-byte request line). TLS 1.2 with ECDHE and AEAD ciphers, or TLS 1.3.

Once it accepts connections it prints "listening on https://ADDR:PORT" on stdout.
Each request is logged on one line on stderr. SIGINT or SIGTERM stop it after the
requests in flight are done.
)";

struct Options {
    ServerOptions server;
    std::string db;
    bool seed = false;
    bool help = false;
};

bool parse_int(const std::string &text, int min, int max, int &out) {
    int value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max) {
        return false;
    }
    out = value;
    return true;
}

// Accepts "--name value" and "--name=value".
bool parse_args(int argc, char **argv, Options &o, std::string &error) {
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        std::string_view name = arg;
        std::optional<std::string> value;
        if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
            name = arg.substr(0, eq);
            value = std::string(arg.substr(eq + 1));
        }
        if (name == "-h" || name == "--help" || name == "--seed") {
            if (value) {
                error = "option " + std::string(name) + " takes no value";
                return false;
            }
            (name == "--seed" ? o.seed : o.help) = true;
            continue;
        }
        if (name != "--address" && name != "--port" && name != "--db" && name != "--cert" &&
            name != "--key" && name != "--keep-alive-timeout" && name != "--request-timeout" &&
            name != "--max-connections") {
            error = "unknown option " + std::string(arg);
            return false;
        }
        if (!value) {
            if (i + 1 >= argc) {
                error = "option " + std::string(name) + " needs a value";
                return false;
            }
            value = argv[++i];
        }
        if (name == "--address") {
            o.server.address = *value;
        } else if (name == "--port") {
            if (!parse_int(*value, 0, 65535, o.server.port)) {
                error = "invalid port " + *value + " (0 to 65535)";
                return false;
            }
        } else if (name == "--keep-alive-timeout") {
            if (!parse_int(*value, 1, 3600, o.server.keep_alive_timeout)) {
                error = "invalid keep-alive timeout " + *value + " (1 to 3600 seconds)";
                return false;
            }
        } else if (name == "--request-timeout") {
            if (!parse_int(*value, 1, 3600, o.server.request_timeout)) {
                error = "invalid request timeout " + *value + " (1 to 3600 seconds)";
                return false;
            }
        } else if (name == "--max-connections") {
            if (!parse_int(*value, 1, 10000, o.server.max_connections)) {
                error = "invalid connection count " + *value + " (1 to 10000)";
                return false;
            }
        } else if (name == "--db") {
            o.db = *value;
        } else if (name == "--cert") {
            o.server.cert_path = *value;
        } else {
            o.server.key_path = *value;
        }
    }
    if (o.help) {
        return true;
    }
    for (const auto &[option, given] :
         {std::pair{"--db", &o.db}, std::pair{"--cert", &o.server.cert_path},
          std::pair{"--key", &o.server.key_path}}) {
        if (given->empty()) {
            error = std::string("missing ") + option + " PATH";
            return false;
        }
    }
    return true;
}

// SQLite only says "unable to open database file"; say which part is wrong.
void check_db_path(const std::string &db) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path path(db);
    if (fs::is_directory(path, ec)) {
        throw std::runtime_error("database path " + db + " is a folder, not a file");
    }
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    if (!fs::exists(folder, ec)) {
        throw std::runtime_error("cannot open database " + db + ": folder " + folder.string() +
                                 " does not exist");
    }
    if (!fs::is_directory(folder, ec)) {
        throw std::runtime_error("cannot open database " + db + ": " + folder.string() +
                                 " is not a folder");
    }
}

std::string url(const std::string &address, int port) {
    const bool ipv6 = address.find(':') != std::string::npos;
    return "https://" + (ipv6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

} // namespace

int main(int argc, char **argv) {
    Options options;
    std::string error;
    if (!parse_args(argc, argv, options, error)) {
        std::fprintf(stderr, "brenmoor-service: %s\nTry 'brenmoor-service --help'.\n",
                     error.c_str());
        return 2;
    }
    if (options.help) {
        std::fputs(usage, stdout);
        return 0;
    }

    // Blocked before any thread starts, so every thread inherits the mask and only the waiter
    // below takes these signals, outside any signal handler.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN); // a client that hangs up must not end the service

    try {
        HttpsServer server(options.server);
        check_db_path(options.db);
        const int port = server.bind();
        SqliteStore store(options.db);
        if (options.seed) {
            const std::size_t added = store.seed_if_empty(demo_records());
            log_line(added ? "seeded " + std::to_string(added) + " demo entries"
                           : std::string("database not empty: nothing seeded"));
        }
        Api api(store);

        std::atomic<int> received{0};
        std::thread waiter([&] {
            int sig = 0;
            sigwait(&stop_signals, &sig);
            received = sig;
            server.stop();
        });

        const std::string where = url(options.server.address, port);
        std::printf("listening on %s\n", where.c_str());
        std::fflush(stdout);
        log_line("listening on " + where + ", database " + options.db);

        server.listen(api);
        const bool by_signal = received != 0;
        if (!by_signal) {
            kill(getpid(), SIGTERM); // wakes the waiter
        }
        waiter.join();
        if (!by_signal) {
            log_line("the server stopped unexpectedly");
            return 1;
        }
        log_line(std::string("stopped by ") + (received == SIGINT ? "SIGINT" : "SIGTERM"));
        return 0; // the database closes as `store` goes
    } catch (const std::exception &e) {
        std::fprintf(stderr, "brenmoor-service: %s\n", e.what());
        return 1;
    }
}

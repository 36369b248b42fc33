// brenmoor-service: the reference extension service.

#include "api.h"
#include "demo_data.h"
#include "https_server.h"
#include "log.h"
#include "pg_store.h"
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
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

namespace {

using namespace brenmoor::service;

constexpr const char *usage =
    R"(Usage: brenmoor-service --db PATH|URI --cert PATH --key PATH [options]
       brenmoor-service --db URI --import-sqlite FILE [database options]

The reference extension service: the plugin register over HTTPS, kept in SQLite
on this machine, or in PostgreSQL shared by several instances of the service.

Options:
  --address ADDR   address to listen on (default 127.0.0.1, this machine only)
  --port N         port to listen on (default 8443; 0 picks a free port)
  --db PATH        SQLite database file, created when missing (its folder must exist)
  --db URI         PostgreSQL database, as a libpq URI postgresql://[user@]host[:port]/db
                   [?param=value...]; the password comes from the URI, PGPASSWORD or
                   the password file (PGPASSFILE, ~/.pgpass) and is never shown. The
                   tables are created or brought up to date at start, one instance at
                   a time; any number of instances may share the database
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

PostgreSQL only (a SQLite database takes none of these):
  --db-pool N      connections to the database that this instance holds at most
                   (default 8, 1 to 1000)
  --db-wait-timeout SECONDS
                   how long a request waits for a free connection before it is
                   answered 503 (default 5, 1 to 3600)
  --db-statement-timeout SECONDS
                   longest run of one statement, lock waits included; then it is
                   cancelled and answered 503 (default 5, 1 to 3600)
  --db-connect-timeout SECONDS
                   longest wait for a new connection (default 5, 2 to 3600)
  --import-sqlite FILE
                   copy the register in the SQLite FILE into the PostgreSQL database
                   given by --db, keeping IDs, order and dates, then exit. The copy is
                   one transaction: all or nothing. It is refused, changing nothing,
                   when the PostgreSQL register already holds records.

  -h, --help       show this text and exit

Limits: a request body of at most 1 MiB (413), at most 100 header fields and
64 KiB of request head (431), and an ID of at most 8151 bytes once percent-encoded
into the path (8151 ASCII letters or 905 Chinese characters; longer ones are
refused at add_one with 422, since their update and delete would not fit the
8192-byte request line). TLS 1.2 with ECDHE and AEAD ciphers, or TLS 1.3.

On PostgreSQL a statement whose failure changed nothing (a connection that could
not be made or was found closed before use, a serialization failure, a deadlock)
is tried up to 3 times; when a connection breaks during a change, the answer is
503 saying that its outcome is unknown.

Once it accepts connections it prints "listening on https://ADDR:PORT" on stdout.
Each request is logged on one line on stderr. SIGINT or SIGTERM stop it after the
requests in flight are done.
)";

struct Options {
    ServerOptions server;
    std::string db;
    PgOptions pg;
    bool pg_option_given = false;
    std::string import_from;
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
            name != "--max-connections" && name != "--db-pool" && name != "--db-wait-timeout" &&
            name != "--db-statement-timeout" && name != "--db-connect-timeout" &&
            name != "--import-sqlite") {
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
        } else if (name == "--db-pool") {
            int n = 0;
            if (!parse_int(*value, 1, 1000, n)) {
                error = "invalid database pool size " + *value + " (1 to 1000)";
                return false;
            }
            o.pg.pool_size = static_cast<std::size_t>(n);
            o.pg_option_given = true;
        } else if (name == "--db-wait-timeout" || name == "--db-statement-timeout") {
            int seconds = 0;
            if (!parse_int(*value, 1, 3600, seconds)) {
                error = "invalid " + std::string(name.substr(2)) + " " + *value +
                        " (1 to 3600 seconds)";
                return false;
            }
            (name == "--db-wait-timeout" ? o.pg.wait_timeout : o.pg.statement_timeout) =
                std::chrono::seconds(seconds);
            o.pg_option_given = true;
        } else if (name == "--db-connect-timeout") {
            if (!parse_int(*value, 2, 3600, o.pg.connect_timeout_seconds)) {
                error = "invalid db-connect-timeout " + *value + " (2 to 3600 seconds)";
                return false;
            }
            o.pg_option_given = true;
        } else if (name == "--import-sqlite") {
            o.import_from = *value;
            o.pg_option_given = true;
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
    if (o.db.empty()) {
        error = "missing --db PATH";
        return false;
    }
    if (o.pg_option_given && !is_postgresql_uri(o.db)) {
        error = "the --db-* options and --import-sqlite need --db postgresql://...";
        return false;
    }
    if (!o.import_from.empty()) {
        return true; // no server: certificate and key are not needed
    }
    for (const auto &[option, given] :
         {std::pair{"--cert", &o.server.cert_path}, std::pair{"--key", &o.server.key_path}}) {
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

// Copies a SQLite register into an empty PostgreSQL one; the exit code.
int import_sqlite(const Options &o) {
    const std::vector<Record> records = read_sqlite_register(o.import_from);
    PgStore store(o.db, o.pg);
    const std::size_t added = store.seed_if_empty(records);
    if (added != records.size()) {
        std::fprintf(stderr,
                     "brenmoor-service: the register in %s is not empty: nothing imported "
                     "(--import-sqlite copies into an empty register only)\n",
                     store.shown_uri().c_str());
        return 1;
    }
    std::printf("imported %zu records from %s into %s\n", added, o.import_from.c_str(),
                store.shown_uri().c_str());
    return 0;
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
        if (!options.import_from.empty()) {
            return import_sqlite(options);
        }
        const bool postgresql = is_postgresql_uri(options.db);
        HttpsServer server(options.server);
        if (!postgresql) {
            check_db_path(options.db);
        }
        const int port = server.bind();
        std::unique_ptr<Store> store;
        std::string shown_db = options.db;
        if (postgresql) {
            auto pg = std::make_unique<PgStore>(options.db, options.pg);
            shown_db = pg->shown_uri();
            store = std::move(pg);
        } else {
            store = std::make_unique<SqliteStore>(options.db);
        }
        if (options.seed) {
            const std::size_t added = store->seed_if_empty(demo_records());
            log_line(added ? "seeded " + std::to_string(added) + " demo entries"
                           : std::string("database not empty: nothing seeded"));
        }
        Api api(*store);

        std::atomic<int> received{0};
        std::atomic<bool> listen_ended{false};
        std::thread waiter([&] {
            int sig = 0;
            sigwait(&stop_signals, &sig);
            if (listen_ended) {
                return; // woken below: nothing to stop
            }
            received = sig;
            server.stop();
            // The listener is closed now; the requests already taken are still being served.
            // Said on stdout too, beside "listening on", for whoever started the service.
            const std::string stopping = std::string("stopping on ") +
                                         (sig == SIGINT ? "SIGINT" : "SIGTERM") +
                                         ": finishing the requests in flight";
            std::printf("%s\n", stopping.c_str());
            std::fflush(stdout);
            log_line(stopping);
        });

        const std::string where = url(options.server.address, port);
        std::printf("listening on %s\n", where.c_str());
        std::fflush(stdout);
        log_line("listening on " + where + ", database " + shown_db);

        server.listen(api);
        listen_ended = true;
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

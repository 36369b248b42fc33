// brenmoor-service: the reference extension service.

#include "api.h"
#include "auth.h"
#include "demo_data.h"
#include "https_server.h"
#include "log.h"
#include "pg_store.h"
#include "sqlite_store.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

namespace {

using namespace brenmoor::service;

// Serves the plugin register over HTTPS, or runs one short job instead: copying a SQLite register
// into PostgreSQL, or managing accounts. parse_args fills one Options and settles which options go
// together before anything is opened; main then picks the job from import_from and user_action,
// and serves when both are empty. While serving, the main thread sits in listen and a second
// thread waits for a stop signal; they share two atomics and are joined before exit. Exit code 2
// means the input or setup was refused, 1 a failure while running, 0 success.
constexpr const char *usage =
    R"(Usage: brenmoor-service --db PATH|URI --cert PATH --key PATH [options]
       brenmoor-service --db URI --import-sqlite FILE [database options]
       brenmoor-service user add NAME --role ROLE --db PATH|URI [database options]
       brenmoor-service user list|set-role|set-password|remove ... (see Accounts)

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

  --open           serve everyone while the register has no account, also on an
                   address that other machines can reach (without it the service
                   refuses to start there until an account exists)
  --session-idle SECONDS
                   a session ends when unused this long (default 28800, 8 hours;
                   60 to 2592000)
  --session-max SECONDS
                   and this long after its sign-in in any case (default 604800,
                   7 days; 60 to 31536000)
  -h, --help       show this text and exit

Accounts (kept in the database, so every instance sees them):
  user add NAME --role reader|editor|admin
                   create an account; the password is read from the terminal
                   (asked twice, not shown) or from the first line of stdin
  user list        the accounts and their roles
  user set-role NAME --role reader|editor|admin
  user set-password NAME
  user remove NAME
A reader may list the register, read its history and follow its changes; an
editor may also add, change and delete entries; an admin may also list the
accounts. Changing a role or a password, or removing an account, ends its
sessions. While the register has no account every client may do what an
editor may, and the service says so at start.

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

// What the command line asked for, with the defaults that hold when an option is absent. An empty
// string stands for "not given", which is how parse_args finds missing options and how main tells
// the jobs apart.
struct Options {
    ServerOptions server;
    std::string db;
    PgOptions pg;
    // Set by each --db-* tuning option and by --import-sqlite, so that parse_args can refuse them
    // for a SQLite path once the whole line is read, whichever side of --db they stood on.
    bool pg_option_given = false;
    std::string import_from;
    bool seed = false;
    bool help = false;
    bool open = false;
    // Both defaults are in seconds and are repeated in the usage text: 8 * 3600 = 28800 here and 7
    // * 24 * 3600 = 604800 below. Change the two places together.
    int session_idle = 8 * 3600;
    int session_max = 7 * 24 * 3600;
    // user ACTION [NAME] [--role ROLE]
    std::string user_action;
    std::string user_name;
    // Kept as text; parse_args has already checked it with role_from_name for the two actions that
    // use it, so manage_users may dereference the result of a second conversion.
    std::string role;
};

// Takes a whole decimal number within min and max, both included, and leaves `out` alone on
// failure, so a default survives a refused value. from_chars skips no spaces and accepts no plus
// sign; empty text and a number too large for int come back as an error. "80x" parses as 80 but
// stops before the end, so the comparison with `end` refuses it.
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
    // Index of the first argument the option loop reads: 1 when serving or importing, 3 after
    // "user list", 4 after "user add NAME". The word "user" counts only as the very first
    // argument.
    int first = 1;
    if (argc > 1 && std::string_view(argv[1]) == "user") {
        if (argc < 3) {
            error = "user needs an action: add, list, set-role, set-password or remove";
            return false;
        }
        o.user_action = argv[2];
        first = 3;
        // `list` takes no name, so anything after it goes to the option loop, where a stray word
        // ends as an unknown option.
        if (o.user_action != "list") {
            if (o.user_action != "add" && o.user_action != "set-role" &&
                o.user_action != "set-password" && o.user_action != "remove") {
                error = "unknown user action " + o.user_action;
                return false;
            }
            // A name that begins with "--" is taken for a forgotten one: "user add --role admin"
            // reports the missing name instead of creating an account called "--role".
            if (argc < 4 || std::string_view(argv[3]).starts_with("--")) {
                error = "user " + o.user_action + " needs an account name";
                return false;
            }
            o.user_name = argv[3];
            first = 4;
        }
    }
    for (int i = first; i < argc; ++i) {
        std::string_view arg = argv[i];
        std::string_view name = arg;
        std::optional<std::string> value;
        if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
            name = arg.substr(0, eq);
            value = std::string(arg.substr(eq + 1));
        }
        if (name == "-h" || name == "--help" || name == "--seed" || name == "--open") {
            if (value) {
                error = "option " + std::string(name) + " takes no value";
                return false;
            }
            (name == "--seed" ? o.seed : name == "--open" ? o.open : o.help) = true;
            continue;
        }
        // Names are checked before a value is looked for, so an unknown option at the end of the
        // line is called unknown and not short of a value. A new option with a value must be added
        // here and in the chain below: left out of the chain, it would fall into the last branch
        // and overwrite the key path.
        if (name != "--address" && name != "--port" && name != "--db" && name != "--cert" &&
            name != "--key" && name != "--keep-alive-timeout" && name != "--request-timeout" &&
            name != "--max-connections" && name != "--db-pool" && name != "--db-wait-timeout" &&
            name != "--db-statement-timeout" && name != "--db-connect-timeout" &&
            name != "--import-sqlite" && name != "--session-idle" && name != "--session-max" &&
            name != "--role") {
            error = "unknown option " + std::string(arg);
            return false;
        }
        if (!value) {
            if (i + 1 >= argc) {
                error = "option " + std::string(name) + " needs a value";
                return false;
            }
            // The increment also steps over the value, so the loop doesn't read it as an option of
            // its own.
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
            // Parsed into an int first because pool_size is a std::size_t; the range 1 to 1000
            // makes the cast exact.
            int n = 0;
            if (!parse_int(*value, 1, 1000, n)) {
                error = "invalid database pool size " + *value + " (1 to 1000)";
                return false;
            }
            o.pg.pool_size = static_cast<std::size_t>(n);
            o.pg_option_given = true;
        } else if (name == "--db-wait-timeout" || name == "--db-statement-timeout") {
            // One branch serves both timeouts: the message takes the option's name without its
            // dashes, and the conditional below picks the member to assign.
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
        } else if (name == "--session-idle" || name == "--session-max") {
            // The upper limits are 30 * 24 * 3600 = 2592000 and 365 * 24 * 3600 = 31536000
            // seconds, both well inside a 32-bit int.
            const int most = name == "--session-idle" ? 30 * 24 * 3600 : 365 * 24 * 3600;
            if (!parse_int(*value, 60, most,
                           name == "--session-idle" ? o.session_idle : o.session_max)) {
                error = "invalid " + std::string(name.substr(2)) + " " + *value + " (60 to " +
                        std::to_string(most) + " seconds)";
                return false;
            }
        } else if (name == "--role") {
            o.role = *value;
        } else if (name == "--import-sqlite") {
            o.import_from = *value;
            o.pg_option_given = true;
        } else if (name == "--db") {
            o.db = *value;
        } else if (name == "--cert") {
            o.server.cert_path = *value;
        } else {
            // Reached for --key alone, since the name check above let no other name through to
            // this point.
            o.server.key_path = *value;
        }
    }
    // Help needs no other option, so it returns before the checks for required ones. An error met
    // in the loop has returned already and wins over --help.
    if (o.help) {
        return true;
    }
    if (o.db.empty()) {
        error = "missing --db PATH";
        return false;
    }
    // The checks from here on concern combinations, so they wait until the loop has seen every
    // argument; the order of options on the line doesn't matter.
    if (o.pg_option_given && !is_postgresql_uri(o.db)) {
        error = "the --db-* options and --import-sqlite need --db postgresql://...";
        return false;
    }
    const bool takes_role = o.user_action == "add" || o.user_action == "set-role";
    if (!o.role.empty() && !takes_role) {
        error = "--role goes with user add and user set-role only";
        return false;
    }
    // An absent role is an empty string; the message tells it apart from a misspelt one. Passing
    // this check is what lets manage_users dereference role_from_name(o.role).
    if (takes_role && !role_from_name(o.role)) {
        error = o.role.empty() ? "user " + o.user_action + " needs --role reader|editor|admin"
                               : "unknown role " + o.role + " (reader, editor or admin)";
        return false;
    }
    if (!o.user_action.empty()) {
        return true; // no server: certificate and key are not needed
    }
    if (!o.import_from.empty()) {
        return true; // no server: certificate and key are not needed
    }
    // Pairs each option's name with a pointer to its field, so both share one message and --cert
    // is reported first when both are missing.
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
    // The overloads that take an error_code don't throw: a path that can't be examined counts as
    // "no" and goes on to the next check. The value of `ec` itself is not looked at.
    std::error_code ec;
    const fs::path path(db);
    if (fs::is_directory(path, ec)) {
        throw std::runtime_error("database path " + db + " is a folder, not a file");
    }
    // A bare file name such as "register.db" has no parent path, so the current folder is the one
    // checked; "data/register.db" checks "data".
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
    // The source is read in full before the PostgreSQL store is opened, so a source that throws
    // ends the import before the target is touched.
    const std::vector<Record> records = read_sqlite_register(o.import_from);
    PgStore store(o.db, o.pg);
    // The number added is compared with the number read: if 120 records were read and 0 added, the
    // import is reported as refused and the exit code is 1. Messages show shown_uri() and not
    // o.db, because the URI given on the command line may carry a password.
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

// Reads a new password: asked twice without echo on a terminal, else the first line of stdin.
// Empty when it cannot be had; `error` says why.
std::string read_new_password(const std::string &name, std::string &error) {
    std::string password;
    if (isatty(STDIN_FILENO)) {
        // The terminal's mode is saved once and every prompt puts it back. `quiet` is the same
        // mode with only ECHO cleared, so line editing and Enter keep working while the password
        // is typed.
        termios old{};
        tcgetattr(STDIN_FILENO, &old);
        termios quiet = old;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // Prompts go to stderr, leaving stdout for results. The name is passed for "Again: " too,
        // where printf ignores the surplus argument.
        const auto ask = [&](const char *prompt, std::string &out) {
            std::fprintf(stderr, prompt, name.c_str());
            std::fflush(stderr);
            // TCSAFLUSH throws away input typed but not yet read, so keys pressed before the
            // prompt don't become part of the password.
            tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
            const bool got = static_cast<bool>(std::getline(std::cin, out));
            // Echo comes back before the result is looked at, so a failed read or end of input
            // doesn't leave the terminal silent. The newline after it replaces the one that the
            // user's Enter didn't show.
            tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
            std::fputc('\n', stderr);
            return got;
        };
        std::string again;
        if (!ask("New password for %s: ", password) || !ask("Again: ", again)) {
            error = "no password given";
            return {};
        }
        if (password != again) {
            error = "the two passwords differ";
            return {};
        }
    } else if (!std::getline(std::cin, password)) {
        error = "no password on stdin";
        return {};
    }
    // A line piped in with a CRLF ending still carries its '\r' after getline, which would
    // otherwise be hashed as part of the password. One is removed, on a terminal as well.
    if (!password.empty() && password.back() == '\r') {
        password.pop_back();
    }
    // Counts UTF-8 characters by skipping continuation bytes, whose top two bits are 10. "é" is C3
    // A9: C3 & C0 is C0 and counts, A9 & C0 is 80 and doesn't, which makes one character. The
    // minimum is in characters, while the maximum further down is in bytes.
    std::size_t chars = 0;
    for (const char c : password) {
        chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }
    if (chars < auth::min_password_chars) {
        error = "the password must have at least " + std::to_string(auth::min_password_chars) +
                " characters";
        return {};
    }
    if (password.size() > auth::max_password_bytes) {
        error =
            "the password is longer than " + std::to_string(auth::max_password_bytes) + " bytes";
        return {};
    }
    return password;
}

// Opens the store that --db names, for the account commands. main opens its own when serving,
// because it needs shown_uri() from the concrete PgStore and has to bind the port in between.
std::unique_ptr<Store> open_store(const Options &o) {
    if (is_postgresql_uri(o.db)) {
        return std::make_unique<PgStore>(o.db, o.pg);
    }
    check_db_path(o.db);
    return std::make_unique<SqliteStore>(o.db);
}

// brenmoor-service user ...; the exit code.
int manage_users(const Options &o) {
    // Each action returns from its own branch; only `add` and `set-password` get as far as asking
    // for a password. Refused names and passwords return 2, while an account that is missing or
    // already exists returns 1.
    std::unique_ptr<Store> store = open_store(o);
    const std::string &name = o.user_name;
    if (o.user_action == "list") {
        for (const Account &a : store->accounts()) {
            // role_name's result is copied into a std::string to get a terminated C string for
            // printf; the temporary lives until the call is over.
            std::printf("%s\t%s\n", a.name.c_str(), std::string(role_name(a.role)).c_str());
        }
        return 0;
    }
    // The name rules apply to `add` alone. The other actions need only an account that exists,
    // which the next check settles before any password is asked for.
    if (o.user_action == "add" && (!auth::valid_account_name(name) || name == "匿名")) {
        std::fprintf(stderr,
                     "brenmoor-service: invalid account name (1 to %zu characters, no control "
                     "characters, no space at either end, not \"匿名\")\n",
                     auth::max_name_chars);
        return 2;
    }
    if (o.user_action != "add" && !store->find_account(name)) {
        std::fprintf(stderr, "brenmoor-service: no account %s\n", name.c_str());
        return 1;
    }
    if (o.user_action == "remove") {
        store->remove_account(name);
        std::printf("removed %s; its sessions have ended\n", name.c_str());
        return 0;
    }
    if (o.user_action == "set-role") {
        store->set_role(name, *role_from_name(o.role));
        std::printf("%s is now %s; its sessions have ended\n", name.c_str(), o.role.c_str());
        return 0;
    }
    // Asked early so that nobody types a password twice for a name already taken. It doesn't
    // settle the matter: another instance on the same database may add the name meanwhile, so the
    // result of add_account below decides.
    if (o.user_action == "add" && store->find_account(name)) {
        std::fprintf(stderr, "brenmoor-service: account %s exists already\n", name.c_str());
        return 1;
    }
    std::string error;
    const std::string password = read_new_password(name, error);
    if (password.empty()) {
        std::fprintf(stderr, "brenmoor-service: %s\n", error.c_str());
        return 2;
    }
    // The store is given the hash; the password itself goes no further than this function.
    const std::string hash = auth::hash_password(password);
    if (o.user_action == "set-password") {
        store->set_password(name, hash);
        std::printf("password of %s changed; its sessions have ended\n", name.c_str());
        return 0;
    }
    if (!store->add_account(Account{name, *role_from_name(o.role), hash})) {
        std::fprintf(stderr, "brenmoor-service: account %s exists already\n", name.c_str());
        return 1;
    }
    std::printf("added %s as %s\n", name.c_str(), o.role.c_str());
    return 0;
}

// Addresses that only this machine reaches.
bool loopback(const std::string &address) {
    // main uses this to decide whether a register without accounts may be served without --open.
    // Nothing is resolved, so any other host name, or ::1 written another way, counts as reachable
    // from outside, which is the stricter answer.
    if (address == "localhost" || address == "::1") {
        return true;
    }
    in_addr v4{};
    return inet_pton(AF_INET, address.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

std::string url(const std::string &address, int port) {
    const bool ipv6 = address.find(':') != std::string::npos;
    return "https://" + (ipv6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

} // namespace

// Parses, blocks the stop signals, then runs the chosen job. The order inside matters: signals are
// blocked before threads exist, the port is bound before the store is opened, and the account
// check comes before the first "listening on".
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
        if (!options.user_action.empty()) {
            return manage_users(options);
        }
        const bool postgresql = is_postgresql_uri(options.db);
        HttpsServer server(options.server);
        // A wrong SQLite path is reported before the port is taken and before SQLite gets to give
        // its vaguer message.
        if (!postgresql) {
            check_db_path(options.db);
        }
        // The port returned here is the one to announce: with --port 0 the option still says 0,
        // while the system has picked a free port.
        const int port = server.bind();
        std::unique_ptr<Store> store;
        std::string shown_db = options.db;
        if (postgresql) {
            // Held as a PgStore until shown_uri() has been read, since `store` knows it only as a
            // Store. The shown form replaces options.db in the log, where a password in the URI
            // would otherwise appear.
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
        std::string open_note; // said after "listening on", which peers read as the first line
        ApiOptions api_options;
        api_options.session_idle_seconds = options.session_idle;
        api_options.session_max_seconds = options.session_max;
        // Handed to the Api as well as tested here, because this test covers only the moment of
        // starting.
        api_options.open_allowed = options.open || loopback(options.server.address);
        if (!store->has_accounts()) {
            if (!api_options.open_allowed) {
                std::fprintf(stderr,
                             "brenmoor-service: the register has no account yet, and %s can be "
                             "reached from other machines: create an account first "
                             "(brenmoor-service user add NAME --role admin --db ...), or start "
                             "with --open to let everyone change the register\n",
                             options.server.address.c_str());
                return 2;
            }
            open_note =
                "no accounts: every client may read and change the register (create one with "
                "'brenmoor-service user add NAME --role admin --db ...')";
        }
        // Declared after `store`, which it is given by reference, so it is destroyed first.
        Api api(*store, api_options);
        // The hash that unknown names are checked against, made now: made at the first such
        // sign-in, it would make that one slower than a wrong password.
        auth::verify_nothing({});
        // Its 19 MiB back to the system: glibc keeps the second of the two hashes' buffers in
        // the heap (the first one's free raised its threshold for mapping), for good.
        malloc_trim(0);

        // Shared by the main thread and the waiter. `received` holds the signal that asked for the
        // stop, or 0; `listen_ended` tells the waiter that listen has already returned.
        std::atomic<int> received{0};
        std::atomic<bool> listen_ended{false};
        // An ordinary thread that takes the signal with sigwait, so it may lock, allocate, print
        // and log, none of which a signal handler may do freely.
        std::thread waiter([&] {
            int sig = 0;
            sigwait(&stop_signals, &sig);
            if (listen_ended) {
                return; // woken below: nothing to stop
            }
            // Stored before server.stop(), because that call makes listen return on the main
            // thread, which then reads `received` to tell a requested stop from an unexpected end.
            received = sig;
            api.stop_waiting(); // long polls answer now instead of holding the stop up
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
        // stdout is buffered in full when it is a pipe; without the flush, a program waiting for
        // this line to learn the port would go on waiting.
        std::fflush(stdout);
        log_line("listening on " + where + ", database " + shown_db);
        if (!open_note.empty()) {
            std::printf("%s\n", open_note.c_str());
            std::fflush(stdout);
            log_line(open_note);
        }

        server.listen(api);
        // Must be set before the kill below: the waiter reads it on waking, and would otherwise
        // take that SIGTERM for a real request to stop.
        listen_ended = true;
        const bool by_signal = received != 0;
        if (!by_signal) {
            // The signal is blocked in every thread, so it doesn't end the process but stays
            // pending until sigwait takes it, even if the waiter hasn't got that far yet.
            kill(getpid(), SIGTERM); // wakes the waiter
        }
        // The waiter uses `api`, `server` and the atomics by reference, so it has to be finished
        // before they go out of scope.
        waiter.join();
        if (!by_signal) {
            log_line("the server stopped unexpectedly");
            return 1;
        }
        log_line(std::string("stopped by ") + (received == SIGINT ? "SIGINT" : "SIGTERM"));
        return 0; // the database closes as `store` goes
    } catch (const std::exception &e) {
        // Exceptions from the import, the account commands and the start of the service all end
        // here, as one line on stderr and exit code 1.
        std::fprintf(stderr, "brenmoor-service: %s\n", e.what());
        return 1;
    }
}

#pragma once

#include "store.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace brenmoor::service {

struct PgOptions {
    std::size_t pool_size = 8; // connections this process holds at most
    // How long a request waits for a free connection of the pool before it is answered 503.
    std::chrono::milliseconds wait_timeout{5000};
    // Any one statement, lock waits included; it is then cancelled and answered 503.
    std::chrono::milliseconds statement_timeout{5000};
    int connect_timeout_seconds = 5; // libpq's; it counts whole seconds, at least 2
    // Tries of a statement whose failure left nothing changed: a serialization failure, a
    // deadlock, a connection that could not be made or was found closed before use, and for
    // reads a connection lost on the way.
    int attempts = 3;
};

// True for a libpq connection URI (postgresql:// or postgres://).
bool is_postgresql_uri(std::string_view db);

// The URI without its password (in the user part or as a "password" parameter), for logs and
// messages.
std::string redact_uri(std::string_view uri);

class PgConnection;

// Connections to one database, shared by the request threads: at most `pool_size` open, a
// request waits `wait_timeout` for one, one found closed while idle is replaced before use.
class PgPool {
public:
    PgPool(std::string uri, const PgOptions &options);
    ~PgPool();
    PgPool(const PgPool &) = delete;
    PgPool &operator=(const PgPool &) = delete;

    // A connection for one caller; back to the pool when it goes, unless it broke.
    class Lease {
    public:
        Lease(PgPool &pool, std::unique_ptr<PgConnection> connection);
        ~Lease();
        Lease(const Lease &) = delete;
        Lease &operator=(const Lease &) = delete;
        PgConnection &operator*() const { return *connection_; }
        PgConnection *operator->() const { return connection_.get(); }

    private:
        PgPool &pool_;
        std::unique_ptr<PgConnection> connection_;
    };

    // Throws StoreError: Busy when none is free in time, Unavailable when none can be made.
    Lease acquire();
    // A connection of its own, outside the pool's count (the change listener's).
    std::unique_ptr<PgConnection> open();

    const std::string &shown_uri() const { return shown_uri_; }
    // `text` with the URI's password taken out wherever it appears.
    std::string scrub(std::string text) const;

private:
    std::string uri_;
    std::string shown_uri_;
    std::vector<std::string> secrets_; // the password as written and as decoded
    PgOptions options_;
    std::mutex mutex_;
    std::condition_variable freed_;
    std::vector<std::unique_ptr<PgConnection>> idle_;
    std::size_t open_ = 0; // idle and leased

    std::unique_ptr<PgConnection> connect();
    void give_back(std::unique_ptr<PgConnection> connection);
};

// The register in a PostgreSQL database shared by any number of service processes. Each call
// runs as one statement on a connection of the pool; the list's order is that of a sequence
// column, a change counter in the database (bumped by a trigger, whoever writes) is the
// generation, and the key is the ID's SHA-256: a btree entry cannot hold an ID of 8 KB.
class PgStore final : public Store {
public:
    // Connects, and creates or migrates the tables under an advisory lock, so several
    // processes may start at once. Throws StoreError with a message fit for the user, the
    // password left out.
    explicit PgStore(const std::string &uri, const PgOptions &options = {});
    ~PgStore() override;

    // Both on a connection of their own, outside the pool, so that the list's check and
    // patch never wait behind writes that hold the pool's connections while they queue for
    // the revision counter.
    std::uint64_t generation() override;
    // Reads the whole list through a cursor, a batch of rows at a time, so that the service
    // never holds the whole result.
    void read_list(std::optional<std::uint64_t> since, ListReader &reader) override;
    std::uint64_t revision() override;
    WriteResult add(const Actor &actor, const std::string &id, const std::string &name,
                    std::int64_t safe, const std::string &notes) override;
    WriteResult update(const Actor &actor, const std::string &id, const std::string &name,
                       std::int64_t safe, const std::string &notes,
                       std::optional<std::int64_t> if_revision) override;
    WriteResult remove(const Actor &actor, const std::string &id,
                       std::optional<std::int64_t> if_revision) override;
    std::vector<HistoryEntry> history(const std::string &id, std::int64_t before_seq,
                                      std::size_t limit) override;
    void record_signin(const Actor &actor, const std::string &named, bool ok) override;
    // Starts listening for other instances' changes on first use.
    ChangeBatch changes(std::uint64_t since, std::size_t limit) override;

    bool has_accounts() override;
    std::optional<Account> find_account(const std::string &name) override;
    std::vector<Account> accounts() override;
    bool add_account(const Account &account) override;
    bool set_role(const std::string &name, Role role) override;
    bool set_password(const std::string &name, const std::string &password_hash) override;
    bool remove_account(const std::string &name) override;
    void add_session(const std::string &token_hash, const std::string &account,
                     std::int64_t now) override;
    std::optional<Session> find_session(const std::string &token_hash) override;
    void touch_session(const std::string &token_hash, std::int64_t now) override;
    void remove_session(const std::string &token_hash) override;
    Throttle note_attempt(const std::string &key, std::int64_t now,
                          const std::function<std::int64_t(std::int64_t)> &block_seconds) override;
    void clear_throttle(const std::string &key) override;
    void prune_sessions(std::int64_t idle_before, std::int64_t created_before) override;

    // Locks the table against other writers for the check and the copy, so that two
    // processes seeding at once cannot both find it empty.
    std::size_t seed_if_empty(const std::vector<Record> &records) override;

    const std::string &shown_uri() const { return pool_.shown_uri(); }

private:
    PgOptions options_;
    PgPool pool_;
    std::once_flag listening_;
    std::thread listener_;
    std::atomic<bool> stopping_{false};
    int wake_[2] = {-1, -1}; // a byte in it ends the listener's wait
    std::mutex list_mutex_;
    std::unique_ptr<PgConnection> list_connection_; // the list's, made on first use

    void start_listening();
    void listen();

    // Runs f on a leased connection, again while its failures changed nothing (and, when
    // `idempotent`, also after a lost connection), at most `tries` times; throws StoreError.
    template <class F> auto attempt(bool idempotent, const std::string &what, F &&f, int tries);
    template <class F> auto attempt(bool idempotent, const std::string &what, F &&f) {
        return attempt(idempotent, what, std::forward<F>(f), options_.attempts);
    }
    // The same for reads on the list's own connection.
    template <class F> auto attempt_list(const std::string &what, F &&f);
};

} // namespace brenmoor::service

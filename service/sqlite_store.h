#pragma once

#include "store.h"

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace brenmoor::service {

// The register in one SQLite file. Writes go through one connection, reads through a second
// one, each behind its own mutex; WAL lets a read see a consistent snapshot while a write
// goes on.
class SqliteStore final : public Store {
public:
    // Opens or creates the database and proves that it can be written; throws StoreError with a
    // message fit for the user otherwise. A write waits up to `busy_timeout` for a lock that
    // another connection to the file holds, then fails as Busy.
    explicit SqliteStore(const std::string &path,
                         std::chrono::milliseconds busy_timeout = std::chrono::seconds(5));
    ~SqliteStore() override;
    SqliteStore(const SqliteStore &) = delete;
    SqliteStore &operator=(const SqliteStore &) = delete;

    // Counts this process's writes only: several services on one file would read a change
    // counter kept in the database instead.
    std::uint64_t generation() override;
    void read_list(std::optional<std::uint64_t> since, ListReader &reader) override;
    std::uint64_t revision() override;
    WriteResult add(const Actor &actor, const std::string &id, const std::string &name,
                    std::int64_t safe, const std::string &notes) override;
    WriteResult update(const Actor &actor, const std::string &id, const std::string &name,
                       std::int64_t safe, const std::string &notes,
                       std::optional<std::int64_t> if_revision) override;
    WriteResult remove(const Actor &actor, const std::string &id,
                       std::optional<std::int64_t> if_revision) override;
    std::size_t seed_if_empty(const std::vector<Record> &records) override;
    std::vector<HistoryEntry> history(const std::string &id, std::int64_t before_seq,
                                      std::size_t limit) override;
    void record_signin(const Actor &actor, const std::string &named, bool ok) override;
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

    struct CloseConnection {
        void operator()(sqlite3 *db) const;
    };
    struct FinalizeStatement {
        void operator()(sqlite3_stmt *stmt) const;
    };
    using Connection = std::unique_ptr<sqlite3, CloseConnection>;
    using Statement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

private:
    // Declared in this order so that they go in reverse: statements before their connections,
    // and the writer last, since the last connection folds the log into the file.
    Connection writer_;
    Connection reader_;
    // Prepared once per connection and kept, by their SQL text.
    std::map<const char *, Statement> writer_statements_;
    std::map<const char *, Statement> reader_statements_;
    std::mutex write_mutex_;
    std::mutex read_mutex_;
    std::atomic<std::uint64_t> generation_{0};

    sqlite3_stmt *writing(const char *sql);
    sqlite3_stmt *reading(const char *sql);
    std::int64_t next_revision();
    std::optional<Record> current(const std::string &id);
    void append_history(const Actor &actor, std::string_view operation, const std::string &id,
                        const std::optional<Record> &before, const std::optional<Record> &after);
    void insert(const Record &r);
    template <class F> bool change_account(const std::string &name, F &&change);

    friend struct WriteEnd;
};

// Every record of a register file in insertion order, read without writing to the file (for
// copying a register elsewhere). Throws StoreError.
std::vector<Record> read_sqlite_register(const std::string &path);

} // namespace brenmoor::service

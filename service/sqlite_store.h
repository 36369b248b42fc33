#pragma once

#include "store.h"

#include <atomic>
#include <chrono>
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
    void for_each(const std::function<void(const RecordView &)> &row) override;
    std::optional<Record> add(const std::string &id, const std::string &name, std::int64_t safe,
                              const std::string &notes) override;
    std::optional<Record> update(const std::string &id, const std::string &name, std::int64_t safe,
                                 const std::string &notes) override;
    bool remove(const std::string &id) override;
    std::size_t seed_if_empty(const std::vector<Record> &records) override;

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
    Statement insert_;
    Statement update_;
    Statement delete_;
    Statement list_;
    std::mutex write_mutex_;
    std::mutex read_mutex_;
    std::atomic<std::uint64_t> generation_{0};

    std::optional<Record> insert(const Record &r);

    friend struct WriteEnd;
};

// Every record of a register file in insertion order, read without writing to the file (for
// copying a register elsewhere). Throws StoreError.
std::vector<Record> read_sqlite_register(const std::string &path);

} // namespace brenmoor::service

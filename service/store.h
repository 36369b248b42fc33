#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace brenmoor::service {

struct Record {
    std::string id;
    std::string name;
    std::int64_t safe = 0;
    std::string update_date;
    std::string notes;
};

// A failure of the database itself (not of the request); `code` is SQLite's extended code.
class StoreError : public std::runtime_error {
public:
    StoreError(const std::string &what, int code)
        : std::runtime_error(what)
        , code_(code) {}
    int code() const { return code_; }
    bool busy() const;
    bool constraint() const;

private:
    int code_;
};

// The register in one SQLite file. Every method may be called from any thread: writes go
// through one connection, the list through a second one, each behind its own mutex; WAL lets
// the list read a consistent snapshot while a write goes on.
class Store {
public:
    // Opens or creates the database and proves that it can be written; throws StoreError with a
    // message fit for the user otherwise.
    explicit Store(const std::string &path);
    ~Store();
    Store(const Store &) = delete;
    Store &operator=(const Store &) = delete;

    // Every record as one JSON array, in insertion order. The text is kept and shared until
    // the next write.
    std::shared_ptr<const std::string> list_json();

    // The stored record, or nothing when the ID exists already.
    std::optional<Record> add(const std::string &id, const std::string &name, std::int64_t safe,
                              const std::string &notes);
    // The stored record, or nothing when the ID is unknown.
    std::optional<Record> update(const std::string &id, const std::string &name, std::int64_t safe,
                                 const std::string &notes);
    // False when the ID is unknown.
    bool remove(const std::string &id);

    // Inserts the records in one transaction when the register is empty; returns how many.
    std::size_t seed_if_empty(const std::vector<Record> &records);

    // The current UTC time as the protocol writes it, e.g. "2026-12-15T07:52:57Z".
    static std::string utc_now();

private:
    sqlite3 *writer_ = nullptr;
    sqlite3 *reader_ = nullptr;
    sqlite3_stmt *insert_ = nullptr;
    sqlite3_stmt *update_ = nullptr;
    sqlite3_stmt *delete_ = nullptr;
    sqlite3_stmt *list_ = nullptr;
    std::mutex write_mutex_;
    std::mutex read_mutex_;
    std::size_t last_list_size_ = 0; // under read_mutex_: a good first guess for the next list
    std::string path_;

    // The list cache. A cached text is good while no write has been attempted since the
    // generation it was built at. Writes bump the generation after they end, failed or not, so
    // a snapshot that missed a write always carries an older generation. Several services on
    // one file would read a change counter kept in the database here instead.
    std::atomic<std::uint64_t> generation_{0};
    std::shared_ptr<const std::string> list_cache_; // under read_mutex_
    std::uint64_t list_cache_generation_ = 0;       // under read_mutex_

    std::string build_list_json();
    void close();

    friend struct WriteEnd;
};

} // namespace brenmoor::service

#pragma once

#include "record.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace brenmoor::service {

// How a storage failure is answered: Busy and Unavailable (the database cannot be reached)
// are worth a retry (503); Interrupted means the connection broke while a change was under
// way, so whether it was stored is unknown (503, and the client should look before it
// retries); Constraint means the database refused the data (422); anything else is the
// service's own fault (500).
enum class StoreFailure { Busy, Unavailable, Interrupted, Constraint, Other };

// A failure of the database itself, not of the request. what() is for the log.
class StoreError : public std::runtime_error {
public:
    StoreError(StoreFailure kind, const std::string &what)
        : std::runtime_error(what)
        , kind_(kind) {}
    StoreFailure kind() const { return kind_; }

private:
    StoreFailure kind_;
};

// Ordered: each role may do what the ones below it may.
enum class Role { Reader = 1, Editor = 2, Admin = 3 };

std::string_view role_name(Role role);
std::optional<Role> role_from_name(std::string_view name);

struct Account {
    std::string name;
    Role role = Role::Reader;
    std::string password_hash; // an encoded Argon2id hash, never the password
};

// Who asks for a change, for the history: an empty account is someone on an open service.
struct Actor {
    std::string account;
    std::string address;
};

struct Session {
    std::string account;
    Role role = Role::Reader;
    std::int64_t created = 0;   // Unix seconds
    std::int64_t last_seen = 0; // Unix seconds, moved on now and then while it is used
};

enum class WriteStatus {
    Done,     // `record` is the stored record (or, for a delete, the one removed)
    Exists,   // add: the ID is taken
    NotFound, // update, delete: no such ID
    Conflict, // update, delete: the record has another revision; `record` is the current one
};

struct WriteResult {
    WriteStatus status = WriteStatus::Done;
    std::optional<Record> record;
    explicit operator bool() const { return status == WriteStatus::Done; }
};

// One line of the history: a change of a record, or a sign-in.
struct HistoryEntry {
    std::int64_t seq = 0;  // grows with every entry; pages are cut by it
    std::string time;      // UTC, as utc_now() writes it
    std::string account;   // who; empty for someone on an open service
    std::string address;   // the client's address
    std::string operation; // add, update, delete, signin, signin_failed
    std::string id;        // the record's ID, or the account named at a sign-in
    std::string before;    // the record as JSON before the change; empty when none
    std::string after;     // and after it
};

// A change after some revision: a record as it is now, or an ID that was deleted.
struct Change {
    bool deleted = false;
    Record record; // for a deletion only the ID and the revision of the delete
};

struct ChangeBatch {
    std::vector<Change> items;  // oldest first
    bool more = false;          // another batch follows
    std::uint64_t revision = 0; // what to ask from next
};

// Sign-in attempts of one key (an account or an address) since its last success, and until
// when it must wait. `refused`: the attempt came while it had to wait, and counted nothing.
struct Throttle {
    std::int64_t failures = 0;
    std::int64_t blocked_until = 0; // Unix seconds
    bool refused = false;
};

// A row of the list as read_list() hands it on: a record and its place in the list's order
// (a new record's place is above every other's, and stays while the record does), or, when
// `deleted`, only the ID of a record deleted.
struct ListRow {
    std::int64_t place = 0;
    bool deleted = false;
    RecordView record;
};

class ListReader {
public:
    virtual ~ListReader() = default;
    virtual bool begin(std::uint64_t revision) = 0;
    virtual void row(const ListRow &row) = 0;
};

// Wakes whoever waits for the register to change. Stores call notify() once a change is
// committed (for PostgreSQL: once any instance's change is announced).
class ChangeSignal {
public:
    std::uint64_t count() {
        std::lock_guard lock(mutex_);
        return count_;
    }
    void notify() {
        {
            std::lock_guard lock(mutex_);
            ++count_;
        }
        changed_.notify_all();
    }
    // Waits until the count differs from `seen`, stop() or the deadline.
    void wait(std::uint64_t seen, std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        ++waiting_;
        changed_.wait_until(lock, deadline, [&] { return stopped_ || count_ != seen; });
        --waiting_;
    }
    // How many wait now (tests use it to know that a long poll is waiting).
    std::size_t waiting() {
        std::lock_guard lock(mutex_);
        return waiting_;
    }
    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
        }
        changed_.notify_all();
    }
    bool stopped() {
        std::lock_guard lock(mutex_);
        return stopped_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t count_ = 0;
    std::size_t waiting_ = 0;
    bool stopped_ = false;
};

// The register as the request handler sees it. Every implementation gives the same results:
// records in insertion order, the same failure kinds for the same faults, dates from
// utc_now(). Every method may be called from any thread and may throw StoreError.
//
// Every change takes the next revision of one sequence for the whole register and is
// committed in one transaction with its history entry, so revisions are committed in order
// and the history never misses a change.
class Store {
public:
    virtual ~Store() = default;

    // A counter that moves on after every write has ended, failed or not. A list read after
    // generation() returned g holds every write that ended before g was read, so text built
    // from it stays good while the counter still reads g.
    virtual std::uint64_t generation() = 0;

    // The list as the list cache reads it, from one consistent snapshot: every record in list
    // order (no `since`), or only what changed after revision `since`: the records changed since,
    // as they are now, and the IDs deleted since, in no particular order. begin() comes first
    // with the snapshot's revision; when it answers false nothing more is read. A try that fails
    // after rows were handed on starts again at begin(). Views are good only during row().
    virtual void read_list(std::optional<std::uint64_t> since, ListReader &reader) = 0;

    // The revision of the last change committed.
    virtual std::uint64_t revision() = 0;

    // Exists when the ID is taken.
    virtual WriteResult add(const Actor &actor, const std::string &id, const std::string &name,
                            std::int64_t safe, const std::string &notes) = 0;
    // With `if_revision`, Conflict unless the record still has that revision.
    virtual WriteResult update(const Actor &actor, const std::string &id, const std::string &name,
                               std::int64_t safe, const std::string &notes,
                               std::optional<std::int64_t> if_revision = std::nullopt) = 0;
    virtual WriteResult remove(const Actor &actor, const std::string &id,
                               std::optional<std::int64_t> if_revision = std::nullopt) = 0;

    // Inserts the records, dates as given, in one transaction when the register is empty;
    // returns how many. No history: the records come from elsewhere.
    virtual std::size_t seed_if_empty(const std::vector<Record> &records) = 0;

    // The entries about record `id`, newest first, only those with seq below `before_seq`
    // when it is above 0; at most `limit`.
    virtual std::vector<HistoryEntry> history(const std::string &id, std::int64_t before_seq,
                                              std::size_t limit) = 0;
    // Sign-ins, failed or not, go into the history too.
    virtual void record_signin(const Actor &actor, const std::string &named, bool ok) = 0;

    // What changed after revision `since`, oldest first, at most `limit` items.
    virtual ChangeBatch changes(std::uint64_t since, std::size_t limit) = 0;

    // Accounts. Changing a role or a password, or removing the account, ends its sessions in
    // the same transaction.
    virtual bool has_accounts() = 0;
    virtual std::optional<Account> find_account(const std::string &name) = 0;
    virtual std::vector<Account> accounts() = 0;
    virtual bool add_account(const Account &account) = 0; // false when the name is taken
    virtual bool set_role(const std::string &name, Role role) = 0;
    virtual bool set_password(const std::string &name, const std::string &password_hash) = 0;
    virtual bool remove_account(const std::string &name) = 0;

    // Sessions, known by the SHA-256 of their token only.
    virtual void add_session(const std::string &token_hash, const std::string &account,
                             std::int64_t now) = 0;
    virtual std::optional<Session> find_session(const std::string &token_hash) = 0;
    virtual void touch_session(const std::string &token_hash, std::int64_t now) = 0;
    virtual void remove_session(const std::string &token_hash) = 0;

    // Sign-in attempts by key, shared by every instance. An attempt while the key must wait
    // is refused and changes nothing; any other counts, and `block_seconds` of the new count
    // says how long the next must wait (0: not at all). Counted before the password is
    // checked and in one transaction, so that attempts made at once cannot all pass.
    virtual Throttle
    note_attempt(const std::string &key, std::int64_t now,
                 const std::function<std::int64_t(std::int64_t)> &block_seconds) = 0;
    virtual void clear_throttle(const std::string &key) = 0;
    // Drops sessions unused since `idle_before` or made before `created_before`.
    virtual void prune_sessions(std::int64_t idle_before, std::int64_t created_before) = 0;

    ChangeSignal &change_signal() { return signal_; }

protected:
    ChangeSignal signal_;
};

} // namespace brenmoor::service

#include "sqlite_store.h"

#include <brenmoor/protocol.h>

#include <sqlite3.h>

#include <string_view>

namespace brenmoor::service {

namespace {

// The table enforces what the protocol promises, whatever writes to the file. Its columns are
// named like the record's members, but the names are the file's: registers that exist keep
// them, whatever the protocol calls a member.
std::string schema_sql() {
    std::string marks;
    for (const int mark : protocol::marks) {
        marks += marks.empty() ? "" : ", ";
        marks += std::to_string(mark);
    }
    return R"sql(
CREATE TABLE IF NOT EXISTS extensions (
    ID          TEXT    NOT NULL PRIMARY KEY CHECK (ID <> ''),
    NAME        TEXT    NOT NULL CHECK (NAME <> ''),
    SAFE        INTEGER NOT NULL CHECK (SAFE IN ()sql" +
           marks + R"sql()),
    UPDATE_DATE TEXT    NOT NULL,
    NOTES       TEXT    NOT NULL
) STRICT
)sql";
}

// rowid order is insertion order: a new rowid is always above every existing one.
constexpr const char *list_sql =
    "SELECT ID, NAME, SAFE, UPDATE_DATE, NOTES FROM extensions ORDER BY rowid";
constexpr const char *insert_sql =
    "INSERT INTO extensions (ID, NAME, SAFE, UPDATE_DATE, NOTES) VALUES (?1, ?2, ?3, ?4, ?5) "
    "RETURNING ID, NAME, SAFE, UPDATE_DATE, NOTES";
constexpr const char *update_sql =
    "UPDATE extensions SET NAME = ?2, SAFE = ?3, UPDATE_DATE = ?4, NOTES = ?5 WHERE ID = ?1 "
    "RETURNING ID, NAME, SAFE, UPDATE_DATE, NOTES";
constexpr const char *delete_sql = "DELETE FROM extensions WHERE ID = ?1";
constexpr const char *any_row_sql = "SELECT EXISTS (SELECT 1 FROM extensions)";

StoreFailure failure_of(int code) {
    switch (code & 0xFF) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return StoreFailure::Busy;
    case SQLITE_CONSTRAINT:
        return StoreFailure::Constraint;
    default:
        return StoreFailure::Other;
    }
}

[[noreturn]] void raise(sqlite3 *db, const std::string &what) {
    throw StoreError(failure_of(sqlite3_extended_errcode(db)), what + ": " + sqlite3_errmsg(db));
}

void exec(sqlite3 *db, const char *sql, const std::string &what) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
        raise(db, what);
    }
}

SqliteStore::Statement prepare(sqlite3 *db, const char *sql, const std::string &what,
                               unsigned flags = 0) {
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v3(db, sql, -1, flags, &stmt, nullptr) != SQLITE_OK) {
        raise(db, what);
    }
    return SqliteStore::Statement(stmt);
}

// Prepared once, run for every request.
SqliteStore::Statement prepare_kept(sqlite3 *db, const char *sql, const std::string &what) {
    return prepare(db, sql, what, SQLITE_PREPARE_PERSISTENT);
}

SqliteStore::Connection open_connection(const std::string &path, int flags,
                                        std::chrono::milliseconds busy_timeout) {
    sqlite3 *raw = nullptr;
    // Each connection is used under its own mutex, so SQLite's own locking is not needed.
    const int rc = sqlite3_open_v2(path.c_str(), &raw, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    SqliteStore::Connection db(raw);
    if (rc != SQLITE_OK) {
        const std::string msg = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
        const int code = raw ? sqlite3_extended_errcode(raw) : rc;
        throw StoreError(failure_of(code), "cannot open database " + path + ": " + msg);
    }
    sqlite3_extended_result_codes(raw, 1);
    sqlite3_busy_timeout(raw, static_cast<int>(busy_timeout.count()));
    return db;
}

void bind_one(sqlite3_stmt *stmt, int index, std::string_view text) {
    // Copied, so that no argument has to outlive the binding.
    const int rc = sqlite3_bind_text64(stmt, index, text.data() ? text.data() : "", text.size(),
                                       SQLITE_TRANSIENT, SQLITE_UTF8);
    if (rc != SQLITE_OK) {
        raise(sqlite3_db_handle(stmt), "cannot bind a value");
    }
}

void bind_one(sqlite3_stmt *stmt, int index, std::int64_t value) {
    if (sqlite3_bind_int64(stmt, index, value) != SQLITE_OK) {
        raise(sqlite3_db_handle(stmt), "cannot bind a value");
    }
}

// One run of a kept statement: binds the arguments to ?1, ?2, ... and, however the run ends,
// resets the statement and clears its bindings for the next one.
class Run {
public:
    template <class... Args>
    explicit Run(const SqliteStore::Statement &stmt, const Args &...args)
        : stmt_(stmt.get()) {
        try {
            int index = 0;
            (bind_one(stmt_, ++index, args), ...);
        } catch (...) {
            put_back();
            throw;
        }
    }
    ~Run() { put_back(); }
    Run(const Run &) = delete;
    Run &operator=(const Run &) = delete;

    // The next row; false at the end. Throws on a failure.
    bool row(const std::string &what) {
        const int rc = sqlite3_step(stmt_);
        if (rc == SQLITE_ROW) {
            return true;
        }
        if (rc != SQLITE_DONE) {
            raise(sqlite3_db_handle(stmt_), what);
        }
        return false;
    }

    // Runs a write with RETURNING to its end: the change is committed only once the statement
    // is done, so the row counts only then. SQLite's final code; the row is kept in `last`.
    int to_end(std::optional<Record> &last) {
        int rc;
        while ((rc = sqlite3_step(stmt_)) == SQLITE_ROW) {
            last = record();
        }
        return rc;
    }

    std::string_view text(int column) const {
        const auto *data = reinterpret_cast<const char *>(sqlite3_column_text(stmt_, column));
        return data ? std::string_view(
                          data, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)))
                    : std::string_view();
    }

    RecordView view() const {
        RecordView r;
        r.id = text(0);
        r.name = text(1);
        r.safe = sqlite3_column_int64(stmt_, 2);
        r.update_date = text(3);
        r.notes = text(4);
        return r;
    }

    Record record() const {
        const RecordView v = view();
        return Record{std::string(v.id), std::string(v.name), v.safe, std::string(v.update_date),
                      std::string(v.notes)};
    }

private:
    sqlite3_stmt *stmt_;

    void put_back() {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
};

// Rolled back unless committed.
class Transaction {
public:
    Transaction(sqlite3 *db, const std::string &what)
        : db_(db) {
        exec(db_, "BEGIN IMMEDIATE", what);
    }
    ~Transaction() {
        if (db_) {
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        }
    }
    Transaction(const Transaction &) = delete;
    Transaction &operator=(const Transaction &) = delete;

    void commit(const std::string &what) {
        exec(db_, "COMMIT", what);
        db_ = nullptr;
    }

private:
    sqlite3 *db_;
};

} // namespace

void SqliteStore::CloseConnection::operator()(sqlite3 *db) const {
    sqlite3_close(db);
}

void SqliteStore::FinalizeStatement::operator()(sqlite3_stmt *stmt) const {
    sqlite3_finalize(stmt);
}

// Marks the end of a write, however it ended: a list read before it is then out of date.
struct WriteEnd {
    SqliteStore &store;
    ~WriteEnd() { store.generation_.fetch_add(1, std::memory_order_release); }
};

SqliteStore::SqliteStore(const std::string &path, std::chrono::milliseconds busy_timeout) {
    writer_ = open_connection(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, busy_timeout);
    sqlite3 *const db = writer_.get();
    if (sqlite3_db_readonly(db, "main") == 1) {
        throw StoreError(StoreFailure::Other, "database " + path + " is read-only");
    }
    {
        const Statement mode =
            prepare(db, "PRAGMA journal_mode=WAL", "cannot read database " + path);
        Run run(mode);
        const bool got_row = run.row("cannot read database " + path);
        const std::string got(got_row ? run.text(0) : "");
        if (got != "wal") {
            throw StoreError(StoreFailure::Other, "cannot use write-ahead logging for database " +
                                                      path + " (journal mode stays " + got + ")");
        }
    }
    // FULL: a record that the client was told is stored survives a power cut too, at one
    // sync per change, which costs nothing at the rate people edit a register.
    exec(db, "PRAGMA synchronous=FULL", "cannot configure database " + path);
    exec(db, schema_sql().c_str(), "cannot create the table in database " + path);
    // Take the write lock once now, so a file or folder that cannot be written fails at
    // start and not at the first change.
    exec(db, "BEGIN IMMEDIATE; COMMIT", "cannot write database " + path);

    const std::string incompatible = "database " + path + " has an incompatible table";
    insert_ = prepare_kept(db, insert_sql, incompatible);
    update_ = prepare_kept(db, update_sql, incompatible);
    delete_ = prepare_kept(db, delete_sql, incompatible);

    reader_ = open_connection(path, SQLITE_OPEN_READWRITE, busy_timeout);
    exec(reader_.get(), "PRAGMA query_only=1", "cannot configure database " + path);
    list_ = prepare_kept(reader_.get(), list_sql, incompatible);
}

SqliteStore::~SqliteStore() = default;

std::uint64_t SqliteStore::generation() {
    return generation_.load(std::memory_order_acquire);
}

void SqliteStore::for_each(const std::function<void(const RecordView &)> &row) {
    std::lock_guard lock(read_mutex_);
    Run run(list_);
    while (run.row("cannot read the register")) {
        row(run.view());
    }
}

std::optional<Record> SqliteStore::insert(const Record &r) {
    Run run(insert_, r.id, r.name, r.safe, r.update_date, r.notes);
    std::optional<Record> stored;
    const int rc = run.to_end(stored);
    if (rc == SQLITE_CONSTRAINT_PRIMARYKEY) {
        return std::nullopt;
    }
    if (rc != SQLITE_DONE) {
        raise(writer_.get(), "cannot add a record");
    }
    return stored;
}

std::optional<Record> SqliteStore::add(const std::string &id, const std::string &name,
                                       std::int64_t safe, const std::string &notes) {
    Record r{id, name, safe, utc_now(), notes};
    std::lock_guard lock(write_mutex_);
    const WriteEnd end{*this};
    return insert(r);
}

std::optional<Record> SqliteStore::update(const std::string &id, const std::string &name,
                                          std::int64_t safe, const std::string &notes) {
    const std::string date = utc_now();
    std::lock_guard lock(write_mutex_);
    const WriteEnd end{*this};
    Run run(update_, id, name, safe, date, notes);
    std::optional<Record> stored;
    if (run.to_end(stored) != SQLITE_DONE) {
        raise(writer_.get(), "cannot update a record");
    }
    return stored;
}

bool SqliteStore::remove(const std::string &id) {
    std::lock_guard lock(write_mutex_);
    const WriteEnd end{*this};
    Run run(delete_, id);
    run.row("cannot delete a record");
    return sqlite3_changes(writer_.get()) > 0;
}

std::size_t SqliteStore::seed_if_empty(const std::vector<Record> &records) {
    const std::string what = "cannot seed the register";
    std::lock_guard lock(write_mutex_);
    const WriteEnd end{*this};
    Transaction transaction(writer_.get(), what);
    bool empty;
    {
        const Statement any = prepare(writer_.get(), any_row_sql, what);
        Run run(any);
        if (!run.row(what)) {
            raise(writer_.get(), what);
        }
        empty = sqlite3_column_int(any.get(), 0) == 0;
    }
    std::size_t added = 0;
    if (empty) {
        for (const Record &r : records) {
            if (!insert(r)) {
                throw StoreError(StoreFailure::Constraint, what + ": ID " + r.id + " twice");
            }
            ++added;
        }
    }
    transaction.commit(what);
    return added;
}

std::vector<Record> read_sqlite_register(const std::string &path) {
    const SqliteStore::Connection db =
        open_connection(path, SQLITE_OPEN_READONLY, std::chrono::seconds(5));
    const SqliteStore::Statement list =
        prepare(db.get(), list_sql, "cannot read the register in " + path);
    std::vector<Record> records;
    Run run(list);
    while (run.row("cannot read the register in " + path)) {
        records.push_back(run.record());
    }
    return records;
}

} // namespace brenmoor::service

/*
 * Keeps a register of records in one SQLite table and serves the whole of it as a JSON array.
 * Changes run on one connection under write_mutex_, the list is read on a second one under
 * read_mutex_, and their main statements are prepared in the constructor and kept until close().
 * The finished text is cached with the generation_ it was built at; a write raises generation_
 * through WriteEnd, so the next list_json() builds anew. SQLite failures come out as StoreError
 * with the extended result code, by which add() tells a duplicate id from other errors.
 */
#include "store.h"

#include "json.h"

#include <sqlite3.h>

#include <charconv>
#include <chrono>
#include <ctime>

namespace brenmoor::service {

namespace {

// The table enforces what the protocol promises, whatever writes to the file.
constexpr const char *schema_sql = R"sql(
CREATE TABLE IF NOT EXISTS extensions (
    ID          TEXT    NOT NULL PRIMARY KEY CHECK (ID <> ''),
    NAME        TEXT    NOT NULL CHECK (NAME <> ''),
    SAFE        INTEGER NOT NULL CHECK (SAFE IN (1, 0, -1, -2)),
    UPDATE_DATE TEXT    NOT NULL,
    NOTES       TEXT    NOT NULL
) STRICT
)sql";

// rowid order is insertion order: a new rowid is always above every existing one.
constexpr const char *list_sql =
    "SELECT ID, NAME, SAFE, UPDATE_DATE, NOTES FROM extensions ORDER BY rowid";
// RETURNING hands back the row as stored, in the column order that read_record() relies on.
constexpr const char *insert_sql =
    "INSERT INTO extensions (ID, NAME, SAFE, UPDATE_DATE, NOTES) VALUES (?1, ?2, ?3, ?4, ?5) "
    "RETURNING ID, NAME, SAFE, UPDATE_DATE, NOTES";
// The parameters are numbered as in insert_sql, with the id as ?1. An update keeps the rowid, so
// the record keeps its place in the list.
constexpr const char *update_sql =
    "UPDATE extensions SET NAME = ?2, SAFE = ?3, UPDATE_DATE = ?4, NOTES = ?5 WHERE ID = ?1 "
    "RETURNING ID, NAME, SAFE, UPDATE_DATE, NOTES";
constexpr const char *delete_sql = "DELETE FROM extensions WHERE ID = ?1";
constexpr const char *any_row_sql = "SELECT EXISTS (SELECT 1 FROM extensions)";

// Reads the connection's last error, so call it before anything else touches that connection. It
// returns the exception instead of throwing it, so a caller can finalize a statement first.
StoreError error(sqlite3 *db, const std::string &what) {
    return StoreError(what + ": " + sqlite3_errmsg(db), sqlite3_extended_errcode(db));
}

[[noreturn]] void raise(sqlite3 *db, const std::string &what) {
    throw error(db, what);
}

// Statements are prepared once and reused; this puts one back for its next use.
struct ResetOnExit {
    sqlite3_stmt *stmt;
    // Clearing the bindings drops the pointers that bind_text() left in the statement. The reset
    // also ends the statement's read or write when an exception cut it short.
    ~ResetOnExit() {
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
    }
};

void exec(sqlite3 *db, const char *sql, const std::string &what) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
        raise(db, what);
    }
}

// The caller owns the result and must finalize it. SQLite resolves table and column names here, so
// a missing column already fails at this point.
sqlite3_stmt *prepare(sqlite3 *db, const char *sql, const std::string &what) {
    sqlite3_stmt *stmt = nullptr;
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
        raise(db, what);
    }
    return stmt;
}

sqlite3 *open_connection(const std::string &path, int flags) {
    sqlite3 *db = nullptr;
    // Each connection is used under its own mutex, so SQLite's own locking is not needed.
    const int rc = sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    // A failed open can still hand back a handle that must be closed, so message and code are
    // copied out first. The handle is null only when SQLite could not allocate one, and closing
    // null does nothing.
    if (rc != SQLITE_OK) {
        const std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        const int code = db ? sqlite3_extended_errcode(db) : rc;
        sqlite3_close(db);
        throw StoreError("cannot open database " + path + ": " + msg, code);
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, 5000);
    return db;
}

// SQLITE_STATIC makes SQLite keep the pointer without copying, so the text must outlive the
// binding. Callers therefore declare their strings before the ResetOnExit guard, which is
// destroyed first.
void bind_text(sqlite3_stmt *stmt, int index, const std::string &text) {
    sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
}

// The view points into SQLite's own memory and holds only until the statement is stepped, reset or
// finalized. A NULL column gives an empty view.
std::string_view column_text(sqlite3_stmt *stmt, int column) {
    const auto *data = reinterpret_cast<const char *>(sqlite3_column_text(stmt, column));
    return data ? std::string_view(data,
                                   static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)))
                : std::string_view();
}

Record read_record(sqlite3_stmt *stmt) {
    Record r;
    r.id = column_text(stmt, 0);
    r.name = column_text(stmt, 1);
    r.safe = sqlite3_column_int64(stmt, 2);
    r.update_date = column_text(stmt, 3);
    r.notes = column_text(stmt, 4);
    return r;
}

// Runs a write statement with RETURNING to its end: the change is committed only once the
// statement is done, so success is reported after that and not at the first row.
std::optional<Record> step_returning(sqlite3 *db, sqlite3_stmt *stmt, const std::string &what) {
    // Stays empty when the statement returns no row, which is how update() reports an id that does
    // not exist.
    std::optional<Record> record;
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        record = read_record(stmt);
    }
    if (rc != SQLITE_DONE) {
        raise(db, what);
    }
    return record;
}

} // namespace

// Marks the end of a write, however it ended: the list cache is then out of date.
struct WriteEnd {
    Store &store;
    // Writers declare this after their lock, so the count rises after the statement has ended but
    // before the mutex is released. The release order pairs with the acquire load in list_json().
    ~WriteEnd() { store.generation_.fetch_add(1, std::memory_order_release); }
};

bool StoreError::busy() const {
    // The low byte of an extended code is its primary code: SQLITE_BUSY_SNAPSHOT is 517, and 517 &
    // 0xFF is 5, SQLITE_BUSY.
    const int primary = code_ & 0xFF;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

bool StoreError::constraint() const {
    return (code_ & 0xFF) == SQLITE_CONSTRAINT;
}

Store::Store(const std::string &path)
    : path_(path) {
    // The destructor does not run for an object whose constructor throws, so the catch block has
    // to release whatever was opened so far.
    try {
        writer_ = open_connection(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        // SQLite falls back to opening a write-protected file read-only without reporting an
        // error, so this has to be asked for.
        if (sqlite3_db_readonly(writer_, "main") == 1) {
            throw StoreError("database " + path + " is read-only", SQLITE_READONLY);
        }
        {
            sqlite3_stmt *mode =
                prepare(writer_, "PRAGMA journal_mode=WAL", "cannot read database " + path);
            if (sqlite3_step(mode) != SQLITE_ROW) {
                const StoreError e = error(writer_, "cannot read database " + path);
                sqlite3_finalize(mode);
                throw e;
            }
            // Copied into a string because finalizing the statement ends the life of the view.
            const std::string got(column_text(mode, 0));
            sqlite3_finalize(mode);
            if (got != "wal") {
                throw StoreError("cannot use write-ahead logging for database " + path +
                                     " (journal mode stays " + got + ")",
                                 SQLITE_CANTOPEN);
            }
        }
        // FULL: a record that the client was told is stored survives a power cut too, at one
        // sync per change, which costs nothing at the rate people edit a register.
        exec(writer_, "PRAGMA synchronous=FULL", "cannot configure database " + path);
        // An existing table is left as it is, whatever its columns; preparing the statements below
        // is what detects one that lacks a needed column.
        exec(writer_, schema_sql, "cannot create the table in database " + path);
        // Take the write lock once now, so a file or folder that cannot be written fails at
        // start and not at the first change.
        exec(writer_, "BEGIN IMMEDIATE; COMMIT", "cannot write database " + path);

        const std::string incompatible = "database " + path + " has an incompatible table";
        insert_ = prepare(writer_, insert_sql, incompatible);
        update_ = prepare(writer_, update_sql, incompatible);
        delete_ = prepare(writer_, delete_sql, incompatible);

        // Opened after the writer has created the file, the table and the log, so no create flag
        // is needed. query_only then refuses changes through this connection.
        reader_ = open_connection(path, SQLITE_OPEN_READWRITE);
        exec(reader_, "PRAGMA query_only=1", "cannot configure database " + path);
        list_ = prepare(reader_, list_sql, incompatible);
    } catch (...) {
        close();
        throw;
    }
}

Store::~Store() {
    close();
}

void Store::close() {
    // Statements go first, since sqlite3_close() refuses a connection that still has some. Null
    // pointers are accepted, so this also works after a constructor that got only halfway.
    for (sqlite3_stmt *stmt : {insert_, update_, delete_, list_}) {
        sqlite3_finalize(stmt);
    }
    insert_ = update_ = delete_ = list_ = nullptr;
    // The writer closes last: the last connection checkpoints the log into the file.
    sqlite3_close(reader_);
    sqlite3_close(writer_);
    reader_ = writer_ = nullptr;
}

std::shared_ptr<const std::string> Store::list_json() {
    std::lock_guard lock(read_mutex_);
    // Read before the snapshot is taken, so that a write ending meanwhile outdates the text.
    const std::uint64_t generation = generation_.load(std::memory_order_acquire);
    // If the count was 7 when the build began and a write ends during it, the text is filed under
    // 7 while the count is 8, so the next call rebuilds. Callers that arrive during a build wait
    // for the mutex and then use its result.
    if (list_cache_ && list_cache_generation_ == generation) {
        return list_cache_;
    }
    // Built in full before it replaces the old text: a failure leaves no half of it.
    auto built = std::make_shared<const std::string>(build_list_json());
    list_cache_ = built;
    list_cache_generation_ = generation;
    return built;
}

std::string Store::build_list_json() {
    ResetOnExit guard{list_};
    std::string out;
    // Reserves the last size plus a sixteenth for growth: after a list of 1600 bytes, 1702. The 2
    // covers the brackets of an empty list.
    out.reserve(last_list_size_ + last_list_size_ / 16 + 2);
    out += '[';
    int rc;
    bool first = true;
    // The longest 64-bit value takes 20 characters with its sign. to_chars() writes no terminator,
    // so the append below goes by the end pointer.
    char number[24];
    while ((rc = sqlite3_step(list_)) == SQLITE_ROW) {
        out += first ? "{\"ID\":" : ",{\"ID\":";
        first = false;
        json::append_string(out, column_text(list_, 0));
        out += ",\"NAME\":";
        json::append_string(out, column_text(list_, 1));
        out += ",\"SAFE\":";
        const auto end =
            std::to_chars(number, number + sizeof number, sqlite3_column_int64(list_, 2)).ptr;
        out.append(number, end);
        out += ",\"UPDATE_DATE\":";
        json::append_string(out, column_text(list_, 3));
        out += ",\"NOTES\":";
        json::append_string(out, column_text(list_, 4));
        out += '}';
    }
    if (rc != SQLITE_DONE) {
        raise(reader_, "cannot read the register");
    }
    out += ']';
    last_list_size_ = out.size();
    return out;
}

std::optional<Record> Store::add(const std::string &id, const std::string &name, std::int64_t safe,
                                 const std::string &notes) {
    const std::string date = utc_now();
    std::lock_guard lock(write_mutex_);
    const WriteEnd end{*this};
    ResetOnExit guard{insert_};
    bind_text(insert_, 1, id);
    bind_text(insert_, 2, name);
    sqlite3_bind_int64(insert_, 3, safe);
    bind_text(insert_, 4, date);
    bind_text(insert_, 5, notes);
    try {
        return step_returning(writer_, insert_, "cannot add a record");
    } catch (const StoreError &e) {
        // Only a duplicate id becomes an empty result. Other broken constraints, such as an empty
        // name or a SAFE value outside the permitted set, still reach the caller as StoreError.
        if (e.code() == SQLITE_CONSTRAINT_PRIMARYKEY) {
            return std::nullopt;
        }
        throw;
    }
}

std::optional<Record> Store::update(const std::string &id, const std::string &name,
                                    std::int64_t safe, const std::string &notes) {
    const std::string date = utc_now();
    std::lock_guard lock(write_mutex_);
    const WriteEnd end{*this};
    ResetOnExit guard{update_};
    bind_text(update_, 1, id);
    bind_text(update_, 2, name);
    sqlite3_bind_int64(update_, 3, safe);
    bind_text(update_, 4, date);
    bind_text(update_, 5, notes);
    return step_returning(writer_, update_, "cannot update a record");
}

bool Store::remove(const std::string &id) {
    std::lock_guard lock(write_mutex_);
    const WriteEnd end{*this};
    ResetOnExit guard{delete_};
    bind_text(delete_, 1, id);
    if (sqlite3_step(delete_) != SQLITE_DONE) {
        raise(writer_, "cannot delete a record");
    }
    // The count belongs to the connection's latest change, so it is read while the write lock is
    // still held: 1 if the id existed, 0 if not.
    return sqlite3_changes(writer_) > 0;
}

std::size_t Store::seed_if_empty(const std::vector<Record> &records) {
    std::lock_guard lock(write_mutex_);
    const WriteEnd end{*this};
    // Takes the database's write lock before looking, so no other connection can add a row between
    // the check and the inserts. It stands outside the try block because a failed BEGIN leaves
    // nothing to roll back.
    exec(writer_, "BEGIN IMMEDIATE", "cannot seed the register");
    try {
        sqlite3_stmt *any = prepare(writer_, any_row_sql, "cannot seed the register");
        // EXISTS yields exactly one row, holding 0 or 1, so getting no row means an error and not
        // an empty table.
        if (sqlite3_step(any) != SQLITE_ROW) {
            const StoreError e = error(writer_, "cannot seed the register");
            sqlite3_finalize(any);
            throw e;
        }
        const bool empty = sqlite3_column_int(any, 0) == 0;
        sqlite3_finalize(any);
        std::size_t added = 0;
        if (empty) {
            for (const Record &r : records) {
                ResetOnExit guard{insert_};
                bind_text(insert_, 1, r.id);
                bind_text(insert_, 2, r.name);
                sqlite3_bind_int64(insert_, 3, r.safe);
                // Seeded records keep their own date, unlike those from add(). One failing record,
                // for example a repeated id, undoes the whole seed.
                bind_text(insert_, 4, r.update_date);
                bind_text(insert_, 5, r.notes);
                step_returning(writer_, insert_, "cannot seed the register");
                ++added;
            }
        }
        exec(writer_, "COMMIT", "cannot seed the register");
        return added;
    } catch (...) {
        // The result is ignored so that the original exception is the one that reaches the caller.
        sqlite3_exec(writer_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

// Whole seconds in UTC, so time 0 gives 1970-01-01T00:00:00Z. The fixed width makes text order
// match time order. gmtime_r() fills a local struct, so this needs no lock.
std::string Store::utc_now() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm{};
    gmtime_r(&now, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

} // namespace brenmoor::service

/*
 * Keeps the register, its history, the accounts, sessions and sign-in throttling in one SQLite
 * file with write-ahead logging, over two connections: one writes, the other is set to query only,
 * and each is used under its own mutex. Kept statements sit in a map per connection and run
 * through a guard that binds and resets them. Adding, updating or removing a record opens an
 * immediate transaction, draws the next revision, changes the row, appends to the history, commits
 * and then notifies the signal. The list and the change feed read the revision and the rows in one
 * transaction, so both describe the same state.
 */
#include "sqlite_store.h"

#include "json.h"

#include <brenmoor/protocol.h>

#include <sqlite3.h>

#include <string_view>
#include <vector>

namespace brenmoor::service {

namespace {

// The table enforces what the protocol promises, whatever writes to the file. Its columns are
// named like the record's members, but the names are the file's: registers that exist keep
// them, whatever the protocol calls a member.
std::string schema_sql() {
    // Joins the marks for the IN list: marks 1 and 2 would give "1, 2". The table is created only
    // when it is missing, so a later change of the marks does not reach the CHECK of a file that
    // already has the table.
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

// Steps after the first table, one per schema version (PRAGMA user_version). Revisions: one
// sequence for the register, kept in register_state; a deleted ID leaves a tombstone with the
// revision of its deletion for the change feed. History holds records as JSON text.
std::vector<std::string> migrations() {
    // The index of a step is the version it starts from: step 0 takes a file from version 0 to 1.
    // Existing rows get their rowid as revision and the counter starts at the highest one: rows 1,
    // 2 and 5 keep those numbers and the next change gets 6; an empty table starts at 0. New steps
    // belong at the end, since a file records just how many have run.
    return {R"sql(
ALTER TABLE extensions ADD COLUMN REVISION INTEGER NOT NULL DEFAULT 0;
UPDATE extensions SET REVISION = rowid;
CREATE INDEX extensions_revision ON extensions (REVISION);
CREATE TABLE register_state (
    one      INTEGER NOT NULL PRIMARY KEY CHECK (one = 1),
    revision INTEGER NOT NULL
) STRICT;
INSERT INTO register_state (one, revision) SELECT 1, coalesce(max(rowid), 0) FROM extensions;
CREATE TABLE tombstones (
    ID       TEXT    NOT NULL PRIMARY KEY,
    REVISION INTEGER NOT NULL
) STRICT;
CREATE INDEX tombstones_revision ON tombstones (REVISION);
CREATE TABLE history (
    seq       INTEGER NOT NULL PRIMARY KEY,
    time      TEXT    NOT NULL,
    account   TEXT    NOT NULL,
    address   TEXT    NOT NULL,
    operation TEXT    NOT NULL,
    record_id TEXT    NOT NULL,
    before    TEXT,
    after     TEXT
) STRICT;
CREATE INDEX history_record ON history (record_id, seq);
CREATE TABLE accounts (
    name          TEXT    NOT NULL PRIMARY KEY,
    role          INTEGER NOT NULL CHECK (role IN (1, 2, 3)),
    password_hash TEXT    NOT NULL
) STRICT;
CREATE TABLE sessions (
    token_hash TEXT    NOT NULL PRIMARY KEY,
    account    TEXT    NOT NULL,
    created    INTEGER NOT NULL,
    last_seen  INTEGER NOT NULL
) STRICT;
CREATE INDEX sessions_account ON sessions (account);
CREATE TABLE throttle (
    key           TEXT    NOT NULL PRIMARY KEY,
    failures      INTEGER NOT NULL,
    blocked_until INTEGER NOT NULL
) STRICT;
)sql"};
}

// rowid order is insertion order: a new rowid is always above every existing one.
constexpr const char *list_sql =
    "SELECT rowid, ID, NAME, SAFE, UPDATE_DATE, NOTES, REVISION FROM extensions ORDER BY rowid";
// The first seven columns match list_sql, so the same code reads both; the eighth is 1 for a
// deletion, whose rowid is given as 0. There is no ORDER BY, so the rows come in no promised
// order.
constexpr const char *list_since_sql =
    "SELECT rowid, ID, NAME, SAFE, UPDATE_DATE, NOTES, REVISION, 0 FROM extensions "
    "WHERE REVISION > ?1 UNION ALL "
    "SELECT 0, ID, '', 0, '', '', REVISION, 1 FROM tombstones WHERE REVISION > ?1";
constexpr const char *revision_sql = "SELECT revision FROM register_state";
// Counts and reads in one statement. A rollback takes the number back, so a failed write leaves no
// gap.
constexpr const char *next_revision_sql =
    "UPDATE register_state SET revision = revision + 1 RETURNING revision";
// The columns stand in the order that Run::view expects from its first column on.
constexpr const char *current_sql =
    "SELECT ID, NAME, SAFE, UPDATE_DATE, NOTES, REVISION FROM extensions WHERE ID = ?1";
constexpr const char *insert_sql =
    "INSERT INTO extensions (ID, NAME, SAFE, UPDATE_DATE, NOTES, REVISION) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
constexpr const char *forget_tombstone_sql = "DELETE FROM tombstones WHERE ID = ?1";
constexpr const char *update_sql =
    "UPDATE extensions SET NAME = ?2, SAFE = ?3, UPDATE_DATE = ?4, NOTES = ?5, REVISION = ?6 "
    "WHERE ID = ?1";
constexpr const char *delete_sql = "DELETE FROM extensions WHERE ID = ?1";
constexpr const char *tombstone_sql = "INSERT INTO tombstones (ID, REVISION) VALUES (?1, ?2) "
                                      "ON CONFLICT (ID) DO UPDATE SET REVISION = excluded.REVISION";
constexpr const char *any_row_sql = "SELECT EXISTS (SELECT 1 FROM extensions)";
constexpr const char *history_insert_sql =
    "INSERT INTO history (time, account, address, operation, record_id, before, after) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
// A ?2 of 0 or less starts at the newest entry. With entries 9, 7 and 4 and a limit of 2, the
// first page is 9 and 7, and asking again before 7 gives 4. The operation filter leaves out
// sign-ins, which share the table and keep the name given in record_id.
constexpr const char *history_sql =
    "SELECT seq, time, account, address, operation, record_id, before, after FROM history "
    "WHERE record_id = ?1 AND operation IN ('add', 'update', 'delete') "
    "AND (?2 <= 0 OR seq < ?2) ORDER BY seq DESC LIMIT ?3";
// Column 7 is the revision. The ascending order lets a batch cut off by the limit be continued
// from its last item without losing a change.
constexpr const char *changes_sql =
    "SELECT 0, ID, NAME, SAFE, UPDATE_DATE, NOTES, REVISION FROM extensions WHERE REVISION > ?1 "
    "UNION ALL SELECT 1, ID, '', 0, '', '', REVISION FROM tombstones WHERE REVISION > ?1 "
    "ORDER BY 7 LIMIT ?2";
constexpr const char *any_account_sql = "SELECT EXISTS (SELECT 1 FROM accounts)";
constexpr const char *find_account_sql =
    "SELECT name, role, password_hash FROM accounts WHERE name = ?1";
constexpr const char *accounts_sql = "SELECT name, role, password_hash FROM accounts ORDER BY name";
constexpr const char *add_account_sql =
    "INSERT INTO accounts (name, role, password_hash) VALUES (?1, ?2, ?3) "
    "ON CONFLICT (name) DO NOTHING";
constexpr const char *set_role_sql = "UPDATE accounts SET role = ?2 WHERE name = ?1";
constexpr const char *set_password_sql = "UPDATE accounts SET password_hash = ?2 WHERE name = ?1";
constexpr const char *remove_account_sql = "DELETE FROM accounts WHERE name = ?1";
constexpr const char *end_sessions_sql = "DELETE FROM sessions WHERE account = ?1";
constexpr const char *add_session_sql =
    "INSERT INTO sessions (token_hash, account, created, last_seen) VALUES (?1, ?2, ?3, ?3)";
// The role comes from the account at each lookup, not from the session, and a session whose
// account is gone yields no row.
constexpr const char *find_session_sql =
    "SELECT s.account, a.role, s.created, s.last_seen FROM sessions s "
    "JOIN accounts a ON a.name = s.account WHERE s.token_hash = ?1";
// max keeps last_seen from going back when two requests store their times out of order.
constexpr const char *touch_session_sql =
    "UPDATE sessions SET last_seen = max(last_seen, ?2) WHERE token_hash = ?1";
constexpr const char *remove_session_sql = "DELETE FROM sessions WHERE token_hash = ?1";
constexpr const char *throttle_sql = "SELECT failures, blocked_until FROM throttle WHERE key = ?1";
constexpr const char *set_throttle_sql =
    "INSERT INTO throttle (key, failures, blocked_until) VALUES (?1, ?2, ?3) "
    "ON CONFLICT (key) DO UPDATE SET failures = excluded.failures, "
    "blocked_until = excluded.blocked_until";
constexpr const char *clear_throttle_sql = "DELETE FROM throttle WHERE key = ?1";
constexpr const char *prune_sessions_sql =
    "DELETE FROM sessions WHERE last_seen < ?1 OR created < ?2";

// An extended code keeps its primary code in the low byte: SQLITE_BUSY_SNAPSHOT is 517, and 517 &
// 0xFF is 5, SQLITE_BUSY. Without the mask such codes would fall through to Other.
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

// Takes code and message from the connection, so it has to be called before another SQLite call on
// that connection replaces them.
[[noreturn]] void raise(sqlite3 *db, const std::string &what) {
    throw StoreError(failure_of(sqlite3_extended_errcode(db)), what + ": " + sqlite3_errmsg(db));
}

// Runs a whole script, statement by statement, and stops at the first failure; what ran before it
// stays unless a transaction around it is rolled back.
void exec(sqlite3 *db, const char *sql, const std::string &what) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
        raise(db, what);
    }
}

// Compiles just the first statement of the text, so scripts go through exec instead. The result
// owns the statement and finalizes it.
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
    // SQLite can hand back a handle even when opening fails. It is owned before the check, so the
    // throw below closes it; the message is read first, while the handle still lives. Without a
    // handle the bare return code has to serve.
    SqliteStore::Connection db(raw);
    if (rc != SQLITE_OK) {
        const std::string msg = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
        const int code = raw ? sqlite3_extended_errcode(raw) : rc;
        throw StoreError(failure_of(code), "cannot open database " + path + ": " + msg);
    }
    sqlite3_extended_result_codes(raw, 1);
    // How long a statement waits for a lock held by another connection or process before it fails,
    // which failure_of then reports as Busy.
    sqlite3_busy_timeout(raw, static_cast<int>(busy_timeout.count()));
    return db;
}

// A null pointer would bind NULL, and the NOT NULL columns would refuse it; an empty view without
// data is therefore bound as the empty text.
void bind_one(sqlite3_stmt *stmt, int index, std::string_view text) {
    // Copied, so that no argument has to outlive the binding.
    const int rc = sqlite3_bind_text64(stmt, index, text.data() ? text.data() : "", text.size(),
                                       SQLITE_TRANSIENT, SQLITE_UTF8);
    if (rc != SQLITE_OK) {
        raise(sqlite3_db_handle(stmt), "cannot bind a value");
    }
}

// Text that is NULL when empty.
struct Nullable {
    std::string text;
};

void bind_one(sqlite3_stmt *stmt, int index, const Nullable &value) {
    if (!value.text.empty()) {
        bind_one(stmt, index, std::string_view(value.text));
    } else if (sqlite3_bind_null(stmt, index) != SQLITE_OK) {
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
    explicit Run(sqlite3_stmt *stmt, const Args &...args)
        : stmt_(stmt) {
        // A constructor that throws gets no destructor call, so the bindings made so far have to
        // be cleared here, or the next run of the kept statement would inherit them.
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

    // Runs a statement that returns no row; throws on a failure.
    void done(const std::string &what) {
        while (row(what)) {
        }
    }

    // The column readers need a current row, that is, a row() that just returned true. Views from
    // text() and view() end with the next step or with this object.
    std::int64_t integer(int column) const { return sqlite3_column_int64(stmt_, column); }
    bool null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

    std::string_view text(int column) const {
        // The text has to be fetched before its size: fetching may convert the value, and the byte
        // count then belongs to the converted text. NULL comes back as an empty view.
        const auto *data = reinterpret_cast<const char *>(sqlite3_column_text(stmt_, column));
        return data ? std::string_view(
                          data, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)))
                    : std::string_view();
    }

    // The record in columns `from` to `from` + 5.
    RecordView view(int from = 0) const {
        RecordView r;
        r.id = text(from);
        r.name = text(from + 1);
        r.safe = sqlite3_column_int64(stmt_, from + 2);
        r.update_date = text(from + 3);
        r.notes = text(from + 4);
        r.revision = sqlite3_column_int64(stmt_, from + 5);
        return r;
    }

    // Copies the texts, so the result may outlive the row and the run.
    Record record() const {
        const RecordView v = view();
        return Record{std::string(v.id),          std::string(v.name),  v.safe,
                      std::string(v.update_date), std::string(v.notes), v.revision};
    }

private:
    sqlite3_stmt *stmt_;

    // Resetting also ends the read that an unfinished SELECT keeps open. Its return code repeats
    // the failure of the last step, which row() has already thrown, so it is ignored.
    void put_back() {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
};

// Rolled back unless committed.
class Transaction {
public:
    // BEGIN IMMEDIATE takes the write lock at once, so no other process can write between a
    // method's check and its change, and waiting for the lock happens here. Readers pass a plain
    // BEGIN, whose snapshot starts with the first read. If this fails, the destructor does not run
    // and nothing is rolled back.
    Transaction(sqlite3 *db, const std::string &what, const char *begin = "BEGIN IMMEDIATE")
        : db_(db) {
        exec(db_, begin, what);
    }
    // A null db_ marks a committed transaction. When COMMIT itself throws, db_ is still set and
    // the rollback runs; its own failure is ignored, since a destructor must not throw. Runs
    // declared after the transaction are reset before this.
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

// No record gives an empty text, which Nullable stores as NULL.
std::string record_json(const std::optional<Record> &r) {
    std::string out;
    if (r) {
        append_record_json(out, *r);
    }
    return out;
}

} // namespace

void SqliteStore::CloseConnection::operator()(sqlite3 *db) const {
    // SQLite refuses to close a connection that still has statements, so every Statement has to be
    // destroyed before its Connection.
    sqlite3_close(db);
}

void SqliteStore::FinalizeStatement::operator()(sqlite3_stmt *stmt) const {
    sqlite3_finalize(stmt);
}

// Marks the end of a write, however it ended: a list read before it is then out of date.
struct WriteEnd {
    SqliteStore &store;
    // Refused and rolled back writes count too, so a new number does not prove that the register
    // changed. The release pairs with the acquire in generation().
    ~WriteEnd() { store.generation_.fetch_add(1, std::memory_order_release); }
};

// The order matters. The writer creates the file and the first table, the migration builds on that
// table, and the kept statements name columns and tables which the migration adds. The reader
// comes last, because it opens without creating and its statements need the finished tables.
SqliteStore::SqliteStore(const std::string &path, std::chrono::milliseconds busy_timeout) {
    writer_ = open_connection(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, busy_timeout);
    sqlite3 *const db = writer_.get();
    // For a write-protected file SQLite falls back to a read-only connection without reporting a
    // failure, so the outcome has to be asked for.
    if (sqlite3_db_readonly(db, "main") == 1) {
        throw StoreError(StoreFailure::Other, "database " + path + " is read-only");
    }
    {
        const Statement mode =
            prepare(db, "PRAGMA journal_mode=WAL", "cannot read database " + path);
        Run run(mode.get());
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
    {
        // The version is read under the write lock: of two processes starting together the second
        // waits, then finds the new version and runs no step. The version number is part of the
        // transaction as well, so a failed step leaves both tables and number as they were.
        Transaction migrate(db, "cannot update the tables in database " + path);
        const Statement version =
            prepare(db, "PRAGMA user_version", "cannot read database " + path);
        Run run(version.get());
        run.row("cannot read database " + path);
        const std::int64_t have = run.integer(0);
        const std::vector<std::string> steps = migrations();
        // With one step defined, a file at version 0 runs it, a file at 1 runs nothing and a file
        // at 2 is refused, because its tables may differ from what the statements here expect.
        if (have > static_cast<std::int64_t>(steps.size())) {
            throw StoreError(StoreFailure::Other,
                             "database " + path +
                                 " was set up by a newer service (schema version " +
                                 std::to_string(have) + ")");
        }
        for (auto step = static_cast<std::size_t>(have); step < steps.size(); ++step) {
            exec(db, steps[step].c_str(), "cannot update the tables in database " + path);
        }
        const std::string set_version = "PRAGMA user_version = " + std::to_string(steps.size());
        exec(db, set_version.c_str(), "cannot update the tables in database " + path);
        migrate.commit("cannot update the tables in database " + path);
    }
    // Take the write lock once now, so a file or folder that cannot be written fails at
    // start and not at the first change.
    exec(db, "BEGIN IMMEDIATE; COMMIT", "cannot write database " + path);

    const std::string incompatible = "database " + path + " has an incompatible table";
    // Preparing these now makes a table with missing columns fail at start. Statements not listed
    // are prepared on first use.
    for (const char *sql : {insert_sql, update_sql, delete_sql, current_sql, next_revision_sql,
                            history_insert_sql, tombstone_sql, forget_tombstone_sql}) {
        writer_statements_.emplace(sql, prepare_kept(db, sql, incompatible));
    }

    // A reader in write-ahead mode also marks its place in the shared index beside the database,
    // which a connection opened for writing can do. query_only then makes statements that would
    // change the database fail.
    reader_ = open_connection(path, SQLITE_OPEN_READWRITE, busy_timeout);
    exec(reader_.get(), "PRAGMA query_only=1", "cannot configure database " + path);
    for (const char *sql : {list_sql, revision_sql}) {
        reader_statements_.emplace(sql, prepare_kept(reader_.get(), sql, incompatible));
    }
}

SqliteStore::~SqliteStore() = default;

// Call it with write_mutex_ held, which guards both the map and the statements. The map keeps
// ownership. A statement serves one Run at a time: a second Run on the same SQL would rebind it
// under the first.
sqlite3_stmt *SqliteStore::writing(const char *sql) {
    auto it = writer_statements_.find(sql);
    if (it == writer_statements_.end()) {
        it = writer_statements_
                 .emplace(sql, prepare_kept(writer_.get(), sql, "cannot prepare a statement"))
                 .first;
    }
    return it->second.get();
}

// The counterpart of writing() for the query-only connection, under read_mutex_ and with the same
// rule of one Run per statement.
sqlite3_stmt *SqliteStore::reading(const char *sql) {
    auto it = reader_statements_.find(sql);
    if (it == reader_statements_.end()) {
        it = reader_statements_
                 .emplace(sql, prepare_kept(reader_.get(), sql, "cannot prepare a statement"))
                 .first;
    }
    return it->second.get();
}

// Takes no mutex, so neither a long write nor a long list read delays it. Whoever sees a new
// number here also sees what the write did in memory before counting.
std::uint64_t SqliteStore::generation() {
    return generation_.load(std::memory_order_acquire);
}

std::uint64_t SqliteStore::revision() {
    std::lock_guard lock(read_mutex_);
    Run run(reading(revision_sql));
    // The table's CHECK and primary key allow a single row, and the migration inserts it, so there
    // is a row to read.
    run.row("cannot read the revision");
    return static_cast<std::uint64_t>(run.integer(0));
}

// read_mutex_ stays held while the reader's callbacks run, so a slow reader delays the other reads
// of this store. The record handed to row() is a view into the current database row; the reader
// has to copy what it wants to keep.
void SqliteStore::read_list(std::optional<std::uint64_t> since, ListReader &reader) {
    std::lock_guard lock(read_mutex_);
    // One read transaction: the revision belongs to exactly the rows read.
    Transaction snapshot(reader_.get(), "cannot read the register", "BEGIN");
    {
        Run run(reading(revision_sql));
        run.row("cannot read the register");
        // The reader learns the revision first and can decline the rows; the snapshot is then
        // simply rolled back.
        if (!reader.begin(static_cast<std::uint64_t>(run.integer(0)))) {
            return;
        }
    }
    if (!since) {
        Run run(reading(list_sql));
        while (run.row("cannot read the register")) {
            reader.row({run.integer(0), false, run.view(1)});
        }
        // Nothing was written, so ending the snapshot by rollback loses nothing.
        return;
    }
    // The bound is exclusive: a caller at revision 7 gets the rows and deletions from 8 on. SQLite
    // integers are signed, hence the cast.
    Run run(reading(list_since_sql), static_cast<std::int64_t>(*since));
    while (run.row("cannot read the register")) {
        reader.row({run.integer(0), run.integer(7) != 0, run.view(1)});
    }
}

// Call it inside the transaction of the change that gets the number, so that both are kept or
// dropped together.
std::int64_t SqliteStore::next_revision() {
    Run run(writing(next_revision_sql));
    if (!run.row("cannot count a change")) {
        raise(writer_.get(), "cannot count a change");
    }
    const std::int64_t revision = run.integer(0);
    // Steps past the one returned row, so that the UPDATE runs to its end instead of being reset
    // midway.
    run.done("cannot count a change");
    return revision;
}

// Reads over the writing connection and so sees what the open transaction has already changed;
// seed_if_empty finds a repeated ID this way.
std::optional<Record> SqliteStore::current(const std::string &id) {
    Run run(writing(current_sql), id);
    if (!run.row("cannot read a record")) {
        return std::nullopt;
    }
    return run.record();
}

// Joins the transaction the caller has open, so that a change and its history entry are stored
// together or not at all. The time is taken anew here and may be a second later than the record's
// update_date.
void SqliteStore::append_history(const Actor &actor, std::string_view operation,
                                 const std::string &id, const std::optional<Record> &before,
                                 const std::optional<Record> &after) {
    const std::string time = utc_now();
    Run run(writing(history_insert_sql), time, actor.account, actor.address, std::string(operation),
            id, Nullable{record_json(before)}, Nullable{record_json(after)});
    run.done("cannot write the history");
}

void SqliteStore::insert(const Record &r) {
    Run run(writing(insert_sql), r.id, r.name, r.safe, r.update_date, r.notes, r.revision);
    run.done("cannot add a record");
    // An ID added again must lose its tombstone, or the change queries would report it both as a
    // record and as deleted.
    Run forget(writing(forget_tombstone_sql), r.id);
    forget.done("cannot add a record");
}

WriteResult SqliteStore::add(const Actor &actor, const std::string &id, const std::string &name,
                             std::int64_t safe, const std::string &notes) {
    const std::string what = "cannot add a record";
    std::lock_guard lock(write_mutex_);
    // Locals are destroyed in reverse order: the transaction ends first, then the generation is
    // counted, then the mutex is released. Declared after the transaction, this would count before
    // a rollback had finished.
    const WriteEnd end{*this};
    Transaction transaction(writer_.get(), what);
    // Returns before a revision is drawn, and the transaction rolls back with nothing changed.
    if (current(id)) {
        return {WriteStatus::Exists, std::nullopt};
    }
    Record r{id, name, safe, utc_now(), notes, next_revision()};
    insert(r);
    append_history(actor, "add", id, std::nullopt, r);
    transaction.commit(what);
    // After the commit, so that whoever is woken can already read the change.
    signal_.notify();
    return {WriteStatus::Done, std::move(r)};
}

WriteResult SqliteStore::update(const Actor &actor, const std::string &id, const std::string &name,
                                std::int64_t safe, const std::string &notes,
                                std::optional<std::int64_t> if_revision) {
    const std::string what = "cannot update a record";
    std::lock_guard lock(write_mutex_);
    const WriteEnd end{*this};
    Transaction transaction(writer_.get(), what);
    std::optional<Record> before = current(id);
    if (!before) {
        return {WriteStatus::NotFound, std::nullopt};
    }
    // A caller who read revision 12 while the row is now at 14 gets a conflict together with the
    // current record. Without if_revision the check is skipped and the last write wins.
    if (if_revision && before->revision != *if_revision) {
        return {WriteStatus::Conflict, std::move(before)};
    }
    Record r{id, name, safe, utc_now(), notes, next_revision()};
    Run run(writing(update_sql), r.id, r.name, r.safe, r.update_date, r.notes, r.revision);
    run.done(what);
    append_history(actor, "update", id, before, r);
    transaction.commit(what);
    signal_.notify();
    return {WriteStatus::Done, std::move(r)};
}

WriteResult SqliteStore::remove(const Actor &actor, const std::string &id,
                                std::optional<std::int64_t> if_revision) {
    const std::string what = "cannot delete a record";
    std::lock_guard lock(write_mutex_);
    const WriteEnd end{*this};
    Transaction transaction(writer_.get(), what);
    std::optional<Record> before = current(id);
    if (!before) {
        return {WriteStatus::NotFound, std::nullopt};
    }
    if (if_revision && before->revision != *if_revision) {
        return {WriteStatus::Conflict, std::move(before)};
    }
    // The deletion gets a revision of its own: if the record is at 12 and the counter at 20, the
    // tombstone carries 21, so a caller who has seen everything up to 20 still learns of it.
    const std::int64_t revision = next_revision();
    Run run(writing(delete_sql), id);
    run.done(what);
    Run tombstone(writing(tombstone_sql), id, revision);
    tombstone.done(what);
    append_history(actor, "delete", id, before, std::nullopt);
    transaction.commit(what);
    signal_.notify();
    // The deleted record is returned as it last was, with its old revision and not that of the
    // deletion.
    return {WriteStatus::Done, std::move(before)};
}

std::size_t SqliteStore::seed_if_empty(const std::vector<Record> &records) {
    const std::string what = "cannot seed the register";
    std::lock_guard lock(write_mutex_);
    const WriteEnd end{*this};
    Transaction transaction(writer_.get(), what);
    // Checked under the same write lock as the inserts, so two processes cannot both find the
    // table empty. A register whose records were all deleted counts as empty too.
    bool empty;
    {
        const Statement any = prepare(writer_.get(), any_row_sql, what);
        Run run(any.get());
        if (!run.row(what)) {
            raise(writer_.get(), what);
        }
        empty = run.integer(0) == 0;
    }
    std::size_t added = 0;
    if (empty) {
        for (const Record &given : records) {
            // Reports a repeated ID by name instead of leaving it to the primary key. The throw
            // rolls back the records already inserted.
            if (current(given.id)) {
                throw StoreError(StoreFailure::Constraint, what + ": ID " + given.id + " twice");
            }
            Record r = given;
            // The given revision is replaced, while update_date stays as given. With the counter
            // at 0, three records get 1, 2 and 3 in the order of the input. Seeding writes no
            // history.
            r.revision = next_revision();
            insert(r);
            ++added;
        }
    }
    transaction.commit(what);
    if (added > 0) {
        signal_.notify();
    }
    return added;
}

std::vector<HistoryEntry> SqliteStore::history(const std::string &id, std::int64_t before_seq,
                                               std::size_t limit) {
    std::lock_guard lock(read_mutex_);
    Run run(reading(history_sql), id, before_seq, static_cast<std::int64_t>(limit));
    std::vector<HistoryEntry> out;
    while (run.row("cannot read the history")) {
        HistoryEntry e;
        e.seq = run.integer(0);
        e.time = run.text(1);
        e.account = run.text(2);
        e.address = run.text(3);
        e.operation = run.text(4);
        e.id = run.text(5);
        // NULL arrives as an empty string: an add has no before, a delete no after.
        e.before = run.text(6);
        e.after = run.text(7);
        out.push_back(std::move(e));
    }
    return out;
}

// A single INSERT without an explicit transaction commits by itself. It changes neither the
// revision nor the generation, since the register stays the same.
void SqliteStore::record_signin(const Actor &actor, const std::string &named, bool ok) {
    std::lock_guard lock(write_mutex_);
    append_history(actor, ok ? "signin" : "signin_failed", named, std::nullopt, std::nullopt);
}

ChangeBatch SqliteStore::changes(std::uint64_t since, std::size_t limit) {
    std::lock_guard lock(read_mutex_);
    Transaction snapshot(reader_.get(), "cannot read the changes", "BEGIN");
    ChangeBatch batch;
    {
        Run run(reading(revision_sql));
        run.row("cannot read the changes");
        batch.revision = static_cast<std::uint64_t>(run.integer(0));
    }
    // Asks for one row more than wanted, just to learn whether there are more. With limit 2 and
    // changes 5, 8 and 9 after revision 4, the query yields three rows, the batch holds 5 and 8,
    // and the third sets `more`.
    Run run(reading(changes_sql), static_cast<std::int64_t>(since),
            static_cast<std::int64_t>(limit + 1));
    while (run.row("cannot read the changes")) {
        if (batch.items.size() == limit) {
            batch.more = true;
            break;
        }
        Change c;
        c.deleted = run.integer(0) != 0;
        c.record.id = run.text(1);
        c.record.name = run.text(2);
        c.record.safe = run.integer(3);
        c.record.update_date = run.text(4);
        c.record.notes = run.text(5);
        c.record.revision = run.integer(6);
        batch.items.push_back(std::move(c));
    }
    // A cut batch reports the revision of its last item, 8 in that example, so that a next call
    // with since = 8 continues with 9. Reporting the register's revision here would make the
    // caller skip the rest.
    if (batch.more) {
        batch.revision = static_cast<std::uint64_t>(batch.items.back().record.revision);
    }
    return batch;
}

bool SqliteStore::has_accounts() {
    std::lock_guard lock(read_mutex_);
    Run run(reading(any_account_sql));
    // EXISTS yields one row whether or not there are accounts, so the result of row() needs no
    // test.
    run.row("cannot read the accounts");
    return run.integer(0) != 0;
}

namespace {

Account account_of(const Run &run) {
    Account a;
    a.name = run.text(0);
    // The cast takes the number as stored; the table's CHECK admits 1, 2 and 3.
    a.role = static_cast<Role>(run.integer(1));
    a.password_hash = run.text(2);
    return a;
}

} // namespace

std::optional<Account> SqliteStore::find_account(const std::string &name) {
    std::lock_guard lock(read_mutex_);
    Run run(reading(find_account_sql), name);
    if (!run.row("cannot read the accounts")) {
        return std::nullopt;
    }
    return account_of(run);
}

std::vector<Account> SqliteStore::accounts() {
    std::lock_guard lock(read_mutex_);
    Run run(reading(accounts_sql));
    std::vector<Account> out;
    while (run.row("cannot read the accounts")) {
        out.push_back(account_of(run));
    }
    return out;
}

// A name already taken leaves the existing account untouched and gives false rather than an
// exception. The count belongs to the connection's latest change, so it is read while the mutex is
// still held.
bool SqliteStore::add_account(const Account &account) {
    std::lock_guard lock(write_mutex_);
    Run run(writing(add_account_sql), account.name, static_cast<std::int64_t>(account.role),
            account.password_hash);
    run.done("cannot add an account");
    return sqlite3_changes(writer_.get()) > 0;
}

// One change of an account and the end of its sessions, in one transaction.
template <class F> bool SqliteStore::change_account(const std::string &name, F &&change) {
    const std::string what = "cannot change an account";
    std::lock_guard lock(write_mutex_);
    Transaction transaction(writer_.get(), what);
    change();
    // Has to be read before the sessions are deleted, as that DELETE replaces the count. `change`
    // must therefore end with the statement that touches the account. For an unknown name the
    // result is false and the transaction still commits.
    const bool found = sqlite3_changes(writer_.get()) > 0;
    Run end(writing(end_sessions_sql), name);
    end.done(what);
    transaction.commit(what);
    return found;
}

// SQLite counts a matched row even when the value stays the same, so true means that the account
// exists, not that its role differed.
bool SqliteStore::set_role(const std::string &name, Role role) {
    return change_account(name, [&] {
        Run(writing(set_role_sql), name, static_cast<std::int64_t>(role)).done("cannot set a role");
    });
}

bool SqliteStore::set_password(const std::string &name, const std::string &password_hash) {
    return change_account(name, [&] {
        Run(writing(set_password_sql), name, password_hash).done("cannot set a password");
    });
}

bool SqliteStore::remove_account(const std::string &name) {
    return change_account(
        name, [&] { Run(writing(remove_account_sql), name).done("cannot remove an account"); });
}

// The one time given fills both created and last_seen. A token hash that is already stored
// violates the primary key and throws a Constraint failure.
void SqliteStore::add_session(const std::string &token_hash, const std::string &account,
                              std::int64_t now) {
    std::lock_guard lock(write_mutex_);
    Run run(writing(add_session_sql), token_hash, account, now);
    run.done("cannot store a session");
}

// Does not judge the session's age; both times are returned for the caller to do so.
std::optional<Session> SqliteStore::find_session(const std::string &token_hash) {
    std::lock_guard lock(read_mutex_);
    Run run(reading(find_session_sql), token_hash);
    if (!run.row("cannot read the sessions")) {
        return std::nullopt;
    }
    Session s;
    s.account = run.text(0);
    s.role = static_cast<Role>(run.integer(1));
    s.created = run.integer(2);
    s.last_seen = run.integer(3);
    return s;
}

// An unknown token matches no row and passes without an error.
void SqliteStore::touch_session(const std::string &token_hash, std::int64_t now) {
    std::lock_guard lock(write_mutex_);
    Run run(writing(touch_session_sql), token_hash, now);
    run.done("cannot store a session");
}

void SqliteStore::remove_session(const std::string &token_hash) {
    std::lock_guard lock(write_mutex_);
    Run run(writing(remove_session_sql), token_hash);
    run.done("cannot end a session");
}

// Counts the attempt as a failure before its outcome is known; clear_throttle removes the count
// again. Reading and writing in one immediate transaction keeps parallel attempts from working
// with the same old count.
Throttle SqliteStore::note_attempt(const std::string &key, std::int64_t now,
                                   const std::function<std::int64_t(std::int64_t)> &block_seconds) {
    const std::string what = "cannot count a sign-in";
    std::lock_guard lock(write_mutex_);
    Transaction transaction(writer_.get(), what);
    Throttle t;
    {
        Run run(writing(throttle_sql), key);
        if (run.row(what)) {
            t.failures = run.integer(0);
            t.blocked_until = run.integer(1);
        }
    }
    // A refused attempt is not counted, so trying during a block does not lengthen it. The
    // comparison is strict: with blocked_until 1030, an attempt at 1029 is refused and one at 1030
    // goes through.
    if (t.blocked_until > now) {
        t.refused = true;
        return t; // rolled back: nothing changed
    }
    ++t.failures;
    // The callback runs with the mutex and the write lock held, so it should be quick and must not
    // write to this store; if it throws, the count is rolled back. If it returns 30 for the third
    // failure at time 1000, blocked_until becomes 1030; 0 or less sets no block.
    const std::int64_t wait = block_seconds(t.failures);
    t.blocked_until = wait > 0 ? now + wait : 0;
    Run(writing(set_throttle_sql), key, t.failures, t.blocked_until).done(what);
    transaction.commit(what);
    return t;
}

// Either limit is enough to drop a session, and both are exclusive: with idle_before 500, a
// session last seen at 499 goes and one at 500 stays as far as idling is concerned.
void SqliteStore::prune_sessions(std::int64_t idle_before, std::int64_t created_before) {
    std::lock_guard lock(write_mutex_);
    Run(writing(prune_sessions_sql), idle_before, created_before).done("cannot drop old sessions");
}

// Deletes the row, so the next note_attempt for this key finds none and starts counting afresh.
void SqliteStore::clear_throttle(const std::string &key) {
    std::lock_guard lock(write_mutex_);
    Run run(writing(clear_throttle_sql), key);
    run.done("cannot store the sign-in failures");
}

// Opens the file read-only on a connection of its own, without the set-up a SqliteStore performs,
// so an old register is read without being migrated. The records come in insertion order, copied
// into memory, with revision 0 in place of a real one; seed_if_empty gives its records new numbers
// anyway.
std::vector<Record> read_sqlite_register(const std::string &path) {
    const SqliteStore::Connection db =
        open_connection(path, SQLITE_OPEN_READONLY, std::chrono::seconds(5));
    // A register from before revisions has no REVISION column.
    const SqliteStore::Statement list = prepare(
        db.get(), "SELECT ID, NAME, SAFE, UPDATE_DATE, NOTES, 0 FROM extensions ORDER BY rowid",
        "cannot read the register in " + path);
    std::vector<Record> records;
    Run run(list.get());
    while (run.row("cannot read the register in " + path)) {
        records.push_back(run.record());
    }
    return records;
}

} // namespace brenmoor::service

/*
 * Keeps a register of extension records in PostgreSQL through libpq, with its history, accounts,
 * sessions and sign-in throttling. PgStore's methods hand a lambda to attempt, which leases a
 * connection from PgPool, runs the lambda and judges from a PgFault's Outcome whether to try
 * again; list reads go through attempt_list on a connection kept for them. Adding, updating or
 * removing a record first takes the next revision, and that counter's lock makes such writes
 * commit in turn. The constructor brings the schema up to date first. The first call of changes
 * starts a thread that turns database announcements into wake-ups of local waiters.
 */
#include "pg_store.h"

#include "log.h"

#include <brenmoor/protocol.h>

#include <fcntl.h>
#include <libpq-fe.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <span>
#include <thread>

namespace brenmoor::service {

namespace {

using Clock = std::chrono::steady_clock;

// What a failed statement left behind, which decides whether it may run again.
enum class Outcome {
    Unchanged, // certainly nothing changed: rolled back, or never sent
    Lost,      // the connection broke after the statement was sent: it may have been committed
    Final,     // the database answered with an error that another try would repeat
};

// Adds the Outcome to a StoreError, so that attempt and attempt_list can decide on a retry. Those
// two catch it and throw a plain StoreError with scrubbed text in its place.
class PgFault : public StoreError {
public:
    PgFault(StoreFailure kind, Outcome outcome, const std::string &what)
        : StoreError(kind, what)
        , outcome_(outcome) {}
    Outcome outcome() const { return outcome_; }

private:
    Outcome outcome_;
};

// Lets a unique_ptr own a PGresult, so that a result is freed on every way out, a thrown fault
// included.
struct ClearResult {
    void operator()(PGresult *r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ClearResult>;

// One statement parameter: texts of the register travel as bytea, in binary, so that any
// byte the protocol carries (a NUL in the notes, an ID that is no UTF-8) comes back as it was.
struct Param {
    const char *data;
    // Read by libpq for binary values only; a text value ends at its NUL and a null pointer means
    // SQL NULL, so both leave it at 0.
    int length;
    int format; // 0 text, 1 binary

    // A default string_view has a null data pointer, which libpq would send as NULL; the "" in its
    // place makes it an empty bytea. Like the other makers, this copies nothing: the text must
    // live until the statement has run.
    static Param bytes(std::string_view s) {
        return {s.data() ? s.data() : "", static_cast<int>(s.size()), 1};
    }
    static Param text(const char *s) { return {s, 0, 0}; }
    static Param text(const std::string &s) { return {s.c_str(), 0, 0}; }
    static Param text(std::string &&) = delete; // would dangle
    static Param null() { return {nullptr, 0, 0}; }
    // Empty text is SQL's NULL.
    static Param text_or_null(const std::string &s) { return s.empty() ? null() : text(s); }
};

// libpq's messages span lines; a log line must not.
std::string one_line(const char *text) {
    std::string s;
    for (const char *p = text ? text : ""; *p; ++p) {
        // Runs of white space shrink to one space, and leading ones vanish because s is still
        // empty: "ERROR:  a\n  b\n" becomes "ERROR: a b".
        const bool space = *p == '\n' || *p == '\t' || *p == ' ';
        if (!space) {
            s += *p;
        } else if (!s.empty() && s.back() != ' ') {
            s += ' ';
        }
    }
    while (!s.empty() && s.back() == ' ') {
        s.pop_back();
    }
    return s;
}

// Prefers the server's primary message with its SQLSTATE, as in "deadlock detected (40P01)".
// Without a result, or with one that libpq made itself and that lacks the field, the connection's
// own message is used.
std::string message_of(PGconn *c, const PGresult *r) {
    const char *primary = r ? PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    const char *state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
    if (primary) {
        return one_line(primary) + (state ? std::string(" (") + state + ")" : "");
    }
    const std::string text = one_line(PQerrorMessage(c));
    return text.empty() ? "no answer from the database" : text;
}

// Sorts a failure into a kind for the caller and an Outcome for the retry. The connection is
// looked at first: once it is broken, no answer can tell whether the statement took effect.
PgFault fault_of(PGconn *c, const PGresult *r) {
    const std::string text = message_of(c, r);
    if (PQstatus(c) != CONNECTION_OK) {
        return {StoreFailure::Unavailable, Outcome::Lost, text};
    }
    const char *state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
    // With no SQLSTATE the text stays empty, matches none of the classes below and ends as Other
    // and Final.
    const std::string_view s = state ? state : "";
    // Serialization failure, deadlock, lock not available: the transaction was rolled back.
    if (s == "40001" || s == "40P01" || s == "55P03") {
        return {StoreFailure::Busy, Outcome::Unchanged, text};
    }
    // Statement timeout, out of disk or memory: trying again at once would not help.
    if (s == "57014" || s.starts_with("53")) {
        return {StoreFailure::Busy, Outcome::Final, text};
    }
    // The server is closing this connection (shutdown, terminated backend).
    if (s.starts_with("08") || s.starts_with("57P")) {
        return {StoreFailure::Unavailable, Outcome::Lost, text};
    }
    // Class 23 holds the integrity violations, such as 23505 for a duplicate key or 23514 for a
    // failed CHECK. The same values would fail again, hence Final.
    if (s.starts_with("23")) {
        return {StoreFailure::Constraint, Outcome::Final, text};
    }
    return {StoreFailure::Other, Outcome::Final, text};
}

// The number of an enumerator is its index in prepared_sql and in a connection's prepared_ flags.
// Both lists must keep the same order, and Count must stay last, since it gives the size.
enum class Statement {
    Generation,
    ListSince,
    Revision,
    NextRevision,
    Current,
    Insert,
    Update,
    Delete,
    Tombstone,
    ForgetTombstone,
    HistoryInsert,
    History,
    Changes,
    AnyAccount,
    FindAccount,
    Accounts,
    AddAccount,
    SetRole,
    SetPassword,
    RemoveAccount,
    EndSessions,
    AddSession,
    FindSession,
    TouchSession,
    RemoveSession,
    EnsureThrottle,
    LockThrottle,
    SetThrottle,
    ClearThrottle,
    PruneSessions,
    Count
};

// The name is what the server knows the statement by. Prepared statements belong to one
// connection, so the same names serve on all of them.
struct Prepared {
    const char *name;
    const char *sql;
};

// Every value is bound as a parameter; nothing from a request is ever written into SQL.
constexpr std::array<Prepared, static_cast<std::size_t>(Statement::Count)> prepared_sql{{
    {"generation", "SELECT sum(generation)::bigint FROM register_state"},
    {"list_since",
     "SELECT seq, id, name, safe, update_date, notes, revision, false FROM extensions "
     "WHERE revision > $1::bigint UNION ALL SELECT 0::bigint, id, ''::bytea, 0, '', ''::bytea, "
     "revision, true FROM tombstones WHERE revision > $1::bigint"},
    {"revision", "SELECT revision FROM register_revision"},
    // Holds the counter's row lock until the commit: changes commit in revision order, so a
    // reader that sees revision N sees every change up to N.
    {"next_revision", "UPDATE register_revision SET revision = revision + 1 RETURNING revision"},
    {"current", "SELECT id, name, safe, update_date, notes, revision FROM extensions "
                "WHERE id_key = sha256($1) AND id = $1"},
    {"insert", "INSERT INTO extensions (id, name, safe, update_date, notes, revision) "
               "VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT (id_key) DO NOTHING "
               "RETURNING id, name, safe, update_date, notes, revision"},
    {"update", "UPDATE extensions SET name = $2, safe = $3, update_date = $4, notes = $5, "
               "revision = $6 WHERE id_key = sha256($1) AND id = $1 "
               "RETURNING id, name, safe, update_date, notes, revision"},
    {"delete", "DELETE FROM extensions WHERE id_key = sha256($1) AND id = $1"},
    {"tombstone", "INSERT INTO tombstones (id, revision) VALUES ($1, $2) "
                  "ON CONFLICT (id_key) DO UPDATE SET revision = excluded.revision"},
    {"forget_tombstone", "DELETE FROM tombstones WHERE id_key = sha256($1) AND id = $1"},
    {"history_insert", "INSERT INTO history (time, account, address, operation, record_id, "
                       "before, after) VALUES ($1, $2, $3, $4, $5, $6, $7)"},
    {"history", "SELECT seq, time, account, address, operation, before, after FROM history "
                "WHERE record_key = sha256($1) AND record_id = $1 "
                "AND operation IN ('add', 'update', 'delete') "
                "AND ($2::bigint <= 0 OR seq < $2::bigint) ORDER BY seq DESC LIMIT $3::bigint"},
    {"changes", "SELECT false, id, name, safe, update_date, notes, revision FROM extensions "
                "WHERE revision > $1::bigint UNION ALL "
                "SELECT true, id, ''::bytea, 0, '', ''::bytea, revision FROM tombstones "
                "WHERE revision > $1::bigint ORDER BY 7 LIMIT $2::bigint"},
    {"any_account", "SELECT EXISTS (SELECT 1 FROM accounts)"},
    {"find_account", "SELECT name, role, password_hash FROM accounts WHERE name = $1"},
    {"accounts", "SELECT name, role, password_hash FROM accounts ORDER BY name"},
    {"add_account", "INSERT INTO accounts (name, role, password_hash) VALUES ($1, $2, $3) "
                    "ON CONFLICT (name) DO NOTHING"},
    {"set_role", "UPDATE accounts SET role = $2 WHERE name = $1"},
    {"set_password", "UPDATE accounts SET password_hash = $2 WHERE name = $1"},
    {"remove_account", "DELETE FROM accounts WHERE name = $1"},
    {"end_sessions", "DELETE FROM sessions WHERE account = $1"},
    {"add_session", "INSERT INTO sessions (token_hash, account, created, last_seen) "
                    "VALUES ($1, $2, $3, $3)"},
    {"find_session", "SELECT s.account, a.role, s.created, s.last_seen FROM sessions s "
                     "JOIN accounts a ON a.name = s.account WHERE s.token_hash = $1"},
    {"touch_session", "UPDATE sessions SET last_seen = greatest(last_seen, $2) "
                      "WHERE token_hash = $1"},
    {"remove_session", "DELETE FROM sessions WHERE token_hash = $1"},
    {"ensure_throttle", "INSERT INTO throttle (key, failures, blocked_until) VALUES ($1, 0, 0) "
                        "ON CONFLICT (key) DO NOTHING"},
    {"lock_throttle", "SELECT failures, blocked_until FROM throttle WHERE key = $1 FOR UPDATE"},
    {"set_throttle", "INSERT INTO throttle (key, failures, blocked_until) VALUES ($1, $2, $3) "
                     "ON CONFLICT (key) DO UPDATE SET failures = excluded.failures, "
                     "blocked_until = excluded.blocked_until"},
    {"clear_throttle", "DELETE FROM throttle WHERE key = $1"},
    {"prune_sessions", "DELETE FROM sessions WHERE last_seen < $1 OR created < $2"},
}};

// Announced on every commit that moves the revision on, to every instance that listens.
constexpr const char *change_channel = "brenmoor_changes";

// The schema, one step per version; a database records the steps it has in service_schema.
// Texts are bytea (see Param); the key is the ID's SHA-256, since a btree entry is limited to
// about 2.7 KB and an ID may be 8 KB; the sequence gives the list's order; the trigger moves
// the change counter on for every writing statement, whoever runs it, in its transaction.
// The counter is the sum of 16 rows, each writer bumping the row of its server process: with
// one row every change would hold that row's lock until its commit, and commits could not
// share a disk sync.
std::vector<std::string> migrations() {
    // Joins the allowed marks for the CHECK on safe: marks 4 and 7 would give "4, 7". The list is
    // fixed in a database when its first step runs; later changes to protocol::marks do not reach
    // that CHECK without a further step.
    std::string marks;
    for (const int mark : protocol::marks) {
        marks += marks.empty() ? "" : ", ";
        marks += std::to_string(mark);
    }
    // The position in this list is the version: the first script is version 1, the second version
    // 2. The constructor never repeats a recorded step, so a schema change belongs in a new script
    // at the end; an edit to an old one would reach new databases only.
    return {R"sql(
CREATE TABLE register_state (
    shard      integer PRIMARY KEY,
    generation bigint  NOT NULL
);
INSERT INTO register_state (shard, generation) SELECT s, 0 FROM generate_series(0, 15) AS s;
CREATE TABLE extensions (
    seq         bigint  GENERATED ALWAYS AS IDENTITY,
    id          bytea   NOT NULL CHECK (octet_length(id) > 0),
    id_key      bytea   GENERATED ALWAYS AS (sha256(id)) STORED PRIMARY KEY,
    name        bytea   NOT NULL CHECK (octet_length(name) > 0),
    safe        integer NOT NULL CHECK (safe IN ()sql" +
                marks + R"sql()),
    update_date text    NOT NULL,
    notes       bytea   NOT NULL
);
CREATE UNIQUE INDEX extensions_order ON extensions (seq);
CREATE FUNCTION extensions_changed() RETURNS trigger LANGUAGE plpgsql
SET search_path FROM CURRENT AS $$
BEGIN
    UPDATE register_state SET generation = generation + 1 WHERE shard = pg_backend_pid() % 16;
    RETURN NULL;
END
$$;
CREATE TRIGGER extensions_changed AFTER INSERT OR UPDATE OR DELETE OR TRUNCATE ON extensions
    FOR EACH STATEMENT EXECUTE FUNCTION extensions_changed();
)sql",
            // Revisions, tombstones for the change feed, history, accounts, sessions and
            // sign-in failures. Records already there take their place in the order as their
            // revision. Texts that come from a record stay bytea.
            R"sql(
ALTER TABLE extensions ADD COLUMN revision bigint NOT NULL DEFAULT 0;
UPDATE extensions SET revision = seq;
CREATE INDEX extensions_revision ON extensions (revision);
CREATE TABLE register_revision (
    one      integer PRIMARY KEY CHECK (one = 1),
    revision bigint  NOT NULL
);
INSERT INTO register_revision (one, revision) SELECT 1, coalesce(max(seq), 0) FROM extensions;
CREATE FUNCTION register_revision_moved() RETURNS trigger LANGUAGE plpgsql
SET search_path FROM CURRENT AS $$
BEGIN
    PERFORM pg_notify('brenmoor_changes', NEW.revision::text);
    RETURN NULL;
END
$$;
CREATE TRIGGER register_revision_moved AFTER UPDATE ON register_revision
    FOR EACH ROW EXECUTE FUNCTION register_revision_moved();
CREATE TABLE tombstones (
    id       bytea  NOT NULL,
    id_key   bytea  GENERATED ALWAYS AS (sha256(id)) STORED PRIMARY KEY,
    revision bigint NOT NULL
);
CREATE INDEX tombstones_revision ON tombstones (revision);
CREATE TABLE history (
    seq        bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    time       text   NOT NULL,
    account    text   NOT NULL,
    address    text   NOT NULL,
    operation  text   NOT NULL,
    record_id  bytea  NOT NULL,
    record_key bytea  GENERATED ALWAYS AS (sha256(record_id)) STORED,
    before     text,
    after      text
);
CREATE INDEX history_record ON history (record_key, seq);
CREATE TABLE accounts (
    name          text    PRIMARY KEY,
    role          integer NOT NULL CHECK (role IN (1, 2, 3)),
    password_hash text    NOT NULL
);
CREATE TABLE sessions (
    token_hash text   PRIMARY KEY,
    account    text   NOT NULL REFERENCES accounts (name) ON DELETE CASCADE,
    created    bigint NOT NULL,
    last_seen  bigint NOT NULL
);
CREATE INDEX sessions_account ON sessions (account);
CREATE TABLE throttle (
    key           text   PRIMARY KEY,
    failures      bigint NOT NULL,
    blocked_until bigint NOT NULL
);
)sql"};
}

// Held while the schema is checked and changed, so that processes starting at once take turns.
constexpr const char *schema_lock_key = "7305142069113521";

// Gives 0 to 15 for a hex digit of either case, so 'f' and 'F' are both 15, and -1 for any other
// character.
int decode_hex(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Turns "%41b" into "Ab". A '%' without two hex digits after it is copied as it stands, and a '+'
// is not taken for a space.
std::string percent_decoded(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && decode_hex(s[i + 1]) >= 0 &&
            decode_hex(s[i + 2]) >= 0) {
            out += static_cast<char>(decode_hex(s[i + 1]) * 16 + decode_hex(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// The URI cut into the parts that may hold a password.
struct UriParts {
    std::string_view scheme_and_slashes; // "postgresql://"
    std::string_view user;               // before ':' in the user part
    std::string_view password;           // empty when none
    bool has_userinfo = false;
    std::string_view rest; // host, path and query
};

UriParts split_uri(std::string_view uri) {
    UriParts p;
    const std::size_t start = uri.find("://");
    if (start == std::string_view::npos) {
        p.rest = uri;
        return p;
    }
    p.scheme_and_slashes = uri.substr(0, start + 3);
    std::string_view after = uri.substr(start + 3);
    // The user part can only stand before the first '/' or '?', so an '@' in the path or query is
    // not mistaken for its end.
    const std::size_t authority_end = std::min(after.find_first_of("/?"), after.size());
    const std::string_view authority = after.substr(0, authority_end);
    // The last '@' ends the user part: in "u:p@q@db" the password is "p@q", and none of it slips
    // into rest, which is shown.
    const std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
        p.has_userinfo = true;
        const std::string_view userinfo = authority.substr(0, at);
        const std::size_t colon = userinfo.find(':');
        // Without a colon the position is npos, and substr then takes the whole user part as the
        // user.
        p.user = userinfo.substr(0, colon);
        if (colon != std::string_view::npos) {
            p.password = userinfo.substr(colon + 1);
        }
        after.remove_prefix(at + 1);
    }
    p.rest = after;
    return p;
}

// Query parameters named "password" (libpq decodes the names too).
std::vector<std::string_view> password_params(std::string_view rest) {
    // Gives whole pairs such as "password=x", as views into rest: redact_uri needs the pair to cut
    // it out, and the pool's constructor takes the value from it.
    std::vector<std::string_view> found;
    const std::size_t q = rest.find('?');
    if (q == std::string_view::npos) {
        return found;
    }
    std::string_view query = rest.substr(q + 1);
    while (!query.empty()) {
        const std::size_t amp = std::min(query.find('&'), query.size());
        const std::string_view pair = query.substr(0, amp);
        const std::size_t eq = pair.find('=');
        // Names are compared after decoding, so "pass%77ord=x" is found as well. A pair without
        // '=' is all name, as substr takes everything up to npos.
        if (percent_decoded(pair.substr(0, eq)) == "password") {
            found.push_back(pair);
        }
        // The last pair has no '&' after it; the min keeps the step from going past the end, and
        // the query becomes empty.
        query.remove_prefix(std::min(amp + 1, query.size()));
    }
    return found;
}

// Reads a four-byte integer column of a binary result, which comes in network order: the bytes 0,
// 0, 1, 2 give 258. It copies with memcpy because the pointer into the result need not be aligned.
std::uint32_t be32(const char *p) {
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return std::endian::native == std::endian::little ? __builtin_bswap32(v) : v;
}

// The same for eight bytes, so the column must be a bigint. That is why the SQL casts where
// PostgreSQL would give another type: sum over bigint is numeric, and a bare 0 is an integer.
std::uint64_t be64(const char *p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return std::endian::native == std::endian::little ? __builtin_bswap64(v) : v;
}

// A view into the result, valid until that is cleared. SQL NULL comes out as empty text, since
// libpq gives an empty string of length 0 for it. Taking the length from libpq keeps NUL bytes
// inside a bytea.
std::string_view value(const PGresult *r, int row, int column) {
    return {PQgetvalue(r, row, column), static_cast<std::size_t>(PQgetlength(r, row, column))};
}

// The record in columns `from` to `from` + 5.
RecordView view_of(const PGresult *r, int row, int from = 0) {
    // The texts point into r, so the view must not outlive the result. The columns have to come as
    // id, name, safe, update_date, notes, revision, with safe an integer and revision a bigint.
    RecordView v;
    v.id = value(r, row, from);
    v.name = value(r, row, from + 1);
    v.safe = static_cast<std::int32_t>(be32(PQgetvalue(r, row, from + 2)));
    v.update_date = value(r, row, from + 3);
    v.notes = value(r, row, from + 4);
    v.revision = static_cast<std::int64_t>(be64(PQgetvalue(r, row, from + 5)));
    return v;
}

// Copies the texts, so that the record can leave the scope of its result. It reads from column 0,
// which fits the column lists of Current, Insert and Update.
Record record_of(const PGresult *r, int row) {
    const RecordView v = view_of(r, row);
    return Record{std::string(v.id),          std::string(v.name),  v.safe,
                  std::string(v.update_date), std::string(v.notes), v.revision};
}

// No record gives empty text, which Param::text_or_null then stores as NULL in the history.
std::string record_json(const std::optional<Record> &r) {
    std::string out;
    if (r) {
        append_record_json(out, *r);
    }
    return out;
}

// Expects the columns name, role, password_hash, as FindAccount and Accounts select them; role is
// a four-byte integer.
Account account_of(const PGresult *r, int row) {
    Account a;
    a.name = value(r, row, 0);
    a.role = static_cast<Role>(be32(PQgetvalue(r, row, 1)));
    a.password_hash = value(r, row, 2);
    return a;
}

// Replaces libpq's default, which prints notices to stderr. Normal work causes some: CREATE TABLE
// IF NOT EXISTS on a table that is there, or the COMMIT after rolled_back.
void ignore_notice(void *, const char *) {}

} // namespace

// One libpq connection with the statements it has prepared. Used by one thread at a time.
class PgConnection {
public:
    // Takes ownership of the connection, which may be null when libpq ran out of memory; PQstatus
    // and PQfinish both accept that.
    explicit PgConnection(PGconn *c)
        : conn_(c) {}
    ~PgConnection() { PQfinish(conn_); }
    // Two owners would finish the same connection twice, so copying is off.
    PgConnection(const PgConnection &) = delete;
    PgConnection &operator=(const PgConnection &) = delete;

    PGconn *get() const { return conn_; }

    // Open and outside any transaction: fit to go back to the pool.
    bool reusable() const {
        return PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) == PQTRANS_IDLE;
    }

    // An idle connection is sent nothing unless the server is closing it (a shutdown, a
    // terminated backend, a restart): then it is not used, so that no statement goes out on
    // it and comes back with an unknown outcome.
    bool still_open() const {
        if (PQstatus(conn_) != CONNECTION_OK) {
            return false;
        }
        // Looks without waiting. Nothing to read gives 0 and the connection is used; a message, a
        // hang-up or an error of poll gives something else, and the connection counts as closing.
        pollfd p{PQsocket(conn_), POLLIN, 0};
        return ::poll(&p, 1, 0) == 0;
    }

    // One kept statement with binary results; throws PgFault.
    Result run(Statement s, std::span<const Param> params = {}) {
        const auto index = static_cast<std::size_t>(s);
        const Prepared &p = prepared_sql[index];
        // A statement is prepared when this connection first needs it. The flag is set only after
        // success, so a failed attempt leaves it to be prepared on the next call.
        if (!prepared_[index]) {
            // No parameter types are given: the server infers them from the SQL, which is why some
            // places there carry a cast such as $1::bigint.
            const Result made(PQprepare(conn_, p.name, p.sql, 0, nullptr));
            if (PQresultStatus(made.get()) != PGRES_COMMAND_OK) {
                PgFault f = fault_of(conn_, made.get());
                // Preparing changes no data, so a lost connection here leaves nothing behind.
                throw PgFault(f.kind(),
                              f.outcome() == Outcome::Lost ? Outcome::Unchanged : f.outcome(),
                              f.what());
            }
            prepared_[index] = true;
        }
        // Room for eight parameters; the longest statement, HistoryInsert, has seven. One with
        // more than eight needs these three arrays made larger, as the loop below does not check
        // the count.
        std::array<const char *, 8> values{};
        std::array<int, 8> lengths{};
        std::array<int, 8> formats{};
        for (std::size_t i = 0; i < params.size(); ++i) {
            values[i] = params[i].data;
            lengths[i] = params[i].length;
            formats[i] = params[i].format;
        }
        // The last argument asks for binary results, which be32, be64 and the one-byte booleans
        // rely on.
        return checked(PQexecPrepared(conn_, p.name, static_cast<int>(params.size()), values.data(),
                                      lengths.data(), formats.data(), 1));
    }

    // A statement made here (set-up, seeding), binary results; throws PgFault.
    Result run_sql(const std::string &sql, std::span<const Param> params = {}) {
        // Vectors rather than the fixed arrays of run, since seed_if_empty binds up to 5,000
        // values in one statement.
        std::vector<const char *> values;
        std::vector<int> lengths;
        std::vector<int> formats;
        for (const Param &p : params) {
            values.push_back(p.data);
            lengths.push_back(p.length);
            formats.push_back(p.format);
        }
        return checked(PQexecParams(conn_, sql.c_str(), static_cast<int>(params.size()), nullptr,
                                    values.data(), lengths.data(), formats.data(), 1));
    }

    // Several statements without parameters (the schema steps).
    void run_script(const std::string &sql) { checked(PQexec(conn_, sql.c_str())); }

private:
    PGconn *conn_;
    // One flag for each Statement, all false on a new connection, because the server's prepared
    // statements end with the old one.
    std::array<bool, prepared_sql.size()> prepared_{};

    // Owns the raw result before looking at it, so that a throw frees it. A null result, as after
    // a failed send, counts as a fatal error, and fault_of then takes its text from the
    // connection.
    Result checked(PGresult *raw) {
        Result r(raw);
        const ExecStatusType status = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
        if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
            throw fault_of(conn_, r.get());
        }
        return r;
    }
};

// Knows the two schemes that libpq accepts, in lower case. A "host=... dbname=..." string gives
// false.
bool is_postgresql_uri(std::string_view db) {
    return db.starts_with("postgresql://") || db.starts_with("postgres://");
}

std::string redact_uri(std::string_view uri) {
    const UriParts p = split_uri(uri);
    std::string out(p.scheme_and_slashes);
    if (p.has_userinfo) {
        out += p.user;
        out += '@';
    }
    std::string rest(p.rest);
    // The pairs are views into the caller's uri and not into the copy being cut, so they stay
    // valid while text is erased from rest.
    for (const std::string_view pair : password_params(p.rest)) {
        const std::size_t at = rest.find(pair);
        std::size_t from = at;
        std::size_t to = at + pair.size();
        if (to < rest.size() && rest[to] == '&') {
            ++to; // "a?password=x&b" -> "a?b"
        } else if (from > 0 && rest[from - 1] == '&') {
            --from; // "a?b&password=x" -> "a?b"
        }
        rest.erase(from, to - from);
    }
    // When the password was the only parameter, "db/reg?password=x" has shrunk to "db/reg?" and
    // the lone '?' goes too.
    if (rest.ends_with('?')) {
        rest.pop_back();
    }
    return out + rest;
}

// Opens no connection; the first lease does. shown_uri_ is made from the member uri_ because the
// parameter has been moved from, so the class must declare uri_ before it.
PgPool::PgPool(std::string uri, const PgOptions &options)
    : uri_(std::move(uri))
    , shown_uri_(redact_uri(uri_))
    , options_(options) {
    const UriParts p = split_uri(uri_);
    std::vector<std::string_view> raw{p.password};
    for (const std::string_view pair : password_params(p.rest)) {
        raw.push_back(pair.substr(std::min(pair.find('=') + 1, pair.size())));
    }
    for (const std::string_view secret : raw) {
        // Both spellings are kept, since a message may quote the URI as written or the value after
        // decoding: "p%40q" gives "p%40q" and "p@q".
        for (std::string s : {std::string(secret), percent_decoded(secret)}) {
            // An empty secret would match at every position, and the loop in scrub would never
            // end.
            if (!s.empty()) {
                secrets_.push_back(std::move(s));
            }
        }
    }
}

// Defined here because destroying the idle connections needs the complete PgConnection.
PgPool::~PgPool() = default;

// Hides the passwords gathered by the constructor in text from libpq or the server. Messages have
// to pass through here before they are logged or leave the store in a StoreError.
std::string PgPool::scrub(std::string text) const {
    for (const std::string &secret : secrets_) {
        for (std::size_t at = text.find(secret); at != std::string::npos;
             at = text.find(secret, at)) {
            text.replace(at, secret.size(), "***");
        }
    }
    return text;
}

// The connection belongs to the caller and is not counted in open_, so pool_size does not limit
// it. The list reader and the listener get theirs here and can hold them long without taking one
// from requests.
std::unique_ptr<PgConnection> PgPool::open() {
    return connect();
}

std::unique_ptr<PgConnection> PgPool::connect() {
    const std::string timeout = std::to_string(options_.connect_timeout_seconds);
    // The URI's own settings win over the name that we give, not over the time-out.
    const char *keys[] = {"application_name", "dbname", "connect_timeout", nullptr};
    const char *values[] = {"brenmoor-service", uri_.c_str(), timeout.c_str(), nullptr};
    // The final 1 lets libpq expand the dbname entry as a URI. Where a key comes twice the later
    // entry of the array wins, so dbname has to stand between the name and the time-out.
    auto c = std::make_unique<PgConnection>(PQconnectdbParams(keys, values, 1));
    if (!c->get() || PQstatus(c->get()) != CONNECTION_OK) {
        // Nothing has been sent yet, so the outcome is Unchanged, and attempt may try again even
        // for a write that is not idempotent.
        throw PgFault(StoreFailure::Unavailable, Outcome::Unchanged,
                      scrub("cannot connect: " +
                            (c->get() ? one_line(PQerrorMessage(c->get())) : "out of memory")));
    }
    PQsetNoticeProcessor(c->get(), ignore_notice, nullptr);
    const std::string ms = std::to_string(options_.statement_timeout.count()) + "ms";
    try {
        const std::array params{Param::text(ms)};
        // SET takes no bound parameters, so set_config does it; false makes the value last for the
        // session and not just for this transaction.
        c->run_sql("SELECT set_config('statement_timeout', $1, false)", params);
    } catch (const PgFault &f) {
        // Even a connection lost at this point has carried no statement of the caller, so whatever
        // the outcome was, it becomes Unchanged.
        throw PgFault(f.kind(), Outcome::Unchanged,
                      scrub("cannot configure a new connection: " + std::string(f.what())));
    }
    return c;
}

PgPool::Lease::Lease(PgPool &pool, std::unique_ptr<PgConnection> connection)
    : pool_(pool)
    , connection_(std::move(connection)) {}

// Runs on a throw as well. in_transaction_end has rolled back by then if it could, so give_back
// usually finds the connection idle; one left inside a transaction is dropped there.
PgPool::Lease::~Lease() {
    pool_.give_back(std::move(connection_));
}

void PgPool::give_back(std::unique_ptr<PgConnection> connection) {
    // Declared outside the locked block, so that a dropped connection is closed after the mutex is
    // released and closing it holds up no other thread.
    std::unique_ptr<PgConnection> broken;
    {
        std::lock_guard lock(mutex_);
        if (connection->reusable()) {
            idle_.push_back(std::move(connection));
        } else {
            broken = std::move(connection);
            --open_;
        }
    }
    // Needed in both cases: either an idle connection has been added, or the lower open_ leaves
    // room for a waiter to open one.
    freed_.notify_one();
}

// Hands out an idle connection, else opens one while fewer than pool_size are open, else waits.
// open_ counts the leased, the idle and those still being opened; whoever drops one must lower it.
PgPool::Lease PgPool::acquire() {
    std::unique_lock lock(mutex_);
    // Fixed once before the loop, so that waking up in vain does not lengthen the wait. It covers
    // the wait for a free place, not the time that connect takes.
    const Clock::time_point deadline = Clock::now() + options_.wait_timeout;
    for (;;) {
        while (!idle_.empty()) {
            // The one given back last is taken first, so it is likely to have its statements
            // prepared.
            std::unique_ptr<PgConnection> c = std::move(idle_.back());
            idle_.pop_back();
            if (c->still_open()) {
                return Lease(*this, std::move(c));
            }
            // The server has ended this one; it is closed when c leaves scope, and the next idle
            // one is tried.
            --open_;
        }
        if (open_ < options_.pool_size) {
            // The place is taken before the mutex is released. Otherwise other threads could see
            // the old count during the slow connect and open more than pool_size.
            ++open_;
            lock.unlock();
            try {
                return Lease(*this, connect());
            } catch (...) {
                // Gives the reserved place back and wakes a waiter, who would otherwise sleep on
                // although there is room again.
                lock.lock();
                --open_;
                lock.unlock();
                freed_.notify_one();
                throw;
            }
        }
        // A time-out alone is not enough to give up: a connection may have come back just as the
        // time ran out, and then the loop takes it. This StoreError is no PgFault, so attempt
        // passes it on without another try.
        if (freed_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() &&
            open_ >= options_.pool_size) {
            throw StoreError(StoreFailure::Busy, "no database connection free within " +
                                                     std::to_string(options_.wait_timeout.count()) +
                                                     " ms (pool of " +
                                                     std::to_string(options_.pool_size) + ")");
        }
    }
}

// Runs f on a leased connection, at most `tries` times. After an Unchanged failure any f may run
// again; after a Lost one only an idempotent f, since the first run may have been committed. f
// starts from the beginning each time, so it must keep no half-made state outside itself.
template <class F>
auto PgStore::attempt(bool idempotent, const std::string &what, F &&f, int tries) {
    for (int tried = 1;; ++tried) {
        try {
            PgPool::Lease lease = pool_.acquire();
            return f(*lease);
        } catch (const PgFault &e) {
            const bool harmless =
                e.outcome() == Outcome::Unchanged || (e.outcome() == Outcome::Lost && idempotent);
            if (harmless && tried < tries) {
                log_line(pool_.scrub(what + ": " + e.what() + "; trying again"));
                // Waits 25 ms after the first try, 50 ms after the second. The lease ended with
                // the try block, so no connection is held during the sleep.
                std::this_thread::sleep_for(std::chrono::milliseconds(25 * tried));
                continue;
            }
            StoreFailure kind = e.kind();
            // Interrupted tells the caller that a write may or may not have taken effect; for an
            // idempotent call the answer is simply that the database is unavailable.
            if (e.outcome() == Outcome::Lost) {
                kind = idempotent ? StoreFailure::Unavailable : StoreFailure::Interrupted;
            }
            throw StoreError(kind, pool_.scrub(what + ": " + e.what()));
        }
    }
}

// Like attempt, but on one connection of its own, kept from call to call. list_mutex_ is held
// throughout, retries and their sleeps included, so generation and read_list run one at a time and
// leave the pool to the others.
template <class F> auto PgStore::attempt_list(const std::string &what, F &&f) {
    std::lock_guard lock(list_mutex_);
    for (int tried = 1;; ++tried) {
        try {
            if (!list_connection_ || !list_connection_->reusable() ||
                !list_connection_->still_open()) {
                // Closes the old connection before opening the next, so that the list never holds
                // two. If open throws, the pointer stays null and the next try opens again.
                list_connection_.reset();
                list_connection_ = pool_.open();
            }
            return f(*list_connection_);
        } catch (const PgFault &e) {
            // A connection that is broken or still inside a transaction must not serve the next
            // read. It may also be null here, when open itself failed.
            if (list_connection_ && !list_connection_->reusable()) {
                list_connection_.reset();
            }
            // Reads only: a lost connection changed nothing either.
            if (e.outcome() != Outcome::Final && tried < options_.attempts) {
                log_line(pool_.scrub(what + ": " + e.what() + "; trying again"));
                std::this_thread::sleep_for(std::chrono::milliseconds(25 * tried));
                continue;
            }
            const StoreFailure kind =
                e.outcome() == Outcome::Lost ? StoreFailure::Unavailable : e.kind();
            throw StoreError(kind, pool_.scrub(what + ": " + e.what()));
        }
    }
}

PgStore::PgStore(const std::string &uri, const PgOptions &options)
    : options_(options)
    , pool_(uri, options) {
    // The destructor writes to this pipe to wake the listener out of poll. O_CLOEXEC keeps both
    // ends from programs started by this process.
    if (::pipe2(wake_, O_CLOEXEC) != 0) {
        throw StoreError(StoreFailure::Other,
                         std::string("cannot make a pipe: ") + std::strerror(errno));
    }
    const std::string where = "database " + pool_.shown_uri();
    // Once: a database that is not there at start is reported at once.
    attempt(
        false, "cannot set up the tables in " + where,
        [&](PgConnection &c) {
            // No ROLLBACK is written for failures: a connection left inside a transaction is not
            // reusable, so give_back closes it and the server undoes all steps. PostgreSQL's DDL
            // is transactional, so a schema is never left half made.
            c.run_sql("BEGIN");
            const std::array key{Param::text(schema_lock_key)};
            // Released by the commit or the rollback. The wait for it falls under
            // statement_timeout like any other statement.
            c.run_sql("SELECT pg_advisory_xact_lock($1::bigint)", key);
            c.run_sql("CREATE TABLE IF NOT EXISTS service_schema (version integer NOT NULL)");
            const Result got = c.run_sql("SELECT coalesce(max(version), 0) FROM service_schema");
            // A new database has no rows there, and the coalesce gives 0. The column is an
            // integer, hence be32.
            const std::size_t have = be32(PQgetvalue(got.get(), 0, 0));
            const std::vector<std::string> steps = migrations();
            // Statements written for an older schema could misread a newer one, so the start fails
            // instead.
            if (have > steps.size()) {
                throw PgFault(StoreFailure::Other, Outcome::Final,
                              where + " was set up by a newer service (schema version " +
                                  std::to_string(have) + ", this one knows up to " +
                                  std::to_string(steps.size()) + ")");
            }
            // With version 1 recorded and two steps known, only steps[1] runs and is recorded as
            // version 2. All steps and their records share the one commit.
            for (std::size_t step = have; step < steps.size(); ++step) {
                c.run_script(steps[step]);
                const std::string version = std::to_string(step + 1);
                const std::array v{Param::text(version)};
                c.run_sql("INSERT INTO service_schema (version) VALUES ($1)", v);
            }
            c.run_sql("COMMIT");
            if (have < steps.size()) {
                log_line(where + ": schema set up to version " + std::to_string(steps.size()));
            }
        },
        1);
}

// The flag is set before the byte is written, so that the listener sees it when it wakes. The join
// comes before the closes, since the thread polls the pipe until it ends. The byte is never read,
// so a later poll sees it too.
PgStore::~PgStore() {
    stopping_ = true;
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(wake_[1], &byte, 1);
    if (listener_.joinable()) {
        listener_.join();
    }
    ::close(wake_[0]);
    ::close(wake_[1]);
}

// Changes with each statement that writes to extensions, from whatever program, because a trigger
// keeps it. It says that something changed, not what; revision orders the changes themselves.
std::uint64_t PgStore::generation() {
    return attempt_list("cannot read the change counter", [](PgConnection &c) {
        const Result r = c.run(Statement::Generation);
        // A sum over no rows still gives one row, holding NULL, so the row count alone would not
        // show an empty table.
        if (PQntuples(r.get()) != 1 || PQgetisnull(r.get(), 0, 0)) {
            throw PgFault(StoreFailure::Other, Outcome::Final, "register_state has no rows");
        }
        return be64(PQgetvalue(r.get(), 0, 0));
    });
}

namespace {

// Runs body in the transaction just begun, then COMMIT; on a failure with the connection still
// open the transaction is rolled back, so the connection can go back to the pool.
template <class F> auto in_transaction_end(PgConnection &c, F &&body) {
    try {
        // Held across the COMMIT, so body must return a value, and the caller gets it only once
        // the transaction is committed.
        auto result = body();
        // When body has already ended the transaction through rolled_back, this COMMIT finds none
        // open. PostgreSQL answers that with a warning, not an error.
        c.run_sql("COMMIT");
        return result;
    } catch (...) {
        // On a lost connection there is nobody to send a ROLLBACK to; the server undoes an open
        // transaction itself when the session ends.
        if (PQstatus(c.get()) == CONNECTION_OK && PQtransactionStatus(c.get()) != PQTRANS_IDLE) {
            // Sent with plain PQexec, so that a failing ROLLBACK does not throw and hide the first
            // error, whose outcome attempt needs.
            Result(PQexec(c.get(), "ROLLBACK"));
        }
        throw;
    }
}

// BEGIN, body, COMMIT.
template <class F> auto in_transaction(PgConnection &c, F &&body) {
    // Stands outside the try: if BEGIN fails, there is no transaction to end.
    c.run_sql("BEGIN");
    return in_transaction_end(c, std::forward<F>(body));
}

// Ends a transaction early without a change; the result the caller returns.
WriteResult rolled_back(PgConnection &c, WriteResult result) {
    // Takes back the step of next_revision as well, so a refused write uses up no revision. Its
    // notification is dropped too, as PostgreSQL delivers those at commit.
    c.run_sql("ROLLBACK");
    return result;
}

// Must run inside a transaction. The counter's row stays locked until that ends, so writers on all
// instances queue here, and a number that was rolled back is given out again.
std::int64_t next_revision(PgConnection &c) {
    const Result r = c.run(Statement::NextRevision);
    return static_cast<std::int64_t>(be64(PQgetvalue(r.get(), 0, 0)));
}

// The hash finds the row through the primary key, and the comparison of the whole ID then confirms
// it. In a write, call it after next_revision, so that no other writer changes the record in
// between.
std::optional<Record> current(PgConnection &c, const std::string &id) {
    const std::array params{Param::bytes(id)};
    const Result r = c.run(Statement::Current, params);
    if (PQntuples(r.get()) == 0) {
        return std::nullopt;
    }
    return record_of(r.get(), 0);
}

// For a record's change it runs in the same transaction, so that neither exists without the other.
// An add has no before and a delete no after; both are then stored as NULL.
void append_history(PgConnection &c, const Actor &actor, const std::string &operation,
                    const std::string &id, const std::optional<Record> &before,
                    const std::optional<Record> &after) {
    // The texts are named variables because the parameters only point at them; a temporary would
    // be gone before the statement runs.
    const std::string time = utc_now();
    const std::string b = record_json(before);
    const std::string a = record_json(after);
    const std::array params{Param::text(time),          Param::text(actor.account),
                            Param::text(actor.address), Param::text(operation),
                            Param::bytes(id),           Param::text_or_null(b),
                            Param::text_or_null(a)};
    c.run(Statement::HistoryInsert, params);
}

} // namespace

// Feeds the reader in one of two ways: with `since`, the records and tombstones of later
// revisions; without it, the whole list in order through a cursor. After a lost connection
// everything runs again, so the reader must start afresh in each begin.
void PgStore::read_list(std::optional<std::uint64_t> since, ListReader &reader) {
    // Rows per FETCH: about 300 KB of a realistic list.
    constexpr const char *fetch = "FETCH 1000 FROM list_rows";
    const std::string from = since ? std::to_string(*since) : std::string();
    attempt_list("cannot read the register", [&](PgConnection &c) {
        // One snapshot for the revision and the rows, so that the revision belongs to exactly
        // these rows.
        c.run_sql("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
        return in_transaction_end(c, [&] {
            const Result counter = c.run(Statement::Revision);
            if (PQntuples(counter.get()) != 1) {
                throw PgFault(StoreFailure::Other, Outcome::Final, "register_revision has no row");
            }
            // A reader that returns false wants no rows; the transaction then ends at once.
            if (!reader.begin(be64(PQgetvalue(counter.get(), 0, 0)))) {
                return true;
            }
            if (since) {
                const std::array params{Param::text(from)};
                const Result r = c.run(Statement::ListSince, params);
                for (int i = 0; i < PQntuples(r.get()); ++i) {
                    // A tombstone comes with seq 0, the flag in column 7 set and only its ID and
                    // revision filled. The views point into the result, so the reader must copy
                    // what it keeps.
                    reader.row({static_cast<std::int64_t>(be64(PQgetvalue(r.get(), i, 0))),
                                PQgetvalue(r.get(), i, 7)[0] != 0, view_of(r.get(), i, 1)});
                }
                return true;
            }
            // With a cursor only one batch of rows is in memory here at a time, however long the
            // list is.
            c.run_sql("DECLARE list_rows NO SCROLL CURSOR FOR SELECT seq, id, name, safe, "
                      "update_date, notes, revision FROM extensions ORDER BY seq");
            for (;;) {
                const Result r = c.run_sql(fetch);
                const int n = PQntuples(r.get());
                for (int i = 0; i < n; ++i) {
                    reader.row({static_cast<std::int64_t>(be64(PQgetvalue(r.get(), i, 0))), false,
                                view_of(r.get(), i, 1)});
                }
                // The cursor is read until a batch is empty: 2,500 rows come as 1,000, 1,000, 500
                // and 0. The COMMIT closes it.
                if (n == 0) {
                    return true;
                }
            }
        });
    });
}

// Goes through the pool and not the list connection, so it need not wait for a long read of the
// list.
std::uint64_t PgStore::revision() {
    return attempt(true, "cannot read the revision", [](PgConnection &c) {
        const Result r = c.run(Statement::Revision);
        if (PQntuples(r.get()) != 1) {
            throw PgFault(StoreFailure::Other, Outcome::Final, "register_revision has no row");
        }
        return be64(PQgetvalue(r.get(), 0, 0));
    });
}

// Stores a new record, or answers Exists and leaves the old one as it was. Not idempotent: a
// second run after a lost commit would find its own record and answer Exists.
WriteResult PgStore::add(const Actor &actor, const std::string &id, const std::string &name,
                         std::int64_t safe, const std::string &notes) {
    const std::string mark = std::to_string(safe);
    WriteResult w = attempt(false, "cannot add a record", [&](PgConnection &c) {
        return in_transaction(c, [&]() -> WriteResult {
            const std::string date = utc_now();
            const std::string revision = std::to_string(next_revision(c));
            const std::array params{Param::bytes(id),  Param::bytes(name),  Param::text(mark),
                                    Param::text(date), Param::bytes(notes), Param::text(revision)};
            const Result r = c.run(Statement::Insert, params);
            // ON CONFLICT DO NOTHING returns no row when the ID is taken, so the existing record
            // needs no query of its own.
            if (PQntuples(r.get()) == 0) {
                return rolled_back(c, {WriteStatus::Exists, std::nullopt});
            }
            Record stored = record_of(r.get(), 0);
            const std::array key{Param::bytes(id)};
            // The ID may have been deleted before. Without this the change feed would go on
            // listing it as deleted beside the new record.
            c.run(Statement::ForgetTombstone, key);
            append_history(c, actor, "add", id, std::nullopt, stored);
            return {WriteStatus::Done, std::move(stored)};
        });
    });
    // The transaction is committed by now, so a woken waiter finds the change. Waiters of this
    // process are told directly and need not wait for the listener; other instances hear of it
    // from the database.
    if (w) {
        signal_.notify();
    }
    return w;
}

// With if_revision the write goes through only if the record is still the one the caller saw: at
// revision 7, an update expecting 5 gives Conflict together with the current record. Without it,
// the last writer wins.
WriteResult PgStore::update(const Actor &actor, const std::string &id, const std::string &name,
                            std::int64_t safe, const std::string &notes,
                            std::optional<std::int64_t> if_revision) {
    const std::string mark = std::to_string(safe);
    WriteResult w = attempt(false, "cannot update a record", [&](PgConnection &c) {
        return in_transaction(c, [&]() -> WriteResult {
            // The counter first: with its lock held, the record read next is the latest.
            const std::string revision = std::to_string(next_revision(c));
            std::optional<Record> before = current(c, id);
            if (!before) {
                return rolled_back(c, {WriteStatus::NotFound, std::nullopt});
            }
            if (if_revision && before->revision != *if_revision) {
                return rolled_back(c, {WriteStatus::Conflict, std::move(before)});
            }
            const std::string date = utc_now();
            const std::array params{Param::bytes(id),  Param::bytes(name),  Param::text(mark),
                                    Param::text(date), Param::bytes(notes), Param::text(revision)};
            const Result r = c.run(Statement::Update, params);
            // The row must be there: current found it, and the counter's lock has kept remove from
            // running since.
            Record stored = record_of(r.get(), 0);
            append_history(c, actor, "update", id, before, stored);
            return {WriteStatus::Done, std::move(stored)};
        });
    });
    if (w) {
        signal_.notify();
    }
    return w;
}

WriteResult PgStore::remove(const Actor &actor, const std::string &id,
                            std::optional<std::int64_t> if_revision) {
    WriteResult w = attempt(false, "cannot delete a record", [&](PgConnection &c) {
        return in_transaction(c, [&]() -> WriteResult {
            // A deletion takes a revision too. It becomes the tombstone's, so a reader that asks
            // for changes after an earlier revision learns of it.
            const std::string revision = std::to_string(next_revision(c));
            std::optional<Record> before = current(c, id);
            if (!before) {
                return rolled_back(c, {WriteStatus::NotFound, std::nullopt});
            }
            if (if_revision && before->revision != *if_revision) {
                return rolled_back(c, {WriteStatus::Conflict, std::move(before)});
            }
            const std::array key{Param::bytes(id)};
            c.run(Statement::Delete, key);
            const std::array tomb{Param::bytes(id), Param::text(revision)};
            c.run(Statement::Tombstone, tomb);
            append_history(c, actor, "delete", id, before, std::nullopt);
            // Hands back the record as it was, with its old revision and not that of the deletion.
            return {WriteStatus::Done, std::move(before)};
        });
    });
    if (w) {
        signal_.notify();
    }
    return w;
}

// Gives the newest entries first. A before_seq of 0 or less starts at the newest; for the next
// page pass the seq of the last entry: after 9, 8 and 7, a before_seq of 7 goes on with 6.
std::vector<HistoryEntry> PgStore::history(const std::string &id, std::int64_t before_seq,
                                           std::size_t limit) {
    const std::string before = std::to_string(before_seq);
    const std::string n = std::to_string(limit);
    const std::array params{Param::bytes(id), Param::text(before), Param::text(n)};
    // The result leaves the lambda and is read after the lease has ended; a PGresult does not
    // depend on its connection.
    const Result r = attempt(true, "cannot read the history",
                             [&](PgConnection &c) { return c.run(Statement::History, params); });
    std::vector<HistoryEntry> out;
    for (int i = 0; i < PQntuples(r.get()); ++i) {
        HistoryEntry e;
        e.seq = static_cast<std::int64_t>(be64(PQgetvalue(r.get(), i, 0)));
        e.time = value(r.get(), i, 1);
        e.account = value(r.get(), i, 2);
        e.address = value(r.get(), i, 3);
        e.operation = value(r.get(), i, 4);
        e.id = id;
        e.before = value(r.get(), i, 5);
        e.after = value(r.get(), i, 6);
        out.push_back(std::move(e));
    }
    return out;
}

// The name that was tried takes the place of the record ID. history() filters by operation, so
// these entries do not show up for a record whose ID happens to be the same text.
void PgStore::record_signin(const Actor &actor, const std::string &named, bool ok) {
    attempt(false, "cannot write the history", [&](PgConnection &c) {
        append_history(c, actor, ok ? "signin" : "signin_failed", named, std::nullopt,
                       std::nullopt);
        return true;
    });
}

ChangeBatch PgStore::changes(std::uint64_t since, std::size_t limit) {
    start_listening();
    ChangeBatch batch;
    // The counter before the items: every change up to it is committed, and so visible to the
    // items' query, as is every change up to the newest that query finds.
    batch.revision = revision();
    const std::string from = std::to_string(since);
    // One row more than asked for shows whether there are more, without a second query.
    const std::string n = std::to_string(limit + 1);
    const std::array params{Param::text(from), Param::text(n)};
    const Result r = attempt(true, "cannot read the changes",
                             [&](PgConnection &c) { return c.run(Statement::Changes, params); });
    const int rows = PQntuples(r.get());
    for (int i = 0; i < rows; ++i) {
        if (batch.items.size() == limit) {
            batch.more = true;
            break;
        }
        Change c;
        c.deleted = PQgetvalue(r.get(), i, 0)[0] != 0;
        c.record.id = value(r.get(), i, 1);
        c.record.name = value(r.get(), i, 2);
        c.record.safe = static_cast<std::int32_t>(be32(PQgetvalue(r.get(), i, 3)));
        c.record.update_date = value(r.get(), i, 4);
        c.record.notes = value(r.get(), i, 5);
        c.record.revision = static_cast<std::int64_t>(be64(PQgetvalue(r.get(), i, 6)));
        batch.items.push_back(std::move(c));
    }
    if (!batch.items.empty()) {
        const auto last = static_cast<std::uint64_t>(batch.items.back().record.revision);
        // Gives the revision to pass as the next `since`. With limit 2 and rows at 5, 6 and 9, the
        // batch holds 5 and 6 and its revision is 6, so 9 comes next time. If nothing was cut off,
        // it is the later of the counter and the last item.
        batch.revision = batch.more ? last : std::max(batch.revision, last);
    }
    return batch;
}

bool PgStore::has_accounts() {
    return attempt(true, "cannot read the accounts", [](PgConnection &c) {
        const Result r = c.run(Statement::AnyAccount);
        // EXISTS gives exactly one row, and a binary boolean is one byte, 0 or 1.
        return PQgetvalue(r.get(), 0, 0)[0] != 0;
    });
}

std::optional<Account> PgStore::find_account(const std::string &name) {
    const std::array params{Param::text(name)};
    return attempt(true, "cannot read the accounts",
                   [&](PgConnection &c) -> std::optional<Account> {
                       const Result r = c.run(Statement::FindAccount, params);
                       if (PQntuples(r.get()) == 0) {
                           return std::nullopt;
                       }
                       return account_of(r.get(), 0);
                   });
}

std::vector<Account> PgStore::accounts() {
    return attempt(true, "cannot read the accounts", [](PgConnection &c) {
        const Result r = c.run(Statement::Accounts);
        std::vector<Account> out;
        for (int i = 0; i < PQntuples(r.get()); ++i) {
            out.push_back(account_of(r.get(), i));
        }
        return out;
    });
}

// False means that the name is taken; the existing account keeps its role and password.
bool PgStore::add_account(const Account &account) {
    const std::string role = std::to_string(static_cast<int>(account.role));
    const std::array params{Param::text(account.name), Param::text(role),
                            Param::text(account.password_hash)};
    return attempt(false, "cannot add an account", [&](PgConnection &c) {
        const Result r = c.run(Statement::AddAccount, params);
        // libpq gives the number of affected rows as text, and "0" means that the conflict clause
        // skipped the insert.
        return std::strcmp(PQcmdTuples(r.get()), "0") != 0;
    });
}

// The new role and the end of the account's sessions are one commit, so nobody stays signed in
// across the change. An unknown name gives false and changes nothing.
bool PgStore::set_role(const std::string &name, Role role) {
    const std::string value = std::to_string(static_cast<int>(role));
    const std::array params{Param::text(name), Param::text(value)};
    const std::array who{Param::text(name)};
    return attempt(false, "cannot change an account", [&](PgConnection &c) {
        return in_transaction(c, [&] {
            const Result r = c.run(Statement::SetRole, params);
            c.run(Statement::EndSessions, who);
            return std::strcmp(PQcmdTuples(r.get()), "0") != 0;
        });
    });
}

// Stores the hash as given; the hashing is the caller's part. All sessions of the account end in
// the same commit, so those opened with the old password stop too.
bool PgStore::set_password(const std::string &name, const std::string &password_hash) {
    const std::array params{Param::text(name), Param::text(password_hash)};
    const std::array who{Param::text(name)};
    return attempt(false, "cannot change an account", [&](PgConnection &c) {
        return in_transaction(c, [&] {
            const Result r = c.run(Statement::SetPassword, params);
            c.run(Statement::EndSessions, who);
            return std::strcmp(PQcmdTuples(r.get()), "0") != 0;
        });
    });
}

// Not declared idempotent: after a lost commit a second run would find no row and wrongly answer
// false.
bool PgStore::remove_account(const std::string &name) {
    const std::array who{Param::text(name)};
    return attempt(false, "cannot remove an account", [&](PgConnection &c) {
        // Its sessions go with it (ON DELETE CASCADE).
        const Result r = c.run(Statement::RemoveAccount, who);
        return std::strcmp(PQcmdTuples(r.get()), "0") != 0;
    });
}

// created and last_seen both start at now. An unknown account breaks the foreign key and a known
// token hash the primary key; either comes out as a Constraint failure.
void PgStore::add_session(const std::string &token_hash, const std::string &account,
                          std::int64_t now) {
    const std::string t = std::to_string(now);
    const std::array params{Param::text(token_hash), Param::text(account), Param::text(t)};
    attempt(false, "cannot store a session", [&](PgConnection &c) {
        c.run(Statement::AddSession, params);
        return true;
    });
}

// The role is read from the account on each call and not kept in the session. No age limit is
// applied here; the caller gets both times to judge by.
std::optional<Session> PgStore::find_session(const std::string &token_hash) {
    const std::array params{Param::text(token_hash)};
    return attempt(true, "cannot read the sessions",
                   [&](PgConnection &c) -> std::optional<Session> {
                       const Result r = c.run(Statement::FindSession, params);
                       if (PQntuples(r.get()) == 0) {
                           return std::nullopt;
                       }
                       Session s;
                       s.account = value(r.get(), 0, 0);
                       s.role = static_cast<Role>(be32(PQgetvalue(r.get(), 0, 1)));
                       s.created = static_cast<std::int64_t>(be64(PQgetvalue(r.get(), 0, 2)));
                       s.last_seen = static_cast<std::int64_t>(be64(PQgetvalue(r.get(), 0, 3)));
                       return s;
                   });
}

// The SQL keeps the later of the two times, so calls that arrive out of order cannot set it back.
// An unknown token changes nothing.
void PgStore::touch_session(const std::string &token_hash, std::int64_t now) {
    const std::string t = std::to_string(now);
    const std::array params{Param::text(token_hash), Param::text(t)};
    // Moving a time forward twice does no harm.
    attempt(true, "cannot store a session", [&](PgConnection &c) {
        c.run(Statement::TouchSession, params);
        return true;
    });
}

void PgStore::remove_session(const std::string &token_hash) {
    const std::array params{Param::text(token_hash)};
    attempt(true, "cannot end a session", [&](PgConnection &c) {
        c.run(Statement::RemoveSession, params);
        return true;
    });
}

// Counts an attempt for key, unless the key is blocked, and works out the next block.
// block_seconds runs with the row locked and again on a retry, so it should be quick and free of
// side effects.
Throttle PgStore::note_attempt(const std::string &key, std::int64_t now,
                               const std::function<std::int64_t(std::int64_t)> &block_seconds) {
    const std::array params{Param::text(key)};
    return attempt(false, "cannot count a sign-in", [&](PgConnection &c) {
        c.run(Statement::EnsureThrottle, params);
        return in_transaction(c, [&] {
            // The row's lock makes attempts at once, on any instance, take turns.
            const Result r = c.run(Statement::LockThrottle, params);
            Throttle t;
            t.failures = static_cast<std::int64_t>(be64(PQgetvalue(r.get(), 0, 0)));
            t.blocked_until = static_cast<std::int64_t>(be64(PQgetvalue(r.get(), 0, 1)));
            // A refused attempt is not counted and does not lengthen the block. At exactly
            // blocked_until the block is over.
            if (t.blocked_until > now) {
                t.refused = true;
                return t; // committed with nothing changed
            }
            ++t.failures;
            const std::int64_t wait = block_seconds(t.failures);
            // With now at 1000 and a wait of 60 for this count, the key is blocked until 1060; a
            // wait of 0 or less leaves it open, stored as 0.
            t.blocked_until = wait > 0 ? now + wait : 0;
            const std::string failures = std::to_string(t.failures);
            const std::string until = std::to_string(t.blocked_until);
            const std::array set{Param::text(key), Param::text(failures), Param::text(until)};
            c.run(Statement::SetThrottle, set);
            return t;
        });
    });
}

// Either limit is enough to drop a session: idle too long or too old altogether. One exactly at a
// limit stays.
void PgStore::prune_sessions(std::int64_t idle_before, std::int64_t created_before) {
    const std::string idle = std::to_string(idle_before);
    const std::string created = std::to_string(created_before);
    const std::array params{Param::text(idle), Param::text(created)};
    attempt(true, "cannot drop old sessions", [&](PgConnection &c) {
        c.run(Statement::PruneSessions, params);
        return true;
    });
}

// Removes the whole row, so the next attempt for the key counts from zero and any block is lifted.
void PgStore::clear_throttle(const std::string &key) {
    const std::array params{Param::text(key)};
    attempt(true, "cannot store the sign-in failures", [&](PgConnection &c) {
        c.run(Statement::ClearThrottle, params);
        return true;
    });
}

// The thread starts once, on the first call of changes, so a process that never asks for changes
// holds no extra connection. It uses this object until the destructor joins it.
void PgStore::start_listening() {
    std::call_once(listening_, [this] { listener_ = std::thread([this] { listen(); }); });
}

// On its own connection, outside the pool: LISTEN, then wait for announcements and wake the
// waiters of this process. A lost connection is made again after a second; the waiters look
// again each second meanwhile.
void PgStore::listen() {
    while (!stopping_) {
        try {
            const std::unique_ptr<PgConnection> c = pool_.open();
            c->run_sql(std::string("LISTEN ") + change_channel);
            signal_.notify(); // anything announced while no one listened
            while (!stopping_) {
                // Waits without a time limit for either the database or the destructor's byte in
                // the pipe.
                pollfd fds[2] = {{PQsocket(c->get()), POLLIN, 0}, {wake_[0], POLLIN, 0}};
                // A poll interrupted by a signal goes on below: both revents are still zero, and
                // PQconsumeInput copes with nothing to read.
                if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
                    break;
                }
                // The destructor has written its byte; the loop outside then sees stopping_ and
                // ends.
                if (fds[1].revents) {
                    break;
                }
                if (PQconsumeInput(c->get()) != 1) {
                    log_line(pool_.scrub("change announcements: " +
                                         one_line(PQerrorMessage(c->get())) + "; listening again"));
                    break;
                }
                bool any = false;
                // Takes all waiting announcements, so that a burst of changes wakes the waiters
                // once. Their payload is not used.
                while (PGnotify *n = PQnotifies(c->get())) {
                    PQfreemem(n);
                    any = true;
                }
                if (any) {
                    signal_.notify();
                }
            }
        } catch (const StoreError &e) {
            // Failures of open and LISTEN both arrive here, since PgFault is a StoreError. If they
            // left the thread, std::terminate would end the process.
            log_line(pool_.scrub(std::string("change announcements: ") + e.what()));
        }
        // Waits on the pipe instead of sleeping, so that the destructor need not sit out the
        // second.
        if (!stopping_) {
            pollfd wake{wake_[0], POLLIN, 0};
            ::poll(&wake, 1, 1000);
        }
    }
}

// Puts the records in, in their order, only when the table is empty, and returns how many were
// added: 0 when it held any. All batches share one transaction, so a failure leaves the table
// empty. No history is written for them.
std::size_t PgStore::seed_if_empty(const std::vector<Record> &records) {
    // Rows per INSERT: well below the 65,535 parameters that one statement may carry.
    constexpr std::size_t batch = 1000;
    return attempt(false, "cannot seed the register", [&](PgConnection &c) {
        c.run_sql("BEGIN");
        // Other writers wait; readers go on and see the records only once all are in.
        c.run_sql("LOCK TABLE extensions IN SHARE ROW EXCLUSIVE MODE");
        // Asked only after the lock is held; of two processes that start together, the second then
        // sees the records of the first and adds none.
        const Result any = c.run_sql("SELECT EXISTS (SELECT 1 FROM extensions)");
        const bool empty = PQgetvalue(any.get(), 0, 0)[0] == 0;
        // Counted inside the lambda, so that a repeated try starts from zero again.
        std::size_t added = 0;
        if (empty) {
            std::vector<std::string> marks;
            std::vector<Param> params;
            while (added < records.size()) {
                const std::size_t n = std::min(batch, records.size() - added);
                std::string sql =
                    "INSERT INTO extensions (id, name, safe, update_date, notes) VALUES ";
                marks.clear();
                params.clear();
                // All marks are made before any parameter points at one. Adding to the vector can
                // move its strings, which would leave earlier pointers dangling.
                for (std::size_t i = 0; i < n; ++i) {
                    marks.push_back(std::to_string(records[added + i].safe));
                }
                for (std::size_t i = 0; i < n; ++i) {
                    const Record &r = records[added + i];
                    sql += i ? ", (" : "(";
                    for (int k = 1; k <= 5; ++k) {
                        // Row i takes the five numbers from i * 5 + 1 on: the first row $1 to $5,
                        // the second $6 to $10.
                        sql += (k > 1 ? ", $" : "$") + std::to_string(i * 5 + k);
                    }
                    sql += ')';
                    params.push_back(Param::bytes(r.id));
                    params.push_back(Param::bytes(r.name));
                    params.push_back(Param::text(marks[i]));
                    params.push_back(Param::text(r.update_date));
                    params.push_back(Param::bytes(r.notes));
                }
                // VALUES rows take their sequence numbers in the order written.
                c.run_sql(sql, params);
                added += n;
            }
            // Revisions after the counter, in the order of the list.
            c.run_sql("UPDATE extensions SET revision = r.revision + e.seq - m.first + 1 "
                      "FROM extensions e, (SELECT revision FROM register_revision FOR UPDATE) r, "
                      "(SELECT min(seq) AS first FROM extensions) m "
                      "WHERE extensions.seq = e.seq");
            // Moves the counter to the highest revision just given, in the same commit. With the
            // counter at 3 and sequence numbers 11 to 13, the records get 4, 5 and 6 and the
            // counter ends at 6; its trigger announces that to the listeners.
            c.run_sql("UPDATE register_revision SET revision = (SELECT max(revision) FROM "
                      "extensions)");
        }
        c.run_sql("COMMIT");
        return added;
    });
}

} // namespace brenmoor::service

#include "pg_store.h"

#include "log.h"

#include <brenmoor/protocol.h>

#include <libpq-fe.h>
#include <poll.h>

#include <array>
#include <bit>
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

class PgFault : public StoreError {
public:
    PgFault(StoreFailure kind, Outcome outcome, const std::string &what)
        : StoreError(kind, what)
        , outcome_(outcome) {}
    Outcome outcome() const { return outcome_; }

private:
    Outcome outcome_;
};

struct ClearResult {
    void operator()(PGresult *r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ClearResult>;

// One statement parameter: texts of the register travel as bytea, in binary, so that any
// byte the protocol carries (a NUL in the notes, an ID that is no UTF-8) comes back as it was.
struct Param {
    const char *data;
    int length;
    int format; // 0 text, 1 binary

    static Param bytes(std::string_view s) {
        return {s.data() ? s.data() : "", static_cast<int>(s.size()), 1};
    }
    static Param text(const char *s) { return {s, 0, 0}; }
    static Param text(const std::string &s) { return {s.c_str(), 0, 0}; }
    static Param text(std::string &&) = delete; // would dangle
};

// libpq's messages span lines; a log line must not.
std::string one_line(const char *text) {
    std::string s;
    for (const char *p = text ? text : ""; *p; ++p) {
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

std::string message_of(PGconn *c, const PGresult *r) {
    const char *primary = r ? PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    const char *state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
    if (primary) {
        return one_line(primary) + (state ? std::string(" (") + state + ")" : "");
    }
    const std::string text = one_line(PQerrorMessage(c));
    return text.empty() ? "no answer from the database" : text;
}

PgFault fault_of(PGconn *c, const PGresult *r) {
    const std::string text = message_of(c, r);
    if (PQstatus(c) != CONNECTION_OK) {
        return {StoreFailure::Unavailable, Outcome::Lost, text};
    }
    const char *state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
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
    if (s.starts_with("23")) {
        return {StoreFailure::Constraint, Outcome::Final, text};
    }
    return {StoreFailure::Other, Outcome::Final, text};
}

enum class Statement { Generation, List, Insert, Update, Delete, Count };

struct Prepared {
    const char *name;
    const char *sql;
};

// Every value is bound as a parameter; nothing from a request is ever written into SQL.
constexpr std::array<Prepared, static_cast<std::size_t>(Statement::Count)> prepared_sql{{
    {"generation", "SELECT sum(generation)::bigint FROM register_state"},
    {"list", "SELECT id, name, safe, update_date, notes FROM extensions ORDER BY seq"},
    {"insert", "INSERT INTO extensions (id, name, safe, update_date, notes) "
               "VALUES ($1, $2, $3, $4, $5) ON CONFLICT (id_key) DO NOTHING "
               "RETURNING id, name, safe, update_date, notes"},
    {"update", "UPDATE extensions SET name = $2, safe = $3, update_date = $4, notes = $5 "
               "WHERE id_key = sha256($1) AND id = $1 "
               "RETURNING id, name, safe, update_date, notes"},
    {"delete", "DELETE FROM extensions WHERE id_key = sha256($1) AND id = $1"},
}};

// The schema, one step per version; a database records the steps it has in service_schema.
// Texts are bytea (see Param); the key is the ID's SHA-256, since a btree entry is limited to
// about 2.7 KB and an ID may be 8 KB; the sequence gives the list's order; the trigger moves
// the change counter on for every writing statement, whoever runs it, in its transaction.
// The counter is the sum of 16 rows, each writer bumping the row of its server process: with
// one row every change would hold that row's lock until its commit, and commits could not
// share a disk sync.
std::vector<std::string> migrations() {
    std::string marks;
    for (const int mark : protocol::marks) {
        marks += marks.empty() ? "" : ", ";
        marks += std::to_string(mark);
    }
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
)sql"};
}

// Held while the schema is checked and changed, so that processes starting at once take turns.
constexpr const char *schema_lock_key = "7305142069113521";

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
    const std::size_t authority_end = std::min(after.find_first_of("/?"), after.size());
    const std::string_view authority = after.substr(0, authority_end);
    const std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
        p.has_userinfo = true;
        const std::string_view userinfo = authority.substr(0, at);
        const std::size_t colon = userinfo.find(':');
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
        if (percent_decoded(pair.substr(0, eq)) == "password") {
            found.push_back(pair);
        }
        query.remove_prefix(std::min(amp + 1, query.size()));
    }
    return found;
}

std::uint32_t be32(const char *p) {
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return std::endian::native == std::endian::little ? __builtin_bswap32(v) : v;
}

std::uint64_t be64(const char *p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return std::endian::native == std::endian::little ? __builtin_bswap64(v) : v;
}

std::string_view value(const PGresult *r, int row, int column) {
    return {PQgetvalue(r, row, column), static_cast<std::size_t>(PQgetlength(r, row, column))};
}

RecordView view_of(const PGresult *r, int row) {
    RecordView v;
    v.id = value(r, row, 0);
    v.name = value(r, row, 1);
    v.safe = static_cast<std::int32_t>(be32(PQgetvalue(r, row, 2)));
    v.update_date = value(r, row, 3);
    v.notes = value(r, row, 4);
    return v;
}

Record record_of(const PGresult *r, int row) {
    const RecordView v = view_of(r, row);
    return Record{std::string(v.id), std::string(v.name), v.safe, std::string(v.update_date),
                  std::string(v.notes)};
}

void ignore_notice(void *, const char *) {}

} // namespace

// One libpq connection with the statements it has prepared. Used by one thread at a time.
class PgConnection {
public:
    explicit PgConnection(PGconn *c)
        : conn_(c) {}
    ~PgConnection() { PQfinish(conn_); }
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
        pollfd p{PQsocket(conn_), POLLIN, 0};
        return ::poll(&p, 1, 0) == 0;
    }

    // One kept statement with binary results; throws PgFault.
    Result run(Statement s, std::span<const Param> params = {}) {
        const auto index = static_cast<std::size_t>(s);
        const Prepared &p = prepared_sql[index];
        if (!prepared_[index]) {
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
        std::array<const char *, 8> values{};
        std::array<int, 8> lengths{};
        std::array<int, 8> formats{};
        for (std::size_t i = 0; i < params.size(); ++i) {
            values[i] = params[i].data;
            lengths[i] = params[i].length;
            formats[i] = params[i].format;
        }
        return checked(PQexecPrepared(conn_, p.name, static_cast<int>(params.size()), values.data(),
                                      lengths.data(), formats.data(), 1));
    }

    // A statement made here (set-up, seeding), binary results; throws PgFault.
    Result run_sql(const std::string &sql, std::span<const Param> params = {}) {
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
    std::array<bool, prepared_sql.size()> prepared_{};

    Result checked(PGresult *raw) {
        Result r(raw);
        const ExecStatusType status = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
        if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
            throw fault_of(conn_, r.get());
        }
        return r;
    }
};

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
    if (rest.ends_with('?')) {
        rest.pop_back();
    }
    return out + rest;
}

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
        for (std::string s : {std::string(secret), percent_decoded(secret)}) {
            if (!s.empty()) {
                secrets_.push_back(std::move(s));
            }
        }
    }
}

PgPool::~PgPool() = default;

std::string PgPool::scrub(std::string text) const {
    for (const std::string &secret : secrets_) {
        for (std::size_t at = text.find(secret); at != std::string::npos;
             at = text.find(secret, at)) {
            text.replace(at, secret.size(), "***");
        }
    }
    return text;
}

std::unique_ptr<PgConnection> PgPool::connect() {
    const std::string timeout = std::to_string(options_.connect_timeout_seconds);
    // The URI's own settings win over the name that we give, not over the time-out.
    const char *keys[] = {"application_name", "dbname", "connect_timeout", nullptr};
    const char *values[] = {"brenmoor-service", uri_.c_str(), timeout.c_str(), nullptr};
    auto c = std::make_unique<PgConnection>(PQconnectdbParams(keys, values, 1));
    if (!c->get() || PQstatus(c->get()) != CONNECTION_OK) {
        throw PgFault(StoreFailure::Unavailable, Outcome::Unchanged,
                      scrub("cannot connect: " +
                            (c->get() ? one_line(PQerrorMessage(c->get())) : "out of memory")));
    }
    PQsetNoticeProcessor(c->get(), ignore_notice, nullptr);
    const std::string ms = std::to_string(options_.statement_timeout.count()) + "ms";
    try {
        const std::array params{Param::text(ms)};
        c->run_sql("SELECT set_config('statement_timeout', $1, false)", params);
    } catch (const PgFault &f) {
        throw PgFault(f.kind(), Outcome::Unchanged,
                      scrub("cannot configure a new connection: " + std::string(f.what())));
    }
    return c;
}

PgPool::Lease::Lease(PgPool &pool, std::unique_ptr<PgConnection> connection)
    : pool_(pool)
    , connection_(std::move(connection)) {}

PgPool::Lease::~Lease() {
    pool_.give_back(std::move(connection_));
}

void PgPool::give_back(std::unique_ptr<PgConnection> connection) {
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
    freed_.notify_one();
}

PgPool::Lease PgPool::acquire() {
    std::unique_lock lock(mutex_);
    const Clock::time_point deadline = Clock::now() + options_.wait_timeout;
    for (;;) {
        while (!idle_.empty()) {
            std::unique_ptr<PgConnection> c = std::move(idle_.back());
            idle_.pop_back();
            if (c->still_open()) {
                return Lease(*this, std::move(c));
            }
            --open_;
        }
        if (open_ < options_.pool_size) {
            ++open_;
            lock.unlock();
            try {
                return Lease(*this, connect());
            } catch (...) {
                lock.lock();
                --open_;
                lock.unlock();
                freed_.notify_one();
                throw;
            }
        }
        if (freed_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() &&
            open_ >= options_.pool_size) {
            throw StoreError(StoreFailure::Busy, "no database connection free within " +
                                                     std::to_string(options_.wait_timeout.count()) +
                                                     " ms (pool of " +
                                                     std::to_string(options_.pool_size) + ")");
        }
    }
}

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
                std::this_thread::sleep_for(std::chrono::milliseconds(25 * tried));
                continue;
            }
            StoreFailure kind = e.kind();
            if (e.outcome() == Outcome::Lost) {
                kind = idempotent ? StoreFailure::Unavailable : StoreFailure::Interrupted;
            }
            throw StoreError(kind, pool_.scrub(what + ": " + e.what()));
        }
    }
}

PgStore::PgStore(const std::string &uri, const PgOptions &options)
    : options_(options)
    , pool_(uri, options) {
    const std::string where = "database " + pool_.shown_uri();
    // Once: a database that is not there at start is reported at once.
    attempt(
        false, "cannot set up the tables in " + where,
        [&](PgConnection &c) {
            c.run_sql("BEGIN");
            const std::array key{Param::text(schema_lock_key)};
            c.run_sql("SELECT pg_advisory_xact_lock($1::bigint)", key);
            c.run_sql("CREATE TABLE IF NOT EXISTS service_schema (version integer NOT NULL)");
            const Result got = c.run_sql("SELECT coalesce(max(version), 0) FROM service_schema");
            const std::size_t have = be32(PQgetvalue(got.get(), 0, 0));
            const std::vector<std::string> steps = migrations();
            if (have > steps.size()) {
                throw PgFault(StoreFailure::Other, Outcome::Final,
                              where + " was set up by a newer service (schema version " +
                                  std::to_string(have) + ", this one knows up to " +
                                  std::to_string(steps.size()) + ")");
            }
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

PgStore::~PgStore() = default;

std::uint64_t PgStore::generation() {
    return attempt(true, "cannot read the change counter", [](PgConnection &c) {
        const Result r = c.run(Statement::Generation);
        if (PQntuples(r.get()) != 1 || PQgetisnull(r.get(), 0, 0)) {
            throw PgFault(StoreFailure::Other, Outcome::Final, "register_state has no rows");
        }
        return be64(PQgetvalue(r.get(), 0, 0));
    });
}

void PgStore::for_each(const std::function<void(const RecordView &)> &row) {
    // The whole answer arrives before the first row is handed on, so a retry never repeats
    // rows.
    const Result r = attempt(true, "cannot read the register",
                             [](PgConnection &c) { return c.run(Statement::List); });
    const int n = PQntuples(r.get());
    for (int i = 0; i < n; ++i) {
        row(view_of(r.get(), i));
    }
}

std::optional<Record> PgStore::add(const std::string &id, const std::string &name,
                                   std::int64_t safe, const std::string &notes) {
    const std::string date = utc_now();
    const std::string mark = std::to_string(safe);
    const std::array params{Param::bytes(id), Param::bytes(name), Param::text(mark),
                            Param::text(date), Param::bytes(notes)};
    return attempt(false, "cannot add a record", [&](PgConnection &c) -> std::optional<Record> {
        const Result r = c.run(Statement::Insert, params);
        if (PQntuples(r.get()) == 0) {
            return std::nullopt; // the ID exists
        }
        return record_of(r.get(), 0);
    });
}

std::optional<Record> PgStore::update(const std::string &id, const std::string &name,
                                      std::int64_t safe, const std::string &notes) {
    const std::string date = utc_now();
    const std::string mark = std::to_string(safe);
    const std::array params{Param::bytes(id), Param::bytes(name), Param::text(mark),
                            Param::text(date), Param::bytes(notes)};
    return attempt(false, "cannot update a record", [&](PgConnection &c) -> std::optional<Record> {
        const Result r = c.run(Statement::Update, params);
        if (PQntuples(r.get()) == 0) {
            return std::nullopt; // unknown, or deleted meanwhile
        }
        return record_of(r.get(), 0);
    });
}

bool PgStore::remove(const std::string &id) {
    const std::array params{Param::bytes(id)};
    return attempt(false, "cannot delete a record", [&](PgConnection &c) {
        const Result r = c.run(Statement::Delete, params);
        return std::strcmp(PQcmdTuples(r.get()), "0") != 0;
    });
}

std::size_t PgStore::seed_if_empty(const std::vector<Record> &records) {
    // Rows per INSERT: well below the 65,535 parameters that one statement may carry.
    constexpr std::size_t batch = 1000;
    return attempt(false, "cannot seed the register", [&](PgConnection &c) {
        c.run_sql("BEGIN");
        // Other writers wait; readers go on and see the records only once all are in.
        c.run_sql("LOCK TABLE extensions IN SHARE ROW EXCLUSIVE MODE");
        const Result any = c.run_sql("SELECT EXISTS (SELECT 1 FROM extensions)");
        const bool empty = PQgetvalue(any.get(), 0, 0)[0] == 0;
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
                for (std::size_t i = 0; i < n; ++i) {
                    marks.push_back(std::to_string(records[added + i].safe));
                }
                for (std::size_t i = 0; i < n; ++i) {
                    const Record &r = records[added + i];
                    sql += i ? ", (" : "(";
                    for (int k = 1; k <= 5; ++k) {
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
        }
        c.run_sql("COMMIT");
        return added;
    });
}

} // namespace brenmoor::service

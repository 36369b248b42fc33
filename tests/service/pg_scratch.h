#pragma once

// The PostgreSQL side of the service tests: the throw-away cluster that scripts/test starts
// (its URI in BRENMOOR_TEST_PG_URI), a schema of its own for each case, and a plain client of
// the database for what another program would do to it.

#include <QString>

#include <memory>
#include <string>

struct pg_conn;

namespace servicetest {

// The cluster's URI; empty when the variable is not set.
std::string cluster_uri();

// What a test reports when there is no cluster: the PostgreSQL cases fail, never pass unseen.
inline constexpr const char *no_cluster =
    "BRENMOOR_TEST_PG_URI is not set: scripts/test starts a throw-away PostgreSQL cluster "
    "(by hand: eval \"export $(scripts/pg-scratch start BUILD/pg)\")";

// One connection to the database, as any other client would hold it.
class PgClient {
public:
    explicit PgClient(const std::string &uri);
    ~PgClient(); // an open transaction is rolled back
    PgClient(const PgClient &) = delete;
    PgClient &operator=(const PgClient &) = delete;

    bool ok() const;
    // Empty on success, else the server's message. Several statements may be given at once.
    QString exec(const QByteArray &sql);
    // The first column of the first row, as text; empty on failure.
    QString value(const QByteArray &sql);

private:
    pg_conn *conn_ = nullptr;
};

// A schema that exists for one test case; uri() points a store or a service at it.
class PgScratch {
public:
    PgScratch();
    ~PgScratch(); // drops the schema and all in it
    PgScratch(const PgScratch &) = delete;
    PgScratch &operator=(const PgScratch &) = delete;

    // Empty when the schema is ready, else why not.
    const QString &error() const { return error_; }
    const std::string &uri() const { return uri_; }
    const std::string &schema() const { return schema_; }

private:
    std::string schema_;
    std::string uri_;
    QString error_;
};

} // namespace servicetest

/*
 * Gives a test its own PostgreSQL schema on the cluster named by the environment, and a small
 * libpq client to run SQL there. PgScratch creates the schema over a short-lived connection,
 * builds a URI whose search path points at it, and drops it on destruction. Database errors are
 * kept as text, not thrown, so callers look at error() or ok() before going on.
 */
#include "pg_scratch.h"

#include <libpq-fe.h>
#include <unistd.h>

#include <QByteArray>

#include <atomic>
#include <cstdlib>

namespace servicetest {

std::string cluster_uri() {
    const char *uri = std::getenv("BRENMOOR_TEST_PG_URI");
    return uri ? uri : "";
}

PgClient::PgClient(const std::string &uri)
    : conn_(PQconnectdb(uri.c_str())) {
    // By default libpq prints notices to stderr; the empty processor drops them.
    PQsetNoticeProcessor(
        conn_, [](void *, const char *) {}, nullptr);
}

PgClient::~PgClient() {
    PQfinish(conn_);
}

bool PgClient::ok() const {
    return PQstatus(conn_) == CONNECTION_OK;
}

QString PgClient::exec(const QByteArray &sql) {
    PGresult *r = PQexec(conn_, sql.constData());
    const ExecStatusType status = PQresultStatus(r);
    QString error;
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        error = QString::fromUtf8(PQerrorMessage(conn_)).trimmed();
        // An empty string means success to the caller, so a failure without a message still needs
        // some text.
        if (error.isEmpty()) {
            error = "failed";
        }
    }
    PQclear(r);
    return error;
}

QString PgClient::value(const QByteArray &sql) {
    PGresult *r = PQexec(conn_, sql.constData());
    QString v;
    if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0) {
        v = QString::fromUtf8(PQgetvalue(r, 0, 0));
    }
    PQclear(r);
    return v;
}

PgScratch::PgScratch() {
    static std::atomic<int> count{0};
    const std::string base = cluster_uri();
    if (base.empty()) {
        error_ = no_cluster;
        return;
    }
    // The process id separates parallel test programs, the counter the schemas within one: process
    // 4321 makes t4321_1, then t4321_2.
    schema_ = "t" + std::to_string(getpid()) + "_" + std::to_string(++count);
    PgClient admin(base);
    if (!admin.ok()) {
        error_ = "cannot connect to the test cluster at " + QString::fromStdString(base);
        return;
    }
    error_ = admin.exec(QByteArray::fromStdString("CREATE SCHEMA " + schema_));
    // libpq passes "options" to the server as if on its command line.
    uri_ = base + (base.find('?') == std::string::npos ? "?" : "&") + "options=-csearch_path%3D" +
           schema_;
}

PgScratch::~PgScratch() {
    // With a schema name set and no error, this object created the schema; after a failed CREATE
    // nothing is dropped.
    if (!schema_.empty() && error_.isEmpty()) {
        PgClient admin(cluster_uri());
        admin.exec(QByteArray::fromStdString("DROP SCHEMA " + schema_ + " CASCADE"));
    }
}

} // namespace servicetest

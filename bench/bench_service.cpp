// Load on the real brenmoor-service over HTTPS on loopback: reads, writes and a mix at several
// concurrencies, each figure beside a bare cpp-httplib HTTPS server in this same program that
// answers the same bytes without any work, so that the ratio holds on a busy machine. Then a
// large list (built after a write, then kept) and a small answer on a kept-alive connection
// (where Nagle's algorithm would add a delayed-ACK wait). When BRENMOOR_TEST_PG_URI names a
// PostgreSQL database, the same loads also run on one and on two services sharing a register
// there, beside the same bare server. Accounts: signed-in reads, revalidations and writes on a
// register with an account beside the same load on one without (everyone served), and sign-ins
// beside the password check alone.
//
// Usage: bench_service [--postgresql-only | --accounts-only | --large-only] [SERVICE_EXECUTABLE]
// (default: the one built beside it)

#include "auth.h"
#include "pg_store.h"
#include "sqlite_store.h"
#include "test_pki.h"

#include <brenmoor/protocol.h>

#include <httplib.h>
#include <libpq-fe.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using brenmoor::service::Record;

// Length of one load() cell unless the caller passes another. Workers check the clock between
// requests, so a cell runs on until its last answers are in.
constexpr auto cell_time = std::chrono::milliseconds(1500);
// A sign-in takes tens of milliseconds: longer cells, so that p99 is not just the slowest one.
constexpr auto sign_in_cell_time = std::chrono::milliseconds(4000);
namespace protocol = brenmoor::protocol;
const std::string api(protocol::base_path);
// Built from api above: constants of one source file are initialised from top to bottom, so api
// has to stay first.
const std::string list_path = api + std::string(protocol::query_all_path);
const std::string update_prefix = api + std::string(protocol::update_one_path);
const std::string session_path = api + std::string(protocol::session_path);
const std::string add_path = api + std::string(protocol::add_one_path);
const std::string bench_user = "bench";
const std::string bench_password = "bench password";

// Realistic records: IDs of 20-60 characters, Chinese and Latin names, notes of 0-200
// characters, dates over ten years.
std::vector<Record> make_records(int n) {
    // The fixed seed makes the draws repeat on each call, so within one build make_records(20)
    // gives the first 20 records of make_records(1000). Adding or moving a pick() changes all the
    // values drawn after it.
    std::mt19937 rng(42);
    const auto pick = [&](int lo, int hi) {
        return std::uniform_int_distribution(lo, hi)(rng);
    };
    const char *words[] = {"安全", "插件", "扫描",   "notes", "checked",
                           "审核", "版本", "update", "服务",  "网络"};
    std::vector<Record> records;
    records.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        Record r;
        r.id = "com.example.bench." + std::to_string(i) + ".";
        // Pads with x and does not cut: for i = 7 the ID so far is 20 characters, so the new
        // length is 30 to 70. The number and the dot after it stay whole, which keeps the IDs
        // distinct. They hold just letters, digits and dots, so they can go into a URL path
        // unescaped.
        r.id.resize(static_cast<std::size_t>(pick(20, 60)) + r.id.size() / 2, 'x');
        r.name = (i % 2 ? "插件 " : "Plugin ") + std::to_string(pick(0, 99999));
        const int note_len = pick(0, 200);
        // The length is counted in bytes and may run over by the last word: with note_len 5, one
        // Chinese word of 6 UTF-8 bytes and a space make 7. A note_len of 0 leaves the notes
        // empty.
        while (static_cast<int>(r.notes.size()) < note_len) {
            r.notes += words[pick(0, 9)];
            r.notes += ' ';
        }
        // Indexes 0 to 3, so protocol::marks must have at least four entries.
        r.safe = protocol::marks[static_cast<std::size_t>(pick(0, 3))];
        // The text is 20 characters and a terminator, as in 2016-01-01T00:00:00Z. Days stop at 28
        // so that the date exists in every month.
        char date[32];
        std::snprintf(date, sizeof date, "20%02d-%02d-%02dT%02d:%02d:%02dZ", pick(16, 25),
                      pick(1, 12), pick(1, 28), pick(0, 23), pick(0, 59), pick(0, 59));
        r.update_date = date;
        records.push_back(std::move(r));
    }
    return records;
}

// Runs the service executable as a child process for as long as the object lives. The destructor
// signals and reaps pid, so an object must stay the one owner of its process and must not be
// copied.
struct Service {
    pid_t pid = -1;
    int port = 0;

    // Asks for port 0 and learns the real port from the first line the child prints, so the
    // constructor returns once the service says that it listens. db is handed on as it is: callers
    // give a SQLite file path or a PostgreSQL URI.
    Service(const std::string &exe, const std::string &db, const std::string &cert,
            const std::string &key) {
        int out[2];
        if (pipe(out) != 0) {
            throw std::runtime_error("pipe failed");
        }
        pid = fork();
        if (pid == 0) {
            // The child's standard output becomes the pipe from which the parent reads the port.
            dup2(out[1], 1);
            const int null = ::open("/dev/null", O_WRONLY);
            dup2(null, 2); // one log line per request
            execl(exe.c_str(), exe.c_str(), "--db", db.c_str(), "--cert", cert.c_str(), "--key",
                  key.c_str(), "--port", "0", static_cast<char *>(nullptr));
            // Reached when execl fails. _exit leaves the exit handlers and stdio buffers copied
            // from the parent alone; the parent then reads an empty line and throws.
            _exit(127);
        }
        // The parent must give up its own write end. Otherwise read below would not see end of
        // file if the child died before printing a line, and would wait forever.
        close(out[1]);
        std::string line;
        char ch;
        while (read(out[0], &ch, 1) == 1 && ch != '\n') {
            line += ch;
        }
        close(out[0]);
        // The last colon is the one before the port, whatever colons the address holds: a line
        // ending in ":43817" gives 43817.
        const auto colon = line.rfind(':');
        if (!line.starts_with("listening on") || colon == std::string::npos) {
            throw std::runtime_error("the service did not start: " + line);
        }
        port = std::atoi(line.c_str() + colon + 1);
    }
    // Waits for the process to be gone, so that the caller can then remove the database file, drop
    // the schema or measure something else without the service still running.
    ~Service() {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
};

// A bare HTTPS server answering fixed bodies on its own threads.
struct Baseline {
    httplib::SSLServer server;
    std::thread thread;
    int port = 0;

    // The bodies are taken by value and moved into the handler, which outlives the constructor. An
    // empty gzip_body means that the plain list is sent whatever the client accepts.
    Baseline(const std::string &cert, const std::string &key, std::string list_body, bool tuned,
             std::string gzip_body = {})
        : server(cert.c_str(), key.c_str()) {
        if (tuned) {
            // The service's transport settings, so that only the work differs.
            server.set_tcp_nodelay(true);
            server.set_keep_alive_max_count(1000);
            // cpp-httplib keeps a pool thread on a connection while it is kept alive, so the pool
            // must be larger than the highest concurrency used here, which is 128. With fewer
            // threads, some workers would wait for others to disconnect.
            server.new_task_queue = [] {
                return new httplib::ThreadPool(256);
            };
        }
        server.Get(list_path, [body = std::move(list_body), gzip = std::move(gzip_body)](
                                  const httplib::Request &req, httplib::Response &res) {
            // The header must equal "gzip" exactly, which is what load() and fetch_list() send.
            // The body is already compressed, so the encoding is declared by hand.
            if (!gzip.empty() && req.get_header_value("Accept-Encoding") == "gzip") {
                res.set_header("Content-Encoding", "gzip");
                res.set_content(gzip, "application/json; charset=utf-8");
                return;
            }
            res.set_content(body, "application/json; charset=utf-8");
        });
        // The answer does not depend on the request. load() looks at the status alone, so 201 here
        // and 200 for the PUT are what make these count as successes.
        server.Post(add_path, [](const httplib::Request &, httplib::Response &res) {
            res.status = 201;
            res.set_content(
                R"({"ID":"x","NAME":"n","SAFE":1,"UPDATE_DATE":"2026-01-01T00:00:00Z","NOTES":""})",
                "application/json; charset=utf-8");
        });
        // cpp-httplib reads the path as a regular expression, so this one route takes the update
        // of whichever ID is sent.
        server.Put(update_prefix + ".*", [](const httplib::Request &, httplib::Response &res) {
            res.set_content(
                R"({"ID":"x","NAME":"n","SAFE":1,"UPDATE_DATE":"2026-01-01T00:00:00Z","NOTES":""})",
                "application/json; charset=utf-8");
        });
        // Binding before the thread starts makes the port known when the constructor returns. The
        // thread keeps a pointer to this object, which therefore must not move.
        port = server.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { server.listen_after_bind(); });
    }
    ~Baseline() {
        // stop() makes listen_after_bind return. Without it, join would wait forever.
        server.stop();
        thread.join();
    }
};

// The client used by the loads and the single requests alike. It connects with its first request,
// so the TCP and TLS handshakes fall into that request's time unless the caller makes one
// beforehand.
std::unique_ptr<httplib::SSLClient> client(int port) {
    auto c = std::make_unique<httplib::SSLClient>("127.0.0.1", port);
    c->enable_server_certificate_verification(false);
    c->set_keep_alive(true);
    c->set_tcp_nodelay(true); // the client's own Nagle delay would blur both sides alike
    // A request with no answer in this time fails, and is counted as a failure rather than as a
    // long latency.
    c->set_read_timeout(120);
    c->set_decompress(false); // a compressed answer is measured as it came
    return c;
}

// Revalidations: GET query_all with If-None-Match of the list's ETag (304, no body).
// Adds: 4 reads to 1 POST add_one of a new ID.
enum class Mode { Reads, Revalidations, Writes, Mixed, Adds, SignIns };

// What every worker sends besides the request itself: a session cookie (one per worker, in
// turn) and the ETag to revalidate. With connect_first, each worker makes its connection
// before the clock starts: connecting many at once overflows the service's listen backlog
// (cpp-httplib's 5), and the dropped SYN's one-second retry would stand in every p99.
struct Caller {
    // Worker w sends cookies[w % size], so there must be at least as many cookies as workers for
    // each to have a session of its own. When empty, no Cookie header is sent.
    std::vector<std::string> cookies;
    // Read in Mode::Revalidations alone; the other modes leave it out of their headers.
    std::string etag;
    bool connect_first = false;
    bool gzip = false; // asks for the list compressed (and keeps it so: the wire's bytes)
};

// Rates and times cover successful requests. Failed ones appear in failures and nowhere else, so a
// row with failures describes just the requests that succeeded.
struct Figures {
    double per_second = 0;
    double p50_ms = 0;
    double p99_ms = 0;
    double mean_ms = 0;
    std::size_t failures = 0;
    std::size_t over_2s = 0;          // answered after more than 2 s: what wrk counts as a time-out
    double list_reads_per_second = 0; // of a load with adds: the other requests
    double adds_p50_ms = 0;
};

// Sorts its own copy of the times, so the caller's order is kept. With no times at all, every
// figure but the failure count stays 0.
Figures summarise(std::vector<double> ms, double seconds, std::size_t failures) {
    Figures f;
    f.failures = failures;
    f.over_2s = static_cast<std::size_t>(
        std::count_if(ms.begin(), ms.end(), [](double t) { return t > 2000; }));
    if (ms.empty()) {
        return f;
    }
    std::sort(ms.begin(), ms.end());
    f.per_second = static_cast<double>(ms.size()) / seconds;
    // The upper of the two middle values for an even count: four samples give index 2.
    f.p50_ms = ms[ms.size() / 2];
    // Integer arithmetic picks the sample: 200 samples give index 198, the second slowest, while
    // 100 or fewer give the slowest one itself.
    f.p99_ms = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    double sum = 0;
    for (const double v : ms) {
        sum += v;
    }
    f.mean_ms = sum / static_cast<double>(ms.size());
    return f;
}

// Numbers the workers of every load, so that the IDs they add are new.
std::atomic<int> next_load{0};

// Each worker keeps to one of `ports`, in turn: the load spreads evenly over the services, as
// a load balancer would spread clients.
Figures load(const std::vector<int> &ports, Mode mode, int concurrency,
             const std::vector<std::string> &ids, const Caller &caller = {},
             std::chrono::milliseconds duration = cell_time) {
    // One list per worker, sized before the threads start, so that each worker appends to its own
    // without a lock and the references to them stay valid.
    std::vector<std::vector<double>> latencies(static_cast<std::size_t>(concurrency));
    std::vector<std::vector<double>> adds_ms(static_cast<std::size_t>(concurrency));
    std::atomic<std::size_t> failures{0};
    std::vector<std::thread> workers;
    const std::string sign_in_body =
        R"({"user":")" + bench_user + R"(","password":")" + bench_password + R"("})";
    // Workers that connect first count this down and then wait on end_of. The main thread waits
    // for the count, takes the start time and publishes the end, which lets all of them go
    // together.
    std::latch connected(concurrency);
    std::promise<Clock::time_point> end_set;
    const std::shared_future<Clock::time_point> end_of = end_set.get_future().share();
    Clock::time_point start;
    // Without connect_first the end is known before any worker exists, so starting the threads and
    // making the connections are part of the measured time.
    if (!caller.connect_first) {
        start = Clock::now();
        end_set.set_value(start + duration);
    }
    for (int w = 0; w < concurrency; ++w) {
        workers.emplace_back([&, w] {
            const auto slot = static_cast<std::size_t>(w);
            // With two ports, workers 0, 2, 4 use the first and 1, 3, 5 the second. ports must not
            // be empty.
            auto c = client(ports[slot % ports.size()]);
            if (caller.connect_first) {
                // The count goes down whether or not the request succeeds, so a refused connection
                // cannot leave the main thread waiting on the latch.
                c->Get(session_path.c_str()); // any answer: the connection stays
                connected.count_down();
            }
            const Clock::time_point end = end_of.get();
            httplib::Headers headers;
            if (!caller.cookies.empty()) {
                headers.emplace("Cookie", caller.cookies[slot % caller.cookies.size()]);
            }
            if (mode == Mode::Revalidations) {
                headers.emplace("If-None-Match", caller.etag);
            }
            if (caller.gzip) {
                headers.emplace("Accept-Encoding", "gzip");
            }
            // Set after the connecting request, which therefore goes out without cookie or ETag.
            // From here on the headers go with every request of this worker.
            c->set_default_headers(headers);
            // Ends inside the open JSON string of the ID; the loop adds its counter and closes it.
            // Process 4321, load number 7, worker 3 and i = 4 give the ID bench-add-4321-7-3-4.
            // next_load moves on with each worker, so a later load against the same register does
            // not repeat an ID.
            const std::string add_prefix = R"({"ID":"bench-add-)" + std::to_string(getpid()) + "-" +
                                           std::to_string(next_load++) + "-" + std::to_string(w) +
                                           "-";
            // Seeded by worker number, so worker w goes through the same sequence of IDs in each
            // load, and the service and the bare server are sent updates in the same order.
            std::mt19937 rng(static_cast<unsigned>(w));
            std::vector<double> &mine = latencies[slot];
            for (int i = 0; Clock::now() < end; ++i) {
                // In the mix, requests 9, 19, 29 of a worker are updates, and with adds, requests
                // 4, 9, 14 are new records. The count is per worker: one that gets through fewer
                // than ten requests in a cell of the mix sends no update at all.
                const bool write = mode == Mode::Writes || (mode == Mode::Mixed && i % 10 == 9);
                const bool add = mode == Mode::Adds && i % 5 == 4;
                const Clock::time_point t0 = Clock::now();
                // Reads and revalidations both end at the last branch; the If-None-Match header
                // set above is the whole difference between them.
                const httplib::Result r =
                    mode == Mode::SignIns
                        ? c->Post(session_path.c_str(), sign_in_body, "application/json")
                    : add ? c->Post(add_path.c_str(),
                                    add_prefix + std::to_string(i) +
                                        R"(","NAME":"新增","SAFE":1,"NOTES":"bench"})",
                                    "application/json")
                    : write
                        ? c->Put((update_prefix + ids[rng() % ids.size()]).c_str(),
                                 R"({"NAME":"改名","SAFE":0,"NOTES":"bench"})", "application/json")
                        : c->Get(list_path.c_str());
                const double ms =
                    std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
                // A revalidation answered with 200 counts as a failure, since it means that the
                // ETag no longer matched. The bare server has no sign-in route and does not look
                // at ETags, so SignIns and Revalidations are run on real services.
                const int expected = mode == Mode::SignIns         ? 204
                                     : mode == Mode::Revalidations ? 304
                                     : add                         ? 201
                                                                   : 200;
                if (r && r->status == expected) {
                    mine.push_back(ms);
                    // An add is recorded twice, in the worker's full list and here, so the list
                    // reads are later found by subtracting the adds from the total.
                    if (add) {
                        adds_ms[slot].push_back(ms);
                    }
                } else {
                    ++failures;
                }
            }
        });
    }
    if (caller.connect_first) {
        // All workers have tried to connect by now and are held at end_of.get(), so the clock
        // starts with none of that time in it.
        connected.wait();
        start = Clock::now();
        end_set.set_value(start + duration);
    }
    for (std::thread &t : workers) {
        t.join();
    }
    // Taken after the join, so requests still under way at the end are counted together with the
    // time they took: a 1,500 ms cell whose last answer comes at 2,100 ms is divided by 2.1 s.
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> all;
    for (const auto &l : latencies) {
        all.insert(all.end(), l.begin(), l.end());
    }
    std::vector<double> adds;
    for (const auto &l : adds_ms) {
        adds.insert(adds.end(), l.begin(), l.end());
    }
    Figures f = summarise(std::move(all), seconds, failures);
    // With 500 answers in 5 s, 100 of them adds, this is 100 - 20 = 80 list reads per second. In a
    // load without adds it equals per_second.
    f.list_reads_per_second = f.per_second - static_cast<double>(adds.size()) / seconds;
    f.adds_p50_ms = summarise(std::move(adds), seconds, 0).p50_ms;
    return f;
}

// The password check alone, in this process, on `concurrency` threads: what a sign-in cannot
// be faster than.
Figures verifications(int concurrency, const std::string &encoded,
                      std::chrono::milliseconds duration) {
    std::vector<std::vector<double>> latencies(static_cast<std::size_t>(concurrency));
    std::atomic<std::size_t> failures{0};
    std::vector<std::thread> workers;
    const Clock::time_point start = Clock::now();
    const Clock::time_point end = start + duration;
    for (int w = 0; w < concurrency; ++w) {
        workers.emplace_back([&, w] {
            while (Clock::now() < end) {
                const Clock::time_point t0 = Clock::now();
                const bool ok = brenmoor::service::auth::verify_password(bench_password, encoded);
                const double ms =
                    std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
                if (ok) {
                    latencies[static_cast<std::size_t>(w)].push_back(ms);
                } else {
                    ++failures;
                }
            }
        });
    }
    for (std::thread &t : workers) {
        t.join();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> all;
    for (const auto &l : latencies) {
        all.insert(all.end(), l.begin(), l.end());
    }
    return summarise(std::move(all), seconds, failures);
}

// One request at a time on one kept-alive connection.
Figures sequential(int port, int n,
                   const std::function<httplib::Result(httplib::SSLClient &)> &send) {
    auto c = client(port);
    // Undoes the setting made by client(), so that Nagle's algorithm is on at this end.
    c->set_tcp_nodelay(false); // as a default client sends
    std::vector<double> ms;
    std::size_t failures = 0;
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < n; ++i) {
        const Clock::time_point t0 = Clock::now();
        const httplib::Result r = send(*c);
        const double t = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (r && r->status == 200) {
            ms.push_back(t);
        } else {
            ++failures;
        }
    }
    return summarise(std::move(ms), std::chrono::duration<double>(Clock::now() - start).count(),
                     failures);
}

// Returns the body as it came over the wire. With gzip it is still compressed, because client()
// turns decompression off, and can be handed to Baseline as its gzip_body.
std::string fetch_list(int port, bool gzip = false) {
    httplib::Headers headers;
    if (gzip) {
        headers.emplace("Accept-Encoding", "gzip");
    }
    const httplib::Result r = client(port)->Get(list_path.c_str(), headers);
    if (!r || r->status != 200) {
        throw std::runtime_error("cannot read the list");
    }
    return r->body;
}

// The store is closed on return, before a Service is started on the same file.
void seed(const std::string &db, const std::vector<Record> &records) {
    brenmoor::service::SqliteStore store(db);
    store.seed_if_empty(records);
}

// A schema of its own in the PostgreSQL database, dropped when this goes.
struct PgSchema {
    // The URI as given, used for creating and dropping the schema. uri below is the same one with
    // the search path added, and is what stores and services connect with.
    std::string base;
    std::string name = "bench_" + std::to_string(getpid());
    std::string uri;

    explicit PgSchema(std::string base_uri, const std::string &suffix = "")
        : base(std::move(base_uri)) {
        // The suffix keeps several schemas of one run apart, as in bench_4321_off and
        // bench_4321_on.
        name += suffix;
        // Clears what an earlier process with the same number may have left behind. PQexec runs
        // both statements in one transaction and reports the last result.
        exec("DROP SCHEMA IF EXISTS " + name + " CASCADE; CREATE SCHEMA " + name);
        uri = base + (base.find('?') == std::string::npos ? "?" : "&") +
              "options=-csearch_path%3D" + name;
    }
    ~PgSchema() { exec("DROP SCHEMA IF EXISTS " + name + " CASCADE"); }

    // For statements that return no rows: a SELECT ends with another status than PGRES_COMMAND_OK
    // and would throw. A failed connection throws too, since PQexec then gives a null result,
    // which PQresultStatus reports as an error.
    void exec(const std::string &sql) const {
        PGconn *c = PQconnectdb(base.c_str());
        // Drops the server's notices, such as the one that DROP SCHEMA IF EXISTS sends for a
        // missing schema, which libpq would print to stderr among the figures.
        PQsetNoticeProcessor(
            c, [](void *, const char *) {}, nullptr);
        PGresult *r = PQexec(c, sql.c_str());
        const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
        // Copied before PQfinish, which frees the connection and the message with it.
        const std::string error = PQerrorMessage(c);
        PQclear(r);
        PQfinish(c);
        if (!ok) {
            throw std::runtime_error("PostgreSQL: " + error);
        }
    }
};

std::vector<std::string> ids_of(const std::vector<Record> &records) {
    std::vector<std::string> ids;
    for (const Record &r : records) {
        ids.push_back(r.id);
    }
    return ids;
}

// The callers keep the returned account, so that the hash stored in the register is the same one
// that verifications() checks against.
brenmoor::service::Account bench_account() {
    return {bench_user, brenmoor::service::Role::Editor,
            brenmoor::service::auth::hash_password(bench_password)};
}

// Signs in `n` times on one connection; the Cookie header of each session.
std::vector<std::string> sign_in(int port, int n) {
    const std::string body =
        R"({"user":")" + bench_user + R"(","password":")" + bench_password + R"("})";
    auto c = client(port);
    std::vector<std::string> cookies;
    for (int i = 0; i < n; ++i) {
        const httplib::Result r = c->Post(session_path.c_str(), body, "application/json");
        if (!r || r->status != 204) {
            throw std::runtime_error("cannot sign in");
        }
        const std::string set = r->get_header_value("Set-Cookie");
        // Keeps the name=value part alone, which is what a Cookie header takes: "s=abc; Path=/"
        // becomes "s=abc". Without a semicolon the whole value is kept.
        cookies.push_back(set.substr(0, set.find(';')));
    }
    return cookies;
}

// The ETag of the list as it is now. A write to the register after this call may make it stale,
// and the revalidations would then count as failures.
std::string list_etag(int port, const std::string &cookie) {
    httplib::Headers headers;
    if (!cookie.empty()) {
        headers.emplace("Cookie", cookie);
    }
    const httplib::Result r = client(port)->Get(list_path.c_str(), headers);
    if (!r || r->status != 200 || !r->has_header("ETag")) {
        throw std::runtime_error("the list has no ETag");
    }
    return r->get_header_value("ETag");
}

// Accounts off and on: two services on two registers seeded alike, the second with one editor
// account; each worker on it holds a session of its own. Then sign-ins beside the password
// check alone, in this process, with the same hash.
void accounts_loads(const std::string &exe, const std::string &db_off, const std::string &db_on,
                    const std::string &password_hash, const std::vector<std::string> &ids,
                    const std::string &cert, const std::string &key) {
    Service off(exe, db_off, cert, key);
    Service on(exe, db_on, cert, key);
    constexpr int most_workers = 32;
    // Signed in once, for the highest concurrency below, so no two workers of a load share a
    // session. Raising the concurrency beyond most_workers would break that.
    const std::vector<std::string> cookies = sign_in(on.port, most_workers);
    std::printf("%-6s %4s | %9s %7s %8s | %9s %7s %8s | %7s %6s %6s\n", "", "conc", "off req/s",
                "p50 ms", "p99 ms", "on req/s", "p50 ms", "p99 ms", "req/s ×", "p50 ×", "p99 ×");
    // The writes come last, so nothing changes the registers while the reads and revalidations
    // run.
    for (const auto &[mode, name] :
         {std::pair{Mode::Reads, "reads"}, std::pair{Mode::Revalidations, "304s"},
          std::pair{Mode::Writes, "writes"}}) {
        for (const int conc : {1, 8, most_workers}) {
            Caller anyone{{}, "", true};
            Caller signed_in{cookies, "", true};
            // Fetched again for each cell. One session's ETag serves all the workers, so the
            // figures rely on the list having the same ETag for every session of the account.
            if (mode == Mode::Revalidations) {
                anyone.etag = list_etag(off.port, "");
                signed_in.etag = list_etag(on.port, cookies.front());
            }
            // The two loads run one after the other, so they do not compete for the processor. The
            // ratios are the second over the first: below 1 for requests, or above 1 for times,
            // means that accounts cost something.
            const Figures a = load({off.port}, mode, conc, ids, anyone);
            const Figures b = load({on.port}, mode, conc, ids, signed_in);
            std::printf("%-6s %4d | %9.0f %7.2f %8.2f | %9.0f %7.2f %8.2f | %7.2f %6.2f %6.2f%s\n",
                        name, conc, a.per_second, a.p50_ms, a.p99_ms, b.per_second, b.p50_ms,
                        b.p99_ms, b.per_second / a.per_second, b.p50_ms / a.p50_ms,
                        b.p99_ms / a.p99_ms, a.failures + b.failures ? "  (failed requests!)" : "");
            std::fflush(stdout);
        }
    }
    std::printf("Sign-ins (POST /session, right password: the Argon2id check, then a session and a "
                "history line stored) beside the Argon2id check alone in this process, %lld ms "
                "per cell:\n",
                static_cast<long long>(sign_in_cell_time.count()));
    std::printf("%-6s %4s | %9s %7s %8s | %9s %7s %8s | %7s %6s %6s\n", "", "conc", "sign-in/s",
                "p50 ms", "p99 ms", "check/s", "p50 ms", "p99 ms", "/s ×", "p50 ×", "p99 ×");
    for (const int conc : {1, 4, 16}) {
        // No cookies: the request itself makes the session. The sign-ins go to the service that
        // has the account, as the other one knows no such user.
        const Figures s =
            load({on.port}, Mode::SignIns, conc, ids, {{}, "", true}, sign_in_cell_time);
        const Figures v = verifications(conc, password_hash, sign_in_cell_time);
        std::printf("%-6s %4d | %9.1f %7.2f %8.2f | %9.1f %7.2f %8.2f | %7.2f %6.2f %6.2f%s\n",
                    "signin", conc, s.per_second, s.p50_ms, s.p99_ms, v.per_second, v.p50_ms,
                    v.p99_ms, s.per_second / v.per_second, s.p50_ms / v.p50_ms, s.p99_ms / v.p99_ms,
                    s.failures + v.failures ? "  (failed requests!)" : "");
        std::fflush(stdout);
    }
}

void sqlite_accounts(const std::string &exe, const fs::path &dir,
                     const std::vector<Record> &records, const std::string &cert,
                     const std::string &key) {
    const std::string off = (dir / "accounts-off.sqlite").string();
    const std::string on = (dir / "accounts-on.sqlite").string();
    const brenmoor::service::Account account = bench_account();
    seed(off, records);
    {
        // The store lives in a block of its own so that it is closed before accounts_loads starts
        // a service on the file.
        brenmoor::service::SqliteStore store(on);
        store.seed_if_empty(records);
        store.add_account(account);
    }
    std::printf("\nAccounts on SQLite: the same register on two services, one without accounts "
                "(everyone served), one with an account whose workers are signed in; reads, "
                "revalidations (If-None-Match, 304) and writes:\n");
    accounts_loads(exe, off, on, account.password_hash, ids_of(records), cert, key);
}

void postgresql_accounts(const std::string &exe, const std::string &base_uri,
                         const std::vector<Record> &records, const std::string &cert,
                         const std::string &key) {
    // Both schemas outlive the services, which accounts_loads stops before it returns, so neither
    // is dropped while a service still uses it.
    const PgSchema off(base_uri, "_off");
    const PgSchema on(base_uri, "_on");
    const brenmoor::service::Account account = bench_account();
    {
        brenmoor::service::PgStore store(off.uri);
        store.seed_if_empty(records);
    }
    {
        brenmoor::service::PgStore store(on.uri);
        store.seed_if_empty(records);
        store.add_account(account);
    }
    std::printf("\nAccounts on PostgreSQL, the same loads:\n");
    accounts_loads(exe, off.uri, on.uri, account.password_hash, ids_of(records), cert, key);
}

} // namespace

// The service's peak and present resident memory in MiB (VmHWM, VmRSS).
std::pair<double, double> resident_mb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    double peak = 0;
    double now = 0;
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmHWM:")) {
            peak = std::atof(line.c_str() + 6) / 1024;
        } else if (line.starts_with("VmRSS:")) {
            now = std::atof(line.c_str() + 6) / 1024;
        }
    }
    return {peak, now};
}

// A register of 100,000 records at 32 connections: list reads alone, then 4 reads to 1 add,
// the list asked for as identity and as gzip, on each store and on the bare server answering
// the same bytes. Then the service's peak resident memory.
void large_register(const std::string &exe, const fs::path &dir, const char *pg_uri,
                    const std::string &cert, const std::string &key) {
    constexpr int records_count = 100000;
    constexpr int conc = 32;
    constexpr auto large_cell_time = std::chrono::milliseconds(5000);
    const std::vector<Record> many = make_records(records_count);
    const std::vector<std::string> ids = ids_of(many);
    const std::string db = (dir / "large.sqlite").string();
    seed(db, many);
    // Empty without a PostgreSQL URI. Declared out here so that the schema lasts until the
    // services below have stopped.
    std::optional<PgSchema> schema;
    if (pg_uri) {
        schema.emplace(pg_uri, "_large");
        brenmoor::service::PgStore store(schema->uri);
        store.seed_if_empty(many);
    }
    std::string identity;
    std::string gzip;
    {
        // This service runs just to supply the two bodies and stops at the end of the block. The
        // bare server is then measured alone, and the services below start afresh with their own
        // peak memory.
        Service service(exe, db, cert, key);
        identity = fetch_list(service.port);
        gzip = fetch_list(service.port, true);
    }
    std::printf("\n%d records, list of %.1f MB, as gzip %.2f MB (%.1f× smaller), at %d "
                "connections, %lld ms per cell; adds: 4 list reads to 1 POST add_one; >2 s: "
                "answers after more than 2 s (wrk's time-out):\n",
                records_count, static_cast<double>(identity.size()) / 1e6,
                static_cast<double>(gzip.size()) / 1e6,
                static_cast<double>(identity.size()) / static_cast<double>(gzip.size()), conc,
                static_cast<long long>(large_cell_time.count()));
    std::printf("%-10s %-8s %-5s | %7s %9s %5s %6s | %7s %7s %7s | %7s %9s | %7s | %s\n", "",
                "list", "load", "req/s", "p99 ms", ">2 s", "failed", "÷ reads", "lists/s",
                "÷ reads", "bare/s", "p99 ms", "÷ bare", "add p50 ms");
    std::fflush(stdout);

    struct Cell {
        Mode mode;
        bool gzip;
    };
    // For each encoding the reads must come before the adds, as the ratios of the adds row are
    // taken from the reads row before it. Results are matched with the bare server's by index.
    const std::array cells{Cell{Mode::Reads, false}, Cell{Mode::Adds, false},
                           Cell{Mode::Reads, true}, Cell{Mode::Adds, true}};
    std::array<Figures, cells.size()> bare;
    {
        Baseline baseline(cert, key, identity, true, gzip);
        for (std::size_t i = 0; i < cells.size(); ++i) {
            bare[i] = load({baseline.port}, cells[i].mode, conc, ids,
                           Caller{{}, "", true, cells[i].gzip}, large_cell_time);
        }
    }
    std::vector<std::pair<const char *, std::string>> stores{{"SQLite", db}};
    if (schema) {
        stores.emplace_back("PostgreSQL", schema->uri);
    }
    for (const auto &[name, register_db] : stores) {
        Service service(exe, register_db, cert, key);
        fetch_list(service.port); // the first build, outside the clock
        double reads_per_second = 0;
        for (std::size_t i = 0; i < cells.size(); ++i) {
            // The records added by the second cell stay in the register, so the gzip cells work on
            // a longer list than the first one did, while the bare server keeps sending the bytes
            // taken at the start.
            const Figures f = load({service.port}, cells[i].mode, conc, ids,
                                   Caller{{}, "", true, cells[i].gzip}, large_cell_time);
            // The divisor for this row and the adds row after it. A reads row thus prints 1.00 in
            // both ratios; with 400 reads per second alone, an adds row of 300 requests, 240 of
            // them lists, prints 0.75 and 0.60.
            if (cells[i].mode == Mode::Reads) {
                reads_per_second = f.per_second;
            }
            const bool adds = cells[i].mode == Mode::Adds;
            std::printf("%-10s %-8s %-5s | %7.1f %9.1f %5zu %6zu | %7.2f %7.1f %7.2f | %7.1f "
                        "%9.1f | %7.2f",
                        name, cells[i].gzip ? "gzip" : "identity", adds ? "adds" : "reads",
                        f.per_second, f.p99_ms, f.over_2s, f.failures,
                        f.per_second / reads_per_second, f.list_reads_per_second,
                        f.list_reads_per_second / reads_per_second, bare[i].per_second,
                        bare[i].p99_ms, f.per_second / bare[i].per_second);
            if (adds) {
                std::printf(" | %6.1f", f.adds_p50_ms);
            }
            std::printf("\n");
            std::fflush(stdout);
        }
        // Must be asked before the Service goes out of scope and its process ends.
        const auto [peak, now] = resident_mb(service.pid);
        // The peak is in MiB and the list in bytes, hence the factor 1048576: 200 MiB beside a
        // list of 20,000,000 bytes prints 10.49.
        std::printf("%-10s peak resident %.0f MiB (%.2f× the list), %.0f MiB at the end\n", name,
                    peak, peak * 1048576 / static_cast<double>(identity.size()), now);
        std::fflush(stdout);
    }
}

// Reads, writes and the mix on one and on two services that share a PostgreSQL register, beside
// the bare server.
void postgresql_loads(const std::string &exe, const std::string &base_uri,
                      const std::vector<Record> &records, const std::string &cert,
                      const std::string &key) {
    // Declared before the services so that it is destroyed after them, when nothing is connected
    // to the schema through them any more.
    const PgSchema schema(base_uri);
    {
        brenmoor::service::PgStore store(schema.uri);
        store.seed_if_empty(records);
    }
    const std::vector<std::string> ids = ids_of(records);
    Service one(exe, schema.uri, cert, key);
    Service two(exe, schema.uri, cert, key);
    // Read before any write, so the bare server answers with the list as it was seeded throughout.
    const std::string body = fetch_list(one.port);
    Baseline baseline(cert, key, body, true);
    std::printf("\nPostgreSQL (a local server on a Unix socket, default settings: each change "
                "synced to disk), the same register and loads; 2 services share one database, "
                "each worker keeps to one of them:\n");
    std::printf("%-7s %5s | %10s %9s | %10s %9s | %10s %9s | %8s %8s\n", "", "conc", "1 svc/s",
                "p99 ms", "2 svc/s", "p99 ms", "bare/s", "p99 ms", "1 / bare", "2 / bare");
    for (const auto &[mode, name] :
         {std::pair{Mode::Reads, "reads"}, std::pair{Mode::Writes, "writes"},
          std::pair{Mode::Mixed, "mixed"}}) {
        for (const int conc : {1, 8, 32}) {
            const Figures a = load({one.port}, mode, conc, ids);
            // With one worker the only port used is the first, so in the rows for concurrency 1
            // this figure comes from service one alone.
            const Figures b = load({one.port, two.port}, mode, conc, ids);
            const Figures bare = load({baseline.port}, mode, conc, ids);
            std::printf("%-7s %5d | %10.0f %9.2f | %10.0f %9.2f | %10.0f %9.2f | %8.2f %8.2f%s\n",
                        name, conc, a.per_second, a.p99_ms, b.per_second, b.p99_ms, bare.per_second,
                        bare.p99_ms, a.per_second / bare.per_second, b.per_second / bare.per_second,
                        a.failures + b.failures + bare.failures ? "  (failed requests!)" : "");
            std::fflush(stdout);
        }
    }
}

int main(int argc, char **argv) {
    // Writing to a connection that the other side has closed then fails with an error instead of
    // ending the program. An ignored signal stays ignored across fork and exec, so the services
    // start with this setting as well.
    signal(SIGPIPE, SIG_IGN);
    bool postgresql_only = false;
    bool accounts_only = false;
    bool large_only = false;
    std::string exe = BRENMOOR_SERVICE_EXE;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--postgresql-only") {
            postgresql_only = true;
        } else if (std::string(argv[i]) == "--accounts-only") {
            accounts_only = true;
        } else if (std::string(argv[i]) == "--large-only") {
            large_only = true;
        } else {
            // Whatever is not one of the three options is taken as the executable's path, a
            // mistyped option too. The last one given wins.
            exe = argv[i];
        }
    }
    // Null when the variable is not set, and that is the test used everywhere below for leaving
    // PostgreSQL out.
    const char *pg_uri = std::getenv("BRENMOOR_TEST_PG_URI");
    // The process number gives each run its own directory, so that two runs at once do not share
    // databases.
    const fs::path dir = fs::temp_directory_path() / ("bench_service-" + std::to_string(getpid()));
    fs::create_directories(dir);
    // The tests' P-256 certificate for localhost and 127.0.0.1.
    const fs::path pki = testsupport::write_test_pki((dir / "pki").string());
    const std::string cert = (pki / "localhost.pem").string();
    const std::string key = (pki / "localhost.key").string();

    // An exception unwinds the blocks inside first, which stops their services and bare servers,
    // and only then does the handler remove the directory with the databases.
    try {
        // Tested first, so --large-only wins over the other two options. Each early return removes
        // the directory itself, as nothing else does.
        if (large_only) {
            large_register(exe, dir, pg_uri, cert, key);
            fs::remove_all(dir);
            return 0;
        }
        // Reads, writes and the mix on a register of 1,000 records.
        const std::vector<Record> records = make_records(1000);
        const std::vector<std::string> ids = ids_of(records);
        const std::string db = (dir / "load.sqlite").string();
        seed(db, records);
        if (postgresql_only || accounts_only) {
            if (postgresql_only && !pg_uri) {
                throw std::runtime_error("--postgresql-only needs BRENMOOR_TEST_PG_URI");
            }
            // --postgresql-only wins if both options are given. The account loads on PostgreSQL
            // belong to both, and with --accounts-only they are left out quietly when there is no
            // URI.
            if (postgresql_only) {
                postgresql_loads(exe, pg_uri, records, cert, key);
            } else {
                sqlite_accounts(exe, dir, records, cert, key);
            }
            if (pg_uri) {
                postgresql_accounts(exe, pg_uri, records, cert, key);
            }
            fs::remove_all(dir);
            return 0;
        }
        {
            Service service(exe, db, cert, key);
            // Taken before the writes begin, so the bare server goes on sending the seeded list
            // while the service's own changes.
            const std::string body = fetch_list(service.port);
            Baseline baseline(cert, key, body, true);
            std::printf("Register of %zu records, list of %.0f KB; %lld ms per cell; writes are "
                        "updates (each synced to disk by the service); the mix is 9 reads to 1 "
                        "write.\n",
                        records.size(), static_cast<double>(body.size()) / 1000,
                        static_cast<long long>(cell_time.count()));
            std::printf("%-7s %5s | %10s %9s | %10s %9s | %8s %8s\n", "", "conc", "service/s",
                        "p99 ms", "bare/s", "p99 ms", "req/s ×", "p99 ×");
            for (const auto &[mode, name] :
                 {std::pair{Mode::Reads, "reads"}, std::pair{Mode::Writes, "writes"},
                  std::pair{Mode::Mixed, "mixed"}}) {
                for (const int conc : {1, 8, 32, 128}) {
                    // Called without a Caller, so the workers connect inside the measured time, on
                    // the service and on the bare server alike.
                    const Figures s = load({service.port}, mode, conc, ids);
                    const Figures b = load({baseline.port}, mode, conc, ids);
                    std::printf("%-7s %5d | %10.0f %9.2f | %10.0f %9.2f | %8.2f %8.2f%s\n", name,
                                conc, s.per_second, s.p99_ms, b.per_second, b.p99_ms,
                                s.per_second / b.per_second, s.p99_ms / b.p99_ms,
                                s.failures + b.failures ? "  (failed requests!)" : "");
                    std::fflush(stdout);
                }
            }
        }

        // The service and the bare server of the block above have stopped by now, so they take no
        // time from these figures.
        sqlite_accounts(exe, dir, records, cert, key);

        if (pg_uri) {
            postgresql_loads(exe, pg_uri, records, cert, key);
            postgresql_accounts(exe, pg_uri, records, cert, key);
        } else {
            std::printf("\n(BRENMOOR_TEST_PG_URI is not set: no PostgreSQL figures)\n");
        }

        // A small answer on a kept-alive connection, from a client that leaves Nagle on.
        {
            const std::vector<Record> few = make_records(20);
            const std::string small_db = (dir / "small.sqlite").string();
            seed(small_db, few);
            Service service(exe, small_db, cert, key);
            const std::string body = fetch_list(service.port);
            // The same bytes with cpp-httplib's default transport settings and with the tuned
            // ones. The difference between the two rows shows what the settings alone change.
            Baseline plain(cert, key, body, false);
            Baseline tuned(cert, key, body, true);
            const auto get = [](httplib::SSLClient &c) {
                return c.Get(list_path.c_str());
            };
            std::printf("\nOne kept-alive connection, %zu-byte list, 200 requests one after "
                        "another:\n",
                        body.size());
            for (const auto &[name, port] :
                 {std::pair{"service", service.port},
                  std::pair{"bare httplib, defaults (Nagle on)", plain.port},
                  std::pair{"bare httplib, TCP_NODELAY", tuned.port}}) {
                const Figures f = sequential(port, 200, get);
                std::printf("  %-36s mean %7.2f ms   p99 %7.2f ms%s\n", name, f.mean_ms, f.p99_ms,
                            f.failures ? "  (failed requests!)" : "");
            }
        }

        // A large list: built after a write, then kept until the next one.
        {
            const std::vector<Record> many = make_records(100000);
            const std::string big_db = (dir / "big.sqlite").string();
            seed(big_db, many);
            Service service(exe, big_db, cert, key);
            const std::string body = fetch_list(service.port);
            // Keeps the list as seeded, while the renames below change the service's.
            Baseline baseline(cert, key, body, true);
            // Each GET here follows a write on another connection, outside the timing.
            auto writer = client(service.port);
            std::vector<double> ms;
            auto reader = client(service.port);
            // Each round updates another record, so five different IDs are renamed.
            for (std::size_t i = 0; i < 5; ++i) {
                // Put returns when the answer has arrived, so the service has dealt with the write
                // before the clock starts for the GET.
                writer->Put((update_prefix + many[i].id).c_str(),
                            R"({"NAME":"改名","SAFE":0,"NOTES":""})", "application/json");
                const Clock::time_point t0 = Clock::now();
                const httplib::Result r = reader->Get(list_path.c_str());
                if (r && r->status == 200) {
                    ms.push_back(
                        std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
                }
            }
            // The 1 stands in for a duration that is not measured, so per_second means nothing
            // here; the mean is the figure used. Rounds without a 200 are passed as failures.
            const Figures after_write = summarise(ms, 1, 5 - ms.size());
            const auto get = [](httplib::SSLClient &s) {
                return s.Get(list_path.c_str());
            };
            // The last GET of the loop came after the last write, so the list has already been
            // built when this starts. The new connection's handshakes are part of the first of the
            // ten times, here and for the bare server.
            const Figures kept = sequential(service.port, 10, get);
            const Figures bare = sequential(baseline.port, 10, get);
            std::printf("\n%zu records, list of %.1f MB, one request at a time:\n", many.size(),
                        static_cast<double>(body.size()) / 1e6);
            std::printf("  %-36s mean %7.1f ms\n", "service, first GET after a write",
                        after_write.mean_ms);
            std::printf("  %-36s mean %7.1f ms\n", "service, GET of the kept list", kept.mean_ms);
            std::printf("  %-36s mean %7.1f ms\n", "bare httplib, same bytes", bare.mean_ms);
        }

        // Outside the block above, so that the service and the bare server with the other large
        // list are gone before this one's cells run.
        large_register(exe, dir, pg_uri, cert, key);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "bench_service: %s\n", e.what());
        fs::remove_all(dir);
        return 1;
    }
    fs::remove_all(dir);
    return 0;
}

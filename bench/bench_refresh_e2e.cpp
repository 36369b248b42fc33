// Refresh against the real brenmoor-service on loopback, with a seeded register: the time from
// a click on Refresh until the table has painted the new rows, and the longest stall of the
// GUI thread in between (the largest gap between ticks of a 1 ms timer).
//
//   bench_refresh_e2e [--records=100000] [--rounds=5]
//
// It measures the window as it is wired (its worker reads the answer into a table and hands
// it to update_table()), and beside it the bare data path without the window's request
// handling: an HTTP session and decode_record_list() on a thread of their own.
#include "common/http_session.h"
#include "common/record_list.h"
#include "components/main_interface.h"
#include "components/main_window.h"
#include "process_memory.h"
#include "record_gen.h"
#include "service_process.h"
#include "test_pki.h"

#include "fluent/push_button.h"
#include "fluent/table_view.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <curl/curl.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

bool seed(const QString &path, int count) {
    sqlite3 *db = nullptr;
    if (sqlite3_open(path.toUtf8().constData(), &db) != SQLITE_OK) {
        return false;
    }
    // The service's own table.
    const char *schema = "CREATE TABLE IF NOT EXISTS extensions ("
                         " ID TEXT NOT NULL PRIMARY KEY CHECK (ID <> ''),"
                         " NAME TEXT NOT NULL CHECK (NAME <> ''),"
                         " SAFE INTEGER NOT NULL CHECK (SAFE IN (1, 0, -1, -2)),"
                         " UPDATE_DATE TEXT NOT NULL, NOTES TEXT NOT NULL) STRICT";
    bool ok = sqlite3_exec(db, schema, nullptr, nullptr, nullptr) == SQLITE_OK &&
              sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_stmt *insert = nullptr;
    ok =
        ok && sqlite3_prepare_v2(db, "INSERT OR IGNORE INTO extensions VALUES (?1, ?2, ?3, ?4, ?5)",
                                 -1, &insert, nullptr) == SQLITE_OK;
    benchgen::Generator gen;
    for (int i = 0; ok && i < count; ++i) {
        const benchgen::Record r = gen.next();
        // IDs are the key: a number makes each one unique.
        const QByteArray id = (r.id.left(52) + u'-' + QString::number(i)).toUtf8();
        const QByteArray name = r.name.toUtf8();
        const QByteArray date = r.date.toUtf8();
        const QByteArray notes = r.notes.toUtf8();
        sqlite3_bind_text(insert, 1, id.constData(), int(id.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 2, name.constData(), int(name.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int(insert, 3, r.safe);
        sqlite3_bind_text(insert, 4, date.constData(), int(date.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 5, notes.constData(), int(notes.size()), SQLITE_TRANSIENT);
        ok = sqlite3_step(insert) == SQLITE_DONE;
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

// Watches the GUI thread: the gaps between ticks of a 1 ms timer, and the first paint of the
// table after its model was reset.
class Probe : public QObject {
public:
    explicit Probe(MainInterface *page)
        : page(page) {
        clock.start();
        ticker.setTimerType(Qt::PreciseTimer);
        ticker.setInterval(1);
        connect(&ticker, &QTimer::timeout, this, [this] {
            const qint64 now = clock.nsecsElapsed();
            longest_gap = std::max(longest_gap, now - last_tick);
            last_tick = now;
        });
        connect(page->ext_model, &QAbstractItemModel::modelReset, this, [this] { reset = true; });
        page->tbv_m->viewport()->installEventFilter(this);
    }

    // Runs `start`, then waits for the first paint after a reset; returns {ms, stall ms}.
    template <typename Start> std::pair<double, double> measure(Start start) {
        reset = false;
        painted_at = -1;
        longest_gap = 0;
        QEventLoop loop;
        done = &loop;
        ticker.start();
        const qint64 t0 = clock.nsecsElapsed();
        last_tick = t0;
        start();
        QTimer::singleShot(120'000, &loop, &QEventLoop::quit);
        loop.exec();
        ticker.stop();
        done = nullptr;
        if (painted_at < 0) {
            return {-1, -1};
        }
        return {double(painted_at - t0) / 1e6, double(longest_gap) / 1e6};
    }

    bool eventFilter(QObject *, QEvent *event) override {
        if (event->type() == QEvent::Paint && reset && painted_at < 0 && done &&
            page->fil_model->rowCount() > 0) {
            painted_at = clock.nsecsElapsed();
            // The stall that ends in this paint counts too.
            longest_gap = std::max(longest_gap, painted_at - last_tick);
            QTimer::singleShot(0, done, &QEventLoop::quit);
        }
        return false;
    }

private:
    MainInterface *page;
    QElapsedTimer clock;
    QTimer ticker;
    qint64 last_tick = 0;
    qint64 longest_gap = 0;
    qint64 painted_at = -1;
    bool reset = false;
    QEventLoop *done = nullptr;
};

// The list read the intended way: its own HTTP session and reader on a thread of their own.
class Fetcher : public QObject {
public:
    Fetcher(HttpSession::Options options, QByteArray url, ExtensionsDataTable *model)
        : options(std::move(options))
        , url(std::move(url))
        , model(model) {}

    void fetch() {
        if (!session) {
            session = std::make_unique<HttpSession>(options);
        }
        HttpResponse response = session->perform("GET", url);
        DecodedRecordList decoded = decode_record_list(std::move(response.body));
        QMetaObject::invokeMethod(model, "update_table", Qt::QueuedConnection,
                                  Q_ARG(RecordTableRef, decoded.table));
    }

    void close() { session.reset(); }

private:
    HttpSession::Options options;
    QByteArray url;
    ExtensionsDataTable *model;
    std::unique_ptr<HttpSession> session;
};

// Resident set and its high-water mark, in MB.
std::pair<double, double> memory_mb() {
    const auto [rss, hwm] = benchmem::resident_and_peak_kb();
    return {double(rss) / 1024, double(hwm) / 1024};
}

// The peak during each Refresh and the resident set after it, both above the process before
// the window: the median ratio.
struct Peaks {
    double base = 0;
    std::vector<double> ratios;
    double resident_after = 0;

    template <typename Work> void around(Work work) {
        benchmem::forget_peak();
        work();
        QCoreApplication::processEvents(); // the old table goes
        const auto [rss, hwm] = memory_mb();
        resident_after = rss - base;
        ratios.push_back((hwm - base) / (rss - base));
    }
    void print(const char *what) const {
        if (ratios.empty()) {
            return;
        }
        std::vector<double> sorted = ratios;
        std::sort(sorted.begin(), sorted.end());
        std::printf("  %-44s peak during a Refresh / resident after: %.2f x (median; %.2f .. "
                    "%.2f), resident after %.0f MB above the process before the window\n",
                    what, sorted[sorted.size() / 2], sorted.front(), sorted.back(), resident_after);
    }
};

void report(const char *what, const std::vector<std::pair<double, double>> &rounds) {
    std::vector<double> times;
    std::vector<double> stalls;
    for (const auto &[t, s] : rounds) {
        times.push_back(t);
        stalls.push_back(s);
    }
    // Rounds that saw no reset do not count.
    times.erase(std::remove(times.begin(), times.end(), -1.0), times.end());
    stalls.erase(std::remove(stalls.begin(), stalls.end(), -1.0), stalls.end());
    if (times.empty()) {
        std::printf("  %-44s no round read the list again\n", what);
        return;
    }
    std::sort(times.begin(), times.end());
    std::sort(stalls.begin(), stalls.end());
    std::printf("  %-44s click -> painted %8.1f ms (median; %.1f .. %.1f)   longest GUI stall "
                "%7.1f ms (median; worst %.1f); %zu of %zu rounds\n",
                what, times[times.size() / 2], times.front(), times.back(),
                stalls[stalls.size() / 2], stalls.back(), times.size(), rounds.size());
}

} // namespace

int main(int argc, char **argv) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir tmp;
    qputenv("HOME", tmp.path().toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", (tmp.path() + "/.config").toLocal8Bit());
    QApplication app(argc, argv);
    int records = 100'000;
    int rounds = 5;
    for (const QString &arg : QCoreApplication::arguments().mid(1)) {
        if (arg.startsWith(QLatin1String("--records="))) {
            records = arg.mid(10).toInt();
        } else if (arg.startsWith(QLatin1String("--rounds="))) {
            rounds = arg.mid(9).toInt();
        }
    }

    const QString pki = testsupport::write_service_pki(tmp.path());
    const QString db = tmp.filePath("register.sqlite");
    if (!seed(db, records)) {
        std::fprintf(stderr, "cannot seed %s\n", qPrintable(db));
        return 1;
    }
    QProcess service;
    QByteArray out;
    const int port =
        testsupport::start_service(service, QStringLiteral(BRENMOOR_SERVICE_EXE),
                                   {"--port", "0", "--db", db, "--cert", pki + "/localhost.pem",
                                    "--key", pki + "/localhost.key"},
                                   tmp.filePath("service.log"), &out);
    if (port == 0) {
        std::fprintf(stderr, "the service did not start: %s\n", out.constData());
        return 1;
    }
    const QString base =
        QStringLiteral("https://localhost:%1").arg(port) + protocol_text(protocol::base_path);

    ApiWorker::Options options;
    options.base_url = base;
    options.extra_ca_pem = QByteArray::fromStdString(testsupport::test_pki().ca_cert_pem);
    Peaks window_peaks;
    window_peaks.base = memory_mb().first;
    Peaks bare_peaks = window_peaks;
    MainWindow window(QStringLiteral("插件Brenmoor 1.0.0"), 1000, 760, options);
    window.show();
    MainInterface *page = window.main_interface;
    Probe probe(page);
    // The first list, asked for at start, is in before anything is timed.
    {
        QElapsedTimer wait;
        wait.start();
        while (page->ext_model->rowCount() < records && wait.elapsed() < 120'000) {
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
        }
        QCoreApplication::processEvents();
    }
    std::printf("Refresh of %d records from brenmoor-service on loopback (offscreen window)\n",
                records);

    // The service answers a Refresh of an unchanged register "not modified", and the window
    // keeps its rows; so does one that the live list has brought up to date. Each round adds
    // an entry first, as someone else would have, and clicks at once, so that the click reads
    // the whole list again (a round that the feed outran counts as missing: -1).
    HttpSession writer(options);
    const QByteArray add_url = (base + QStringLiteral("/add_one")).toUtf8();
    std::vector<std::pair<double, double>> as_wired;
    for (int i = 0; i < rounds; ++i) {
        const QByteArray entry = QStringLiteral("{\"ID\":\"bench-refresh-%1\",\"NAME\":\"基准\","
                                                "\"SAFE\":1,\"NOTES\":\"\"}")
                                     .arg(i)
                                     .toUtf8();
        const HttpResponse added = writer.perform("POST", add_url, &entry);
        if (added.status / 100 != 2) {
            std::fprintf(stderr, "add_one answered %d\n", int(added.status));
            return 1;
        }
        window_peaks.around(
            [&] { as_wired.push_back(probe.measure([&] { page->pbn_refresh->click(); })); });
        QCoreApplication::processEvents();
    }
    report("window: worker reads, update_table", as_wired);
    window_peaks.print("window: worker reads, update_table");

    QThread reader_thread;
    reader_thread.start();
    HttpSession::Options session_options = options;
    Fetcher fetcher(session_options, (base + QStringLiteral("/query_all")).toUtf8(),
                    page->ext_model);
    fetcher.moveToThread(&reader_thread);
    std::vector<std::pair<double, double>> proposed;
    for (int i = 0; i < rounds + 1; ++i) {
        std::pair<double, double> figure;
        bare_peaks.around([&] {
            figure = probe.measure(
                [&] { QMetaObject::invokeMethod(&fetcher, [&] { fetcher.fetch(); }); });
        });
        if (i > 0) { // the first one opens its connection
            proposed.push_back(figure);
        } else {
            bare_peaks.ratios.clear();
        }
        QCoreApplication::processEvents();
    }
    report("bare: session + reader on a thread", proposed);
    bare_peaks.print("bare: session + whole body read");
    QMetaObject::invokeMethod(
        &fetcher, [&] { fetcher.close(); }, Qt::BlockingQueuedConnection);
    reader_thread.quit();
    reader_thread.wait();

    ::kill(pid_t(service.processId()), SIGTERM);
    service.waitForFinished(15000);
    return 0;
}

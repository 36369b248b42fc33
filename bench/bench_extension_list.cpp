// The list page's data path on large registers, ours beside a plain Qt implementation of the
// same behaviour (QJsonDocument + toVariant, a QList<QVariantMap> model converting in data(),
// a QSortFilterProxyModel that only filters), in the same run, on the same generated records.
//
//   bench_extension_list [--million] [--sizes=1000,10000,100000] [--decode-only]
//
// --decode-only times the reading and measures memory only (plain Qt's sorts at a million
// take minutes).
//
// Memory is measured in child processes of this program, one per path, so that neither sees
// the other's heap.
#include "common/record_list.h"
#include "common/utils.h"
#include "components/main_interface.h"
#include "plain_list.h"
#include "process_memory.h"
#include "record_gen.h"
#include "timing.h"

#include <QApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QSortFilterProxyModel>
#include <QTemporaryFile>
#include <QThreadPool>
#include <QTimeZone>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

namespace {

// --- The plain Qt implementation ------------------------------------------------------------

QString plain_iso2custom(const QString &iso) {
    static const QTimeZone new_york("America/New_York");
    QDateTime t = QDateTime::fromString(iso, Qt::ISODateWithMs);
    if (!t.isValid()) {
        return iso;
    }
    if (t.timeSpec() == Qt::LocalTime) {
        t.setTimeZone(QTimeZone::utc());
    }
    return t.toTimeZone(new_york).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

// Qt's own time conversion in the cells, as a plain implementation would have it.
class PlainTable : public plainqt::ListModel {
public:
    PlainTable()
        : ListModel(&plain_iso2custom) {}
};

using PlainProxy = plainqt::SearchProxy;

// --- Measuring ----------------------------------------------------------------------------------

using benchtime::median;
using benchtime::ms;

std::vector<double> times_ms(int runs, const std::function<void()> &prepare,
                             const std::function<void()> &work) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        prepare();
        times.push_back(ms(work));
    }
    return times;
}

double median_ms(int runs, const std::function<void()> &prepare,
                 const std::function<void()> &work) {
    return median(times_ms(runs, prepare, work));
}

void row(const char *figure, double plain, double ours, const char *unit) {
    const char *format = unit[0] == 'x' ? "  %-46s %12.2f %12.2f %-3s %8.3f\n"
                                        : "  %-46s %12.1f %12.1f %-3s %8.3f\n";
    if (plain > 0) {
        std::printf(format, figure, plain, ours, unit, ours / plain);
    } else {
        std::printf("  %-46s %12s %12.1f %-3s %8s\n", figure, "-", ours, unit, "-");
    }
}

// In a child process: load the list from `path` by one path and report memory. With
// `refresh`, the list is loaded once, then read again while the first table is still shown
// (as the window does at a Refresh) and handed over; the peak is that of the second load.
int memory_child(const QString &which, const QString &path, bool refresh) {
    const long base = benchmem::resident_and_peak_kb().first;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return 2;
    }
    int rows = 0;
    if (which == QLatin1String("arriving")) {
        // As the worker reads the answer from the network: 16 KiB at a time (libcurl's pieces),
        // never the whole body, beside the table shown before.
        auto *model = new ExtensionsDataTable;
        auto *proxy = new SafeFilterProxyModel;
        proxy->setSourceModel(model);
        proxy->set_accepted_status(SAFE);
        proxy->sort(0, Qt::DescendingOrder);
        RecordTableRef shown;
        for (int load = 0; load < (refresh ? 2 : 1); ++load) {
            if (load == 1) {
                benchmem::forget_peak();
                file.seek(0);
            }
            RecordListReader reader({}, shown);
            reader.expect(std::size_t(file.size()));
            char piece[16384];
            for (qint64 got; (got = file.read(piece, sizeof piece)) > 0;) {
                reader.feed(QByteArrayView(piece, qsizetype(got)));
            }
            RecordTableRef table = reader.finish().table;
            model->update_table(table);
            shown = table;
            rows = proxy->rowCount();
            table->build_keys();
            QThreadPool::globalInstance()->waitForDone();
        }
    } else if (which == QLatin1String("ours")) {
        auto *model = new ExtensionsDataTable;
        auto *proxy = new SafeFilterProxyModel;
        proxy->setSourceModel(model);
        proxy->set_accepted_status(SAFE);
        proxy->sort(0, Qt::DescendingOrder);
        for (int load = 0; load < (refresh ? 2 : 1); ++load) {
            if (load == 1) {
                benchmem::forget_peak();
                file.seek(0);
            }
            RecordTableRef table = decode_record_list(file.readAll()).table;
            model->update_table(table);
            rows = proxy->rowCount();
            // Keys worked out after the hand-over count too, and so does their working memory
            // until the pool's thread has let go of it.
            table->build_keys();
            QThreadPool::globalInstance()->waitForDone();
        }
    } else {
        auto *model = new PlainTable;
        auto *proxy = new PlainProxy;
        proxy->setSourceModel(model);
        proxy->sort(0, Qt::DescendingOrder);
        for (int load = 0; load < (refresh ? 2 : 1); ++load) {
            if (load == 1) {
                benchmem::forget_peak();
                file.seek(0);
            }
            const QVariantList list = QJsonDocument::fromJson(file.readAll()).toVariant().toList();
            model->update_data(list);
            rows = proxy->rowCount();
        }
    }
    const auto [rss, hwm] = benchmem::resident_and_peak_kb();
    std::printf("%ld %ld %ld %d\n", base, rss, hwm, rows);
    return 0;
}

struct Memory {
    double resident = -1; // per record, after loading
    double peak = -1;     // per record, while loading
};

Memory measure_memory(const QString &which, const QString &path, int n, bool refresh) {
    QProcess child;
    QStringList args{QStringLiteral("--memory-child"), which, path};
    if (refresh) {
        args << QStringLiteral("--refresh");
    }
    child.start(QCoreApplication::applicationFilePath(), args);
    if (!child.waitForFinished(-1) || child.exitCode() != 0) {
        return {};
    }
    const QList<QByteArray> f = child.readAllStandardOutput().trimmed().split(' ');
    if (f.size() < 3) {
        return {};
    }
    const double base = f[0].toDouble();
    return {(f[1].toDouble() - base) * 1024 / n, (f[2].toDouble() - base) * 1024 / n};
}

void memory_rows(const QByteArray &body, int n) {
    QTemporaryFile file;
    if (!file.open()) {
        return;
    }
    file.write(body);
    file.flush();
    const QString path = file.fileName();
    const Memory plain = measure_memory(QStringLiteral("plain"), path, n, false);
    const Memory ours = measure_memory(QStringLiteral("ours"), path, n, false);
    row("resident memory per record after loading", plain.resident, ours.resident, "B");
    row("peak memory per record while loading", plain.peak, ours.peak, "B");
    row("  peak / resident after (first load)", plain.peak / plain.resident,
        ours.peak / ours.resident, "x");
    const Memory plain_refresh = measure_memory(QStringLiteral("plain"), path, n, true);
    const Memory ours_refresh = measure_memory(QStringLiteral("ours"), path, n, true);
    row("peak per record during a Refresh", plain_refresh.peak, ours_refresh.peak, "B");
    row("  peak / resident after (Refresh)", plain_refresh.peak / plain_refresh.resident,
        ours_refresh.peak / ours_refresh.resident, "x");
    // As the worker reads it: while it arrives, beside the table shown.
    const Memory arriving = measure_memory(QStringLiteral("arriving"), path, n, false);
    const Memory arriving_refresh = measure_memory(QStringLiteral("arriving"), path, n, true);
    std::printf("  read as it arrives (16 KiB pieces):\n");
    row("  resident memory per record after loading", plain.resident, arriving.resident, "B");
    row("  peak / resident after (first load)", plain.peak / plain.resident,
        arriving.peak / arriving.resident, "x");
    row("  peak / resident after (Refresh)", plain_refresh.peak / plain_refresh.resident,
        arriving_refresh.peak / arriving_refresh.resident, "x");
}

// The answer as the worker reads it from the network: in libcurl's pieces of 16 KiB, beside
// the table shown before (or none).
RecordTableRef read_arriving(const QByteArray &body, const RecordTableRef &earlier) {
    RecordListReader reader({}, earlier);
    reader.expect(std::size_t(body.size()));
    for (qsizetype at = 0; at < body.size(); at += 16384) {
        reader.feed(QByteArrayView(body).sliced(at, std::min<qsizetype>(16384, body.size() - at)));
    }
    return reader.finish().table;
}

// Reading the answer, ours beside Qt's reader: the first load, then the median of the rest.
RecordTableRef decode_rows(const QByteArray &body, int runs, int plain_runs,
                           QVariantList &plain_list) {
    const double plain_decode = median_ms(
        plain_runs, [&] { plain_list.clear(); },
        [&] { plain_list = QJsonDocument::fromJson(body).toVariant().toList(); });
    RecordTableRef table;
    QByteArray copy;
    // The first pays for pages the process has not touched lately, which on a virtual
    // machine can cost more than the reading itself.
    std::vector<double> decodes = times_ms(
        std::max(runs, 5),
        [&] {
            table.reset();
            copy = QByteArray(body.constData(), body.size());
        },
        [&] { table = decode_record_list(std::move(copy)).table; });
    const double first = decodes.front();
    decodes.erase(decodes.begin());
    row("decode the list answer (worker), median", plain_decode, median(decodes), "ms");
    row("  ours: the first of those loads", plain_decode, first, "ms");
    // What the background does after the hand-over: the other columns' keys.
    const double keys = ms([&] { table->build_keys(); });
    row("  ours: then the other columns' keys (background)", 0, keys, "ms");

    // As the worker reads it from the network, in libcurl's pieces: a first load, and a Refresh
    // of the same list beside the table shown.
    RecordTableRef arrived;
    std::vector<double> first_loads = times_ms(
        std::max(runs, 5), [&] { arrived.reset(); },
        [&] { arrived = read_arriving(body, nullptr); });
    const double first_arrival = first_loads.front();
    first_loads.erase(first_loads.begin());
    row("read as it arrives (16 KiB pieces), median", plain_decode, median(first_loads), "ms");
    row("  the first of those", plain_decode, first_arrival, "ms");
    RecordTableRef again;
    const double refresh = median_ms(
        std::max(runs, 5), [&] { again.reset(); }, [&] { again = read_arriving(body, arrived); });
    row("  a Refresh beside the table shown, median", plain_decode, refresh, "ms");
    return table;
}

void run_size(int n, bool decode_only) {
    const QByteArray body = benchgen::make_json(n);
    std::printf("\n%d records: %.1f MB of JSON, %.0f B a record\n", n, body.size() / 1e6,
                double(body.size()) / n);
    std::printf("  %-46s %12s %12s %-3s %8s\n", "", "plain Qt", "ours", "", "ratio");
    const bool large = n >= 1'000'000;
    const int runs = n <= 10'000 ? 7 : (large ? 1 : 3);
    const int plain_runs = n <= 10'000 ? 5 : 1;

    // Decoding, on the worker thread in the program.
    QVariantList plain_list;
    RecordTableRef table = decode_rows(body, runs, plain_runs, plain_list);
    if (decode_only) {
        table.reset();
        plain_list.clear();
        memory_rows(body, n);
        return;
    }
    QVariantList ours_list;
    const double to_list = median_ms(
        runs, [&] { ours_list.clear(); }, [&] { ours_list = table->to_variant_list(); });
    row("  ours: the QVariantList for the signal, on top", 0, to_list, "ms");

    // Loading: one reset, filter, the default sort (column 0 descending).
    PlainTable plain_model;
    PlainProxy plain_proxy;
    plain_proxy.setSourceModel(&plain_model);
    plain_proxy.sort(0, Qt::DescendingOrder);
    ExtensionsDataTable model;
    SafeFilterProxyModel proxy;
    proxy.setSourceModel(&model);
    proxy.set_accepted_status(SAFE);
    proxy.sort(0, Qt::DescendingOrder);
    const double plain_load = median_ms(
        plain_runs, [&] { plain_model.update_data({}); },
        [&] {
            plain_model.update_data(plain_list);
            (void)plain_proxy.rowCount();
        });
    const double ours_load = median_ms(
        runs, [&] { model.update_table(nullptr); },
        [&] {
            model.update_table(table);
            (void)proxy.rowCount();
        });
    row("update_data + filter + default sort (GUI)", plain_load, ours_load, "ms");
    const double ours_load_list = median_ms(
        runs, [&] { model.update_table(nullptr); },
        [&] {
            model.update_data(ours_list);
            (void)proxy.rowCount();
        });
    row("  ours, given a QVariantList (table built here)", plain_load, ours_load_list, "ms");

    // Sorting by each column, both ways; the worst counts.
    double plain_sort = 0;
    double ours_sort = 0;
    int worst_column = 0;
    for (int column = 0; column < 5; ++column) {
        for (const auto order : {Qt::AscendingOrder, Qt::DescendingOrder}) {
            const double t = ms([&] { proxy.sort(column, order); });
            if (t > ours_sort) {
                ours_sort = t;
                worst_column = column;
            }
            // Qt's sort converts the shown times on every comparison: at a million rows
            // only the text columns are timed one way, which leaves its figure too low.
            if (!large || (order == Qt::AscendingOrder && column != 3)) {
                plain_sort = std::max(plain_sort, ms([&] { plain_proxy.sort(column, order); }));
            }
        }
    }
    row("sort by a column (worst of 5 x 2 ways)", plain_sort, ours_sort, "ms");
    std::printf("  %-46s column %d\n", "  ours: worst column", worst_column);

    // One pill off, then on again, in the default order.
    proxy.sort(0, Qt::DescendingOrder);
    plain_proxy.sort(0, Qt::DescendingOrder);
    const QList<int> three{1, 0, -1};
    const double plain_pill = median_ms(
        plain_runs, [] {},
        [&] {
            plain_proxy.set_marks(three);
            plain_proxy.set_marks(SAFE);
        });
    const double ours_pill = median_ms(
        runs, [] {},
        [&] {
            proxy.set_accepted_status(three);
            proxy.set_accepted_status(SAFE);
        });
    row("one pill off, then on", plain_pill, ours_pill, "ms");

    // A search as typed (after the field's short pause), then the field cleared: the worst of
    // a Latin word found in many rows, a Chinese one, and two words.
    double plain_search = 0;
    double ours_search = 0;
    for (const QString &query :
         {QStringLiteral("com"), QStringLiteral("插件"), QStringLiteral("org 工具")}) {
        plain_search = std::max(plain_search, median_ms(
                                                  plain_runs, [] {},
                                                  [&] {
                                                      plain_proxy.set_search(query);
                                                      plain_proxy.set_search({});
                                                  }));
        ours_search = std::max(ours_search, median_ms(
                                                runs, [] {},
                                                [&] {
                                                    proxy.set_search_text(query);
                                                    proxy.set_search_text({});
                                                }));
    }
    row("search, then clear (worst of 3 queries)", plain_search, ours_search, "ms");

    // Converting a time: on nothing's sort path any more, but every shown date cell uses it.
    if (n <= 10'000) {
        QStringList times;
        benchgen::Generator gen(7);
        for (int i = 0; i < 1000; ++i) {
            times << gen.next().date;
        }
        const int calls = 200'000;
        QString sink;
        const double plain_ns = ms([&] {
                                    for (int i = 0; i < calls; ++i) {
                                        sink = plain_iso2custom(times[i % 1000]);
                                    }
                                }) *
                                1e6 / calls;
        const double ours_ns = ms([&] {
                                   for (int i = 0; i < calls; ++i) {
                                       sink = ExtensionsDataTable::iso2custom(times[i % 1000]);
                                   }
                               }) *
                               1e6 / calls;
        row("iso2custom per call", plain_ns, ours_ns, "ns");
    }

    table.reset();
    ours_list.clear();
    plain_list.clear();
    model.update_table(nullptr);
    plain_model.update_data({});

    memory_rows(body, n);
}

} // namespace

int main(int argc, char **argv) {
    if (argc >= 4 && qstrcmp(argv[1], "--memory-child") == 0) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        QApplication app(argc, argv);
        return memory_child(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]),
                            argc == 5 && qstrcmp(argv[4], "--refresh") == 0);
    }
    QApplication app(argc, argv); // the model hands out the widget layer's icons
    if (argc == 2 && qstrncmp(argv[1], "--profile=", 10) == 0) {
        // Ours alone, for perf: a first load, then two more.
        const QByteArray body = benchgen::make_json(std::atoi(argv[1] + 10));
        for (int i = 0; i < 3; ++i) {
            const double t = ms([&] {
                decode_record_list(QByteArray(body.constData(), body.size())).table->build_keys();
            });
            std::printf("%.1f ms\n", t);
        }
        return 0;
    }
    if (argc == 2 && qstrncmp(argv[1], "--profile-arriving=", 19) == 0) {
        // Ours alone, read as it arrives, for perf: a first load, then two Refreshes.
        const QByteArray body = benchgen::make_json(std::atoi(argv[1] + 19));
        RecordTableRef shown;
        for (int i = 0; i < 3; ++i) {
            const double t = ms([&] {
                shown = read_arriving(body, shown);
                shown->build_keys();
            });
            std::printf("%.1f ms\n", t);
        }
        return 0;
    }
    std::vector<int> sizes{1'000, 10'000, 100'000};
    bool decode_only = false;
    for (const QString &arg : QCoreApplication::arguments().mid(1)) {
        if (arg == QLatin1String("--decode-only")) {
            decode_only = true;
        } else if (arg == QLatin1String("--million")) {
            sizes.push_back(1'000'000);
        } else if (arg.startsWith(QLatin1String("--sizes="))) {
            sizes.clear();
            for (const QString &s : arg.mid(8).split(u',')) {
                sizes.push_back(s.toInt());
            }
        }
    }
    std::printf("ratio = ours / plain Qt; times are medians of a few runs (one run at and above "
                "100k for plain Qt)\n");
    for (const int n : sizes) {
        run_size(n, decode_only);
        std::fflush(stdout);
    }
    return 0;
}

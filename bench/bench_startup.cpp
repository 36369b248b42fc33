// Start-up to the first painted frame: the program's real start (run_client(), which main()
// calls too) beside a bare Qt window (its own small program, bench_startup_bare, empty or with
// one Chinese label), each started as a process of its own, timed from the moment the process
// is started to the end of its first frame (offscreen platform). Prints a start-up trace, the
// time of each step from the process's start, for the first run and as the median of the
// rounds, and the ratios; then the GUI thread's CPU time and page faults to the first frame,
// which other processes' load moves far less than the wall time.
//
//   bench_startup [--rounds=15]
#include "first_frame.h"
#include "run_client.h"

#include <QApplication>
#include <QProcess>
#include <QTemporaryDir>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

// A loopback port that takes connections and never answers, as a service would whose answer
// is still on its way when the first frame is painted. (With nobody listening, the refused
// connection would put the error box into the first frame.) The kernel completes the
// connections from the listen queue; nothing is ever accepted.
int silent_port() {
    // Not inherited by the children, which would otherwise each hold the listener open.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&address), length) != 0 ||
        ::listen(fd, 128) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        std::perror("bench_startup: silent port");
        std::exit(1);
    }
    return ntohs(address.sin_port);
}

// The program's own start, with its service at the silent port and the steps noted.
int ours(int argc, char **argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    ClientHooks hooks;
    hooks.step = first_frame::note;
    static FirstFrame frame;
    hooks.application_built = [](QApplication &app) {
        app.installEventFilter(&frame);
    };
    hooks.base_url = QStringLiteral("https://127.0.0.1:%1/api/v1/ext")
                         .arg(qEnvironmentVariable("BENCH_SILENT_PORT"));
    return run_client(argc, argv, hooks);
}

// One run: each step's time in ms from the start of the process, in the order noted.
using Trace = std::vector<std::pair<std::string, double>>;

Trace run_child(const QString &mode) {
    QProcess child;
    const long long started = first_frame::now_ns();
    if (mode.startsWith(QLatin1String("bare"))) {
        // A program of its own, that loads Qt Widgets and nothing else.
        child.start(QCoreApplication::applicationDirPath() + QStringLiteral("/bench_startup_bare"),
                    mode == QLatin1String("bare-text") ? QStringList{QStringLiteral("--text")}
                                                       : QStringList{});
    } else {
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--child")});
    }
    QByteArray out;
    while (!out.contains("painted\n") && child.waitForReadyRead(30000)) {
        out += child.readAllStandardOutput();
    }
    child.waitForFinished(10000);
    Trace trace;
    if (!out.contains("painted\n")) {
        std::fprintf(stderr, "bench_startup: %s painted nothing\n", qPrintable(mode));
        std::exit(1);
    }
    for (const QByteArray &line : out.split('\n')) {
        if (line.startsWith("gui-cpu\t") || line.startsWith("gui-faults\t")) {
            const qsizetype tab = line.indexOf('\t');
            const double value = line.mid(tab + 1).toDouble();
            trace.emplace_back(line.left(tab).toStdString(),
                               line.startsWith("gui-cpu") ? value / 1e6 : value);
            continue;
        }
        if (!line.startsWith("step "))
            continue;
        // "step NAME\tCPU\tAT": the GUI thread's CPU time (-1 from another thread), the moment
        const QList<QByteArray> fields = line.mid(5).split('\t');
        if (fields.size() != 3)
            continue;
        const std::string step = fields[0].toStdString();
        const double at = double(fields[2].toLongLong() - started) / 1e6;
        trace.emplace_back(step, at);
        // How long the GUI thread had been off its core by then: waiting for a lock, a
        // thread, the disk, or a core (its CPU clock starts at the fork, as the wall time).
        if (fields[1].toLongLong() >= 0)
            trace.emplace_back("off:" + step, at - double(fields[1].toLongLong()) / 1e6);
    }
    return trace;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
}

struct Program {
    const char *label;
    QString mode;
    Trace first;
    std::vector<std::string> order;                // the steps, as the first run noted them
    std::map<std::string, std::vector<double>> at; // every round's time of each step

    void add(const Trace &trace) {
        for (const auto &[step, ms] : trace) {
            if (!at.count(step))
                order.push_back(step);
            at[step].push_back(ms);
        }
    }
    double median_of(const std::string &step) const {
        const auto it = at.find(step);
        return it == at.end() ? -1 : median(it->second);
    }
    double frame() const { return median_of("first frame done"); }
};

} // namespace

int main(int argc, char **argv) {
    if (argc >= 2 && qstrcmp(argv[1], "--child") == 0)
        return ours(argc, argv);
    QCoreApplication app(argc, argv);
    int rounds = 15;
    for (const QString &arg : QCoreApplication::arguments().mid(1)) {
        if (arg.startsWith(QLatin1String("--rounds=")))
            rounds = std::max(1, arg.mid(9).toInt());
    }
    qputenv("BENCH_SILENT_PORT", QByteArray::number(silent_port()));
    // The children read and write settings in a folder of their own.
    QTemporaryDir home;
    qputenv("HOME", home.path().toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", (home.path() + "/.config").toLocal8Bit());

    std::vector<Program> programs = {
        {"bare Qt window", QStringLiteral("bare"), {}, {}, {}},
        {"bare window, one Chinese label", QStringLiteral("bare-text"), {}, {}, {}},
        {"ours", QStringLiteral("ours"), {}, {}, {}}};
    // The first run of each, before anything of it is in the file cache from this bench.
    for (Program &p : programs)
        p.first = run_child(p.mode);
    for (int i = 0; i < rounds; ++i) {
        for (Program &p : programs)
            p.add(run_child(p.mode));
    }

    std::printf("start-up trace: ms from the start of the process (offscreen); first run, then "
                "the median of %d rounds; then the median of the time the GUI thread had\n"
                "spent off its core by that step\n",
                rounds);
    for (const Program &p : programs) {
        std::printf("  %s\n", p.label);
        for (const std::string &step : p.order) {
            if (step.rfind("gui-", 0) == 0 || step.rfind("off:", 0) == 0)
                continue;
            double first = -1;
            for (const auto &[name, ms] : p.first) {
                if (name == step)
                    first = ms;
            }
            const double off = p.median_of("off:" + step);
            if (off < 0 && !p.at.count("off:" + step))
                std::printf("    %-28s %8.1f %8.1f\n", step.c_str(), first, p.median_of(step));
            else
                std::printf("    %-28s %8.1f %8.1f %8.1f\n", step.c_str(), first, p.median_of(step),
                            off);
        }
    }
    const double bare = programs[0].frame();
    const double label = programs[1].frame();
    const double ours_ms = programs[2].frame();
    std::printf("first frame, median of %d\n", rounds);
    std::printf("  bare Qt window                       %8.1f ms\n", bare);
    std::printf("  bare Qt window, one Chinese label    %8.1f ms   %.2f x bare\n", label,
                label / bare);
    std::printf("  ours                                 %8.1f ms   %.2f x bare, %.2f x the "
                "window with a label\n",
                ours_ms, ours_ms / bare, ours_ms / label);
    std::printf("GUI thread to the first frame, median of %d: CPU time, page faults\n", rounds);
    for (const Program &p : programs) {
        std::printf("  %-36s %8.1f ms %7.0f\n", p.label, p.median_of("gui-cpu"),
                    p.median_of("gui-faults"));
    }
    return 0;
}

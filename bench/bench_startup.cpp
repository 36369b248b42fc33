// Start-up to the first painted frame: the program's window beside a bare Qt window (its own
// small program, bench_startup_bare, empty or with one Chinese label), each started as a
// process of its own, timed from the start of the process to the end of its first frame
// (offscreen platform). Prints medians and the ratios.
//
//   bench_startup [--rounds=15]
#include "common/app_font.h"
#include "common/chinese_texts.h"
#include "common/config.h"
#include "components/main_window.h"
#include "first_frame.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <curl/curl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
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

// What main() does, with the service's address at the silent port.
int ours(int argc, char **argv, bool font) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    Config config;
    load_installed_settings(config);
    QApplication app(argc, argv);
    QApplication::setOrganizationName(ORG_NAME);
    QApplication::setApplicationName(APP_NAME);
    if (font) {
        apply_chinese_font();
    }
    FirstFrame frame;
    app.installEventFilter(&frame);
    const ChineseTexts texts;
    ApiWorker::Options options;
    options.base_url = QStringLiteral("https://127.0.0.1:%1/api/v1/ext")
                           .arg(qEnvironmentVariable("BENCH_SILENT_PORT"));
    MainWindow window(QStringLiteral("插件Brenmoor 1.0.0"), 1000, 760, options);
    window.show();
    return QApplication::exec();
}

double run_child(const QString &mode) {
    QProcess child;
    QElapsedTimer timer;
    timer.start();
    if (mode.startsWith(QLatin1String("bare"))) {
        // A program of its own, that loads Qt Widgets and nothing else.
        child.start(QCoreApplication::applicationDirPath() + QStringLiteral("/bench_startup_bare"),
                    mode == QLatin1String("bare-text") ? QStringList{QStringLiteral("--text")}
                                                       : QStringList{});
    } else {
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--child"), mode});
    }
    QByteArray out;
    while (!out.contains("painted") && child.waitForReadyRead(30000)) {
        out += child.readAllStandardOutput();
    }
    const double ms = double(timer.nsecsElapsed()) / 1e6;
    child.waitForFinished(10000);
    return out.contains("painted") ? ms : -1;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv) {
    if (argc == 3 && qstrcmp(argv[1], "--child") == 0) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        return ours(argc, argv, qstrcmp(argv[2], "ours") == 0);
    }
    QCoreApplication app(argc, argv);
    int rounds = 15;
    for (const QString &arg : QCoreApplication::arguments().mid(1)) {
        if (arg.startsWith(QLatin1String("--rounds="))) {
            rounds = arg.mid(9).toInt();
        }
    }
    qputenv("BENCH_SILENT_PORT", QByteArray::number(silent_port()));
    // The children read and write settings in a folder of their own.
    QTemporaryDir home;
    qputenv("HOME", home.path().toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", (home.path() + "/.config").toLocal8Bit());
    std::vector<double> bare_ms;
    std::vector<double> ours_ms;
    std::vector<double> no_font_ms;
    std::vector<double> text_ms;
    run_child(QStringLiteral("bare-text")); // warms the file cache for all
    run_child(QStringLiteral("ours"));
    for (int i = 0; i < rounds; ++i) {
        bare_ms.push_back(run_child(QStringLiteral("bare")));
        text_ms.push_back(run_child(QStringLiteral("bare-text")));
        ours_ms.push_back(run_child(QStringLiteral("ours")));
        no_font_ms.push_back(run_child(QStringLiteral("ours-without-font")));
    }
    const double b = median(bare_ms);
    const double o = median(ours_ms);
    const double n = median(no_font_ms);
    const double t = median(text_ms);
    std::printf("start-up to the first painted frame, median of %d (offscreen)\n", rounds);
    std::printf("  bare Qt window                       %8.1f ms\n", b);
    std::printf("  bare Qt window, one Chinese label    %8.1f ms   %.2f x bare\n", t, t / b);
    std::printf("  ours                                 %8.1f ms   %.2f x bare\n", o, o / b);
    std::printf("  ours without the application font    %8.1f ms   %.2f x bare\n", n, n / b);
    return 0;
}

// The search as the user sees it: keys typed one by one into the real list page's search
// field at typing speed, each timed from the key to the table painted again (offscreen),
// beside plain Qt (a QLineEdit whose textChanged sets a QSortFilterProxyModel's filter over a
// QList<QVariantMap> model), on the same generated records, sorted by ID as the view starts.
//
//   bench_search [--sizes=100000,1000000] [--runs=5] [--interval=120] [--no-plain]
//
// At a million rows plain Qt types the first query once only: its first key alone takes
// minutes there (the proxy filters and sorts all rows through the model's maps again).
//
// Prints, per query, the last key's time (first run, and the median of the runs) and the
// slowest key of a run (median), which is the first key on a large table: the one search of a
// query that cannot start from the rows of the one before.
#include "common/record_list.h"
#include "common/safety_mark.h"
#include "components/main_interface.h"
#include "fluent/search_line_edit.h"
#include "fluent/table_view.h"
#include "plain_list.h"
#include "record_gen.h"
#include "timing.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QInputMethodEvent>
#include <QJsonDocument>
#include <QLineEdit>
#include <QTableView>
#include <QTest>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

using PlainProxy = plainqt::SearchProxy;

// Notes when the watched widget (a table's viewport) has painted.
class PaintWatch : public QObject {
public:
    bool painted = false;
    bool eventFilter(QObject *, QEvent *event) override {
        if (event->type() == QEvent::Paint)
            painted = true;
        return false;
    }
};

// Runs events until the table has painted; ms from `timer`'s start. When a key changes nothing
// that is shown (plain Qt's proxy, given the same words again, says nothing), the time is that
// of the last event handled before things went quiet for 200 ms.
double until_painted(PaintWatch &watch, const QElapsedTimer &timer) {
    QAbstractEventDispatcher *dispatcher = QAbstractEventDispatcher::instance();
    double last_work = double(timer.nsecsElapsed()) / 1e6;
    while (!watch.painted) {
        if (dispatcher->processEvents(QEventLoop::AllEvents)) {
            last_work = double(timer.nsecsElapsed()) / 1e6;
        } else if (double(timer.nsecsElapsed()) / 1e6 - last_work > 200) {
            return last_work;
        }
    }
    return double(timer.nsecsElapsed()) / 1e6;
}

// Types `text` key by key into `field`, `interval_ms` apart (Latin letters as keys, Chinese
// as an input method commits it); each key's time to the table painted.
std::vector<double> type_query(QWidget *field, QWidget *viewport, const QString &text,
                               int interval_ms) {
    PaintWatch watch;
    viewport->installEventFilter(&watch);
    std::vector<double> per_key;
    for (const QChar c : text) {
        watch.painted = false;
        QElapsedTimer timer;
        timer.start();
        if (c.unicode() < 0x80) {
            QTest::keyClicks(field, QString(c));
        } else {
            // Chinese comes from an input method, one committed character at a time.
            QInputMethodEvent commit;
            commit.setCommitString(QString(c));
            QCoreApplication::sendEvent(field, &commit);
        }
        per_key.push_back(until_painted(watch, timer));
        QTest::qWait(interval_ms);
    }
    viewport->removeEventFilter(&watch);
    return per_key;
}

void clear_field(QLineEdit *field, QWidget *viewport) {
    PaintWatch watch;
    viewport->installEventFilter(&watch);
    QElapsedTimer timer;
    timer.start();
    field->clear();
    until_painted(watch, timer);
    viewport->removeEventFilter(&watch);
}

struct Figures {
    double last_first = -1;
    double last_median = -1;
    double slowest_median = -1;
};

Figures measure(QLineEdit *field, QWidget *viewport, const QString &query, int runs,
                int interval_ms) {
    std::vector<double> last;
    std::vector<double> slowest;
    for (int i = 0; i < runs; ++i) {
        clear_field(field, viewport);
        const std::vector<double> keys = type_query(field, viewport, query, interval_ms);
        last.push_back(keys.back());
        slowest.push_back(*std::max_element(keys.begin(), keys.end()));
    }
    clear_field(field, viewport);
    return {last.front(), benchtime::median(last), benchtime::median(slowest)};
}

const QStringList queries = {QStringLiteral("com"), QStringLiteral("插件"),
                             QStringLiteral("org 工具"), QStringLiteral("password")};

} // namespace

int main(int argc, char **argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    std::vector<int> sizes = {100000, 1000000};
    int runs = 5;
    int interval_ms = 120;
    bool plain = true;
    for (const QString &arg : QCoreApplication::arguments().mid(1)) {
        if (arg.startsWith(QLatin1String("--sizes="))) {
            sizes.clear();
            for (const QString &n : arg.mid(8).split(u','))
                sizes.push_back(n.toInt());
        } else if (arg.startsWith(QLatin1String("--runs="))) {
            runs = std::max(1, arg.mid(7).toInt());
        } else if (arg.startsWith(QLatin1String("--interval="))) {
            interval_ms = arg.mid(11).toInt();
        } else if (arg == QLatin1String("--no-plain")) {
            plain = false;
        }
    }
    std::printf("search: keys typed %d ms apart into the search field, each key -> table "
                "painted (offscreen), ms\n",
                interval_ms);
    std::printf("  %8s  %-10s | %9s %9s %9s | %9s %9s %9s | %6s\n", "rows", "query", "last 1st",
                "last med", "slowest", "plain 1st", "plain med", "slowest", "ratio");
    for (const int size : sizes) {
        const QByteArray json = benchgen::make_json(size);

        MainInterface page;
        page.resize(1000, 760);
        page.show();
        page.ext_model->update_table(decode_record_list(QByteArray(json)).table);
        QCoreApplication::processEvents();

        // Plain Qt: its own window, so that the two never paint together.
        QWidget plain_window;
        QLineEdit *plain_field = nullptr;
        QTableView *plain_view = nullptr;
        plainqt::ListModel plain_model;
        PlainProxy plain_proxy;
        if (plain) {
            auto *layout = new QVBoxLayout(&plain_window);
            plain_field = new QLineEdit(&plain_window);
            plain_view = new QTableView(&plain_window);
            layout->addWidget(plain_field);
            layout->addWidget(plain_view);
            plain_model.update_data(QJsonDocument::fromJson(json).toVariant().toList());
            plain_proxy.setSourceModel(&plain_model);
            plain_view->setModel(&plain_proxy);
            plain_view->setSortingEnabled(true); // column 0, descending, as ours starts
            QObject::connect(plain_field, &QLineEdit::textChanged, &plain_proxy,
                             &PlainProxy::set_search);
            plain_window.resize(1000, 760);
        }

        for (const QString &query : queries) {
            page.show();
            const Figures ours =
                measure(page.lne_search, page.tbv_m->viewport(), query, runs, interval_ms);
            page.hide();
            Figures theirs;
            const bool large = size >= 1000000;
            if (plain && (!large || query == queries.first())) {
                plain_window.show();
                theirs = measure(plain_field, plain_view->viewport(), query, large ? 1 : runs,
                                 interval_ms);
                plain_window.hide();
            }
            // Padded by columns on screen: a Chinese character takes two, and three bytes.
            const QByteArray q = query.toUtf8();
            int columns = 0;
            for (const QChar c : query)
                columns += c.unicode() >= 0x1100 ? 2 : 1;
            std::printf("  %8d  %-*s | %9.1f %9.1f %9.1f |", size, 10 + int(q.size()) - columns,
                        q.constData(), ours.last_first, ours.last_median, ours.slowest_median);
            if (theirs.last_median > 0) {
                std::printf(" %9.1f %9.1f %9.1f | %6.3f\n", theirs.last_first, theirs.last_median,
                            theirs.slowest_median, ours.last_median / theirs.last_median);
            } else {
                std::printf(" %9s %9s %9s | %6s\n", "-", "-", "-", "-");
            }
            std::fflush(stdout);
        }
    }
    return 0;
}

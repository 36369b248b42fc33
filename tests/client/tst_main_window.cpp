/*
 * Runs the main window against a local test peer and checks its placement, the first load, how
 * errors and successes are shown, and what closing does to unfinished requests. The peer records
 * requests and hands out pushed replies; the register supplies the records that a query returns.
 * Requests run on the window's worker thread and their results reach the GUI through the event
 * loop, so a test prepares its replies, acts, and then waits with a QTRY macro before comparing. A
 * pushed reply answers the next request to arrive, so earlier requests must be through before one
 * is pushed.
 */
#include "components/main_interface.h"
#include "test_main.h"
#include "window_fixture.h"

#include "fluent/message_box.h"
#include "fluent/motion.h"
#include "fluent/notice.h"
#include "fluent/push_button.h"
#include "fluent/table_view.h"
#include "fluent/theme.h"

#include <QLabel>
#include <QScreen>
#include <QThread>
#include <QtTest>

using testsupport::Reply;
using testsupport::TestPeer;
using windowtest::FakeRegister;
using windowtest::record;

namespace {

// Upper limit in milliseconds for waits on network answers. The QTRY macros poll and go on as soon
// as the condition holds, so a high limit costs time only when a test fails. Those called without
// a timeout give up after Qt's default of five seconds.
constexpr int kTimeout = 15000;

const QString kTitle = QStringLiteral("插件Brenmoor 1.0.0");

// Twelve records that vary what the table has to take: marks 1, 0, -1 and -2, empty and two-line
// notes, markup in ID, name and notes, and update times without a zone, with Z, with +08:00, with
// half a second and as a bare date. Tests rely on the count of 12 and on z.last.entry and
// A.capital.first being the two ends of the order, so changes here must keep both.
QVariantList dozen_records() {
    return {
        record("com.example.markdown-preview", "Markdown 预览", 1, "2025-10-19T12:00:00",
               "实时渲染 Markdown 文档"),
        record("org.vestrel.git-lens", "Git 透镜", 1, "2025-01-15T12:00:00Z", ""),
        record("net.tools.ftp-sync", "FTP 同步", -1, "2025-03-09T07:00:00",
               "会上传工作区文件\n已报告泄露凭据"),
        record("io.snippets.pack", "代码片段包", 0, "2025-11-02T05:30:00", "来源未核实"),
        record("dev.theme.nightowl", "Night Owl 主题", -2, "2024-12-31T23:59:59.5", ""),
        record("com.example.<b>tag</b>", "<i>标记</i> & 名称", 0, "2025-06-01", "看起来像 <html>"),
        record("cn.editor.pinyin", "拼音输入助手", 1, "2025-07-04T16:20:00+08:00", "社区维护"),
        record("app.lint.eslint", "ESLint", 1, "2023-05-05T05:05:05", ""),
        record("x.unknown.miner", "加速器 Pro", -1, "2025-02-14T08:00:00", "后台挖矿"),
        record("tools.json.viewer", "JSON 查看器", -2, "2025-08-08T08:08:08", ""),
        record("z.last.entry", "最后一个插件", 0, "2025-09-30T20:00:00", "等待复核"),
        record("A.capital.first", "大写开头", 1, "2025-04-01T00:00:00", ""),
    };
}

// Reads through fil_model, whose row order is the one the order checks are about, and not through
// ext_model. Column 0 carries the whole record as a map under Qt::UserRole, so the ID does not
// depend on the displayed text.
QStringList shown_ids(const MainWindow &window) {
    QStringList ids;
    const auto *model = window.main_interface->fil_model;
    for (int row = 0; row < model->rowCount(); ++row) {
        ids << model->index(row, 0).data(Qt::UserRole).toMap().value("ID").toString();
    }
    return ids;
}

} // namespace

class TestMainWindow : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls this once before the first test, so both settings hold for the whole class.
    void initTestCase() {
        fluent::motion::setEnabled(false);
        fluent::setTheme(fluent::ThemeMode::Light);
    }

    // Area and window are halved separately, each rounded down, and then subtracted. An odd area
    // of 901 gives 450 - 500 = -50, where halving the difference of -99 in C++ would give -49. An
    // odd window of 333 gives 500 - 166 = 334, where halving the difference of 667 would give 333.
    void placement_data() {
        QTest::addColumn<QSize>("available");
        QTest::addColumn<QSize>("window");
        QTest::addColumn<QPoint>("expected");
        QTest::newRow("larger window, negative place (then start_geometry shrinks it)")
            << QSize(900, 700) << QSize(1000, 760) << QPoint(-50, -30);
        QTest::newRow("odd area rounds down")
            << QSize(901, 701) << QSize(1000, 760) << QPoint(-50, -30);
        QTest::newRow("full HD") << QSize(1920, 1040) << QSize(1000, 760) << QPoint(460, 140);
        QTest::newRow("odd window") << QSize(1000, 800) << QSize(333, 101) << QPoint(334, 350);
        QTest::newRow("exact fit") << QSize(1000, 760) << QSize(1000, 760) << QPoint(0, 0);
    }

    void placement() {
        QFETCH(QSize, available);
        QFETCH(QSize, window);
        QFETCH(QPoint, expected);
        QCOMPARE(centered_position(available, window), expected);
    }

    void start_geometry_data() {
        QTest::addColumn<QRect>("available");
        QTest::addColumn<QSize>("window");
        QTest::addColumn<QRect>("expected");
        // Where the window fits: the formula above, the area's own position disregarded.
        QTest::newRow("fits") << QRect(0, 0, 1920, 1040) << QSize(1000, 760)
                              << QRect(460, 140, 1000, 760);
        // 1872 / 2 - 1000 / 2 = 436. Adding the area's left edge of 48 would give 484 instead.
        QTest::newRow("fits, task bar on the left")
            << QRect(48, 0, 1872, 1080) << QSize(1000, 760) << QRect(436, 160, 1000, 760);
        QTest::newRow("exact fit")
            << QRect(0, 0, 1000, 760) << QSize(1000, 760) << QRect(0, 0, 1000, 760);
        // Where it does not: shrunk to the area, at its top-left corner.
        QTest::newRow("1366x768 at 150 %")
            << QRect(0, 0, 911, 485) << QSize(1000, 760) << QRect(0, 0, 911, 485);
        // One side too large is enough to give up centring on both axes. The width shrinks from
        // 1000 to 900 and the height stays 760, yet y is the area's top, 32, and not the centred
        // 1000 / 2 - 760 / 2 = 120.
        QTest::newRow("too wide only, area below a top bar")
            << QRect(0, 32, 900, 1000) << QSize(1000, 760) << QRect(0, 32, 900, 760);
        QTest::newRow("too tall only")
            << QRect(100, 0, 1200, 700) << QSize(1000, 760) << QRect(100, 0, 1000, 700);
    }

    // A window larger than the screen's area must not put its title bar out of reach.
    void start_geometry() {
        QFETCH(QRect, available);
        QFETCH(QSize, window);
        QFETCH(QRect, expected);
        // The leading :: is needed: inside this class the plain name finds the test slot, which
        // takes no arguments, and hides the free function under test.
        QCOMPARE(::start_geometry(available, window), expected);
    }

    void construction() {
        TestPeer peer;
        FakeRegister reg(peer);
        MainWindow window(kTitle, 1000, 760, windowtest::options_for(peer));
        QCOMPARE(window.windowTitle(), kTitle);
        QVERIFY(!window.windowIcon().isNull());
        const QRect area = QGuiApplication::screens().first()->availableGeometry();
        const QRect placed = ::start_geometry(area, QSize(1000, 760));
        QCOMPARE(window.pos(), placed.topLeft());
        // A widget cannot be made smaller than its minimum size, so on a small test screen the
        // real size may exceed the computed one. Expanding the expected size keeps the check
        // independent of the screen it runs on.
        QCOMPARE(window.size(), placed.size().expandedTo(window.minimumSize()));
        QCOMPARE(window.currentPage(), window.main_interface);
        QCOMPARE(window.main_interface->objectName(), QStringLiteral("main"));
        QVERIFY(window.thread->isRunning());
        QCOMPARE(window.worker->thread(), window.thread.get());
        // A QObject with a parent cannot be moved to another thread, so the worker must have none
        // for the thread check above to hold.
        QVERIFY(window.worker->parent() == nullptr);
    }

    // Start: the window opens with an empty table and shows the rows once the first
    // query is answered.
    void start_shows_rows() {
        TestPeer peer;
        FakeRegister reg(peer);
        // The records have to be in place before the window exists, because construction already
        // hands over the first query.
        reg.set_records(dozen_records());
        MainWindow window(kTitle, 1000, 760, windowtest::options_for(peer));
        // No event loop has run since construction, so an answer from the worker thread cannot
        // have reached the model yet, however fast the peer is.
        QCOMPARE(window.main_interface->ext_model->rowCount(), 0);
        QTRY_COMPARE_WITH_TIMEOUT(window.main_interface->fil_model->rowCount(), 12, kTimeout);
        QCOMPARE(windowtest::count_requests(peer, "GET", "/api/v1/ext/query_all"), 1);
        // The default order: ID descending, by character code.
        QCOMPARE(shown_ids(window).first(), QStringLiteral("z.last.entry"));
        QCOMPARE(shown_ids(window).last(), QStringLiteral("A.capital.first"));
        QTRY_VERIFY(!window.main_interface->is_busy());
    }

    void unreachable_service_shows_error_over_empty_table() {
        ApiWorker::Options options;
        const int port = testsupport::unused_port();
        options.base_url = QStringLiteral("https://127.0.0.1:%1/api/v1/ext").arg(port);
        QString title;
        QString text;
        QString detail;
        bool quieter = false;
        bool selectable = false;
        // Starts at -1 so that the expected 0 can come only from the handler having read the
        // model.
        int rows_behind = -1;
        MainWindow window(kTitle, 1000, 760, options);
        window.show();
        // Registered before the first wait, since the error arrives while events are processed.
        // The handler just copies values and closes the box; the comparisons follow later, because
        // a failing QCOMPARE returns from the function it stands in, which here would leave the
        // box open.
        windowtest::when_shown<fluent::MessageBox>(&window, [&](fluent::MessageBox *box) {
            title = box->titleLabel()->text();
            text = box->contentLabel()->text();
            const QLabel *line = box->detailLabel();
            // A hidden detail line is recorded as empty, so text that is set but not visible fails
            // the prefix check below.
            detail = line->isVisible() ? line->text() : QString();
            quieter = line->font().pointSizeF() < box->contentLabel()->font().pointSizeF() &&
                      line->palette().color(QPalette::WindowText) ==
                          fluent::palette().color(fluent::ColorRole::TextSecondary);
            selectable = line->textInteractionFlags().testFlag(Qt::TextSelectableByMouse);
            rows_behind = window.main_interface->ext_model->rowCount();
            box->yesButton()->click();
        });
        // The handler fills in all its variables without returning to the event loop, so once the
        // title is set the others are set too.
        QTRY_VERIFY_WITH_TIMEOUT(!title.isEmpty(), kTimeout);
        QCOMPARE(title, QStringLiteral("API 错误"));
        // Chinese only in the box's text; libcurl's English on a quieter line of its own.
        QCOMPARE(text, QStringLiteral("与服务器通信时发生错误:\n无法连接到服务器 "
                                      "127.0.0.1:%1，请确认服务正在运行。")
                           .arg(port));
        // The label is five characters long, so a size above 5 means that some detail follows it.
        QVERIFY2(detail.startsWith(QStringLiteral("技术细节：")) && detail.size() > 5,
                 qPrintable(detail));
        QVERIFY(quieter);
        QVERIFY(selectable);
        QCOMPARE(rows_behind, 0);
    }

    void failure_keeps_rows_and_shows_service_detail() {
        TestPeer peer;
        FakeRegister reg(peer);
        reg.set_records(dozen_records());
        MainWindow window(kTitle, 1000, 760, windowtest::options_for(peer));
        window.show();
        QTRY_COMPARE_WITH_TIMEOUT(window.main_interface->ext_model->rowCount(), 12, kTimeout);

        // Takes the place of the register's answer for one request; the refresh after it gets the
        // twelve records again. The markup in the detail shows whether the box prints service text
        // literally.
        peer.push_reply(Reply::json(503, R"({"detail":"服务维护中 <b>稍后</b>"})"));
        QString text;
        int boxes = 0;
        windowtest::when_shown<fluent::MessageBox>(&window, [&](fluent::MessageBox *box) {
            boxes = int(windowtest::shown<fluent::MessageBox>(&window).size());
            text = box->contentLabel()->text();
            QCOMPARE(box->contentLabel()->textFormat(), Qt::PlainText);
            QVERIFY(box->cancelButton()->isHidden());
            box->yesButton()->click();
        });
        window.main_interface->pbn_refresh->click();
        QTRY_VERIFY_WITH_TIMEOUT(!text.isEmpty(), kTimeout);
        QCOMPARE(text, QStringLiteral("与服务器通信时发生错误:\nAPI 错误 (状态 503): "
                                      "服务维护中 <b>稍后</b>"));
        QCOMPARE(boxes, 1);
        QCOMPARE(window.main_interface->ext_model->rowCount(), 12);
        // Nothing retried: a refresh handed over now is the next request the peer sees.
        window.main_interface->pbn_refresh->click();
        QTRY_VERIFY_WITH_TIMEOUT(!window.main_interface->is_busy(), kTimeout);
        // One query at the start, one that got the 503 and one for the new refresh make 3. An
        // automatic retry would raise the count.
        QCOMPARE(windowtest::count_requests(peer, "GET"), 3);
    }

    void success_shows_notice_and_reloads() {
        TestPeer peer;
        FakeRegister reg(peer);
        MainWindow window(kTitle, 1000, 760, windowtest::options_for(peer));
        window.show();
        QTRY_COMPARE_WITH_TIMEOUT(windowtest::count_requests(peer, "GET"), 1, kTimeout);
        QTRY_VERIFY(!window.main_interface->is_busy());

        reg.set_records({record("new", "新插件", 1)});
        // Calls the worker's slot directly, so neither a selected row nor a confirmation is
        // needed. The queued call runs on the worker's thread; it looks the slot up by name at run
        // time, so a renamed slot or a changed argument type fails here and not at compile time.
        QMetaObject::invokeMethod(window.worker.get(), "do_delete_one", Qt::QueuedConnection,
                                  Q_ARG(QString, "x"));
        // The register was empty at the first query, so the single row can come only from a second
        // query made after the successful delete.
        QTRY_COMPARE_WITH_TIMEOUT(window.main_interface->ext_model->rowCount(), 1, kTimeout);
        QCOMPARE(windowtest::count_requests(peer, "GET"), 2);
        const auto notices = window.findChildren<fluent::Notice *>();
        QCOMPARE(notices.size(), 1);
        QCOMPARE(notices.first()->text(), QStringLiteral("操作已成功完成。"));
        QVERIFY(notices.first()->title().isEmpty());
        QCOMPARE(notices.first()->severity(), fluent::Severity::Success);
        QCOMPARE(notices.first()->duration(), 2000);
        QCOMPARE(notices.first()->position(), fluent::NoticePosition::BottomRight);
    }

    void refresh_twice_runs_two_queries_in_order() {
        TestPeer peer;
        FakeRegister reg(peer);
        MainWindow window(kTitle, 1000, 760, windowtest::options_for(peer));
        // The start query must be through before replies are pushed, or it would take the delayed
        // one meant for the first refresh.
        QTRY_COMPARE_WITH_TIMEOUT(windowtest::count_requests(peer, "GET"), 1, kTimeout);
        QTRY_VERIFY(!window.main_interface->is_busy());

        // Records the row count at each model reset. The first reply has one row and the second
        // none, so {1, 0} proves two separate loads in the order of the clicks; swapped answers
        // would give {0, 1}, and merged refreshes a single entry.
        QList<int> resets;
        connect(window.main_interface->ext_model, &QAbstractItemModel::modelReset, this,
                [&] { resets << window.main_interface->ext_model->rowCount(); });
        auto first = Reply::json(
            200, R"([{"ID":"a","NAME":"A","SAFE":1,"UPDATE_DATE":"2025-01-01","NOTES":""}])");
        first.delay = std::chrono::milliseconds(300); // the second must still wait for it
        peer.push_reply(first);
        peer.push_reply(Reply::json(200, "[]"));
        window.main_interface->pbn_refresh->click();
        window.main_interface->pbn_refresh->click();
        // Checked before events are processed again, so the clicks themselves must set the busy
        // state, without waiting for the worker.
        QVERIFY(window.main_interface->is_busy());
        QTRY_COMPARE_WITH_TIMEOUT(resets.size(), 2, kTimeout);
        QCOMPARE(resets, QList<int>({1, 0}));
        QTRY_VERIFY(!window.main_interface->is_busy());
        const auto requests = peer.requests();
        QCOMPARE(requests.size(), size_t(3));
    }

    // Closing waits for the request under way, but never for ever: after a short grace the
    // request is aborted and the window closes; the abort's error is not shown.
    void closing_during_a_stalled_request_ends() {
        TestPeer peer;
        peer.push_reply(Reply::stalled());
        MainWindow window(kTitle, 1000, 760, windowtest::options_for(peer));
        window.show();
        // The close has to meet a request that is already under way, so the test waits until the
        // peer has received it.
        QTRY_COMPARE_WITH_TIMEOUT(peer.request_count(), size_t(1), kTimeout);
        QVERIFY(window.close());
        // No wait here: the worker thread must have ended by the time close() returns.
        QVERIFY(window.thread->isFinished());
        // Delivers what the worker queued for the GUI before it ended. Without this, an error box
        // still waiting in the queue would go unnoticed.
        QCoreApplication::processEvents();
        QVERIFY(windowtest::shown<fluent::MessageBox>(&window).isEmpty());
        // Released after the checks, so the close cannot have ended because the peer answered.
        peer.release_stalled();
    }

    // A change handed over just before the close still reaches the service.
    void closing_runs_requests_handed_over_before() {
        TestPeer peer;
        FakeRegister reg(peer);
        MainWindow window(kTitle, 1000, 760, windowtest::options_for(peer));
        window.show();
        QTRY_COMPARE_WITH_TIMEOUT(windowtest::count_requests(peer, "GET"), 1, kTimeout);
        // The delay keeps the first delete unanswered for 200 ms, so the second is still queued
        // behind it when the window is told to close.
        auto slow = Reply::json(200, R"({"ok":true})");
        slow.delay = std::chrono::milliseconds(200);
        peer.push_reply(slow);
        QMetaObject::invokeMethod(window.worker.get(), "do_delete_one", Qt::QueuedConnection,
                                  Q_ARG(QString, "one"));
        QMetaObject::invokeMethod(window.worker.get(), "do_delete_one", Qt::QueuedConnection,
                                  Q_ARG(QString, "two"));
        QVERIFY(window.close());
        // Compared without waiting, since both requests must have been sent before close()
        // returns. The last target ending in "two" shows that they kept their order.
        QCOMPARE(windowtest::count_requests(peer, "DELETE"), 2);
        QCOMPARE(peer.requests().back().target, std::string("/api/v1/ext/delete_one/two"));
        QCoreApplication::processEvents();
        QVERIFY(window.findChildren<fluent::Notice *>().isEmpty()); // answers while closing
    }
};

// The class declares Q_OBJECT in a .cpp file, so the moc file included below must stay; without it
// the class's meta-object code is missing at link time.
BRENMOOR_TEST_MAIN(TestMainWindow)

#include "tst_main_window.moc"

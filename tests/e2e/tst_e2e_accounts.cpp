// Two windows, two people, two instances of the real service on one register with accounts:
// each signs in through the dialog, a change made through one instance shows in the other
// window without a reload, a stale edit meets the conflict view instead of overwriting, and
// the history names who did what.

#include "../client/account_peer.h"
#include "components/conflict_dialog.h"
#include "components/ext_dialog.h"
#include "components/history_dialog.h"
#include "service_process.h"
#include "test_main.h"
#include "test_pki.h"

#include "fluent/motion.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <signal.h>

using namespace accounttest;

namespace {

// The register entry that both windows edit and look up. It has to be among the seeded rows,
// because edit() fails on an invalid index.
const QString kEntry = QStringLiteral("com.example.git-blame-inline");

} // namespace

// Accounts are created first, then the two instances start on the same database file, then each
// test opens its own windows. Qt Test runs the slots in declaration order against this one
// register, so the reader test finds the entry already renamed. Renaming leaves the row count at
// 20, which signed_in_window() waits for.
class TestEndToEndAccounts : public QObject {
    Q_OBJECT

    QTemporaryDir tmp;
    QString db_path;
    // Declared after tmp and so destroyed before it: QProcess kills a child that is still running
    // before the directory holding its database is removed.
    QProcess service;
    QProcess second; // another instance on the same register
    int port = 0;
    int second_port = 0;

    bool add_account(const QString &name, const QString &role) {
        QProcess p;
        p.start(BRENMOOR_SERVICE_EXE, {"user", "add", name, "--role", role, "--db", db_path});
        if (!p.waitForStarted(10000)) {
            return false;
        }
        // The password goes in through standard input and must equal the one signed_in_window()
        // types. Closing the channel afterwards gives the child its end of input.
        p.write("长城 battery staple\n");
        p.closeWriteChannel();
        // A timeout, a crash and a non-zero exit code all count as failure. The exit status comes
        // first because the code means nothing after a crash.
        return p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit &&
               p.exitCode() == 0;
    }

    // Starts an instance and returns its port, 0 when it did not come up.
    int start(QProcess &process, const QString &pki, bool seed, const QString &log) {
        // Port 0 lets the system pick a free port, so two instances never ask for the same one.
        // The port actually bound is the return value.
        QStringList args{"--port", "0",
                         "--db",   db_path,
                         "--cert", pki + "/localhost.pem",
                         "--key",  pki + "/localhost.key"};
        if (seed) {
            args << "--seed";
        }
        return testsupport::start_service(process, BRENMOOR_SERVICE_EXE, args, tmp.filePath(log));
    }

    static void stop(QProcess &process) {
        ::kill(static_cast<pid_t>(process.processId()), SIGTERM);
        // A failed check returns from stop() only, so cleanupTestCase() still goes on to the other
        // instance.
        QVERIFY(process.waitForFinished(15000));
        QCOMPARE(process.exitCode(), 0);
    }

    std::unique_ptr<MainWindow> signed_in_window(const QString &user, int at_port) {
        ApiWorker::Options options;
        options.base_url = QStringLiteral("https://localhost:%1/api/v1/ext").arg(at_port);
        options.extra_ca_pem = QByteArray::fromStdString(testsupport::test_pki().ca_cert_pem);
        auto window =
            std::make_unique<MainWindow>(QStringLiteral("插件Brenmoor 1.0.0"), 1000, 760, options);
        window->show();
        SignInSteps steps;
        steps.steps = {{user, QStringLiteral("长城 battery staple")}};
        steps.run(window.get());
        // The QTRY macros leave the enclosing function with a bare return, which would not compile
        // where a window is returned. The lambda takes that return; after a timeout the test is
        // marked failed and the window is still handed back.
        [&] {
            QTRY_COMPARE_WITH_TIMEOUT(window->main_interface->ext_model->rowCount(), 20, kTimeout);
        }();
        return window;
    }

    static void edit(MainWindow &window, const QString &name) {
        const QModelIndex cell =
            windowtest::index_of(window.main_interface->tbv_m->model(), kEntry, 0);
        QVERIFY(cell.isValid());
        // The handler is set up before on_edit() opens the editor. It holds its own copy of the
        // name, so it does not depend on the caller's string.
        windowtest::when_shown<ExtensionDialog>(&window, [name](ExtensionDialog *dialog) {
            dialog->lne_name->setText(name);
            dialog->yesButton()->click();
        });
        window.on_edit(cell);
    }

    QString name_in_list(MainWindow &window) const {
        // The row is looked up by ID on each call, so polling survives a row that moves. An
        // invalid index yields an empty string and the wait simply goes on.
        return windowtest::index_of(window.main_interface->tbv_m->model(), kEntry, 1)
            .data()
            .toString();
    }

private slots:
    void initTestCase() {
        fluent::motion::setEnabled(false);
        QVERIFY(tmp.isValid());
        const QString pki = testsupport::write_service_pki(tmp.path());
        db_path = tmp.filePath("register.sqlite");
        QVERIFY(add_account("li", "editor"));
        QVERIFY(add_account("wang", "editor"));
        QVERIFY(add_account("zhao", "reader"));

        port = start(service, pki, true, "service.log");
        QVERIFY(port > 0);
        // Started once the first instance has reported its port, and without seeding, so both
        // serve the one set of 20 rows.
        second_port = start(second, pki, false, "second.log");
        QVERIFY(second_port > 0);
    }

    void cleanupTestCase() {
        stop(second);
        stop(service);
    }

    void change_shows_on_the_other_instance_and_a_stale_edit_conflicts() {
        const auto li = signed_in_window(QStringLiteral("li"), port);
        const auto wang = signed_in_window(QStringLiteral("wang"), second_port);
        QVERIFY(li && wang);
        QCOMPARE(li->account_item->toolTip(), QStringLiteral("li（编辑）"));
        QTableView *li_view = li->main_interface->tbv_m;
        // Selected now so that the later check means something: a model reset would clear the
        // selection, while an update in place keeps it.
        li_view->selectRow(windowtest::index_of(li_view->model(), kEntry, 0).row());

        // wang's change reaches li's list through the feed: no reload, the selection stays.
        edit(*wang, QStringLiteral("王改的名字"));
        QTRY_COMPARE_WITH_TIMEOUT(name_in_list(*wang), QStringLiteral("王改的名字"), kTimeout);
        QElapsedTimer since_change;
        since_change.start();
        QTRY_COMPARE_WITH_TIMEOUT(name_in_list(*li), QStringLiteral("王改的名字"), kTimeout);
        qInfo("li's list showed wang's change %lld ms after wang's did", since_change.elapsed());
        QCOMPARE(li->pending_requests(), 0);
        const QModelIndexList selected = li_view->selectionModel()->selectedRows();
        QCOMPARE(selected.size(), 1);
        QCOMPARE(selected.first().data().toString(), kEntry);

        // wang changes it again while li's editor is open: li's edit is stale and meets the
        // conflict view instead of overwriting.
        QString theirs;
        // Set up before the editor opens, since the conflict view appears only after li's save has
        // been refused.
        windowtest::when_shown<ConflictDialog>(li.get(), [&](ConflictDialog *dialog) {
            theirs = dialog->lbl_theirs[ConflictDialog::NameRow]->text();
            dialog->pbn_take_theirs->click();
        });
        windowtest::when_shown<ExtensionDialog>(li.get(), [&](ExtensionDialog *dialog) {
            edit(*wang, QStringLiteral("王又改了"));
            // Wang's second change must be stored before li saves. If li's save came first, it
            // would succeed and wang's would be the stale one.
            QTRY_COMPARE_WITH_TIMEOUT(name_in_list(*li), QStringLiteral("王又改了"), kTimeout);
            dialog->lne_name->setText(QStringLiteral("李改的名字"));
            dialog->yesButton()->click();
        });
        li->on_edit(windowtest::index_of(li_view->model(), kEntry, 0));
        QTRY_COMPARE_WITH_TIMEOUT(theirs, QStringLiteral("王又改了"), kTimeout);
        QTRY_VERIFY_WITH_TIMEOUT(li->pending_requests() == 0, kTimeout);
        QCOMPARE(name_in_list(*li), QStringLiteral("王又改了"));

        // The history says who changed it.
        QStringList accounts;
        windowtest::when_shown<HistoryDialog>(li.get(), [&](HistoryDialog *dialog) {
            auto *timer = new QTimer(dialog);
            timer->setInterval(5);
            // The rows may arrive after the dialog is shown, so a timer polls for them. The dialog
            // and timer pointers are captured by value because the outer handler has returned by
            // the time it fires; the account list lives in the test function.
            QObject::connect(timer, &QTimer::timeout, dialog, [&, dialog, timer] {
                if (dialog->history_model->rowCount() == 0) {
                    return;
                }
                timer->stop();
                for (int row = 0; row < dialog->history_model->rowCount(); ++row) {
                    accounts << dialog->history_model->index(row, HistoryModel::AccountColumn)
                                    .data()
                                    .toString();
                }
                dialog->reject();
            });
            timer->start();
        });
        li->main_interface->tbv_m->selectRow(
            windowtest::index_of(li->main_interface->tbv_m->model(), kEntry, 0).row());
        li->on_history();
        // Seeded entries have none; li's edit never went through.
        QCOMPARE(accounts, (QStringList{QStringLiteral("wang"), QStringLiteral("wang")}));
    }

    void reader_sees_and_changes_nothing() {
        const auto zhao = signed_in_window(QStringLiteral("zhao"), port);
        QVERIFY(zhao);
        // Polled, as the role may become known to the window later than the rows.
        QTRY_VERIFY(zhao->read_only());
        QVERIFY(!zhao->main_interface->pbn_add->isEnabled());
        QCOMPARE(zhao->account_item->toolTip(), QStringLiteral("zhao（只读）"));
    }
};

BRENMOOR_TEST_MAIN(TestEndToEndAccounts)

#include "tst_e2e_accounts.moc"

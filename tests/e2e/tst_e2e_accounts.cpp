// Two windows, two people, one real service with accounts: each signs in through the dialog,
// one changes an entry, and the other's stale edit meets the conflict view instead of
// overwriting it; the history names who did what.

#include "../client/account_peer.h"
#include "components/conflict_dialog.h"
#include "components/ext_dialog.h"
#include "components/history_dialog.h"
#include "test_pki.h"

#include "fluent/motion.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <curl/curl.h>
#include <signal.h>
#include <sys/prctl.h>

using namespace accounttest;

namespace {

const QString kEntry = QStringLiteral("com.example.git-blame-inline");

} // namespace

class TestEndToEndAccounts : public QObject {
    Q_OBJECT

    QTemporaryDir tmp;
    QString db_path;
    QProcess service;
    int port = 0;

    bool add_account(const QString &name, const QString &role) {
        QProcess p;
        p.start(BRENMOOR_SERVICE_EXE, {"user", "add", name, "--role", role, "--db", db_path});
        if (!p.waitForStarted(10000)) {
            return false;
        }
        p.write("长城 battery staple\n");
        p.closeWriteChannel();
        return p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit &&
               p.exitCode() == 0;
    }

    std::unique_ptr<MainWindow> signed_in_window(const QString &user) {
        ApiWorker::Options options;
        options.base_url = QStringLiteral("https://localhost:%1/api/v1/ext").arg(port);
        options.extra_ca_pem = QByteArray::fromStdString(testsupport::test_pki().ca_cert_pem);
        auto window =
            std::make_unique<MainWindow>(QStringLiteral("插件Brenmoor 1.0.0"), 1000, 760, options);
        window->show();
        SignInSteps steps;
        steps.steps = {{user, QStringLiteral("长城 battery staple")}};
        steps.run(window.get());
        [&] {
            QTRY_COMPARE_WITH_TIMEOUT(window->main_interface->ext_model->rowCount(), 20, kTimeout);
        }();
        return window;
    }

    static void edit(MainWindow &window, const QString &name) {
        const QModelIndex cell =
            windowtest::index_of(window.main_interface->tbv_m->model(), kEntry, 0);
        QVERIFY(cell.isValid());
        windowtest::when_shown<ExtensionDialog>(&window, [name](ExtensionDialog *dialog) {
            dialog->lne_name->setText(name);
            dialog->yesButton()->click();
        });
        window.on_edit(cell);
    }

    QString name_in_list(MainWindow &window) const {
        return windowtest::index_of(window.main_interface->tbv_m->model(), kEntry, 1)
            .data()
            .toString();
    }

private slots:
    void initTestCase() {
        fluent::motion::setEnabled(false);
        QVERIFY(tmp.isValid());
        const QString pki =
            QString::fromStdString(testsupport::write_test_pki(tmp.filePath("pki").toStdString()));
        db_path = tmp.filePath("register.sqlite");
        QVERIFY(add_account("li", "editor"));
        QVERIFY(add_account("wang", "editor"));
        QVERIFY(add_account("zhao", "reader"));

        service.setProgram(BRENMOOR_SERVICE_EXE);
        service.setArguments({"--port", "0", "--db", db_path, "--cert", pki + "/localhost.pem",
                              "--key", pki + "/localhost.key", "--seed"});
        service.setStandardErrorFile(tmp.filePath("service.log"));
        service.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
        service.start();
        QVERIFY(service.waitForStarted(10000));
        QElapsedTimer timer;
        timer.start();
        while (!service.canReadLine() && timer.elapsed() < 15000 &&
               service.state() == QProcess::Running) {
            service.waitForReadyRead(200);
        }
        const auto match = QRegularExpression(R"(^listening on https://127\.0\.0\.1:(\d+)\n)")
                               .match(service.readLine());
        QVERIFY(match.hasMatch());
        port = match.captured(1).toInt();
    }

    void cleanupTestCase() {
        ::kill(static_cast<pid_t>(service.processId()), SIGTERM);
        QVERIFY(service.waitForFinished(15000));
        QCOMPARE(service.exitCode(), 0);
    }

    void stale_edit_meets_the_conflict_view() {
        const auto li = signed_in_window(QStringLiteral("li"));
        const auto wang = signed_in_window(QStringLiteral("wang"));
        QVERIFY(li && wang);
        QCOMPARE(li->account_item->toolTip(), QStringLiteral("li（编辑）"));

        edit(*wang, QStringLiteral("王改的名字"));
        QTRY_COMPARE_WITH_TIMEOUT(name_in_list(*wang), QStringLiteral("王改的名字"), kTimeout);

        // li's list is a step behind: the edit meets the conflict view.
        QString theirs;
        windowtest::when_shown<ConflictDialog>(li.get(), [&](ConflictDialog *dialog) {
            theirs = dialog->lbl_theirs[ConflictDialog::NameRow]->text();
            dialog->pbn_take_theirs->click();
        });
        edit(*li, QStringLiteral("李改的名字"));
        QTRY_COMPARE_WITH_TIMEOUT(name_in_list(*li), QStringLiteral("王改的名字"), kTimeout);
        QCOMPARE(theirs, QStringLiteral("王改的名字"));

        // The history says who changed it.
        QStringList accounts;
        windowtest::when_shown<HistoryDialog>(li.get(), [&](HistoryDialog *dialog) {
            auto *timer = new QTimer(dialog);
            timer->setInterval(5);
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
        QCOMPARE(accounts, QStringList{QStringLiteral("wang")}); // seeded entries have none
    }

    void reader_sees_and_changes_nothing() {
        const auto zhao = signed_in_window(QStringLiteral("zhao"));
        QVERIFY(zhao);
        QTRY_VERIFY(zhao->read_only());
        QVERIFY(!zhao->main_interface->pbn_add->isEnabled());
        QCOMPARE(zhao->account_item->toolTip(), QStringLiteral("zhao（只读）"));
    }
};

int main(int argc, char *argv[]) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    qputenv("no_proxy", "*");
    QApplication app(argc, argv);
    int rc = 0;
    {
        TestEndToEndAccounts test;
        rc = QTest::qExec(&test, argc, argv);
    }
    curl_global_cleanup();
    return rc;
}

#include "tst_e2e_accounts.moc"

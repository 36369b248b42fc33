// The whole system on one machine: the real brenmoor-service process with a seeded temporary
// database, and the client's real main window (worker thread, libcurl, TLS verification) driven
// as a user would. What the service stored is read straight from its SQLite file, read-only.

#include "components/ext_dialog.h"
#include "components/main_interface.h"
#include "service_process.h"
#include "test_main.h"
#include "window_fixture.h"

#include "fluent/combo_box.h"
#include "fluent/line_edit.h"
#include "fluent/message_box.h"
#include "fluent/motion.h"
#include "fluent/plain_text_edit.h"
#include "fluent/push_button.h"
#include "fluent/table_view.h"

#include <QDateTime>
#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <sqlite3.h>

#include <csignal>
#include <memory>
#include <optional>

namespace {

constexpr int kTimeout = 20000;

// Every character that must stay inside one path segment, so edit and delete prove the
// encoding end to end.
const QString kNewId = QStringLiteral("e2e/新 插件?#%1");

using Register = QMap<QString, QVariantMap>; // by ID

// One line per record, in ID order, so a failed comparison names the record that differs.
QStringList lines(const Register &records) {
    QStringList out;
    for (const QVariantMap &r : records) {
        out << QStringLiteral("%1 | %2 | %3 | %4 | %5")
                   .arg(r.value("ID").toString(), r.value("NAME").toString(),
                        r.value("SAFE").toString(), r.value("UPDATE_DATE").toString(),
                        r.value("NOTES").toString());
    }
    return out;
}

// The register exactly as the service's database holds it; nothing when it cannot be read.
std::optional<Register> stored(const QString &path) {
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) !=
        SQLITE_OK) {
        qWarning() << "cannot open" << path << sqlite3_errmsg(db);
        sqlite3_close(db);
        return std::nullopt;
    }
    sqlite3_busy_timeout(db, 2000);
    sqlite3_stmt *stmt = nullptr;
    std::optional<Register> result;
    if (sqlite3_prepare_v2(db, "SELECT ID, NAME, SAFE, UPDATE_DATE, NOTES FROM extensions", -1,
                           &stmt, nullptr) == SQLITE_OK) {
        const auto text = [&](int column) {
            return QString::fromUtf8(
                reinterpret_cast<const char *>(sqlite3_column_text(stmt, column)),
                sqlite3_column_bytes(stmt, column));
        };
        result.emplace();
        int rc = SQLITE_ROW;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            result->insert(text(0), {{"ID", text(0)},
                                     {"NAME", text(1)},
                                     {"SAFE", sqlite3_column_int(stmt, 2)},
                                     {"UPDATE_DATE", text(3)},
                                     {"NOTES", text(4)}});
        }
        if (rc != SQLITE_DONE) {
            result.reset();
        }
    }
    if (!result) {
        qWarning() << "cannot read" << path << sqlite3_errmsg(db);
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return result;
}

} // namespace

class TestEndToEnd : public QObject {
    Q_OBJECT

    QTemporaryDir tmp;
    QString db_path;
    QProcess service;
    int port = 0;
    std::unique_ptr<MainWindow> window;
    Register expected; // what the database must hold after each step

    MainInterface *page() const { return window->main_interface; }

    Register db() const {
        return stored(db_path).value_or(Register{{"?", {{"ID", "unreadable"}}}});
    }

    // Every row the list shows (all marks are switched on).
    Register shown() const {
        Register rows;
        const auto *model = page()->fil_model;
        for (int row = 0; row < model->rowCount(); ++row) {
            const QVariantMap r = model->index(row, 0).data(Qt::UserRole).toMap();
            rows.insert(r.value("ID").toString(), r);
        }
        return rows;
    }

    QModelIndex index_of(const QString &id, int column) const {
        return windowtest::index_of(page()->tbv_m->model(), id, column);
    }

    QPoint scroll_to(const QModelIndex &index) const {
        page()->tbv_m->scrollTo(index);
        return page()->tbv_m->visualRect(index).center();
    }

    // The service stamped the changed record with a UTC time taken while the step ran.
    void check_stamp(const QString &id, const QDateTime &before) {
        const QString date = db().value(id).value("UPDATE_DATE").toString();
        QVERIFY2(QRegularExpression(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$)").match(date).hasMatch(),
                 qPrintable(date));
        const QDateTime when = QDateTime::fromString(date, Qt::ISODate);
        QVERIFY2(when >= before && when <= QDateTime::currentDateTimeUtc(), qPrintable(date));
        expected[id]["UPDATE_DATE"] = date;
    }

    // Waits until the database and, after its reload, the window hold exactly `expected`.
    void check_state() {
        QTRY_COMPARE_WITH_TIMEOUT(lines(db()), lines(expected), kTimeout);
        QTRY_COMPARE_WITH_TIMEOUT(lines(shown()), lines(expected), kTimeout);
        QTRY_VERIFY(!page()->is_busy());
    }

    // The client's kept-alive connections to the service, by state: "ESTABLISHED" while both
    // ends keep it, "CLOSE_WAIT" once the service has closed its end.
    QStringList client_connections() const {
        static const QMap<QString, QString> states{{"01", "ESTABLISHED"}, {"08", "CLOSE_WAIT"}};
        QStringList found;
        for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
            QFile file(QString::fromLatin1(table));
            if (!file.open(QIODevice::ReadOnly)) {
                continue;
            }
            const QList<QByteArray> rows = file.readAll().split('\n');
            for (const QByteArray &row : rows.mid(1)) {
                const QList<QByteArray> f = row.simplified().split(' ');
                if (f.size() > 3 && f[2].split(':').value(1).toInt(nullptr, 16) == port) {
                    found << states.value(QString::fromLatin1(f[3]), QString::fromLatin1(f[3]));
                }
            }
        }
        return found;
    }

    // Each request below meets a connection that the service closed while it sat idle. The
    // change feed's own connection stays open, held by its waiting request: the user's
    // requests' connection is the one the service closes.
    void wait_until_service_closed_idle_connection() {
        QTRY_VERIFY_WITH_TIMEOUT(client_connections().contains("CLOSE_WAIT"), kTimeout);
    }

    // How often the service logged a request with this method and target.
    int logged(const QString &method, const QString &target_prefix) const {
        QFile log(tmp.filePath("service.log"));
        if (!log.open(QIODevice::ReadOnly)) {
            return -1;
        }
        int n = 0;
        for (const QByteArray &line : log.readAll().split('\n')) {
            n += QString::fromUtf8(line).contains(method + ' ' + target_prefix) ? 1 : 0;
        }
        return n;
    }

    static QDateTime now_seconds() {
        return QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch(), Qt::UTC);
    }

    void stop_service() {
        if (service.state() == QProcess::NotRunning) {
            return;
        }
        ::kill(static_cast<pid_t>(service.processId()), SIGTERM);
        if (!service.waitForFinished(15000)) {
            service.kill();
            service.waitForFinished(5000);
        }
    }

    void dump_service_log() const {
        QFile log(tmp.filePath("service.log"));
        if (log.open(QIODevice::ReadOnly)) {
            qWarning().noquote() << "service log:\n" << log.readAll();
        }
    }

public:
    ~TestEndToEnd() override {
        window.reset();
        stop_service();
    }

private slots:
    void initTestCase() {
        fluent::motion::setEnabled(false);
        QVERIFY(tmp.isValid());
        const QString pki = testsupport::write_service_pki(tmp.path());
        db_path = tmp.filePath("register.sqlite");

        // A short keep-alive, so that every step below starts after the service closed the
        // connection the step before it used.
        QByteArray out;
        port = testsupport::start_service(service, BRENMOOR_SERVICE_EXE,
                                          {"--port", "0", "--db", db_path, "--cert",
                                           pki + "/localhost.pem", "--key", pki + "/localhost.key",
                                           "--seed", "--keep-alive-timeout", "1"},
                                          tmp.filePath("service.log"), &out);
        if (port == 0) {
            dump_service_log();
        }
        QVERIFY2(port > 0, out.constData());

        const std::optional<Register> seeded = stored(db_path);
        QVERIFY(seeded);
        QCOMPARE(seeded->size(), 20);
        expected = *seeded;

        // By host name, as the real build does: the certificate's DNS name is checked.
        ApiWorker::Options options;
        options.base_url = QStringLiteral("https://localhost:%1/api/v1/ext").arg(port);
        options.extra_ca_pem = QByteArray::fromStdString(testsupport::test_pki().ca_cert_pem);
        window =
            std::make_unique<MainWindow>(QStringLiteral("插件Brenmoor 1.0.0"), 1000, 760, options);
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    }

    void cleanup() {
        if (QTest::currentTestFailed()) {
            dump_service_log();
        }
    }

    void cleanupTestCase() {
        window.reset();
        QCOMPARE(service.state(), QProcess::Running); // it never fell over
        ::kill(static_cast<pid_t>(service.processId()), SIGTERM);
        QVERIFY(service.waitForFinished(15000));
        QCOMPARE(service.exitStatus(), QProcess::NormalExit);
        QCOMPARE(service.exitCode(), 0);
    }

    void first_query_shows_seeded_rows() {
        QTRY_COMPARE_WITH_TIMEOUT(lines(shown()), lines(expected), kTimeout);
        QCOMPARE(page()->fil_model->rowCount(), 20);
    }

    // Each change below goes out on a connection that the service closed while it sat idle,
    // and reaches it exactly once.
    void add_through_dialog() {
        wait_until_service_closed_idle_connection();
        const int adds = logged("POST", "/api/v1/ext/add_one");
        bool filled = false;
        windowtest::when_shown<ExtensionDialog>(window.get(), [&](ExtensionDialog *dialog) {
            dialog->lne_id->setText(kNewId);
            dialog->lne_name->setText(QStringLiteral("端到端插件"));
            dialog->safe_combo->setCurrentIndex(2); // 不安全
            dialog->notes_edit->setPlainText(QStringLiteral("第一行\n第二行"));
            filled = dialog->safe_combo->currentLabel() == QStringLiteral("不安全");
            dialog->yesButton()->click();
            if (dialog->isVisible()) { // refused: do not leave the modal loop running
                filled = false;
                dialog->reject();
            }
        });
        const QDateTime before = now_seconds();
        page()->pbn_add->click();
        QVERIFY(filled);

        expected.insert(kNewId, {{"ID", kNewId},
                                 {"NAME", QStringLiteral("端到端插件")},
                                 {"SAFE", -1},
                                 {"NOTES", QStringLiteral("第一行\n第二行")}});
        QTRY_VERIFY_WITH_TIMEOUT(db().contains(kNewId), kTimeout);
        check_stamp(kNewId, before);
        if (QTest::currentTestFailed()) {
            return;
        }
        check_state();
        QTRY_COMPARE_WITH_TIMEOUT(logged("POST", "/api/v1/ext/add_one"), adds + 1, kTimeout);
    }

    void edit_through_double_click() {
        wait_until_service_closed_idle_connection();
        const int updates = logged("PUT", "/api/v1/ext/update_one/");
        const QModelIndex notes_cell = index_of(kNewId, 4);
        QVERIFY(notes_cell.isValid());
        QString id_shown;
        bool id_read_only = false;
        windowtest::when_shown<ExtensionDialog>(window.get(), [&](ExtensionDialog *dialog) {
            id_shown = dialog->lne_id->text();
            id_read_only = dialog->lne_id->isReadOnly();
            dialog->lne_name->setText(QStringLiteral("端到端插件（已复核）"));
            dialog->safe_combo->setCurrentIndex(0); // 安全
            dialog->notes_edit->clear();
            dialog->yesButton()->click();
            if (dialog->isVisible()) {
                dialog->reject();
            }
        });
        const QDateTime before = now_seconds();
        const QPoint at = scroll_to(notes_cell);
        QTest::mouseClick(page()->tbv_m->viewport(), Qt::LeftButton, {}, at);
        QTest::mouseDClick(page()->tbv_m->viewport(), Qt::LeftButton, {}, at);
        QCOMPARE(id_shown, kNewId);
        QVERIFY(id_read_only);

        expected[kNewId]["NAME"] = QStringLiteral("端到端插件（已复核）");
        expected[kNewId]["SAFE"] = 1;
        expected[kNewId]["NOTES"] = QString();
        QTRY_COMPARE_WITH_TIMEOUT(db().value(kNewId).value("NAME").toString(),
                                  QStringLiteral("端到端插件（已复核）"), kTimeout);
        check_stamp(kNewId, before);
        if (QTest::currentTestFailed()) {
            return;
        }
        check_state();
        QTRY_COMPARE_WITH_TIMEOUT(logged("PUT", "/api/v1/ext/update_one/"), updates + 1, kTimeout);
    }

    void delete_after_confirmation() {
        const QModelIndex cell = index_of(kNewId, 1);
        QVERIFY(cell.isValid());
        wait_until_service_closed_idle_connection();
        const int deletes = logged("DELETE", "/api/v1/ext/delete_one/");
        QTest::mouseClick(page()->tbv_m->viewport(), Qt::LeftButton, {}, scroll_to(cell));
        QString question;
        windowtest::when_shown<fluent::MessageBox>(window.get(), [&](fluent::MessageBox *box) {
            question = box->contentLabel()->text();
            box->yesButton()->click();
        });
        page()->pbn_delete->click();
        QCOMPARE(question, QStringLiteral("你确定要删除插件【端到端插件（已复核）】吗？"));

        expected.remove(kNewId);
        check_state();
        QCOMPARE(page()->fil_model->rowCount(), 20);
        QTRY_COMPARE_WITH_TIMEOUT(logged("DELETE", "/api/v1/ext/delete_one/"), deletes + 1,
                                  kTimeout);
    }

    // A refresh after an idle connection works too.
    void refresh_after_idle() {
        wait_until_service_closed_idle_connection();
        const int lists = logged("GET", "/api/v1/ext/query_all");
        page()->pbn_refresh->click();
        QTRY_COMPARE_WITH_TIMEOUT(logged("GET", "/api/v1/ext/query_all"), lists + 1, kTimeout);
        QTRY_VERIFY(!page()->is_busy());
        QCOMPARE(lines(shown()), lines(expected));
    }

    // The service's detail in the box; then the editor again with what was typed.
    void duplicate_id_shows_service_detail() {
        const QString taken = expected.firstKey();
        int runs = 0;
        QVariantMap reopened;
        std::function<void(ExtensionDialog *)> on_editor = [&](ExtensionDialog *dialog) {
            if (++runs == 2) {
                reopened = dialog->get_data();
                dialog->cancelButton()->click();
                return;
            }
            dialog->lne_id->setText(taken);
            dialog->lne_name->setText(QStringLiteral("重复的插件"));
            dialog->yesButton()->click();
            if (dialog->isVisible()) {
                dialog->reject();
            }
        };
        windowtest::when_shown<ExtensionDialog>(window.get(), on_editor);
        QString title;
        QString text;
        windowtest::when_shown<fluent::MessageBox>(window.get(), [&](fluent::MessageBox *box) {
            title = box->titleLabel()->text();
            text = box->contentLabel()->text();
            windowtest::when_shown<ExtensionDialog>(window.get(), on_editor);
            box->yesButton()->click();
        });
        page()->pbn_add->click();
        QTRY_COMPARE_WITH_TIMEOUT(runs, 2, kTimeout);
        QCOMPARE(title, QStringLiteral("API 错误"));
        QCOMPARE(text,
                 QStringLiteral("与服务器通信时发生错误:\nAPI 错误 (状态 409): 插件 ID 已存在：") +
                     taken);
        QCOMPARE(reopened.value("ID").toString(), taken);
        QCOMPARE(reopened.value("NAME").toString(), QStringLiteral("重复的插件"));
        QTRY_VERIFY(!page()->is_busy());
        QCOMPARE(lines(db()), lines(expected));
        QCOMPARE(lines(shown()), lines(expected));
    }
};

BRENMOOR_TEST_MAIN(TestEndToEnd)

#include "tst_e2e.moc"

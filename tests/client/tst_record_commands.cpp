/*
 * Drives the add, edit, delete and undo commands through the real widgets and checks what reaches
 * the service and what the user sees. A Scene ties together the window, the test peer and its
 * register of records. Dialogs block the click that opens them, so each test registers a
 * when_shown handler first, and the handler fills in and closes the dialog from inside that click.
 * Requests are then answered asynchronously, so the tests wait before they compare the recorded
 * changes, and a successful change is followed by a reload, which shows up as one more GET.
 */
#include "components/ext_dialog.h"
#include "components/main_interface.h"
#include "test_main.h"
#include "window_fixture.h"

#include "fluent/combo_box.h"
#include "fluent/line_edit.h"
#include "fluent/message_box.h"
#include "fluent/motion.h"
#include "fluent/notice.h"
#include "fluent/plain_text_edit.h"
#include "fluent/push_button.h"
#include "fluent/table_view.h"
#include "fluent/theme.h"

#include <QDir>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QtTest>

using testsupport::TestPeer;
using windowtest::FakeRegister;
using windowtest::record;

namespace {

constexpr int kTimeout = 15000;

// An ID made of characters that would break a URL if sent raw: "/" would split the path, "?" would
// start a query, "#" a fragment, and "%" an escape.
const QString kOddId = QStringLiteral("a/b ?#%插件");
// The same ID as one path segment, written out by hand so that the expected value does not depend
// on an encoder. Each byte of the UTF-8 form is escaped on its own, so 插 becomes %E6%8F%92.
const char *kOddIdSegment = "a%2Fb%20%3F%23%25%E6%8F%92%E4%BB%B6";

using windowtest::Scene;

// Uses kOddId, so it has to stay below it: objects at namespace scope in one source file are
// initialised in the order of their definitions. The second record has markup in its name and a
// line break in its notes, and the third has no name.
const QVariantList kRecords{
    record("plain", "普通插件", 1),
    record(kOddId, "<b>标记</b> & 名称", -1, "2025-01-15T12:00:00", "第一行\n第二行"),
    record("nameless", "", 0),
};

} // namespace

class TestRecordCommands : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        fluent::motion::setEnabled(false);
        fluent::setTheme(fluent::ThemeMode::Light);
    }

    void add_sends_exactly_the_dialog_record() {
        Scene scene(kRecords);
        QVariantMap sent;
        windowtest::when_shown<ExtensionDialog>(scene.window.get(), [&](ExtensionDialog *dialog) {
            QVERIFY(!dialog->is_edit_mode);
            // The spaces around the ID are deliberate input: the request body below must still
            // contain them, so trimming anywhere on the way fails the test.
            dialog->lne_id->setText(QStringLiteral(" new.id "));
            dialog->lne_name->setText(QStringLiteral("<i>新</i>"));
            // Index 2 of the combo box stands for SAFE -1, as the check after the click confirms;
            // the edit test below uses index 0 for SAFE 1.
            dialog->safe_combo->setCurrentIndex(2);
            dialog->notes_edit->setPlainText(QStringLiteral("行一\n行二"));
            sent = dialog->get_data();
            dialog->yesButton()->click();
        });
        scene.page()->pbn_add->click();
        // Can be read straight after the click, because the click returns once the dialog is
        // closed.
        QCOMPARE(sent.value("SAFE").toInt(), -1);

        // The first GET is the initial load and the second the reload after the add, so at 2 the
        // POST has been answered.
        QTRY_COMPARE_WITH_TIMEOUT(windowtest::count_requests(scene.peer, "GET"), 2, kTimeout);
        const auto changes = scene.changes();
        QCOMPARE(changes.size(), size_t(1));
        QCOMPARE(changes[0].method, std::string("POST"));
        QCOMPARE(changes[0].target, std::string("/api/v1/ext/add_one"));
        // Compared byte by byte, so key order and the absence of spaces count as well as the
        // values. In the raw string, \n is a backslash and an n, which is how JSON writes the line
        // break.
        QCOMPARE(
            QByteArray::fromStdString(changes[0].body),
            QByteArray(R"({"ID":" new.id ","NAME":"<i>新</i>","SAFE":-1,"NOTES":"行一\n行二"})"));
        const auto notices = scene.window->findChildren<fluent::Notice *>();
        QCOMPARE(notices.size(), 1);
        QCOMPARE(notices.first()->text(), QStringLiteral("操作已成功完成。"));
    }

    void add_cancelled_sends_nothing() {
        Scene scene(kRecords);
        windowtest::when_shown<ExtensionDialog>(scene.window.get(), [](ExtensionDialog *dialog) {
            // Both fields are filled, so it is the cancel and not a missing entry that keeps the
            // request from being sent.
            dialog->lne_id->setText(QStringLiteral("x"));
            dialog->lne_name->setText(QStringLiteral("y"));
            dialog->cancelButton()->click();
        });
        scene.page()->pbn_add->click();
        // Outstanding requests are waited for first; otherwise an add still on its way would
        // escape the check for no changes.
        scene.all_requests_served();
        QVERIFY(scene.changes().empty());
        QVERIFY(scene.window->findChildren<fluent::Notice *>().isEmpty());
    }

    void double_click_on_any_column_edits_that_row_data() {
        QTest::addColumn<int>("column");
        for (int c = 0; c < 5; ++c) {
            QTest::addRow("column %d", c) << c;
        }
    }

    void double_click_on_any_column_edits_that_row() {
        QFETCH(int, column);
        Scene scene(kRecords);
        QString shown_id;
        // The starting values differ from the expected ones, so the test also fails if no dialog
        // opens.
        bool read_only = false;
        int mark_row = -1;
        windowtest::when_shown<ExtensionDialog>(scene.window.get(), [&](ExtensionDialog *dialog) {
            shown_id = dialog->lne_id->text();
            read_only = dialog->lne_id->isReadOnly();
            mark_row = dialog->safe_combo->currentIndex();
            dialog->cancelButton()->click();
        });
        scene.double_click(scene.index_of(kOddId, column));
        QCOMPARE(shown_id, kOddId);
        QVERIFY(read_only);
        QCOMPARE(mark_row, 2);
        QVERIFY(scene.changes().empty());
    }

    // The dialog copies the record: a reload while it is open changes neither what it shows
    // nor the ID that the accepted edit sends.
    void edit_sends_row_id_and_payload_despite_reload() {
        Scene scene(kRecords);
        QString name_after_reload;
        windowtest::when_shown<ExtensionDialog>(scene.window.get(), [&](ExtensionDialog *dialog) {
            // Replaces the whole register and reloads while the dialog is open. The edited record
            // is then gone from the model, so anything the dialog still read through its row would
            // be lost or belong to "other".
            scene.reg.set_records({record("other", "另一个", 1)});
            QMetaObject::invokeMethod(scene.window->worker.get(), "do_query_all",
                                      Qt::QueuedConnection);
            // Polls from inside the handler, which keeps events running while the dialog stays
            // open, so the reload really happens behind it.
            QTRY_COMPARE_WITH_TIMEOUT(scene.page()->ext_model->rowCount(), 1, kTimeout);
            name_after_reload = dialog->lne_name->text();
            dialog->lne_name->setText(QStringLiteral("新名称"));
            dialog->safe_combo->setCurrentIndex(0);
            dialog->yesButton()->click();
        });
        scene.double_click(scene.index_of(kOddId, 1));
        QCOMPARE(name_after_reload, QStringLiteral("<b>标记</b> & 名称"));

        QTRY_COMPARE_WITH_TIMEOUT(scene.changes().size(), size_t(1), kTimeout);
        const auto change = scene.changes()[0];
        QCOMPARE(change.method, std::string("PUT"));
        QCOMPARE(change.target, std::string("/api/v1/ext/update_one/") + kOddIdSegment);
        // NOTES was not touched and must still hold the text of the replaced record. The ID is not
        // in the body; it appears in the target alone.
        QCOMPARE(QByteArray::fromStdString(change.body),
                 QByteArray(R"({"NAME":"新名称","SAFE":1,"NOTES":"第一行\n第二行"})"));
        // Initial load, the reload made by the handler and the reload after the edit make 3.
        QTRY_COMPARE_WITH_TIMEOUT(windowtest::count_requests(scene.peer, "GET"), 3, kTimeout);
    }

    void failed_change_reopens_the_editor_data() {
        QTest::addColumn<bool>("edit");
        QTest::addColumn<bool>("send_again");
        QTest::newRow("add, sent again") << false << true;
        QTest::newRow("add, then cancelled") << false << false;
        QTest::newRow("edit, sent again") << true << true;
        QTest::newRow("edit, then cancelled") << true << false;
    }

    // Nothing typed is lost: after the error box the editor opens again, in the same mode,
    // with what the user had entered. Only a cancel discards it.
    void failed_change_reopens_the_editor() {
        QFETCH(bool, edit);
        QFETCH(bool, send_again);
        Scene scene(kRecords);
        // Pushed after the scene is set up and before the editor opens, so the 409 answers the add
        // or edit itself. Later requests go to the register, which is why sending again succeeds.
        scene.peer.push_reply(testsupport::Reply::json(409, R"({"detail":"插件已存在"})"));

        int runs = 0;
        QVariantMap typed;
        QVariantMap reopened;
        // Starts as the opposite of the expected value, so it cannot match unless the second run
        // has set it.
        bool reopened_in_edit_mode = !edit;
        QString box_text;
        // Serves both openings of the editor, told apart by the counter: the first run types and
        // sends, the second records what came back and then sends or cancels. It is a named
        // std::function because the box handler has to register it again.
        std::function<void(ExtensionDialog *)> on_editor = [&](ExtensionDialog *dialog) {
            if (++runs == 1) {
                if (!edit) {
                    dialog->lne_id->setText(QStringLiteral(" 新.id "));
                }
                // The trailing space here and the blank line in the notes are easily lost details
                // that must survive the reopening.
                dialog->lne_name->setText(QStringLiteral("<i>名称</i> "));
                dialog->safe_combo->setCurrentIndex(2);
                dialog->notes_edit->setPlainText(QStringLiteral("行一\n\n行三"));
                typed = dialog->get_data();
                dialog->yesButton()->click();
                return;
            }
            reopened_in_edit_mode = dialog->is_edit_mode;
            reopened = dialog->get_data();
            (send_again ? dialog->yesButton() : dialog->cancelButton())->click();
        };
        windowtest::when_shown<ExtensionDialog>(scene.window.get(), on_editor);
        windowtest::when_shown<fluent::MessageBox>(
            scene.window.get(), [&](fluent::MessageBox *box) {
                box_text = box->contentLabel()->text();
                // Registered before the box is confirmed, because the editor opens again once the
                // box has closed.
                windowtest::when_shown<ExtensionDialog>(scene.window.get(), on_editor);
                box->yesButton()->click();
            });
        if (edit) {
            scene.double_click(scene.index_of(kOddId, 0));
        } else {
            scene.page()->pbn_add->click();
        }

        QTRY_COMPARE_WITH_TIMEOUT(runs, 2, kTimeout);
        QCOMPARE(box_text,
                 QStringLiteral("与服务器通信时发生错误:\nAPI 错误 (状态 409): 插件已存在"));
        QCOMPARE(reopened_in_edit_mode, edit);
        QCOMPARE(reopened, typed);
        if (edit) {
            // The ID field is not typed into in edit mode, so the reopened editor must have kept
            // the row's own ID.
            QCOMPARE(reopened.value("ID").toString(), kOddId);
        }

        scene.all_requests_served();
        const auto changes = scene.changes();
        // A second attempt adds a change, so 2 are expected, and both must have the same target
        // and body. After a cancel the single change is both front and back.
        QCOMPARE(changes.size(), size_t(send_again ? 2 : 1));
        QCOMPARE(changes.back().body, changes.front().body);
        QCOMPARE(changes.back().target, changes.front().target);
    }

    void delete_with_nothing_selected_warns() {
        Scene scene(kRecords);
        windowtest::SeenBox box;
        windowtest::confirm_next_box(scene.window.get(), box);
        scene.page()->pbn_delete->click();
        // The box has been opened and closed within the click, so its texts are already recorded
        // here.
        QCOMPARE(box.title, QStringLiteral("警告"));
        QCOMPARE(box.text, QStringLiteral("你没有选中任何插件。"));
        scene.all_requests_served();
        QVERIFY(scene.changes().empty());
    }

    void delete_asks_and_follows_the_answer_data() {
        QTest::addColumn<QString>("id");
        QTest::addColumn<bool>("confirm");
        QTest::addColumn<QString>("question");
        QTest::addColumn<QByteArray>("target");
        // The target stays empty because the declined branch returns before it is compared. The
        // question shows the name and not the ID, with its markup as literal text.
        QTest::newRow("declined") << kOddId << false
                                  << QStringLiteral("你确定要删除插件【<b>标记</b> & 名称】吗？")
                                  << QByteArray();
        QTest::newRow("confirmed, encoded id")
            << kOddId << true << QStringLiteral("你确定要删除插件【<b>标记</b> & 名称】吗？")
            << QByteArray("/api/v1/ext/delete_one/") + kOddIdSegment;
        QTest::newRow("empty name")
            << QStringLiteral("nameless") << true << QStringLiteral("你确定要删除插件【】吗？")
            << QByteArray("/api/v1/ext/delete_one/nameless");
    }

    void delete_asks_and_follows_the_answer() {
        QFETCH(QString, id);
        QFETCH(bool, confirm);
        QFETCH(QString, question);
        QFETCH(QByteArray, target);
        Scene scene(kRecords);
        // selectRow() counts rows as the view shows them, so the row is looked up by ID and not
        // taken from the position in kRecords.
        scene.page()->tbv_m->selectRow(scene.index_of(id, 0).row());

        QString title;
        QString text;
        Qt::TextFormat format = Qt::AutoText;
        bool cancel_shown = false;
        windowtest::when_shown<fluent::MessageBox>(
            scene.window.get(), [&](fluent::MessageBox *box) {
                title = box->titleLabel()->text();
                text = box->contentLabel()->text();
                format = box->contentLabel()->textFormat();
                cancel_shown = box->cancelButton()->isVisible();
                (confirm ? box->yesButton() : box->cancelButton())->click();
            });
        scene.page()->pbn_delete->click();
        QCOMPARE(title, QStringLiteral("警告"));
        QCOMPARE(text, question);
        QCOMPARE(format, Qt::PlainText);
        QVERIFY(cancel_shown);

        if (!confirm) {
            scene.all_requests_served();
            QVERIFY(scene.changes().empty());
            return;
        }
        QTRY_COMPARE_WITH_TIMEOUT(scene.changes().size(), size_t(1), kTimeout);
        QCOMPARE(scene.changes()[0].method, std::string("DELETE"));
        QCOMPARE(QByteArray::fromStdString(scene.changes()[0].target), target);
        QVERIFY(scene.changes()[0].body.empty());
        QTRY_COMPARE_WITH_TIMEOUT(windowtest::count_requests(scene.peer, "GET"), 2, kTimeout);
        // The GET count is taken at the peer and says nothing about the window, so the notice gets
        // a wait of its own.
        QTRY_COMPARE(scene.window->findChildren<fluent::Notice *>().size(), 1);
    }

    // An undo that went through says so before the reload; a reload that then fails says that
    // it is the reload, not the undo, that failed.
    void undo_then_the_reload_fails() {
        Scene scene(kRecords);
        scene.page()->tbv_m->selectRow(scene.index_of("plain", 0).row());
        windowtest::when_shown<fluent::MessageBox>(
            scene.window.get(), [](fluent::MessageBox *box) { box->yesButton()->click(); });
        scene.page()->pbn_delete->click();
        // Looked up anew at each poll: value(0) yields a null pointer while there is no notice,
        // and the second condition then waits for one with an action button, the one that offers
        // the undo.
        fluent::Notice *notice = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT(
            (notice = scene.window->findChildren<fluent::Notice *>().value(0)) != nullptr &&
                notice->actionButton() != nullptr,
            kTimeout);
        // The reload after the delete must be finished first, or it would use up the 201 meant for
        // the undo.
        QTRY_VERIFY_WITH_TIMEOUT(scene.window->pending_requests() == 0, kTimeout);

        // Replies are used in the order they are pushed: the 201 answers the undo and the 503 the
        // reload that follows it.
        scene.peer.push_reply(
            testsupport::Reply::json(201, R"({"ID":"plain","NAME":"普通插件","SAFE":1})"));
        scene.peer.push_reply(testsupport::Reply::json(503, R"({"detail":"服务正在停止"})"));
        QString title;
        QString text;
        QStringList notices_then;
        windowtest::when_shown<fluent::MessageBox>(
            scene.window.get(), [&](fluent::MessageBox *box) {
                title = box->titleLabel()->text();
                text = box->contentLabel()->text();
                // Collected while the error box is still open, which shows that the undo was
                // reported before the user dealt with the failed reload.
                for (const fluent::Notice *n : scene.window->findChildren<fluent::Notice *>())
                    notices_then << n->text();
                box->yesButton()->click();
            });
        notice->actionButton()->click();
        QTRY_VERIFY_WITH_TIMEOUT(!title.isEmpty(), kTimeout);
        QCOMPARE(title, QStringLiteral("刷新列表失败"));
        QVERIFY2(
            text.startsWith(QStringLiteral("已撤销删除，插件已重新添加，但随后刷新列表时出错")),
            qPrintable(text));
        QVERIFY(text.contains(QStringLiteral("服务正在停止")));
        QVERIFY(notices_then.contains(QStringLiteral("已撤销删除，插件已重新添加。")));
        // A failed add opens the editor again. Here the add went through and just the reload
        // failed, so no editor may appear.
        QVERIFY(windowtest::shown<ExtensionDialog>(scene.window.get()).isEmpty());
    }
};

BRENMOOR_TEST_MAIN(TestRecordCommands)

#include "tst_record_commands.moc"

// The window against a peer that offers accounts, revisions and history: signing in when a
// request is refused, roles, conflicts, a deleted entry, history, a 304 refresh; and against a
// peer that offers nothing, the requests as they always were.

#include "account_peer.h"
#include "components/conflict_dialog.h"
#include "components/ext_dialog.h"
#include "components/history_dialog.h"
#include "components/sign_in_dialog.h"
#include "test_main.h"

#include "fluent/line_edit.h"
#include "fluent/message_box.h"
#include "fluent/motion.h"
#include "fluent/navigation_window.h"
#include "fluent/theme.h"

#include <QCheckBox>
#include <QItemSelectionModel>
#include <QLabel>
#include <QtTest>

using namespace accounttest;

// Most tests follow one pattern: build a Scene with its own peer, set up what the peer holds,
// register how each dialog will be answered, then trigger the action and poll until the result
// appears. Answers are registered first because dialogs open in the middle of an action, and
// nested registrations follow the order in which the dialogs appear. Results are checked on both
// sides, in the window's model and widgets and in the peer's records and recorded requests. Slots
// ending in _data supply the rows for the slot of the same name, which runs once per row.
class TestAccountWindow : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        // Qt Test calls this slot once before the others, so both settings are in place before any
        // test builds a window.
        fluent::motion::setEnabled(false);
        fluent::setTheme(fluent::ThemeMode::Light);
    }

    void wait_in_words_data() {
        QTest::addColumn<qint64>("seconds");
        QTest::addColumn<QString>("words");
        // Zero still reads as one second, so the text never tells the user to wait for no time at
        // all.
        QTest::newRow("none") << qint64(0) << "1 秒";
        QTest::newRow("seconds") << qint64(59) << "59 秒";
        QTest::newRow("a minute") << qint64(60) << "1 分钟";
        // Minutes round up: 61 seconds is one minute and one second, and saying one minute would
        // send the user back too early.
        QTest::newRow("rounded up") << qint64(61) << "2 分钟";
        QTest::newRow("an hour") << qint64(3600) << "1 小时";
        // 3900 seconds is 65 minutes, which splits into one hour and 5 minutes; the row above
        // shows that a remainder of zero minutes is left out.
        QTest::newRow("hours and minutes") << qint64(3900) << "1 小时 5 分钟";
    }

    void wait_in_words() {
        QFETCH(qint64, seconds);
        QFETCH(QString, words);
        // The leading :: is needed because this slot has the same name as the function under test
        // and would hide it inside the class.
        QCOMPARE(::wait_in_words(seconds), words);
    }

    // Nothing goes out until both fields hold something; the dialog says which is missing.
    void sign_in_needs_both_fields() {
        QWidget host;
        host.resize(600, 400);
        SignInDialog dialog(&host);
        int submitted = 0;
        // The callback only counts and never reports an answer back, which is why the dialog is
        // still busy at the later checks.
        dialog.submit = [&](const QString &, const QString &, bool) {
            ++submitted;
        };
        // With both fields empty the account is asked for first; the password message comes only
        // once an account is filled in.
        QVERIFY(!dialog.validate());
        QCOMPARE(dialog.lbl_status->text(), QStringLiteral("请输入账号。"));
        dialog.lne_user->setText(QStringLiteral("li"));
        QVERIFY(!dialog.validate());
        QCOMPARE(dialog.lbl_status->text(), QStringLiteral("请输入密码。"));
        QCOMPARE(submitted, 0);
        dialog.lne_password->setText(QStringLiteral("pw"));
        QVERIFY(!dialog.validate()); // stays open until the answer
        QCOMPARE(submitted, 1);
        QVERIFY(dialog.is_busy());
        QVERIFY(!dialog.validate()); // a second click while busy sends nothing
        QCOMPARE(submitted, 1);
        QCOMPARE(dialog.lne_password->echoMode(), QLineEdit::Password);
    }

    // A plain service sees the requests it always saw: no session, no history, no condition.
    void plain_service_requests() {
        Scene scene(false);
        scene.open();
        QTRY_COMPARE_WITH_TIMEOUT(scene.page()->ext_model->rowCount(), 2, kTimeout);
        // The answer is registered before on_edit, so it is in place when the editor opens; it
        // types a new name and saves.
        windowtest::when_shown<ExtensionDialog>(scene.window.get(), [](ExtensionDialog *dialog) {
            dialog->lne_name->setText(QStringLiteral("新名"));
            dialog->yesButton()->click();
        });
        scene.window->on_edit(scene.index_of("a"));
        scene.served();
        // Without accounts on offer the window adds no account entry to its side bar.
        QVERIFY(scene.window->account_item == nullptr);
        QStringList seen;
        for (const RecordedRequest &r : scene.peer.requests()) {
            seen << QString::fromStdString(r.method + " " + r.target);
            // None of the requests may carry a revision condition, a cached-list condition or a
            // session cookie; the header name is passed as the failure message.
            for (const char *header : {"If-Match", "If-None-Match", "Cookie"}) {
                QVERIFY2(!r.has_header(header), header);
            }
        }
        // The whole sequence is compared, so an extra probe or a changed order fails too: the
        // first list, the edit, then two more list requests.
        QCOMPARE(seen, (QStringList{"GET /api/v1/ext/query_all", "PUT /api/v1/ext/update_one/a",
                                    "GET /api/v1/ext/query_all", "GET /api/v1/ext/query_all"}));
    }

    // Refused at start: the dialog says what went wrong and stays; once signed in, the list
    // request goes once more and the side bar names the account.
    void sign_in_when_refused() {
        Scene scene(true);
        scene.service.accounts["li"] = {"right", "editor"};
        // One sign-in attempt is to be answered with a request to wait, before the service looks
        // at the password.
        scene.service.slow_down = 1;
        SignInSteps sign_in;
        // The first two steps are identical on purpose: the first meets the wait and the second is
        // refused for its password, so only the third gets in.
        sign_in.steps = {{"li", "wrong"}, {"li", "wrong"}, {"li", "right"}};
        scene.open();
        sign_in.run(scene.window.get());
        QTRY_COMPARE_WITH_TIMEOUT(scene.page()->ext_model->rowCount(), 2, kTimeout);
        // Each entry is what the dialog showed before a step was submitted: nothing at first, then
        // the wait from step one, then the wrong password from step two. The outcome of step three
        // is not listed, because the dialog closes.
        QCOMPARE(sign_in.said,
                 (QStringList{QString(), QStringLiteral("登录尝试过多，请在 2 分钟后重试。"),
                              QStringLiteral("账号或密码错误。")}));
        QVERIFY(windowtest::shown<SignInDialog>(scene.window.get()).isEmpty());
        QTRY_VERIFY(scene.window->account_item != nullptr);
        QCOMPARE(scene.window->account_item->toolTip(), QStringLiteral("li（编辑）"));
        int lists = 0;
        for (const RecordedRequest &r : scene.sent("GET")) {
            // The comparison is evaluated before the addition, so each exact match adds one and
            // other GET targets add nothing.
            lists += r.target == base + "/query_all";
        }
        QCOMPARE(lists, 2); // refused once, sent once more
        QVERIFY(scene.page()->pbn_add->isEnabled());
    }

    // An edit that meets an ended session: cancelling the sign-in brings the editor back with
    // what was typed; signing in sends the edit once more.
    void edit_meets_sign_in_data() {
        QTest::addColumn<bool>("cancel");
        QTest::newRow("cancel keeps the input") << true;
        QTest::newRow("signed in, sent again") << false;
    }

    void edit_meets_sign_in() {
        QFETCH(bool, cancel);
        Scene scene(true);
        scene.service.accounts["li"] = {"right", "editor"};
        SignInSteps sign_in;
        sign_in.steps = {{"li", "right"}};
        scene.open();
        sign_in.run(scene.window.get());
        QTRY_COMPARE_WITH_TIMEOUT(scene.page()->ext_model->rowCount(), 2, kTimeout);
        scene.served();
        {
            // The sessions are cleared under the service's mutex, and the inner block releases it
            // before the window sends anything that needs an answer.
            std::lock_guard lock(scene.service.mutex);
            scene.service.sessions.clear(); // the session ended at the service
        }
        SignInSteps again;
        // The third member of a step means cancel, so that row leaves the account and password
        // empty; the other row signs in as before.
        again.steps = {cancel ? SignInSteps::Step{{}, {}, true} : SignInSteps::Step{"li", "right"}};
        again.run(scene.window.get());
        QString reopened_name;
        windowtest::when_shown<ExtensionDialog>(scene.window.get(), [&](ExtensionDialog *dialog) {
            dialog->lne_name->setText(QStringLiteral("我的新名"));
            dialog->yesButton()->click();
            if (cancel) {
                // On the cancel path a second editor must open by itself. Its name is read for the
                // check below, and reject() closes it without saving, so the record stays
                // untouched.
                windowtest::when_shown<ExtensionDialog>(
                    scene.window.get(), [&](ExtensionDialog *second) {
                        reopened_name = second->lne_name->text();
                        second->reject();
                    });
            }
        });
        scene.window->on_edit(scene.index_of("a"));
        if (cancel) {
            QTRY_COMPARE_WITH_TIMEOUT(reopened_name, QStringLiteral("我的新名"), kTimeout);
            // The typed name must live only in the editor: the record still has its old name
            // because the one PUT was refused.
            QCOMPARE(scene.service.record_of("a").value("NAME").toString(), QStringLiteral("甲"));
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(scene.service.record_of("a").value("NAME").toString(),
                                      QStringLiteral("我的新名"), kTimeout);
            // The peer records refused requests too, so the refused edit and its repeat make two;
            // a third would mean it was sent again without need.
            QCOMPARE(scene.sent("PUT").size(), std::size_t(2)); // refused, then once more
        }
    }

    // A reader sees the list but can change nothing, from any way in.
    void reader_changes_nothing() {
        Scene scene(true);
        scene.service.accounts["wang"] = {"pw", "reader"};
        SignInSteps sign_in;
        sign_in.steps = {{"wang", "pw"}};
        scene.open();
        sign_in.run(scene.window.get());
        QTRY_COMPARE_WITH_TIMEOUT(scene.page()->ext_model->rowCount(), 2, kTimeout);
        // Rows in the list do not prove that the role has been applied, so this is polled
        // separately before the buttons are checked.
        QTRY_VERIFY(scene.window->read_only());
        for (QWidget *button : {static_cast<QWidget *>(scene.page()->pbn_add),
                                static_cast<QWidget *>(scene.page()->pbn_delete)}) {
            QVERIFY(!button->isEnabled());
            QCOMPARE(button->toolTip(), QStringLiteral("当前账号只能查看"));
        }
        // A row has to be selected, or Delete and Return would have nothing to act on and the test
        // would pass for the wrong reason.
        scene.select("a");
        scene.page()->tbv_m->setFocus();
        QTest::keyClick(scene.page()->tbv_m, Qt::Key_Delete);
        QTest::keyClick(scene.page()->tbv_m, Qt::Key_Return);
        QTest::keyClick(scene.window.get(), Qt::Key_N, Qt::ControlModifier);
        scene.window->on_edit(scene.index_of("a"));
        // The checks for absence come after this, so that a dialog or request started by the keys
        // has had a chance to show up.
        scene.served();
        QVERIFY(windowtest::shown<ExtensionDialog>(scene.window.get()).isEmpty());
        QVERIFY(windowtest::shown<fluent::MessageBox>(scene.window.get()).isEmpty());
        QVERIFY(scene.sent("PUT").empty());
        QVERIFY(scene.sent("DELETE").empty());
    }

    // Someone changed the entry while it was edited: each way out of the conflict.
    void update_conflict_data() {
        // The choice travels as an int and is cast back to the enum in the test; the second column
        // is the name both the service and the list must end up with.
        QTest::addColumn<int>("choice");
        QTest::addColumn<QString>("stored");
        QTest::newRow("overwrite") << int(ConflictDialog::Choice::Overwrite) << "我的名";
        QTest::newRow("take theirs") << int(ConflictDialog::Choice::TakeTheirs) << "别人的名";
        QTest::newRow("back to the editor")
            << int(ConflictDialog::Choice::BackToEditor) << "编辑后再存";
    }

    void update_conflict() {
        QFETCH(int, choice);
        QFETCH(QString, stored);
        Scene scene(true);
        scene.open();
        QTRY_COMPARE_WITH_TIMEOUT(scene.page()->ext_model->rowCount(), 2, kTimeout);
        // This has to follow the first load: the window then holds an outdated revision of "a",
        // which is what makes the save conflict.
        scene.service.change_meanwhile("a", QStringLiteral("别人的名"));
        windowtest::when_shown<ExtensionDialog>(scene.window.get(), [&](ExtensionDialog *dialog) {
            dialog->lne_name->setText(QStringLiteral("我的名"));
            windowtest::when_shown<ConflictDialog>(scene.window.get(), [&](ConflictDialog *c) {
                if (choice == int(ConflictDialog::Choice::BackToEditor)) {
                    // The reopened editor must be registered before the button below is clicked.
                    // It has to show the user's own text, not the other person's, and its second
                    // save must go through, since no further conflict is answered.
                    windowtest::when_shown<ExtensionDialog>(
                        scene.window.get(), [&](ExtensionDialog *again) {
                            QCOMPARE(again->lne_name->text(), QStringLiteral("我的名"));
                            again->lne_name->setText(QStringLiteral("编辑后再存"));
                            again->yesButton()->click();
                        });
                }
                // The conditional picks one of the three buttons and the click applies to
                // whichever was picked.
                const auto which = ConflictDialog::Choice(choice);
                (which == ConflictDialog::Choice::Overwrite    ? c->pbn_primary
                 : which == ConflictDialog::Choice::TakeTheirs ? c->pbn_take_theirs
                                                               : c->pbn_back)
                    ->click();
            });
            dialog->yesButton()->click();
        });
        scene.window->on_edit(scene.index_of("a"));
        // In the "take theirs" row the service holds this name from the start, so there the list
        // check at the end is what shows that the window caught up.
        QTRY_COMPARE_WITH_TIMEOUT(scene.service.record_of("a").value("NAME").toString(), stored,
                                  kTimeout);
        scene.served();
        const QModelIndex shown = scene.index_of("a");
        QCOMPARE(shown.siblingAtColumn(1).data().toString(), stored);
    }

    // A delete that meets a change shows it and asks again; an edit of a deleted entry offers
    // to add it again with what was typed.
    void delete_conflict_and_deleted_entry() {
        Scene scene(true);
        scene.open();
        QTRY_COMPARE_WITH_TIMEOUT(scene.page()->ext_model->rowCount(), 2, kTimeout);
        scene.service.change_meanwhile("b", QStringLiteral("改过的乙"));
        QString theirs;
        windowtest::when_shown<fluent::MessageBox>(
            scene.window.get(), [&](fluent::MessageBox *box) {
                // Two dialogs come in a row: the usual question, then the conflict once the
                // service refuses the delete. The second is registered before the first is
                // confirmed.
                windowtest::when_shown<ConflictDialog>(scene.window.get(), [&](ConflictDialog *c) {
                    theirs = c->lbl_theirs[ConflictDialog::NameRow]->text();
                    c->pbn_primary->click(); // 仍然删除
                });
                box->yesButton()->click(); // the usual question
            });
        scene.select("b");
        scene.window->on_delete();
        QTRY_VERIFY_WITH_TIMEOUT(!scene.service.has("b"), kTimeout);
        QCOMPARE(theirs, QStringLiteral("改过的乙"));
        // The first DELETE is refused because of the newer revision; the second follows the
        // confirmation in the conflict dialog.
        QCOMPARE(scene.sent("DELETE").size(), std::size_t(2));
        scene.served();

        // Someone deletes "a" while it is being edited.
        QVariantMap readded;
        windowtest::when_shown<ExtensionDialog>(scene.window.get(), [&](ExtensionDialog *dialog) {
            {
                // The entry is removed only once the editor is open, so the edit starts from an
                // existing entry and the save then finds it gone.
                std::lock_guard lock(scene.service.mutex);
                scene.service.records.erase("a");
            }
            dialog->lne_name->setText(QStringLiteral("留下的修改"));
            windowtest::when_shown<fluent::MessageBox>(
                scene.window.get(), [&](fluent::MessageBox *box) {
                    QCOMPARE(box->titleLabel()->text(), QStringLiteral("此插件已被删除"));
                    QCOMPARE(box->yesButton()->text(), QStringLiteral("重新添加"));
                    windowtest::when_shown<ExtensionDialog>(scene.window.get(),
                                                            [&](ExtensionDialog *add) {
                                                                QVERIFY(!add->is_edit_mode);
                                                                // The data is read before the click, so it shows
                                                                // what the dialog was filled with: the old ID
                                                                // together with the typed name.
                                                                readded = add->get_data();
                                                                add->yesButton()->click();
                                                            });
                    box->yesButton()->click();
                });
            dialog->yesButton()->click();
        });
        scene.window->on_edit(scene.index_of("a"));
        QTRY_VERIFY_WITH_TIMEOUT(scene.service.has("a"), kTimeout);
        QCOMPARE(readded.value("ID").toString(), QStringLiteral("a"));
        QCOMPARE(readded.value("NAME").toString(), QStringLiteral("留下的修改"));
    }

    // A refresh of an unchanged register replaces no rows, so the selection stays; after an
    // edit the edited entry is selected.
    void unchanged_refresh_and_focus() {
        Scene scene(true);
        for (int i = 0; i < 40; ++i) {
            // The number is padded to two digits, giving x00 to x39; with the two entries the
            // service starts with, the list has 42 rows.
            scene.service.records[QStringLiteral("x%1").arg(i, 2, 10, QLatin1Char('0'))] = {
                QStringLiteral("插件"), 1, {}, 3};
        }
        scene.open();
        QTRY_COMPARE_WITH_TIMEOUT(scene.page()->ext_model->rowCount(), 42, kTimeout);
        scene.select("x07");
        // The address is kept rather than a copy, so a table rebuilt elsewhere with equal contents
        // would still count as replaced.
        const RecordTable *before = &scene.page()->ext_model->table();
        scene.served();
        QVERIFY(scene.sent("GET").back().has_header("If-None-Match"));
        QCOMPARE(&scene.page()->ext_model->table(), before); // no rows replaced
        QCOMPARE(scene.page()->tbv_m->selectionModel()->selectedRows().size(), 1);
        QCOMPARE(scene.page()->tbv_m->selectionModel()->selectedRows().first().data().toString(),
                 QStringLiteral("x07"));

        windowtest::when_shown<ExtensionDialog>(scene.window.get(), [](ExtensionDialog *dialog) {
            dialog->lne_name->setText(QStringLiteral("改了"));
            dialog->yesButton()->click();
        });
        scene.window->on_edit(scene.index_of("x33"));
        QTRY_COMPARE_WITH_TIMEOUT(scene.service.record_of("x33").value("NAME").toString(),
                                  QStringLiteral("改了"), kTimeout);
        // value(0) gives an invalid index when nothing is selected, so polling survives a moment
        // without a selection. The first() below is fine because by then a row is known to be
        // selected.
        QTRY_COMPARE_WITH_TIMEOUT(
            scene.page()->tbv_m->selectionModel()->selectedRows().value(0).data().toString(),
            QStringLiteral("x33"), kTimeout);
        const QModelIndex selected = scene.page()->tbv_m->selectionModel()->selectedRows().first();
        // x33 lies far down the list, so selecting it is not enough: the view must also have
        // scrolled until part of the row is visible.
        QVERIFY(scene.page()->tbv_m->viewport()->rect().intersects(
            scene.page()->tbv_m->visualRect(selected)));
    }

    // Ctrl+H opens the selected entry's history; it pages in; putting an older version back is
    // an ordinary update against the revision the list shows.
    void history_and_restore() {
        Scene scene(true);
        // Builds one history entry. A null name becomes a JSON null, as for an add, which has
        // nothing before it. The sequence number doubles as the day of the month, so 3 gives
        // 2026-01-03; this works for single digits only.
        const auto item = [](int seq, const char *op, const char *before_name,
                             const char *after_name) {
            // The return type is spelled out because the two return statements have different
            // types, which the lambda could not deduce.
            const auto rec = [](const char *name) -> QJsonValue {
                if (name == nullptr) {
                    return QJsonValue::Null;
                }
                return QJsonObject{{"ID", "a"}, {"NAME", name}, {"SAFE", -1}, {"NOTES", "旧备注"}};
            };
            return QJsonObject{{"seq", seq},
                               {"time", "2026-01-0" + QString::number(seq) + "T12:00:00Z"},
                               {"account", "li"},
                               {"operation", op},
                               {"before", rec(before_name)},
                               {"after", rec(after_name)}};
        };
        // Entries run from newest to oldest. The page ends at sequence 3 and names 3 as the point
        // to continue from, so the second page starts with 2.
        scene.service.history_pages[0] =
            QJsonDocument(QJsonObject{{"items", QJsonArray{item(4, "update", "丙", "甲"),
                                                           item(3, "update", "乙", "丙")}},
                                      {"more", true},
                                      {"next", 3}})
                .toJson(QJsonDocument::Compact);
        scene.service.history_pages[1] =
            QJsonDocument(QJsonObject{{"items", QJsonArray{item(2, "update", "甲", "乙"),
                                                           item(1, "add", nullptr, "甲")}},
                                      {"more", false}})
                .toJson(QJsonDocument::Compact);
        scene.open();
        QTRY_COMPARE_WITH_TIMEOUT(scene.page()->ext_model->rowCount(), 2, kTimeout);
        scene.select("a");
        // Read before the restore, because the update that puts the old version back changes the
        // revision.
        const qint64 shown_revision = scene.service.record_of("a").value("REVISION").toLongLong();
        int rows_seen = 0;
        windowtest::when_shown<HistoryDialog>(scene.window.get(), [&](HistoryDialog *dialog) {
            auto *timer = new QTimer(dialog);
            timer->setInterval(5);
            // The second page arrives later, so a timer checks for it instead of blocking the
            // callback. The dialog and timer pointers are captured by value because they belong to
            // a callback that has returned by then; rows_seen belongs to the test and is safe by
            // reference. With the dialog as parent and context, the timer ends with it.
            QObject::connect(timer, &QTimer::timeout, dialog, [&, dialog, timer] {
                if (dialog->history_model->rowCount() < 4) {
                    dialog->tbv_history->scrollToBottom(); // pages in as it scrolls
                    return;
                }
                // Stopped before the restore is clicked, so a later tick cannot select and restore
                // a second time.
                timer->stop();
                rows_seen = dialog->history_model->rowCount();
                // The rows hold sequences 4, 3, 2 and 1 from the top, so row 2 is sequence 2,
                // whose "after" name is the one expected below.
                dialog->tbv_history->selectRow(2); // the version named "乙"
                dialog->pbn_restore->click();
            });
            timer->start();
        });
        QTest::keyClick(scene.window.get(), Qt::Key_H, Qt::ControlModifier);
        QTRY_COMPARE_WITH_TIMEOUT(scene.service.record_of("a").value("NAME").toString(),
                                  QStringLiteral("乙"), kTimeout);
        QCOMPARE(rows_seen, 4);
        const std::vector<RecordedRequest> puts = scene.sent("PUT");
        QCOMPARE(puts.size(), std::size_t(1));
        // An entity tag is written in double quotes, so revision 7 would be sent as "7" with the
        // quotes included.
        QCOMPARE(puts[0].header("If-Match"), "\"" + std::to_string(shown_revision) + "\"");
        int pages = 0;
        for (const RecordedRequest &r : scene.sent("GET")) {
            // rfind with position 0 tests for a prefix, so both page requests count whatever
            // follows the ID in their targets.
            pages += r.target.rfind(base + "/history/a", 0) == 0;
        }
        QCOMPARE(pages, 2);
    }

    // With no keyring to ask, remembering is off and says why.
    void no_keyring() {
        qunsetenv("DBUS_SESSION_BUS_ADDRESS"); // never the user's own keyring
        Scene scene(true, /*remember_sign_in=*/true);
        scene.service.accounts["li"] = {"right", "editor"};
        // Starts as true so that the check below can pass only if the dialog was really opened and
        // read.
        bool enabled = true;
        QString why;
        scene.open();
        windowtest::when_shown<SignInDialog>(scene.window.get(), [&](SignInDialog *dialog) {
            enabled = dialog->chk_remember->isEnabled();
            why = dialog->chk_remember->toolTip();
            // Cancelling ends the test without a sign-in; only the state of the check box matters
            // here.
            dialog->cancelButton()->click();
        });
        QTRY_VERIFY_WITH_TIMEOUT(!why.isEmpty(), kTimeout);
        QVERIFY(!enabled);
        QCOMPARE(why, QStringLiteral("系统密钥环不可用，无法记住登录。"));
    }
};

// The class with Q_OBJECT is defined in a .cpp file, so its moc output has to be included here,
// after the class.
BRENMOOR_TEST_MAIN(TestAccountWindow)
#include "tst_account_window.moc"

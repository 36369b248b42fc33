// What the list page offers beyond its columns, driven through the real window as a user
// would: search, the count and the empty table's hint, the keyboard, the row menu, the full
// text of a cut-off cell, undoing a delete and exporting to CSV.

#include "common/config.h"
#include "common/csv_export.h"
#include "common/text_search.h"
#include "components/ext_dialog.h"
#include "test_main.h"
#include "window_fixture.h"

#include "fluent/line_edit.h"
#include "fluent/menu.h"
#include "fluent/message_box.h"
#include "fluent/motion.h"
#include "fluent/notice.h"
#include "fluent/plain_text_edit.h"
#include "fluent/push_button.h"
#include "fluent/search_line_edit.h"
#include "fluent/table_view.h"
#include "fluent/theme.h"
#include "fluent/tool_button.h"

#include <QAbstractButton>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFile>
#include <QFileDialog>
#include <QHeaderView>
#include <QHelpEvent>
#include <QInputMethodEvent>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTextDocument>
#include <QToolTip>
#include <QtTest>

using testsupport::Reply;
using windowtest::record;
using windowtest::Scene;

namespace {

// Milliseconds allowed for steps that wait on a round trip to the peer or on a file. The QTRY
// macros return as soon as their condition holds, so a passing run does not wait this long.
constexpr int kTimeout = 15000;

// Shared by the window tests, which depend on its details: SAFE takes the values 1, 0, -1, 1 and
// -2, all five IDs contain the letter "o", and the total of 5 appears in expected label texts.
// Changing a record means going through the search, pill, count and undo expectations as well.
const QVariantList kRecords{
    record("com.vestrel.pdf-export", "PDF 导出", 1, "2025-10-19T12:00:00", "由内部团队维护"),
    record("org.example.clipboard-sync", "剪贴板同步", 0, "2025-09-02T08:30:00", "等待第二次审核"),
    record("net.unknown.miner", "系统加速器", -1, "2025-08-15T23:10:00", "含挖矿代码"),
    record("io.github.markdown-preview", "Markdown Preview", 1, "2025-07-30T14:45:00"),
    record("cn.demo.weather", "天气小组件", -2, "2025-06-11T03:05:00"),
};

// The IDs the view shows, top to bottom.
QStringList shown_ids(const Scene &scene) {
    QStringList ids;
    const QAbstractItemModel *model = scene.page()->tbv_m->model();
    // Reading through the view's own model gives the rows after filtering and sorting, so the
    // result can be compared as an ordered list.
    for (int row = 0; row < model->rowCount(); ++row) {
        ids << model->index(row, 0).data().toString();
    }
    return ids;
}

// Types `text` as a user would: ASCII by keys, the rest as an input method commits it.
void type(QWidget *field, const QString &text) {
    QString run;
    // Sends the collected characters as one input method commit, as a Chinese input method
    // delivers a whole phrase. An empty run sends nothing, so it can be called before each ASCII
    // key.
    const auto commit = [&] {
        if (!run.isEmpty()) {
            QInputMethodEvent event;
            event.setCommitString(run);
            QApplication::sendEvent(field, &event);
            run.clear();
        }
    };
    for (const QChar c : text) {
        if (c.unicode() < 0x80) {
            // What was collected so far has to reach the field before the next key, or the order
            // would change: for "板s" the "s" would arrive first.
            commit();
            QTest::keyClicks(field, QString(c));
        } else {
            run += c;
        }
    }
    // Text that ends in non-ASCII characters has no later key to flush it. For "org 同步" the four
    // keys are clicked in the loop and "同步" is sent only here.
    commit();
}

fluent::Menu *open_menu() {
    // An open menu is a top-level popup, so it is looked for among the application's top-level
    // widgets and not among the window's children. The result is null while none is visible, which
    // the caller's polling takes as "not yet".
    for (QWidget *top : QApplication::topLevelWidgets()) {
        if (auto *menu = qobject_cast<fluent::Menu *>(top); menu && menu->isVisible()) {
            return menu;
        }
    }
    return nullptr;
}

// Right-clicks `index` and, once the row menu is open, clicks its action `text`.
void choose_from_row_menu(Scene &scene, const QModelIndex &index, const QString &text,
                          QStringList *texts = nullptr) {
    auto *viewport = scene.page()->tbv_m->viewport();
    const QPoint at = scene.page()->tbv_m->visualRect(index).center();
    // The polling timer is set up before the right-click is sent, because sendEvent may not return
    // until the menu has closed if the menu runs its own event loop. Code placed after sendEvent
    // would then come too late to click anything.
    auto *timer = new QTimer(scene.window.get());
    timer->setInterval(5);
    QObject::connect(timer, &QTimer::timeout, [timer, text, texts] {
        fluent::Menu *menu = open_menu();
        if (menu == nullptr) {
            return;
        }
        // The timer has to stop before the click: the chosen action may open a dialog with an
        // event loop of its own, in which another tick would run this handler again. It is deleted
        // later, not now, since this code runs inside its signal.
        timer->stop();
        timer->deleteLater();
        QAction *wanted = nullptr;
        for (QAction *action : menu->actions()) {
            if (!action->isSeparator() && texts != nullptr) {
                *texts << action->text();
            }
            // Keeps the match but goes on through the loop, so that `texts` receives the whole
            // menu and not just the part above the wanted action.
            wanted = action->text() == text ? action : wanted;
        }
        if (wanted == nullptr) {
            // Without a matching action the menu is closed, so that an open popup does not hold up
            // the test. The caller then fails on its own expectation.
            menu->close();
            return;
        }
        // actionGeometry is in the menu's coordinates, so the click goes to the menu itself at the
        // middle of the entry.
        QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(wanted).center());
    });
    timer->start();
    // A scroll area gets its context menu events through the viewport, and visualRect is in
    // viewport coordinates too, so the local point needs no conversion. Only the global one is
    // mapped.
    QContextMenuEvent event(QContextMenuEvent::Mouse, at, viewport->mapToGlobal(at));
    QApplication::sendEvent(viewport, &event);
}

} // namespace

// Drives the list page through its widgets and checks what the view shows and what the peer
// received. Window tests build a fresh Scene, except the one for the remembered folder, which
// creates and destroys whole windows over one settings folder. Handlers for dialogs are registered
// with when_shown before the action that opens them, since the action may block until the dialog
// closes. The last three data-driven tests call csv_field and TextQuery directly, without a
// window.
class TestListFeatures : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        // Animations are off for the whole run, so checks of visibility and geometry do not meet a
        // transition halfway.
        fluent::motion::setEnabled(false);
        fluent::setTheme(fluent::ThemeMode::Light);
    }

    // Runs after each data row too. The clipboard outlives a Scene, so text copied by one row of
    // row_menu could otherwise satisfy a later check.
    void cleanup() { QGuiApplication::clipboard()->clear(); }

    void search_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QStringList>("ids"); // in the default order, ID descending

        QTest::newRow("ID, other case") << "VESTREL" << QStringList{"com.vestrel.pdf-export"};
        QTest::newRow("name, as typed in Chinese")
            << "剪贴板" << QStringList{"org.example.clipboard-sync"};
        QTest::newRow("notes") << "审核" << QStringList{"org.example.clipboard-sync"};
        QTest::newRow("name, Latin, lower case")
            << "markdown preview" << QStringList{"io.github.markdown-preview"};
        // The words may match in different columns: "org" occurs in the ID and "同步" in the name of
        // the same record.
        QTest::newRow("two words, both must occur")
            << "org 同步" << QStringList{"org.example.clipboard-sync"};
        // "org" occurs in one record and "天气" in another, but no record has both, so the list is
        // empty and the label reads 0 of 5.
        QTest::newRow("two words, one missing") << "org 天气" << QStringList{};
        // Blanks contain no word to look for, so nothing is filtered out and all five rows stay in
        // the default order.
        QTest::newRow("white space only")
            << "   "
            << QStringList{"org.example.clipboard-sync", "net.unknown.miner",
                           "io.github.markdown-preview", "com.vestrel.pdf-export",
                           "cn.demo.weather"};
        QTest::newRow("a word in several rows")
            << "o"
            << QStringList{"org.example.clipboard-sync", "net.unknown.miner",
                           "io.github.markdown-preview", "com.vestrel.pdf-export",
                           "cn.demo.weather"};
    }

    // Filters as the user types, in the sort order in force.
    void search() {
        QFETCH(QString, typed);
        QFETCH(QStringList, ids);
        Scene scene(kRecords);
        auto *field = scene.page()->lne_search;
        QCOMPARE(field->placeholderText(), QStringLiteral("搜索 ID、名称或备注"));
        field->setFocus();
        type(field, typed);
        // Waits for the filter to reach the expected rows. The label is then read once without
        // waiting, so it has to be updated together with the rows.
        QTRY_COMPARE_WITH_TIMEOUT(shown_ids(scene), ids, kTimeout);
        QCOMPARE(scene.page()->lbl_count->text(),
                 QStringLiteral("显示 %1 / 共 5 个插件").arg(ids.size()));
        // Esc clears it, and every row is back.
        QTest::keyClick(field, Qt::Key_Escape);
        QCOMPARE(field->text(), QString());
        QTRY_COMPARE(scene.page()->tbv_m->model()->rowCount(), 5);
    }

    // The pills still apply; a reload keeps the search.
    void search_with_pills_and_reload() {
        Scene scene(kRecords);
        scene.page()->lne_search->setText(QStringLiteral("o"));
        QTRY_COMPARE(scene.page()->tbv_m->model()->rowCount(), 5);
        // The first pill stands for SAFE 1. Switching it off removes com.vestrel.pdf-export and
        // io.github.markdown-preview and leaves the records with 0, -1 and -2.
        scene.page()->safe_switches[0]->click(); // 安全 off
        QCOMPARE(shown_ids(scene), QStringList({"org.example.clipboard-sync", "net.unknown.miner",
                                                "cn.demo.weather"}));
        // Both new IDs contain "o", so the search lets both through. com.keep has SAFE 1, whose
        // pill is still off, which leaves one row of two.
        scene.reg.set_records({record("org.new", "新", 0), record("com.keep", "x", 1)});
        // This call requests the list once itself, as the count in no_shortcut_under_a_dialog
        // shows, so it also serves as the reload that brings in the new records.
        scene.all_requests_served();
        QCOMPARE(shown_ids(scene), QStringList({"org.new"}));
        QCOMPARE(scene.page()->lbl_count->text(), QStringLiteral("显示 1 / 共 2 个插件"));
    }

    void count_and_empty_hint() {
        Scene scene(kRecords);
        QLabel *hint = scene.page()->lbl_empty;
        QCOMPARE(scene.page()->lbl_count->text(), QStringLiteral("显示 5 / 共 5 个插件"));
        QVERIFY(!hint->isVisible());

        // With every pill off no record can pass, while the total stays 5. That separates "nothing
        // matches" from "nothing registered", and the hint has its own text for each.
        for (auto *pill : scene.page()->safe_switches) {
            pill->click(); // all off
        }
        QCOMPARE(scene.page()->lbl_count->text(), QStringLiteral("显示 0 / 共 5 个插件"));
        QVERIFY(hint->isVisible());
        QCOMPARE(hint->text(), QStringLiteral("没有符合条件的插件"));
        // geometry() is relative to the label's parent and the viewport's rect() starts at 0,0.
        // The centres agree only if the label is laid out in the viewport's coordinates.
        QCOMPARE(hint->geometry().center(), scene.page()->tbv_m->viewport()->rect().center());

        // The pills are still off here, so both reasons for an empty table apply. The text for an
        // empty register has to win over the one for a filter without matches.
        scene.reg.set_records({});
        scene.all_requests_served();
        QCOMPARE(scene.page()->lbl_count->text(), QStringLiteral("显示 0 / 共 0 个插件"));
        QCOMPARE(hint->text(), QStringLiteral("注册表中还没有插件"));
        QVERIFY(hint->isVisible());
    }

    void keyboard_data() {
        QTest::addColumn<QKeySequence>("keys");
        QTest::addColumn<bool>("on_table"); // pressed with the table focused
        QTest::addColumn<QString>("effect");
        // The rows with `on_table` false are pressed in the search field, which shows that a
        // focused text field does not swallow the window's keys. Ctrl+F starts from the table,
        // because its effect is that the focus moves to the field.
        QTest::newRow("F5") << QKeySequence(Qt::Key_F5) << false << "refresh";
        QTest::newRow("Ctrl+R") << QKeySequence(Qt::CTRL | Qt::Key_R) << false << "refresh";
        QTest::newRow("Ctrl+N") << QKeySequence(Qt::CTRL | Qt::Key_N) << false << "add";
        QTest::newRow("Ctrl+F") << QKeySequence(Qt::CTRL | Qt::Key_F) << true << "search";
        QTest::newRow("Enter") << QKeySequence(Qt::Key_Return) << true << "edit";
        QTest::newRow("F2") << QKeySequence(Qt::Key_F2) << true << "edit";
        QTest::newRow("Delete") << QKeySequence(Qt::Key_Delete) << true << "delete";
    }

    void keyboard() {
        QFETCH(QKeySequence, keys);
        QFETCH(bool, on_table);
        QFETCH(QString, effect);
        Scene scene(kRecords);
        auto *view = scene.page()->tbv_m;
        // Enter, F2 and Delete act on the selected row. Selecting by ID keeps the test independent
        // of where sorting puts the record.
        view->selectRow(scene.index_of("net.unknown.miner", 0).row());
        QWidget *target = on_table ? view->viewport() : scene.page()->lne_search;
        target->setFocus();
        // A key sent before the focus has arrived could miss its shortcut. For the viewport,
        // hasFocus follows the focus proxy, so it is true when the table itself holds the focus.
        QTRY_VERIFY(target->hasFocus());

        QString opened;
        // Both handlers are registered for every row, whichever window is expected. Each records
        // what opened and dismisses it without confirming, so a wrong window shows up as a wrong
        // text and nothing is changed at the peer.
        windowtest::when_shown<ExtensionDialog>(scene.window.get(), [&](ExtensionDialog *d) {
            opened = d->is_edit_mode ? "edit " + d->lne_id->text() : QStringLiteral("add");
            d->reject();
        });
        windowtest::when_shown<fluent::MessageBox>(scene.window.get(),
                                                   [&](fluent::MessageBox *box) {
                                                       opened = box->contentLabel()->text();
                                                       box->cancelButton()->click();
                                                   });
        // Opening the window has already fetched the list, so a refresh is recognised by one GET
        // more than at this moment and not by an absolute number.
        const int lists = windowtest::count_requests(scene.peer, "GET");
        QTest::keySequence(target, keys);

        if (effect == "refresh") {
            QTRY_COMPARE_WITH_TIMEOUT(windowtest::count_requests(scene.peer, "GET"), lists + 1,
                                      kTimeout);
        } else if (effect == "add") {
            QTRY_COMPARE(opened, QStringLiteral("add"));
        } else if (effect == "edit") {
            QTRY_COMPARE(opened, QStringLiteral("edit net.unknown.miner"));
        } else if (effect == "delete") {
            QTRY_COMPARE(opened, QStringLiteral("你确定要删除插件【系统加速器】吗？"));
        } else {
            QTRY_VERIFY(scene.page()->lne_search->hasFocus());
        }
        // Lets requests still on their way reach the peer first. Otherwise the check for no
        // changes could pass merely because it looked too early.
        scene.all_requests_served();
        QVERIFY(scene.changes().empty());
    }

    // While the editor is open the window's keys do nothing.
    void no_shortcut_under_a_dialog() {
        Scene scene(kRecords);
        int editors = 0;
        windowtest::when_shown<ExtensionDialog>(scene.window.get(), [&](ExtensionDialog *d) {
            ++editors;
            QTest::keyClick(d->lne_name, Qt::Key_F5);
            QTest::keyClick(d->lne_name, Qt::Key_N, Qt::ControlModifier);
            QTest::keyClick(d->lne_name, Qt::Key_R, Qt::ControlModifier);
            d->reject();
        });
        // `editors` is compared straight after the click, so the test counts on click() returning
        // only once the editor has been shown and rejected.
        scene.page()->pbn_add->click();
        QCOMPARE(editors, 1);
        const int lists = windowtest::count_requests(scene.peer, "GET");
        scene.all_requests_served();
        QCOMPARE(windowtest::count_requests(scene.peer, "GET"), lists + 1); // the barrier only
        QCOMPARE(editors, 1);
    }

    void buttons_show_their_keys() {
        Scene scene(kRecords);
        QVERIFY(scene.page()->pbn_refresh->toolTip().contains(QStringLiteral("F5")));
        QVERIFY(scene.page()->pbn_add->toolTip().contains(QStringLiteral("Ctrl+N")));
        QVERIFY(scene.page()->pbn_delete->toolTip().contains(QStringLiteral("Delete")));
    }

    // Enter in a line field confirms; Tab leaves the notes, Ctrl+Tab writes a tab.
    void editor_keys() {
        Scene scene(kRecords);
        QString notes;
        bool focus_left_notes = false;
        windowtest::when_shown<ExtensionDialog>(scene.window.get(), [&](ExtensionDialog *d) {
            d->lne_id->setText(QStringLiteral("key.board"));
            type(d->lne_name, QStringLiteral("键盘"));
            d->notes_edit->setFocus();
            QTest::keyClicks(d->notes_edit, QStringLiteral("a"));
            // The two Tab keys are told apart by their results: Ctrl+Tab between "a" and "b" gives
            // "a\tb", and the plain Tab afterwards adds no character but takes the focus away.
            QTest::keyClick(d->notes_edit, Qt::Key_Tab, Qt::ControlModifier);
            QTest::keyClicks(d->notes_edit, QStringLiteral("b"));
            QTest::keyClick(d->notes_edit, Qt::Key_Tab);
            focus_left_notes = !d->notes_edit->hasFocus();
            // Read before Return is pressed, because that key confirms the editor and closes it.
            notes = d->notes_edit->toPlainText();
            QTest::keyClick(d->lne_name, Qt::Key_Return);
        });
        scene.page()->pbn_add->click();
        QCOMPARE(notes, QStringLiteral("a\tb"));
        QVERIFY(focus_left_notes);
        QTRY_COMPARE_WITH_TIMEOUT(scene.changes().size(), std::size_t(1), kTimeout);
        // Compared byte for byte, so field order and compact form count too. SAFE is -2 because
        // the test picks no safety value in the editor, and the tab travels as the JSON escape \t.
        QCOMPARE(QByteArray::fromStdString(scene.changes()[0].body),
                 QByteArray(R"({"ID":"key.board","NAME":"键盘","SAFE":-2,"NOTES":"a\tb"})"));
    }

    void row_menu_data() {
        QTest::addColumn<QString>("action");
        QTest::newRow("copy ID") << QStringLiteral("复制 ID");
        QTest::newRow("copy name") << QStringLiteral("复制名称");
        QTest::newRow("edit") << QStringLiteral("编辑");
        QTest::newRow("delete") << QStringLiteral("删除");
    }

    void row_menu() {
        QFETCH(QString, action);
        Scene scene(kRecords);
        QString opened;
        windowtest::when_shown<ExtensionDialog>(scene.window.get(), [&](ExtensionDialog *d) {
            opened = d->lne_id->text();
            d->reject();
        });
        windowtest::when_shown<fluent::MessageBox>(scene.window.get(),
                                                   [&](fluent::MessageBox *box) {
                                                       opened = box->contentLabel()->text();
                                                       box->cancelButton()->click();
                                                   });
        QStringList texts;
        // The right-click lands on column 2, which is neither the ID nor the name. The copy
        // actions therefore have to take their text from the row and not from the clicked cell.
        choose_from_row_menu(scene, scene.index_of("org.example.clipboard-sync", 2), action,
                             &texts);
        // Read without waiting, so the menu must have opened and been dealt with before
        // choose_from_row_menu returned. Separators are left out of the list.
        QCOMPARE(texts, QStringList({"编辑", "删除", "复制 ID", "复制名称", "导出为 CSV…"}));
        if (action == "复制 ID") {
            QTRY_COMPARE(QGuiApplication::clipboard()->text(),
                         QStringLiteral("org.example.clipboard-sync"));
        } else if (action == "复制名称") {
            QTRY_COMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("剪贴板同步"));
        } else if (action == "编辑") {
            QTRY_COMPARE(opened, QStringLiteral("org.example.clipboard-sync"));
        } else {
            QTRY_COMPARE(opened, QStringLiteral("你确定要删除插件【剪贴板同步】吗？"));
        }
    }

    // Only a cell whose text is cut off shows it, whole and as plain text.
    void full_text_on_hover() {
        // Qt displays tooltip text that looks like HTML as rich text, so the notes contain a tag
        // and an ampersand: both have to appear literally. The 300 further characters make the
        // text too wide for its cell.
        const QString long_notes = QStringLiteral("<b>不是粗体</b> & ") + QString(300, u'长');
        Scene scene({record("a", "short", 1, "2025-01-01T00:00:00", long_notes)});
        auto *view = scene.page()->tbv_m;
        const auto hover = [&](int column) {
            // Takes down the previous tip first, so that it is not mistaken for the answer to this
            // hover. QToolTip may hide with a short delay, which is why its absence is waited for
            // below.
            QToolTip::hideText();
            const QPoint at = view->visualRect(scene.index_of("a", column)).center();
            QHelpEvent event(QEvent::ToolTip, at, view->viewport()->mapToGlobal(at));
            QApplication::sendEvent(view->viewport(), &event);
        };
        hover(4);
        QTRY_VERIFY(QToolTip::isVisible());
        QCOMPARE(QToolTip::text(), Qt::convertFromPlainText(long_notes, Qt::WhiteSpaceNormal));
        hover(1); // "short" fits: no tip, not even its own text
        QTRY_VERIFY(!QToolTip::isVisible());
        QVERIFY(QToolTip::text() != Qt::convertFromPlainText(QStringLiteral("short")));
    }

    // The shown times are New York's; the heading says so where the cells cannot.
    void time_heading_names_its_zone() {
        Scene scene(kRecords);
        QHeaderView *header = scene.page()->tbv_m->horizontalHeader();
        // sectionViewportPosition allows for horizontal scrolling, and half the section's width is
        // added to land in the middle of the heading, away from the resize edges.
        const QPoint at(header->sectionViewportPosition(time_column) +
                            header->sectionSize(time_column) / 2,
                        header->height() / 2);
        QToolTip::hideText();
        QHelpEvent event(QEvent::ToolTip, at, header->viewport()->mapToGlobal(at));
        QApplication::sendEvent(header->viewport(), &event);
        QTRY_VERIFY(QToolTip::isVisible());
        QCOMPARE(QToolTip::text(), QStringLiteral("时间为美国纽约时间（America/New_York）"));
        QToolTip::hideText();
    }

    void undo_a_delete_data() {
        QTest::addColumn<bool>("add_fails");
        QTest::newRow("added back") << false;
        QTest::newRow("adding back fails") << true;
    }

    // The notice of a delete offers to add the record back through the ordinary add.
    void undo_a_delete() {
        QFETCH(bool, add_fails);
        Scene scene(kRecords);
        scene.page()->tbv_m->selectRow(scene.index_of("org.example.clipboard-sync", 0).row());
        windowtest::when_shown<fluent::MessageBox>(
            scene.window.get(), [](fluent::MessageBox *box) { box->yesButton()->click(); });
        scene.page()->pbn_delete->click();
        fluent::Notice *notice = nullptr;
        // value(0) gives null for an empty list, so the expression can be polled until the notice
        // exists and leaves the pointer set for the checks below.
        QTRY_VERIFY_WITH_TIMEOUT(
            (notice = scene.window->findChildren<fluent::Notice *>().value(0)) != nullptr,
            kTimeout);
        QCOMPARE(notice->text(), QStringLiteral("操作已成功完成。"));
        QVERIFY(notice->actionButton() != nullptr);
        QCOMPARE(notice->actionButton()->text(), QStringLiteral("撤销"));
        // The add request checked below carries ID, NAME, SAFE and NOTES but no time, so undoing
        // does not send the old update date back. The tooltip has to mention that date.
        QVERIFY(notice->toolTip().contains(QStringLiteral("更新日期")));
        QVERIFY(notice->duration() >= 8000);

        if (add_fails) {
            // Queued before the undo is clicked, so that the next request, the add, is the one
            // answered with 409.
            scene.peer.push_reply(Reply::json(409, R"({"detail":"插件 ID 已存在"})"));
        }
        QString box;
        QVariantMap reopened;
        windowtest::when_shown<fluent::MessageBox>(scene.window.get(), [&](fluent::MessageBox *b) {
            box = b->contentLabel()->text();
            // Registered from inside the message box handler and before its button is clicked,
            // since confirming the error is what reopens the editor with the record still filled
            // in.
            windowtest::when_shown<ExtensionDialog>(scene.window.get(), [&](ExtensionDialog *d) {
                reopened = d->get_data();
                d->reject();
            });
            b->yesButton()->click();
        });
        notice->actionButton()->click();
        // The first change is the delete, so the record added back is at index 1.
        QTRY_COMPARE_WITH_TIMEOUT(scene.changes().size(), std::size_t(2), kTimeout);
        const auto added = scene.changes()[1];
        QCOMPARE(added.target, std::string("/api/v1/ext/add_one"));
        QCOMPARE(QByteArray::fromStdString(added.body),
                 QByteArray(R"({"ID":"org.example.clipboard-sync","NAME":"剪贴板同步",)"
                            R"("SAFE":0,"NOTES":"等待第二次审核"})"));
        if (add_fails) {
            QTRY_COMPARE(box, QStringLiteral("与服务器通信时发生错误:\nAPI 错误 (状态 409): "
                                             "插件 ID 已存在"));
            QTRY_COMPARE(reopened.value("ID").toString(),
                         QStringLiteral("org.example.clipboard-sync"));
        } else {
            // Waiting until the page is idle gives a failed add the time to show its box. Only
            // then does an empty `box` mean that no error was reported.
            QTRY_VERIFY(!scene.page()->is_busy());
            QVERIFY(box.isEmpty());
        }
    }

    // The rows as shown: filter, search and sort applied; the shown texts; safe for a
    // spreadsheet to open.
    void export_csv() {
        // The cells cover the awkward cases: formula signs at the start, quotes, a comma, a line
        // break, and times on both sides of the change to summer time.
        Scene scene({
            record("b.formula", "=HYPERLINK(\"x\")", 1, "2025-10-19T12:00:00", "+1, \"引号\""),
            record("a.plain", "普通", 0, "2025-01-15T12:00:00", "两行\n第二行"),
            record("c.hidden", "不显示", -1),
            record("d.other", "@home", 1, "2025-03-09T07:00:00", "-2"),
        });
        // Hides c.hidden, the only record with SAFE -1, so the notice below has to count 3 and not
        // 4. The "." typed next occurs in every ID, which leaves an active search that removes
        // nothing.
        scene.page()->safe_switches[2]->click(); // 不安全 off
        scene.page()->lne_search->setText(QStringLiteral("."));
        scene.page()->tbv_m->sortByColumn(0, Qt::AscendingOrder);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("插件.csv"));
        // Stands in for the save dialog. It receives the suggested path and returns the one to
        // write; an empty string, returned here if the suggestion lacks ".csv", means cancelled.
        scene.window->choose_export_path = [&](const QString &suggested) {
            return suggested.endsWith(QStringLiteral(".csv")) ? path : QString();
        };
        scene.page()->pbn_export->click();
        QTRY_VERIFY_WITH_TIMEOUT(!scene.window->findChildren<fluent::Notice *>().isEmpty(),
                                 kTimeout);
        QCOMPARE(scene.window->findChildren<fluent::Notice *>().first()->text(),
                 QStringLiteral("已导出 3 个插件到 插件.csv。"));

        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // The file starts with a UTF-8 byte order mark and ends its rows with CRLF, while the line
        // feed inside a cell stays as it is. Times move from UTC to New York: 12:00 becomes 07:00
        // in January and 08:00 in October, and 07:00 on 9 March becomes 03:00, the moment the
        // clocks go forward.
        QCOMPARE(file.readAll(),
                 QByteArray("\xEF\xBB\xBF"
                            "ID,名称,安全性,更新日期（纽约时间）,备注\r\n"
                            "a.plain,普通,未知,2025-01-15 07:00:00,\"两行\n第二行\"\r\n"
                            "b.formula,\"'=HYPERLINK(\"\"x\"\")\",安全,2025-10-19 08:00:00,"
                            "\"'+1, \"\"引号\"\"\"\r\n"
                            "d.other,'@home,安全,2025-03-09 03:00:00,'-2\r\n"));
    }

    void export_failure_is_shown() {
        Scene scene(kRecords);
        scene.window->choose_export_path = [](const QString &) {
            return QStringLiteral("/nonexistent-folder/插件.csv");
        };
        QString title;
        QString text;
        QString detail;
        windowtest::when_shown<fluent::MessageBox>(scene.window.get(), [&](fluent::MessageBox *b) {
            title = b->titleLabel()->text();
            text = b->contentLabel()->text();
            detail = b->detailLabel()->text();
            b->yesButton()->click();
        });
        scene.page()->pbn_export->click();
        // The handler sets all three strings in one go, so once the title is there the other two
        // can be read without waiting.
        QTRY_COMPARE_WITH_TIMEOUT(title, QStringLiteral("导出失败"), kTimeout);
        // The system's reason (often English) only on the technical line.
        QCOMPARE(text, QStringLiteral("无法写入文件 /nonexistent-folder/插件.csv。"));
        // The prefix itself is 5 characters long, so a greater size shows that a reason follows
        // it.
        QVERIFY2(detail.startsWith(QStringLiteral("技术细节：")) && detail.size() > 5,
                 qPrintable(detail));
    }

    // The save dialog opens in Documents (home while there is none), then where the user
    // saved last, also after a restart: in a small state file beside the settings file, which
    // is left as it was. A state file that is broken or names a folder that is gone counts
    // for nothing.
    void export_folder_is_remembered() {
        const QString documents =
            QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
        // Deletes the folder that writableLocation reports, with everything in it. The first
        // export needs it gone to reach the fallback to the home folder, and a folder that does
        // not exist counts as success.
        QVERIFY(QDir(documents).removeRecursively());
        QTemporaryDir settings;
        QTemporaryDir target;
        const QString config_path = QDir(settings.path()).filePath(QStringLiteral("config.json"));
        const QString state_path = QDir(settings.path()).filePath(QStringLiteral("state.json"));
        testsupport::TestPeer peer;
        windowtest::FakeRegister reg(peer);
        reg.set_records(kRecords);
        QStringList opened; // the folder of each suggested path
        // A window over the settings file; `to` is where it saves, nowhere when empty.
        const auto export_once = [&](const QString &to) {
            // A new Config and a new window for each call amount to a restart: what the next call
            // knows about the last folder can only come from the files in `settings`.
            Config store;
            store.load(config_path);
            MainWindow window(QStringLiteral("插件Brenmoor 1.0.0"), 1000, 760,
                              windowtest::options_for(peer), &store);
            window.choose_export_path = [&](const QString &suggested) {
                opened << QFileInfo(suggested).absolutePath();
                // An empty path cancels the export, which records the suggested folder in `opened`
                // without saving anything.
                return to.isEmpty() ? QString() : QDir(to).filePath(QStringLiteral("插件.csv"));
            };
            window.main_interface->pbn_export->click();
            if (!to.isEmpty()) {
                // The window must live until the notice reports the finished export, since it is
                // destroyed at the end of this call. On a timeout the macro returns from the
                // lambda only, and the test goes on.
                QTRY_VERIFY_WITH_TIMEOUT(!window.findChildren<fluent::Notice *>().isEmpty(),
                                         kTimeout);
            }
        };

        // The four calls build on one another: without Documents the home folder is suggested, and
        // once Documents exists it is. The third call is still offered Documents but saves to
        // `target`, so the fourth is offered `target`.
        export_once({});
        QVERIFY(QDir().mkpath(documents));
        export_once({});
        export_once(target.path());
        export_once({});
        QCOMPARE(opened, QStringList({QDir::homePath(), documents, documents, target.path()}));
        QVERIFY(!QFile::exists(config_path));
        QFile state(state_path);
        QVERIFY(state.open(QIODevice::ReadOnly));
        QCOMPARE(QJsonDocument::fromJson(state.readAll()).object(),
                 QJsonObject({{"LastExportFolder", target.path()}}));
        state.close();

        // Three ways to be unusable: JSON cut off in the middle, valid JSON that is not an object,
        // and a proper entry whose folder does not exist. Each has to lead back to Documents.
        for (const QByteArray &broken :
             {QByteArray("{\"LastExportFolder\": 7"), QByteArray("[1, 2]"),
              QByteArray("{\"LastExportFolder\": \"/no/such/folder\"}")}) {
            QVERIFY(state.open(QIODevice::WriteOnly | QIODevice::Truncate));
            state.write(broken);
            state.close();
            // Cancelled on purpose, so that no successful save supplies a new folder while the
            // broken states are being tried.
            export_once({});
            QCOMPARE(opened.last(), documents);
        }
    }

    // Where the platform offers no save dialog of its own (as here), Qt's wears the theme.
    void export_dialog_wears_the_theme() {
        Scene scene(kRecords);
        fluent::setTheme(fluent::ThemeMode::Dark); // after the window, which sets its own
        QPalette seen;
        bool saving = false;
        windowtest::when_shown<QFileDialog>(scene.window.get(), [&](QFileDialog *dialog) {
            // The palette is copied while the dialog is open, because it cannot be relied on to
            // exist after click() returns.
            seen = dialog->palette();
            saving = dialog->acceptMode() == QFileDialog::AcceptSave;
            dialog->reject();
        });
        scene.page()->pbn_export->click();
        // Set back before the checks, since a failing check returns at once and would leave the
        // dark theme to the tests that follow.
        fluent::setTheme(fluent::ThemeMode::Light);
        QVERIFY(saving);
        const fluent::Palette dark(true, fluent::themeColor());
        QCOMPARE(seen.color(QPalette::Window), dark.color(fluent::ColorRole::WindowBackground));
        QCOMPARE(seen.color(QPalette::WindowText), dark.color(fluent::ColorRole::TextPrimary));
        QCOMPARE(seen.color(QPalette::Text), dark.color(fluent::ColorRole::TextPrimary));
        QCOMPARE(seen.color(QPalette::Highlight), dark.accent(fluent::AccentRole::Fill));
    }

    void csv_fields_data() {
        QTest::addColumn<QString>("cell");
        QTest::addColumn<QString>("field");
        QTest::newRow("plain") << "abc 中文"
                               << "abc 中文";
        QTest::newRow("empty") << ""
                               << "";
        QTest::newRow("comma") << "a,b"
                               << "\"a,b\"";
        QTest::newRow("quote") << "say \"hi\""
                               << "\"say \"\"hi\"\"\"";
        QTest::newRow("line feed") << "a\nb"
                                   << "\"a\nb\"";
        QTest::newRow("carriage return") << "a\rb"
                                         << "\"a\rb\"";
        // A cell that would start a formula gets an apostrophe in front, and quoting is decided
        // after that. So "=a,b" first becomes "'=a,b" and is then enclosed in quotes because of
        // its comma.
        QTest::newRow("formula =") << "=1+1"
                                   << "'=1+1";
        QTest::newRow("formula +") << "+1"
                                   << "'+1";
        QTest::newRow("formula -") << "-1"
                                   << "'-1";
        QTest::newRow("formula @") << "@SUM(A1)"
                                   << "'@SUM(A1)";
        // Leading control characters do not hide a formula. The tab alone needs no quotes, while
        // the carriage return in the next row does, and there the apostrophe ends up inside them.
        QTest::newRow("formula after a tab") << "\t=1+1"
                                             << "'\t=1+1";
        QTest::newRow("formula after a carriage return") << "\r=1+1"
                                                         << "\"'\r=1+1\"";
        QTest::newRow("formula and comma") << "=a,b"
                                           << "\"'=a,b\"";
        // Only the start of a cell matters; a sign further in leaves the text unchanged.
        QTest::newRow("sign inside") << "a=b"
                                     << "a=b";
    }

    void csv_fields() {
        QFETCH(QString, cell);
        QFETCH(QString, field);
        QCOMPARE(csv_field(cell), field);
    }

    void text_query_data() {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("found");
        QTest::newRow("ASCII, any case") << "PdF"
                                         << "the pdf export" << true;
        QTest::newRow("Chinese, exact") << "剪贴"
                                        << "剪贴板同步" << true;
        QTest::newRow("Chinese and Latin") << "板s"
                                           << "剪贴板Sync" << true;
        QTest::newRow("accented, other case") << "ÄRGER"
                                              << "kein ärger" << true;
        QTest::newRow("Cyrillic, other case") << "МИР"
                                              << "мир" << true;
        QTest::newRow("not there") << "xyz"
                                   << "abc" << false;
        QTest::newRow("no match across a character") << "\xE4"
                                                     << "剪" << false;
        QTest::newRow("at the very end") << "end"
                                         << "the END" << true;
        QTest::newRow("longer than the text") << "abcdef"
                                              << "abc" << false;
        // Full-width forms (as a Chinese input method types them) and case are folded the
        // same way on both sides.
        QTest::newRow("full-width query, ASCII text") << "ＡＰＩ"
                                                      << "the api docs" << true;
        QTest::newRow("ASCII query, full-width text") << "api"
                                                      << "ＡＰＩ 文档" << true;
        QTest::newRow("full-width both, other case") << "ａｐｉ"
                                                     << "ＡＰＩ" << true;
        QTest::newRow("full-width digits") << "12"
                                           << "版本１２" << true;
        QTest::newRow("Chinese comma found as a comma") << "a,b"
                                                        << "a，b" << true;
        QTest::newRow("Chinese beside full-width punctuation") << "插件"
                                                               << "（插件），工具" << true;
        // The full-width letter folds to "a", but the blank after it stays in the text, so "ab"
        // must not match across it.
        QTest::newRow("no match across a folded character") << "ab"
                                                            << "Ａ b" << false;
        // "Tab，Tab" folds to "tab,tab", so the match covers three plain letters and ends on a
        // character that only folding turned into a comma.
        QTest::newRow("match running into a folded character") << "tab,"
                                                               << "Tab，Tab" << true;
        // One character of the text folds to two letters here, so positions before and after
        // folding do not correspond one to one.
        QTest::newRow("ligature") << "fi"
                                  << "ﬁle" << true;
        // The reverse case: the half-width kana and its separate voicing mark are two characters
        // that together have to equal the single "ガ" of the query.
        QTest::newRow("half-width katakana, voiced") << "ガ"
                                                     << "ｶﾞｲﾄﾞ" << true;
        QTest::newRow("composed query, decomposed text")
            << QStringLiteral("café") << QStringLiteral("Cafe\u0301 Noir") << true;
        QTest::newRow("decomposed query, composed text")
            << QStringLiteral("CAFE\u0301") << QStringLiteral("café") << true;
        // Composing the accent does not mean dropping it: "é" stays different from "e", in
        // whichever form it was typed.
        QTest::newRow("accent is no plain letter") << "cafe"
                                                   << "café" << false;
        QTest::newRow("Greek, other case") << "ΣΟΦΙΑ"
                                           << "σοφια" << true;
        // The emoji takes two UTF-16 units and four UTF-8 bytes. It must not upset the folding of
        // the full-width letters behind it.
        QTest::newRow("emoji beside letters") << "ok"
                                              << "😀ＯＫ" << true;
    }

    void text_query() {
        QFETCH(QString, query);
        QFETCH(QString, text);
        QFETCH(bool, found);
        const TextQuery q(query);
        // The queries in the table contain no white space, so there is exactly one word and index
        // 0 is valid in the calls below.
        QCOMPARE(q.word_count(), std::size_t(1));
        // Kept in a named variable because the string_view below only points into its bytes.
        const QByteArray utf8 = text.toUtf8();
        QCOMPARE(q.word_in(0, std::string_view(utf8.constData(), std::size_t(utf8.size()))), found);
        // The overloads for UTF-8 and for QString have to give the same answer, so both are held
        // against the same expected value.
        QCOMPARE(q.word_in(0, text), found);
    }

    // Words split at white space of any kind, the ideographic space an input method types too.
    void query_words_data() {
        QTest::addColumn<QString>("query");
        QTest::addColumn<int>("words");
        // Blanks at the ends and doubled in the middle must not produce empty words, so the result
        // is 2.
        QTest::newRow("ASCII spaces") << " 插件  工具 " << 2;
        QTest::newRow("ideographic space") << QStringLiteral("插件\u3000工具") << 2;
        QTest::newRow("no-break and em spaces") << QStringLiteral("a\u00A0b\u2003c") << 3;
        QTest::newRow("tabs and line breaks") << "a\tb\nc" << 3;
        // Zero words is a valid query, the one behind the "white space only" row of search_data,
        // where all records stay visible.
        QTest::newRow("only blanks") << QStringLiteral("\u3000 \t") << 0;
    }

    void query_words() {
        QFETCH(QString, query);
        QFETCH(int, words);
        QCOMPARE(TextQuery(query).word_count(), std::size_t(words));
    }
};

// The class with Q_OBJECT is defined in this source file and not in a header, so moc's output has
// to be included here after it.
BRENMOOR_TEST_MAIN(TestListFeatures)

#include "tst_list_features.moc"

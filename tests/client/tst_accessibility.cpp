// The window as assistive technology and the keyboard meet it: what each control is called,
// what it is and what state it is in, as Qt's accessibility interfaces report them; the order
// Tab walks; the keys that press the layer's own buttons. (The offscreen platform has no
// accessibility bridge, so the events sent to one cannot be watched here; the states are.)

#include "common/list_columns.h"
#include "components/ext_dialog.h"
#include "components/settings_interface.h"
#include "components/sign_in_dialog.h"
#include "test_main.h"
#include "window_fixture.h"

#include "fluent/color_setting_card.h"
#include "fluent/combo_box.h"
#include "fluent/config.h"
#include "fluent/expand_setting_card.h"
#include "fluent/line_edit.h"
#include "fluent/motion.h"
#include "fluent/navigation_window.h"
#include "fluent/notice.h"
#include "fluent/options_setting_card.h"
#include "fluent/plain_text_edit.h"
#include "fluent/push_button.h"
#include "fluent/search_line_edit.h"
#include "fluent/switch_setting_card.h"
#include "fluent/table_view.h"
#include "fluent/theme.h"
#include "fluent/toggle_switch.h"
#include "fluent/tool_button.h"
#include "fluent/translator.h"

#include <QAccessible>
#include <QCheckBox>
#include <QStackedWidget>
#include <QtTest>

#include <functional>
#include <memory>

using windowtest::record;

namespace {

// The tests count on this pair. Exactly one record may carry the first pill's mark, or the row
// counts in pill_state() no longer hold, and table_cells() finds the PDF record by its id and
// expects its mark 1 to read 安全.
const QVariantList kRecords{
    record("com.vestrel.pdf-export", "PDF 导出", 1, "2025-10-19T12:00:00", "由内部团队维护"),
    record("net.unknown.miner", "系统加速器", -1, "2025-08-15T23:10:00", "含挖矿代码"),
};

// Null when the object is null or has no interface. Qt keeps and owns what is returned, so a
// caller never deletes it.
QAccessibleInterface *accessible(QObject *object) {
    return QAccessible::queryAccessibleInterface(object);
}

using Pick = std::function<QWidget *(MainWindow *)>;

} // namespace

// Lets a std::function be a column of a data table. The macro specialises a Qt template, so it has
// to stand at global scope, outside the unnamed namespace, and before the first addColumn<Pick>().
Q_DECLARE_METATYPE(Pick)

class TestAccessibility : public QObject {
    Q_OBJECT

    std::unique_ptr<windowtest::Scene> scene;
    // The layer's own texts in the language the user hears.
    fluent::Translator translator{QLocale(QLocale::Chinese, QLocale::China)};
    // Borrowed from the scene, so usable only between initTestCase() and cleanupTestCase().
    MainWindow *window() const { return scene->window.get(); }
    MainInterface *page() const { return scene->page(); }

    // Looks an item up by the text it shows; null when none matches, so a renamed page makes the
    // lookups here fail.
    fluent::NavigationItem *nav_item(const QString &text) const {
        for (auto *item : window()->navigationBar()->findChildren<fluent::NavigationItem *>()) {
            if (item->text() == text)
                return item;
        }
        return nullptr;
    }

private slots:
    // The translator goes in before the scene is built, so that texts fetched while the widgets
    // are constructed are already Chinese. Motion and theme are likewise settled before there is a
    // window to animate or paint.
    void initTestCase() {
        QCoreApplication::installTranslator(&translator);
        fluent::motion::setEnabled(false);
        fluent::setTheme(fluent::ThemeMode::Light);
        scene = std::make_unique<windowtest::Scene>(kRecords);
        // QApplication::focusWidget() reports a widget only in an active window; without this wait
        // tab_walk(), keys_press() and notice() would have no focus to follow.
        window()->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(window()));
    }

    // Members are destroyed in reverse order, so left to the destructor the window would outlive
    // the translator declared after it. Resetting here takes the window down first.
    void cleanupTestCase() { scene.reset(); }

    // Runs before every test function and every data row: all marks switched on, so both records
    // are listed, and the list page in front, whatever the row before left behind.
    void init() {
        for (auto *pill : std::as_const(page()->safe_switches))
            pill->setChecked(true);
        window()->switchTo(page());
    }

    // Each control has a name, the role it acts as and the state it is in; a description where
    // the name alone would not say enough.
    void controls_data() {
        // The row holds a function and not a widget, so the control is looked up in the window at
        // the moment the row runs.
        QTest::addColumn<Pick>("pick");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QAccessible::Role>("role");
        QTest::addColumn<bool>("checkable");
        // True demands a description that is not empty; false demands nothing, and does not mean
        // that there is none.
        QTest::addColumn<bool>("described");

        // Finds a pill by its "mark" property, so the row depends neither on the pills' order nor
        // on their text. The inner function outlives this call and therefore copies `mark`. Its
        // return type is spelled out because it returns both a pill pointer and nullptr; null then
        // fails the check in controls().
        const auto pill = [](int mark) -> Pick {
            return [mark](MainWindow *w) -> QWidget * {
                for (auto *p : std::as_const(w->main_interface->safe_switches)) {
                    if (p->property("mark").toInt() == mark)
                        return p;
                }
                return nullptr;
            };
        };
        // The same lookup as nav_item(), on the window handed in; the text is copied because the
        // function runs after this one has returned.
        const auto item = [](const QString &text) -> Pick {
            return [text](MainWindow *w) -> QWidget * {
                for (auto *i : w->navigationBar()->findChildren<fluent::NavigationItem *>()) {
                    if (i->text() == text)
                        return i;
                }
                return nullptr;
            };
        };
        // The explicit Pick(...) is needed: operator<< takes the type of its argument, and a bare
        // lambda has a type of its own that would not match the column.
        QTest::newRow("refresh") << Pick([](MainWindow *w) -> QWidget * {
            return w->main_interface->pbn_refresh;
        }) << QStringLiteral("刷新")
                                 << QAccessible::Button << false << true;
        QTest::newRow("add") << Pick([](MainWindow *w) -> QWidget * {
            return w->main_interface->pbn_add;
        }) << QStringLiteral("添加")
                             << QAccessible::Button << false << true;
        QTest::newRow("delete") << Pick([](MainWindow *w) -> QWidget * {
            return w->main_interface->pbn_delete;
        }) << QStringLiteral("删除")
                                << QAccessible::Button << false << true;
        QTest::newRow("search") << Pick([](MainWindow *w) -> QWidget * {
            return w->main_interface->lne_search;
        }) << QStringLiteral("搜索")
                                << QAccessible::EditableText << false << true;
        QTest::newRow("pill 安全")
            << pill(1) << QStringLiteral("安全") << QAccessible::CheckBox << true << true;
        QTest::newRow("pill 未记录")
            << pill(-2) << QStringLiteral("未记录") << QAccessible::CheckBox << true << true;
        // This button shows no text, so its name has to be given to it apart from its face.
        QTest::newRow("export (icon only)")
            << Pick([](MainWindow *w) -> QWidget * { return w->main_interface->pbn_export; })
            << QStringLiteral("导出为 CSV") << QAccessible::Button << false << true;
        QTest::newRow("table") << Pick([](MainWindow *w) -> QWidget * {
            return w->main_interface->tbv_m;
        }) << QStringLiteral("插件列表")
                               << QAccessible::Table << false << false;
        // The bar is the container of the tabs, and the one role that controls() does not require
        // to be focusable: focus goes to its items.
        QTest::newRow("side bar") << Pick([](MainWindow *w) -> QWidget * {
            return w->navigationBar();
        }) << QStringLiteral("导航")
                                  << QAccessible::PageTabList << false << false;
        QTest::newRow("side bar 主页")
            << item("主页") << QStringLiteral("主页") << QAccessible::PageTab << false << false;
        QTest::newRow("side bar 设置")
            << item("设置") << QStringLiteral("设置") << QAccessible::PageTab << false << false;
        // The switch inside the card is examined, not the card around it, so the name must be on
        // the control that takes focus.
        QTest::newRow("settings switch") << Pick([](MainWindow *w) -> QWidget * {
            return w->settings_page()->switch_animation_card->toggleSwitch();
        }) << QStringLiteral("切换动画") << QAccessible::CheckBox
                                         << true << true;
        // A card holds other buttons besides its opener, so the opener is picked by its name. A
        // wrong name therefore shows as a null widget here, before the name comparison is reached.
        QTest::newRow("settings card opener") << Pick([](MainWindow *w) -> QWidget * {
            for (auto *b : w->settings_page()->theme_card->findChildren<QAbstractButton *>()) {
                if (b->accessibleName() == QStringLiteral("应用主题"))
                    return b;
            }
            return nullptr;
        }) << QStringLiteral("应用主题") << QAccessible::Button
                                              << false << true;
    }

    // Resolves the row's control, then compares what its interface reports with the row and, for a
    // button, with the widget's own state.
    void controls() {
        QFETCH(Pick, pick);
        QFETCH(QString, name);
        QFETCH(QAccessible::Role, role);
        QFETCH(bool, checkable);
        QFETCH(bool, described);
        QWidget *widget = pick(window());
        QVERIFY(widget);
        QAccessibleInterface *iface = accessible(widget);
        QVERIFY(iface && iface->isValid());
        QCOMPARE(iface->text(QAccessible::Name), name);
        QCOMPARE(iface->role(), role);
        if (described)
            QVERIFY(!iface->text(QAccessible::Description).isEmpty());
        const QAccessible::State state = iface->state();
        // The state's members are bit-fields of an integer type; QCOMPARE wants both sides of one
        // type, hence the cast to bool.
        QCOMPARE(bool(state.checkable), checkable);
        // Holds for buttons that are not checkable too: both sides are then false. Other widgets
        // have no isChecked() to compare with.
        if (auto *button = qobject_cast<QAbstractButton *>(widget))
            QCOMPARE(bool(state.checked), button->isChecked());
        if (role != QAccessible::PageTabList)
            QVERIFY(state.focusable);
    }

    // A pill reports its state, and the change of it, whichever way it is switched.
    void pill_state() {
        // Starts checked because init() has just switched every pill on.
        fluent::PillPushButton *pill = page()->safe_switches.first();
        QAccessibleInterface *iface = accessible(pill);
        QVERIFY(iface->state().checked);
        QVERIFY(iface->actionInterface());
        QVERIFY(iface->actionInterface()->actionNames().contains(
            QAccessibleActionInterface::toggleAction()));
        // The first way: through the interface, as a screen reader would do it. The list must
        // follow as well as the pill, so its rows go from 2 to 1, the one record with this mark
        // being filtered out.
        iface->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
        QVERIFY(!pill->isChecked());
        QVERIFY(!iface->state().checked);
        QCOMPARE(page()->fil_model->rowCount(), int(kRecords.size()) - 1);
        // The second way: an ordinary click on the widget. The interface obtained earlier must
        // report the new state, and the list is back to 2 rows.
        pill->click();
        QVERIFY(iface->state().checked);
        QCOMPARE(page()->fil_model->rowCount(), int(kRecords.size()));
    }

    // The side bar says which page is shown, and its items switch pages through the press
    // action as by a click.
    void side_bar_selection() {
        fluent::NavigationItem *home = nav_item(QStringLiteral("主页"));
        fluent::NavigationItem *settings = nav_item(QStringLiteral("设置"));
        // Checked before use, since nav_item() gives null for a text it does not find.
        QVERIFY(home && settings);
        QVERIFY(accessible(home)->state().selected);
        QVERIFY(!accessible(settings)->state().selected);
        // Switches to the settings page, which is at index 1 of the stack. Selection has to move
        // as a pair: set on the new item and cleared on the old one.
        accessible(settings)->actionInterface()->doAction(
            QAccessibleActionInterface::pressAction());
        QCOMPARE(window()->currentPage(), window()->stackedWidget()->widget(1));
        QVERIFY(accessible(settings)->state().selected);
        QVERIFY(!accessible(home)->state().selected);
        home->click();
        QCOMPARE(window()->currentPage(), page());
    }

    // Cells say their text; the mark cells their mark's label; a time cell its zone.
    void table_cells() {
        // Reads the table through its accessible table interface, whose rows are those of the view
        // after filtering, not those of kRecords.
        QAccessibleInterface *view = accessible(page()->tbv_m);
        QAccessibleTableInterface *table = view->tableInterface();
        QVERIFY(table);
        QCOMPARE(table->rowCount(), int(kRecords.size()));
        QCOMPARE(table->columnCount(), list_column_count);
        const QStringList headings = column_headings();
        // Headings are compared by position, so column_headings() must keep the order of the
        // columns and give at least list_column_count of them.
        for (int c = 0; c < list_column_count; ++c) {
            QCOMPARE(table->columnDescription(c), headings.at(c));
        }
        // The row is looked up by id and not assumed, because the order shown need not be that of
        // kRecords.
        const QModelIndex pdf = scene->index_of(QStringLiteral("com.vestrel.pdf-export"), 0);
        QVERIFY(pdf.isValid());
        const int row = pdf.row();
        QCOMPARE(table->cellAt(row, 0)->text(QAccessible::Name),
                 QStringLiteral("com.vestrel.pdf-export"));
        QCOMPARE(table->cellAt(row, mark_column)->text(QAccessible::Name), QStringLiteral("安全"));
        // The time is compared with the text the view's own model displays at the same row, so the
        // test repeats no formatting. The zone is only in the description; the empty description
        // of column 0 below shows that it is not added to every cell.
        QAccessibleInterface *time = table->cellAt(row, time_column);
        QCOMPARE(time->text(QAccessible::Name),
                 page()->tbv_m->model()->index(row, time_column).data().toString());
        QVERIFY(time->text(QAccessible::Description).contains(QStringLiteral("纽约")));
        QVERIFY(table->cellAt(row, 0)->text(QAccessible::Description).isEmpty());
    }

    // Tab from the first control of a page walks it as it reads, then the side bar, and comes
    // back round; Backtab walks it the other way. Nothing unseen takes focus.
    void tab_walk_data() {
        QTest::addColumn<QString>("shown");
        QTest::addColumn<bool>("forward");
        QTest::newRow("list, Tab") << QStringLiteral("主页") << true;
        QTest::newRow("list, Backtab") << QStringLiteral("主页") << false;
        QTest::newRow("settings, Tab") << QStringLiteral("设置") << true;
    }

    // Builds the order expected for the page, then presses the key until focus returns to the
    // first control, noting each stop. The two lists must be equal, so a control skipped, added or
    // out of place fails.
    void tab_walk() {
        QFETCH(QString, shown);
        QFETCH(bool, forward);
        QList<QWidget *> expected;
        if (shown == QStringLiteral("主页")) {
            expected << page()->pbn_refresh << page()->pbn_add << page()->pbn_delete
                     << page()->lne_search;
            for (auto *pill : std::as_const(page()->safe_switches))
                expected << pill;
            expected << page()->pbn_export << page()->tbv_m;
        } else {
            // The cards closed: each one's opener, and the switch.
            SettingsInterface *settings = window()->settings_page();
            // The page has to be in front before the walk: hidden widgets do not take focus.
            nav_item(shown)->click();
            QCOMPARE(window()->currentPage(), window()->settings_holder);
            // Finds a card's opener by the card's title, null when there is none. The casts give
            // both returns one type, which a lambda without a declared return type needs.
            const auto opener = [](fluent::ExpandSettingCard *card, const QString &title) {
                for (auto *b : card->findChildren<QAbstractButton *>()) {
                    if (b->accessibleName() == title)
                        return static_cast<QWidget *>(b);
                }
                return static_cast<QWidget *>(nullptr);
            };
            expected << opener(settings->theme_card, QStringLiteral("应用主题"))
                     << opener(settings->theme_color_card, QStringLiteral("主题色"))
                     << settings->switch_animation_card->toggleSwitch()
                     << opener(settings->smooth_mode_card, QStringLiteral("滚动模式"));
        }
        expected << nav_item(QStringLiteral("主页")) << nav_item(QStringLiteral("设置"));
        // A control that was not found stops the test here, before first() is dereferenced or the
        // null is compared with a real stop.
        QVERIFY(!expected.contains(nullptr));
        // The walk starts at the same control in both directions, so only the rest is turned
        // round: A, B, C, D becomes A, D, C, B.
        if (!forward)
            std::reverse(expected.begin() + 1, expected.end());

        expected.first()->setFocus(Qt::OtherFocusReason);
        QTRY_COMPARE(QApplication::focusWidget(), expected.first());
        QList<QWidget *> walked{expected.first()};
        // The bound ends a walk that never comes back to its start: the settings page has 6 stops,
        // so at most 12 presses.
        for (int step = 0; step < 2 * expected.size(); ++step) {
            QWidget *from = QApplication::focusWidget();
            // Qt delivers Shift+Tab as a key of its own, Backtab with the Shift modifier, so that
            // is what is sent.
            if (forward)
                QTest::keyClick(from, Qt::Key_Tab);
            else
                QTest::keyClick(from, Qt::Key_Backtab, Qt::ShiftModifier);
            QWidget *now = QApplication::focusWidget();
            QVERIFY(now);
            // Fails at a control that keeps Tab to itself, as a table or a text field can, and
            // names it.
            QVERIFY2(now != from, qPrintable(from->objectName()));
            QVERIFY2(now->isVisible(), now->metaObject()->className());
            // Back at the start: the round is complete, and the first control is not noted twice.
            if (now == walked.first())
                break;
            walked << now;
        }
        // Tells a finished round from a loop that ran out of presses.
        QCOMPARE(QApplication::focusWidget(), expected.first());
        QCOMPARE(walked, expected);
    }

    // Space and Enter both press the layer's buttons where they have focus.
    void keys_press_data() {
        QTest::addColumn<int>("key");
        // Enter here is Key_Return, the key of the main block; the keypad's own Key_Enter is not
        // tried.
        QTest::newRow("Space") << int(Qt::Key_Space);
        QTest::newRow("Enter") << int(Qt::Key_Return);
    }

    void keys_press() {
        QFETCH(int, key);
        // Focus is set first, because a key acts on the control that has it.
        const auto press = [key](QWidget *w) {
            w->setFocus(Qt::TabFocusReason);
            QTest::keyClick(w, Qt::Key(key));
        };
        // A pill switches its mark off and on again.
        fluent::PillPushButton *pill = page()->safe_switches.last();
        // Two presses, so the pill ends as it began and the list is whole for the steps after.
        press(pill);
        QVERIFY(!pill->isChecked());
        press(pill);
        QVERIFY(pill->isChecked());

        // The icon-only export button asks where to save.
        int asked = 0;
        // Takes the place of the file dialog, which would otherwise wait for a user: it counts the
        // call and answers with an empty path.
        window()->choose_export_path = [&asked](const QString &) {
            ++asked;
            return QString();
        };
        press(page()->pbn_export);
        QCOMPARE(asked, 1);
        // The function refers to the local `asked` and must not outlive it.
        window()->choose_export_path = nullptr;

        // A side bar item shows its page.
        press(nav_item(QStringLiteral("设置")));
        QCOMPARE(window()->currentPage(), window()->stackedWidget()->widget(1));
        press(nav_item(QStringLiteral("主页")));
        QCOMPARE(window()->currentPage(), page());

        // A command button hands its request over.
        press(page()->pbn_refresh);
        // Checked with no wait in between: the page must be busy by the time the key press
        // returns. The wait after it lets the request finish, so that the next row does not start
        // on a busy page.
        QVERIFY(page()->is_busy());
        QTRY_VERIFY_WITH_TIMEOUT(!page()->is_busy(), windowtest::Scene::kTimeout);
    }

    // A notice is an alert when it shows; its action and close buttons say what they do and
    // are reached with Tab.
    void notice() {
        // A QPointer, because the notice is deleted when it closes and the last check watches for
        // that. The title is left empty, so the accessible name below has to come from the text
        // alone.
        QPointer<fluent::Notice> notice =
            fluent::Notice::success(QString(), QStringLiteral("操作已成功完成。"), -1,
                                    fluent::NoticePosition::BottomRight, window());
        QVERIFY(notice);
        notice->setToolTip(QStringLiteral("撤销会重新添加这个插件"));
        // The button is given only a caption; the description checked below is the tooltip of the
        // notice it belongs to.
        QAbstractButton *undo = notice->addAction(QStringLiteral("撤销"));
        QTRY_VERIFY(undo->isVisible());

        QAccessibleInterface *iface = accessible(notice);
        QCOMPARE(iface->role(), QAccessible::AlertMessage);
        QCOMPARE(iface->text(QAccessible::Name), QStringLiteral("操作已成功完成。"));

        QAccessibleInterface *action = accessible(undo);
        QCOMPARE(action->text(QAccessible::Name), QStringLiteral("撤销"));
        QCOMPARE(action->text(QAccessible::Description), QStringLiteral("撤销会重新添加这个插件"));
        QAccessibleInterface *close = accessible(notice->closeButton());
        QVERIFY(!close->text(QAccessible::Name).isEmpty());
        QCOMPARE(close->role(), QAccessible::Button);

        // After the side bar, Tab comes to the notice's buttons, and Enter on one acts.
        QWidget *last = nav_item(QStringLiteral("设置"));
        last->setFocus(Qt::TabFocusReason);
        QTest::keyClick(last, Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), undo);
        QTest::keyClick(undo, Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), notice->closeButton());
        QTest::keyClick(notice->closeButton(), Qt::Key_Return);
        // Waits, since the deletion may come only once the event loop has run.
        QTRY_VERIFY(notice.isNull());
    }

    // The editor's and the sign-in's fields are named by what their labels say.
    void dialog_fields() {
        // Neither dialog is opened; their fields answer without being shown. Both are locals with
        // the window as parent, so they are destroyed, and leave it, when the function ends.
        ExtensionDialog editor(std::nullopt, window());
        SignInDialog sign_in(window());
        const QList<std::tuple<QWidget *, QString, QAccessible::Role>> fields{
            {editor.lne_id, QStringLiteral("ID"), QAccessible::EditableText},
            {editor.lne_name, QStringLiteral("名称"), QAccessible::EditableText},
            {editor.safe_combo, QStringLiteral("安全状态"), QAccessible::ComboBox},
            {editor.notes_edit, QStringLiteral("备注"), QAccessible::EditableText},
            {sign_in.lne_user, QStringLiteral("账号"), QAccessible::EditableText},
            {sign_in.lne_password, QStringLiteral("密码"), QAccessible::EditableText},
            {sign_in.chk_remember, QStringLiteral("记住登录"), QAccessible::CheckBox},
        };
        for (const auto &[widget, name, role] : fields) {
            QAccessibleInterface *iface = accessible(widget);
            QCOMPARE(iface->text(QAccessible::Name), name);
            QCOMPARE(iface->role(), role);
            QVERIFY(iface->state().focusable);
        }
        // The password is never read out.
        sign_in.lne_password->setText(QStringLiteral("secret"));
        // Only the content is excluded: the field may still report a value, such as masking
        // characters.
        QVERIFY(!accessible(sign_in.lne_password)
                     ->text(QAccessible::Value)
                     .contains(QStringLiteral("secret")));
        // The editor's labels are the fields' buddies, which the platform reads with them.
        for (QWidget *field : {editor.lne_id, editor.lne_name}) {
            // Each relation is a pair of an interface and its kind. There must be exactly one
            // label, and it need only begin with the field's name, so it may carry more text after
            // it.
            const auto labels = accessible(field)->relations(QAccessible::Label);
            QCOMPARE(labels.size(), 1);
            QVERIFY(labels.first()
                        .first->text(QAccessible::Name)
                        .startsWith(accessible(field)->text(QAccessible::Name)));
        }
        // The chosen mark is read as its label, in the box and in the list it opens.
        QAccessibleInterface *combo = accessible(editor.safe_combo);
        QCOMPARE(combo->text(QAccessible::Value), editor.safe_combo->currentLabel());
        // Without this, two empty strings would satisfy the comparison above.
        QVERIFY(!combo->text(QAccessible::Value).isEmpty());
        // The combo box's first child stands for its list, which is read as a table with one item
        // to a row.
        QAccessibleInterface *list = combo->child(0);
        QVERIFY(list && list->tableInterface());
        QCOMPARE(list->tableInterface()->cellAt(0, 0)->text(QAccessible::Name),
                 editor.safe_combo->itemLabel(0));

        // A refused sign-in is read as what it says, not as a fixed name.
        sign_in.show_failure(QStringLiteral("账号或密码不正确。"));
        QCOMPARE(accessible(sign_in.lbl_status)->text(QAccessible::Name),
                 QStringLiteral("账号或密码不正确。"));
    }
};

// The class is defined in this source file and not in a header, so the output of moc for it is
// included below, after the definition it refers to.
BRENMOOR_TEST_MAIN(TestAccessibility)

#include "tst_accessibility.moc"

/*
 * Tests ConflictDialog and HistoryDialog by themselves, without a service: records and pages are
 * handed in as maps, and answers are read from the dialogs' widgets, signals and results. Small
 * builders make the records, history entries and pages. Modal behaviour goes through run(), which
 * starts exec() and performs the user's actions from inside its event loop, with press() sending
 * keys to whichever widget has the focus. Because focus matters, each test gets a fresh active
 * window as the parent of its dialog.
 */
#include "components/conflict_dialog.h"
#include "components/history_dialog.h"

#include "fluent/motion.h"
#include "fluent/table_view.h"

#include <QAbstractItemModelTester>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QTextDocument>
#include <QTimer>
#include <QtTest>

#include <functional>

// Makes the two enums known to Qt's metatype system, through which test data columns and QFETCH
// pass their values.
Q_DECLARE_METATYPE(ConflictDialog::Mode)
Q_DECLARE_METATYPE(ConflictDialog::Choice)

namespace {

// Builds the user's side of a conflict, which holds no ID, date or revision. An invalid `notes`
// leaves the member out, which differs from passing an empty text.
QVariantMap rec(const QString &name, const QVariant &safe, const QVariant &notes) {
    QVariantMap r{{"NAME", name}, {"SAFE", safe}};
    if (notes.isValid()) {
        r.insert("NOTES", notes);
    }
    return r;
}

// Builds a record as the service returns it. Tests that need two versions differing in nothing the
// user can see vary `revision` alone.
QVariantMap full(const QString &name, int safe, const QString &notes, int revision = 7) {
    return {{"ID", "com.x"},
            {"NAME", name},
            {"SAFE", safe},
            {"NOTES", notes},
            {"UPDATE_DATE", "2025-10-19T12:00:00Z"},
            {"REVISION", revision}};
}

// Builds one history entry. An add passes an invalid `before` and a delete an invalid `after`. The
// default time is 17:00 UTC, which the dialog is expected to show as 12:00.
QVariantMap item(int seq, const QString &operation, const QVariant &before, const QVariant &after,
                 const QString &time = QStringLiteral("2025-01-15T17:00:00Z")) {
    return {{"seq", seq},       {"time", time},  {"account", "alice"}, {"operation", operation},
            {"before", before}, {"after", after}};
}

// `count` updates, newest first, from seq `first` down; "next" when `more`.
QVariantMap page(int first, int count, bool more) {
    QVariantList items;
    for (int i = 0; i < count; ++i) {
        const int seq = first - i;
        // Every entry renames the record from seq - 1 to seq, so the text of a row reveals which
        // entry it shows: seq 38 reads "37 → 38".
        items << item(seq, "update", full(QString::number(seq - 1), 1, ""),
                      full(QString::number(seq), 1, ""));
    }
    QVariantMap p{{"items", items}, {"more", more}};
    if (more) {
        // "next" is the lowest seq on this page, and the following page begins just below it.
        // page(100, 3, true) holds 100, 99 and 98 and gives 98, so the next one starts at 97.
        p.insert("next", first - count + 1);
    }
    return p;
}

// The text of a tip as the user reads it.
QString tip_text(const QVariant &tip) {
    // Parsing the tip as rich text and reading it back turns its line breaks into \n and escaped
    // markup into visible characters. Markup that was not escaped would vanish and fail the
    // comparison.
    QTextDocument doc;
    doc.setHtml(tip.toString());
    return doc.toPlainText();
}

// Runs `dialog` modally; `act` runs once it is shown. Returns exec()'s result.
int run(QDialog &dialog, const std::function<void()> &act) {
    // The timer fires only once exec() runs its event loop, when the dialog is already shown.
    // Capturing `act` by reference is fine, since exec() does not return before the dialog is
    // closed.
    QTimer::singleShot(0, &dialog, [&] {
        act();
        if (QTest::currentTestFailed() && dialog.isVisible()) {
            // -1 is neither Accepted nor Rejected, so this way out cannot pass for an answer by
            // the user.
            dialog.done(-1); // a failed check must not leave the test waiting
        }
    });
    return dialog.exec();
}

// Sends the key to the focused widget instead of a chosen one, so the dialog's real focus order
// and key handling are tested. A failed check leaves only this function; run() then sees the
// failure and closes the dialog.
void press(QDialog &dialog, Qt::Key key) {
    QWidget *focus = QApplication::focusWidget();
    QVERIFY2(focus && dialog.isAncestorOf(focus), "the focus is not inside the dialog");
    QTest::keyClick(focus, key);
}

} // namespace

// `window` is the parent of each dialog. The dialogs are locals of the tests and so are destroyed
// before cleanup() deletes the window, which therefore never deletes them itself.
class TestRecordDialogs : public QObject {
    Q_OBJECT

    QWidget *window = nullptr;

private slots:
    void initTestCase() { fluent::motion::setEnabled(false); }

    // Qt Test calls this before every test function and again for every data row, so sizes and
    // focus do not carry over from one case to the next.
    void init() {
        window = new QWidget;
        window->resize(900, 700);
        window->show();
        window->activateWindow();
        // Only an active window gives its widgets the keyboard focus, and the checks on
        // focusWidget() would fail without this wait.
        QVERIFY(QTest::qWaitForWindowActive(window));
    }

    void cleanup() { delete window; }

    // ---- ConflictDialog ----

    void conflict_marks_differences_data() {
        QTest::addColumn<QVariantMap>("mine");
        QTest::addColumn<QVariantMap>("theirs");
        // Must follow the order of the dialog's row numbers, because the test uses the row as the
        // index into this list.
        QTest::addColumn<QList<bool>>("differs"); // name, mark, notes

        const QVariantMap base = full("名称", 1, "备注\n第二行");
        // The server's record also has ID, UPDATE_DATE and REVISION, which the user's side lacks;
        // they must not count as differences.
        QTest::newRow("same values, extra members aside")
            << rec("名称", 1, "备注\n第二行") << base << QList<bool>{false, false, false};
        QTest::newRow("name") << rec("新名称", 1, "备注\n第二行") << base
                              << QList<bool>{true, false, false};
        QTest::newRow("mark") << rec("名称", -1, "备注\n第二行") << base
                              << QList<bool>{false, true, false};
        // Notes are compared exactly: \r\n against \n is a difference, although both look the same
        // on screen.
        QTest::newRow("notes: a line break only")
            << rec("名称", 1, "备注\r\n第二行") << base << QList<bool>{false, false, true};
        QTest::newRow("all three") << rec("名 ", 0, "") << base << QList<bool>{true, true, true};
        // A missing NOTES member and an empty text mean the same to the user, so they are not
        // marked.
        QTest::newRow("missing notes equal empty ones")
            << rec("名称", 1, QVariant()) << full("名称", 1, "")
            << QList<bool>{false, false, false};
        // 5 is not a known mark and is shown like -2. Since both sides read the same, no
        // difference is marked.
        QTest::newRow("a mark that is none of the four reads as 未记录")
            << rec("名称", 5, "") << full("名称", -2, "") << QList<bool>{false, false, false};
        // Numbers are compared by value: a mark of 1.0 equals the integer 1.
        QTest::newRow("mark as number of another type")
            << rec("名称", 1.0, "") << full("名称", 1, "") << QList<bool>{false, false, false};
    }

    // Marked without colour: bold name, a warning icon, and "不同" for assistive technology.
    void conflict_marks_differences() {
        QFETCH(QVariantMap, mine);
        QFETCH(QVariantMap, theirs);
        QFETCH(QList<bool>, differs);
        // Both modes mark differences in the same way, so each data row is checked in both.
        for (const auto mode : {ConflictDialog::Mode::Update, ConflictDialog::Mode::Delete}) {
            ConflictDialog dialog(mine, theirs, mode, window);
            for (int row = 0; row < ConflictDialog::RowCount; ++row) {
                const bool d = differs[row];
                QCOMPARE(dialog.lbl_field[row]->font().bold(), d);
                // All three labels of a row carry the description, so a screen reader announces
                // the difference whichever of them it reaches.
                for (QLabel *label :
                     {dialog.lbl_field[row], dialog.lbl_mine[row], dialog.lbl_theirs[row]}) {
                    QCOMPARE(label->accessibleDescription(),
                             d ? QStringLiteral("不同") : QString());
                }
            }
            QCOMPARE(dialog.lbl_mine[ConflictDialog::NameRow]->text(),
                     mine.value("NAME").toString());
            QCOMPARE(dialog.lbl_theirs[ConflictDialog::NameRow]->text(),
                     theirs.value("NAME").toString());
        }
    }

    void conflict_shows_values_as_plain_text() {
        const QVariantMap mine = rec("<b>x</b>", -1, "<i>注</i>\n&amp;");
        const QVariantMap theirs = full("<b>y</b>", 0, "");
        ConflictDialog dialog(mine, theirs, ConflictDialog::Mode::Update, window);
        // Covers every label in the dialog, so one added later that leaves its text format at Qt's
        // default fails here as well.
        for (QLabel *label : dialog.findChildren<QLabel *>()) {
            QCOMPARE(label->textFormat(), Qt::PlainText);
        }
        QCOMPARE(dialog.lbl_mine[ConflictDialog::NameRow]->text(), QStringLiteral("<b>x</b>"));
        QCOMPARE(dialog.lbl_mine[ConflictDialog::NotesRow]->text(),
                 QStringLiteral("<i>注</i>\n&amp;"));
        QCOMPARE(dialog.lbl_mine[ConflictDialog::SafeRow]->text(), QStringLiteral("不安全"));
        QCOMPARE(dialog.lbl_theirs[ConflictDialog::SafeRow]->text(), QStringLiteral("未知"));
        // Empty notes show a placeholder instead of a blank cell that could be taken for a value
        // that failed to load.
        QCOMPARE(dialog.lbl_theirs[ConflictDialog::NotesRow]->text(), QStringLiteral("（无）"));
        // Read out with its column and field, and with the value.
        QCOMPARE(dialog.lbl_mine[ConflictDialog::NameRow]->accessibleName(),
                 QStringLiteral("我的修改，名称：<b>x</b>"));
        QCOMPARE(dialog.lbl_theirs[ConflictDialog::SafeRow]->accessibleName(),
                 QStringLiteral("服务器上的当前版本，安全性：未知"));
    }

    // exec()'s result says only whether something is to be done; choice() says what. Overwrite and
    // TakeTheirs both end as Accepted, while going back, cancelling and Esc end as Rejected.
    void conflict_choices_data() {
        QTest::addColumn<ConflictDialog::Mode>("mode");
        QTest::addColumn<QString>("action");
        QTest::addColumn<ConflictDialog::Choice>("choice");
        QTest::addColumn<int>("result");
        using M = ConflictDialog::Mode;
        using C = ConflictDialog::Choice;
        const int yes = QDialog::Accepted;
        const int no = QDialog::Rejected;
        QTest::newRow("update: overwrite") << M::Update << "primary" << C::Overwrite << yes;
        QTest::newRow("update: take theirs") << M::Update << "theirs" << C::TakeTheirs << yes;
        QTest::newRow("update: back") << M::Update << "back" << C::BackToEditor << no;
        QTest::newRow("update: Esc") << M::Update << "esc" << C::BackToEditor << no;
        QTest::newRow("update: Enter on the primary")
            << M::Update << "enter" << C::Overwrite << yes;
        // Tab goes from the primary button to the next one: to "theirs" in Update mode, and
        // straight to cancel in Delete mode, which has no such button.
        QTest::newRow("update: Tab to theirs, Enter")
            << M::Update << "tab enter" << C::TakeTheirs << yes;
        QTest::newRow("delete: delete anyway") << M::Delete << "primary" << C::DeleteAnyway << yes;
        QTest::newRow("delete: cancel") << M::Delete << "back" << C::Cancel << no;
        QTest::newRow("delete: Esc") << M::Delete << "esc" << C::Cancel << no;
        QTest::newRow("delete: Tab to cancel, Enter")
            << M::Delete << "tab enter" << C::Cancel << no;
    }

    void conflict_choices() {
        QFETCH(ConflictDialog::Mode, mode);
        QFETCH(QString, action);
        QFETCH(ConflictDialog::Choice, choice);
        QFETCH(int, result);
        const bool update = mode == ConflictDialog::Mode::Update;
        ConflictDialog dialog(rec("我的", 1, ""), full("他们的", -1, "改过"), mode, window);

        QCOMPARE(dialog.lbl_title->text(), QStringLiteral("此插件已被他人修改"));
        QCOMPARE(dialog.lbl_hint->text(),
                 update
                     ? QStringLiteral("你编辑期间，其他人修改了这个插件。请选择如何处理你的修改。")
                     : QStringLiteral("你选择删除后，其他人修改了这个插件。请确认是否仍要删除。"));
        QCOMPARE(dialog.pbn_primary->text(),
                 update ? QStringLiteral("用我的修改覆盖") : QStringLiteral("仍然删除"));
        QCOMPARE(dialog.pbn_back->text(),
                 update ? QStringLiteral("返回编辑") : QStringLiteral("取消"));
        // The button for taking the server's version is not created in Delete mode, so code that
        // uses pbn_take_theirs has to check for null there.
        QCOMPARE(dialog.pbn_take_theirs != nullptr, update);
        const QStringList headings{update ? QStringLiteral("我的修改")
                                          : QStringLiteral("删除时看到的"),
                                   QStringLiteral("服务器上的当前版本")};
        QStringList texts;
        // The column headings have no members of their own, so they are looked for among the texts
        // of all labels in the dialog's content.
        for (QLabel *label : dialog.cw->findChildren<QLabel *>()) {
            texts << label->text();
        }
        for (const QString &heading : headings) {
            QVERIFY2(texts.contains(heading), qPrintable(heading));
        }

        const int got = run(dialog, [&] {
            // The primary button has the focus from the start, which is why Enter without a Tab
            // selects it in the cases below.
            QCOMPARE(QApplication::focusWidget(), dialog.pbn_primary);
            for (QPushButton *b : dialog.findChildren<QPushButton *>()) {
                // Hidden buttons are exempt; each one that the user can reach needs a name to be
                // read out.
                QVERIFY(!b->isVisible() || !b->accessibleName().isEmpty());
            }
            if (action == "primary") {
                dialog.pbn_primary->click();
            } else if (action == "theirs") {
                dialog.pbn_take_theirs->click();
            } else if (action == "back") {
                dialog.pbn_back->click();
            } else if (action == "esc") {
                press(dialog, Qt::Key_Escape);
            } else if (action == "enter") {
                press(dialog, Qt::Key_Return);
            } else if (action == "tab enter") {
                press(dialog, Qt::Key_Tab);
                press(dialog, Qt::Key_Return);
            }
        });
        QCOMPARE(got, result);
        // Read after exec() has returned: the choice must outlast the dialog's closing, since that
        // is when a caller asks for it.
        QCOMPARE(dialog.choice(), choice);
    }

    // ---- HistoryDialog ----

    void history_texts_data() {
        // The cell gives a change on one line, with its parts joined by ； and notes cut short. The
        // tip gives the same parts one per line and in full.
        QTest::addColumn<QVariantMap>("entry");
        QTest::addColumn<QString>("time");
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QString>("cell");
        QTest::addColumn<QString>("tip"); // the change whole; empty: the same as the cell

        const QVariant null;
        const QString notes = QStringLiteral("第一行\n第二行");
        // 45 characters without a line break, so it is the length alone that shortens the cell,
        // here to 20 characters and an ellipsis.
        const QString long_notes = QString(45, QChar(u'长'));
        // 17:00 UTC in January becomes 12:00, five hours behind. The July entry goes from 16:30 to
        // 12:30, only four hours behind, so daylight saving time has to be taken into account.
        QTest::newRow("add, winter time")
            << item(1, "add", null, full("插件", 1, "")) << "2025-01-15 12:00:00"
            << "添加"
            << "名称：插件；安全性：安全"
            << "名称：插件\n安全性：安全";
        // Notes of several lines appear in the cell as their first line and an ellipsis, however
        // short that line is. The add before this one has empty notes and leaves them out
        // altogether.
        QTest::newRow("add with notes, summer time")
            << item(1, "add", null, full("插件", -2, notes), "2025-07-01T16:30:00Z")
            << "2025-07-01 12:30:00"
            << "添加"
            << "名称：插件；安全性：未记录；备注：第一行…"
            << "名称：插件\n安全性：未记录\n备注：第一行\n第二行";
        QTest::newRow("update: name")
            << item(2, "update", full("旧", 1, "n"), full("新", 1, "n")) << "2025-01-15 12:00:00"
            << "修改"
            << "名称：旧 → 新"
            << "名称：旧 → 新";
        QTest::newRow("update: mark")
            << item(2, "update", full("a", 1, ""), full("a", -1, "")) << "2025-01-15 12:00:00"
            << "修改"
            << "安全性：安全 → 不安全"
            << "安全性：安全 → 不安全";
        // In an update an empty side is written as （空）, as the change would otherwise seem to
        // start from nothing.
        QTest::newRow("update: notes to a long text")
            << item(2, "update", full("a", 1, ""), full("a", 1, long_notes))
            << "2025-01-15 12:00:00"
            << "修改"
            << "备注：（空） → " + long_notes.left(20) + "…"
            << "备注：（空） → " + long_notes;
        QTest::newRow("update: all three, in order")
            << item(2, "update", full("a", 0, notes), full("b", 1, "x")) << "2025-01-15 12:00:00"
            << "修改"
            << "名称：a → b；安全性：未知 → 安全；备注：第一行… → x"
            << "名称：a → b\n安全性：未知 → 安全\n备注：第一行\n第二行 → x";
        // The two records differ in REVISION alone. None of the displayed fields changed, so the
        // row says so instead of staying blank.
        QTest::newRow("update: only the date moved")
            << item(2, "update", full("a", 0, "", 1), full("a", 0, "", 2)) << "2025-01-15 12:00:00"
            << "修改"
            << "内容未变"
            << "内容未变";
        QTest::newRow("delete") << item(3, "delete", full("a", 0, ""), null)
                                << "2025-01-15 12:00:00"
                                << "删除"
                                << "已删除"
                                << "已删除";
        QTest::newRow("markup stays text")
            << item(2, "update", full("<b>x</b>", 1, ""), full("<i>y</i>", 1, ""))
            << "2025-01-15 12:00:00"
            << "修改"
            << "名称：<b>x</b> → <i>y</i>"
            << "名称：<b>x</b> → <i>y</i>";
        // A time that cannot be parsed is shown as it came, so the entry still appears.
        QTest::newRow("time that is none stays as sent")
            << item(1, "add", null, full("插件", 0, ""), "昨天") << "昨天"
            << "添加"
            << "名称：插件；安全性：未知"
            << "名称：插件\n安全性：未知";
    }

    void history_texts() {
        QFETCH(QVariantMap, entry);
        QFETCH(QString, time);
        QFETCH(QString, operation);
        QFETCH(QString, cell);
        QFETCH(QString, tip);
        HistoryDialog dialog("com.x", "插件", window);
        // Watches the model's signals and indexes while rows are added and reports any break of
        // Qt's model rules as a test failure.
        QAbstractItemModelTester tester(dialog.history_model,
                                        QAbstractItemModelTester::FailureReportingMode::QtTest);
        // The dialog is never shown in this test; the model is filled by add_page() alone.
        dialog.add_page({{"items", QVariantList{entry}}, {"more", false}});
        const QAbstractItemModel *model = dialog.history_model;
        QCOMPARE(model->rowCount(), 1);
        QCOMPARE(model->columnCount(), 4);
        QStringList headings;
        for (int c = 0; c < 4; ++c) {
            headings << model->headerData(c, Qt::Horizontal).toString();
        }
        QCOMPARE(headings, QStringList({"时间", "账号", "操作", "变更"}));
        QCOMPARE(model->index(0, 0).data().toString(), time);
        QCOMPARE(model->index(0, 1).data().toString(), QStringLiteral("alice"));
        QCOMPARE(model->index(0, 2).data().toString(), operation);
        QCOMPARE(model->index(0, 3).data().toString(), cell);
        // Read through tip_text() because the tip is rich text, whose raw form contains markup and
        // escapes.
        QCOMPARE(tip_text(model->index(0, 3).data(Qt::ToolTipRole)), tip);
    }

    // The label for an empty list is visible before the first page arrives and stays when that
    // page has no entries. Its text is checked only afterwards, when the history is known to be
    // empty.
    void history_title_and_empty() {
        HistoryDialog dialog("com.x", "<b>x</b>", window);
        QCOMPARE(dialog.lbl_title->textFormat(), Qt::PlainText);
        QCOMPARE(dialog.lbl_title->text(), QStringLiteral("历史记录 – <b>x</b>"));
        dialog.show();
        QVERIFY(dialog.lbl_empty->isVisible()); // waiting for the first page
        QVERIFY(!dialog.pbn_restore->isEnabled());
        dialog.add_page({{"items", QVariantList{}}, {"more", false}});
        QVERIFY(dialog.lbl_empty->isVisible());
        QCOMPARE(dialog.lbl_empty->text(), QStringLiteral("暂无历史记录"));
        QVERIFY(!dialog.pbn_restore->isEnabled());
    }

    // Each page is asked for once, from where the last one ended, and only as the user nears
    // the end of what is shown.
    void history_pages_in_as_the_user_scrolls() {
        HistoryDialog dialog("com.x", "插件", window);
        QAbstractItemModelTester tester(dialog.history_model,
                                        QAbstractItemModelTester::FailureReportingMode::QtTest);
        QSignalSpy wanted(&dialog, &HistoryDialog::more_wanted);
        // Entries 100 to 98, with 98 as the place to go on from.
        dialog.add_page(page(100, 3, true));
        QCOMPARE(wanted.count(), 0); // not shown yet
        dialog.show();
        // Three rows leave the view unfilled: the next page at once.
        QTRY_COMPARE(wanted.count(), 1);
        // Passes on the page's "next" value unchanged: 100 - 3 + 1 = 98.
        QCOMPARE(wanted.at(0).at(0).toLongLong(), 98);
        window->resize(920, 720); // relayout while the request is out: no second one
        // The dialog takes the size of its parent window, so waiting for equal sizes makes sure
        // that the new layout has been done before the count is checked.
        QTRY_COMPARE(dialog.size(), window->size());
        QCOMPARE(wanted.count(), 1);

        // Entries 97 to 48. 53 rows are more than the view can show, so a scroll range appears and
        // further pages now depend on scrolling.
        dialog.add_page(page(97, 50, true));
        QCOMPARE(dialog.history_model->rowCount(), 53);
        QScrollBar *bar = dialog.tbv_history->verticalScrollBar();
        // The range is known only after the layout has run, and until then maximum() may still be
        // 0.
        QTRY_VERIFY(bar->maximum() > 0);
        QCOMPARE(wanted.count(), 1); // at the top of 53 rows

        // Half way down is not near enough to the end to ask for more.
        bar->setValue(bar->maximum() / 2);
        QCOMPARE(wanted.count(), 1);
        bar->setValue(bar->maximum());
        QCOMPARE(wanted.count(), 2);
        QCOMPARE(wanted.at(1).at(0).toLongLong(), 48);
        // Moves away from the end and back while page 48 is still awaited; a request that is out
        // must block another.
        bar->setValue(bar->maximum() - 1);
        bar->setValue(bar->maximum());
        QCOMPARE(wanted.count(), 2);

        dialog.add_page(page(47, 10, false));
        QCOMPARE(dialog.history_model->rowCount(), 63);
        // The last ten rows extend the range below the current position. Without waiting for that,
        // the next setValue() might not move the bar and would prove nothing.
        QTRY_VERIFY(bar->value() < bar->maximum());
        bar->setValue(bar->maximum());
        QCOMPARE(wanted.count(), 2); // nothing more to ask for
        // The last of 63 rows is entry 38, which shows that the three pages were appended in
        // order, without a gap or a repeated entry.
        QCOMPARE(dialog.history_model->index(62, 3).data().toString(),
                 QStringLiteral("名称：37 → 38"));
    }

    // A failed page shows in the dialog; the next scroll asks again.
    void history_failed_page() {
        HistoryDialog dialog("com.x", "插件", window);
        QSignalSpy wanted(&dialog, &HistoryDialog::more_wanted);
        dialog.add_page(page(100, 40, true));
        dialog.show();
        QScrollBar *bar = dialog.tbv_history->verticalScrollBar();
        QTRY_VERIFY(bar->maximum() > 0);
        bar->setValue(bar->maximum());
        QCOMPARE(wanted.count(), 1);

        dialog.show_error(QStringLiteral("<b>加载失败</b>：连接被重置"));
        QVERIFY(dialog.lbl_error->isVisible());
        QCOMPARE(dialog.lbl_error->textFormat(), Qt::PlainText);
        QCOMPARE(dialog.lbl_error->text(), QStringLiteral("<b>加载失败</b>：连接被重置"));
        QVERIFY(dialog.isVisible()); // no box over it
        // The failure itself must not trigger another request, or an unreachable service would be
        // asked over and over.
        QCOMPARE(wanted.count(), 1);

        // One step up from the end still counts as near it. The error has ended the earlier
        // request, so this movement asks again, for the same place: 100 - 40 + 1 = 61.
        bar->setValue(bar->maximum() - 1);
        QCOMPARE(wanted.count(), 2);
        QCOMPARE(wanted.at(1).at(0).toLongLong(), 61);
        dialog.add_page(page(60, 5, false));
        // The arrival of a page clears the message about the earlier failure.
        QVERIFY(!dialog.lbl_error->isVisible());
    }

    // The newest entry cannot be restored, since it is the state already in force, nor can a
    // delete, which has no values after it. The other rows offer the values that the entry led to.
    void history_restore_data() {
        QTest::addColumn<int>("row");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QVariantMap>("values");
        QTest::newRow("newest entry") << 0 << false << QVariantMap();
        QTest::newRow("a delete") << 1 << false << QVariantMap();
        // The values are those of `after`, not `before`, and only the three fields that a user can
        // edit; ID, date and revision are left out.
        QTest::newRow("an older update")
            << 2 << true << QVariantMap{{"NAME", "<b>旧</b>"}, {"SAFE", -1}, {"NOTES", "a\nb"}};
        QTest::newRow("the add") << 3 << true
                                 << QVariantMap{{"NAME", "最初"}, {"SAFE", 0}, {"NOTES", ""}};
    }

    void history_restore() {
        QFETCH(int, row);
        QFETCH(bool, enabled);
        QFETCH(QVariantMap, values);
        HistoryDialog dialog("com.x", "插件", window);
        QVariantMap added = full("最初", 0, "");
        // The oldest entry lacks NOTES, yet restoring it must yield an empty text, so that the set
        // of values is complete.
        added.remove("NOTES");
        dialog.add_page({{"items",
                          QVariantList{
                              item(4, "update", full("<b>旧</b>", -1, "a\nb"), full("新", 1, "")),
                              item(3, "delete", full("<b>旧</b>", -1, "a\nb"), QVariant()),
                              item(2, "update", full("最初", 0, ""), full("<b>旧</b>", -1, "a\nb")),
                              item(1, "add", QVariant(), added),
                          }},
                         {"more", false}});
        QSignalSpy restored(&dialog, &HistoryDialog::restore_requested);
        const int result = run(dialog, [&] {
            dialog.tbv_history->selectRow(row);
            // Checked after selecting the row, because the button follows the selection.
            QCOMPARE(dialog.pbn_restore->isEnabled(), enabled);
            dialog.pbn_restore->click(); // no effect while disabled
            if (!enabled) {
                QVERIFY(dialog.isVisible());
                dialog.pbn_close->click();
            }
        });
        // A restore closes the dialog as Accepted. Where it is not possible the test closes the
        // dialog with its own button, which gives Rejected.
        QCOMPARE(result, int(enabled ? QDialog::Accepted : QDialog::Rejected));
        QCOMPARE(restored.count(), enabled ? 1 : 0);
        if (enabled) {
            const QVariantMap got = restored.at(0).at(0).toMap();
            QCOMPARE(got, values);
            // Comparing maps may treat numbers of different types as equal, so the type is checked
            // as well: the mark must come out as an int.
            QCOMPARE(got.value("SAFE").typeId(), int(QMetaType::Int));
        }
    }

    // Arrows move the selection, Enter restores when it may, Esc closes without restoring.
    void history_keyboard() {
        HistoryDialog dialog("com.x", "插件", window);
        dialog.add_page({{"items",
                          QVariantList{
                              item(3, "update", full("b", 1, ""), full("c", 1, "")),
                              item(2, "delete", full("b", 1, ""), QVariant()),
                              item(1, "add", QVariant(), full("b", 1, "")),
                          }},
                         {"more", false}});
        QSignalSpy restored(&dialog, &HistoryDialog::restore_requested);
        int result = run(dialog, [&] {
            // The table has the focus and its first row is current from the start, so arrow keys
            // and Enter work without a click.
            QCOMPARE(QApplication::focusWidget(), dialog.tbv_history);
            press(dialog, Qt::Key_Return); // the newest: nothing happens
            press(dialog, Qt::Key_Down);
            // One step down is the delete, where restoring is not offered; the second step reaches
            // the add, where it is.
            QVERIFY(!dialog.pbn_restore->isEnabled());
            press(dialog, Qt::Key_Return); // a delete: nothing happens
            QVERIFY(dialog.isVisible());
            press(dialog, Qt::Key_Down);
            QVERIFY(dialog.pbn_restore->isEnabled());
            // Tab goes round the table and the two buttons.
            for (QWidget *next : std::initializer_list<QWidget *>{
                     dialog.pbn_restore, dialog.pbn_close, dialog.tbv_history}) {
                press(dialog, Qt::Key_Tab);
                QCOMPARE(QApplication::focusWidget(), next);
            }
            // The loop has brought the focus back to the table with the add still selected, so
            // this Enter is handled by the table and not by a button.
            press(dialog, Qt::Key_Return);
            QVERIFY(!dialog.isVisible());
        });
        QCOMPARE(result, int(QDialog::Accepted));
        QCOMPARE(restored.count(), 1);
        QCOMPARE(restored.at(0).at(0).toMap().value("NAME").toString(), QStringLiteral("b"));

        // The same dialog is run a second time. Closing it with Esc leaves the signal count at 1,
        // so a restore is not repeated from the earlier run.
        result = run(dialog, [&] { press(dialog, Qt::Key_Escape); });
        QCOMPARE(result, int(QDialog::Rejected));
        QCOMPARE(restored.count(), 1);
    }
};

// The dialogs get their data by direct calls and send no requests, so the standard main() is
// enough and libcurl needs no set-up here.
QTEST_MAIN(TestRecordDialogs)
#include "tst_record_dialogs.moc"

/*
 * Builds ExtensionDialog on a shown parent window and checks it in add mode, entered with
 * std::nullopt, and in edit mode, entered with a QVariantMap record. The tests put values into its
 * public widgets directly, then read the outcome back through get_data(), get_update_payload(),
 * validate() and the callouts it opens. The combo's model is tested alone first, as the later
 * tests rely on its row order: rows 0 to 3 stand for the marks 1, 0, -1 and -2. Qt Test wraps each
 * test row in init() and cleanup(), so no dialog or window outlives the row that made it.
 */
#include "common/utils.h"
#include "components/ext_dialog.h"

#include "fluent/callout.h"
#include "fluent/combo_box.h"
#include "fluent/line_edit.h"
#include "fluent/motion.h"
#include "fluent/plain_text_edit.h"

#include <QAbstractItemModelTester>
#include <QFormLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

namespace {

// Callouts are looked up as descendants of the dialog, so one parented elsewhere would not be
// counted. Hidden ones are skipped, since a callout that has closed can still exist as a child
// object; the size of the list is therefore the number now open.
QList<fluent::Callout *> callouts(QWidget *dialog) {
    QList<fluent::Callout *> open;
    for (auto *c : dialog->findChildren<fluent::Callout *>()) {
        if (!c->isHidden()) {
            open << c;
        }
    }
    return open;
}

} // namespace

// Each private slot is a test, except the reserved names initTestCase, init and cleanup and those
// ending in _data, which supply the rows for the slot of the same name. Renaming one half of such
// a pair disconnects it from its table.
class TestExtDialog : public QObject {
    Q_OBJECT

    QWidget *window = nullptr;

private slots:
    // Runs once before the first test, so every dialog and callout below is created with motion
    // already off.
    void initTestCase() { fluent::motion::setEnabled(false); }

    // Assigns window before the check that can fail, so cleanup() has a valid pointer to delete
    // even when the window is never exposed.
    void init() {
        window = new QWidget;
        window->resize(900, 700);
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window));
    }

    // The dialogs are locals with window as parent. They are destroyed when the test function
    // returns, before this runs, so window never tries to delete an object on the stack.
    void cleanup() { delete window; }

    void status_model() {
        SafeStatusListModel model;
        // The tester checks the model's general consistency now and on later signals; in QtTest
        // mode a violation is reported as a test failure instead of only being logged.
        QAbstractItemModelTester tester(&model,
                                        QAbstractItemModelTester::FailureReportingMode::QtTest);
        QCOMPARE(model.rowCount(), 4);
        QCOMPARE(model.rowCount(model.index(0, 0)), 0); // a flat list
        QCOMPARE(model.columnCount(), 1);
        const QStringList labels{"安全", "未知", "不安全", "未记录"};
        // Same order as labels: the row is the link between text, mark and combo index. Row 3,
        // mark -2, is the one the dialog falls back to.
        const QList<int> marks{1, 0, -1, -2};
        for (int row = 0; row < 4; ++row) {
            const QModelIndex index = model.index(row, 0);
            QCOMPARE(model.data(index, Qt::EditRole).toString(), labels[row]);
            // The type is checked apart from the value, because toInt() would also accept a mark
            // stored as text.
            QCOMPARE(model.data(index, Qt::UserRole).typeId(), int(QMetaType::Int));
            QCOMPARE(model.data(index, Qt::UserRole).toInt(), marks[row]);
            QVERIFY(!model.data(index, Qt::DecorationRole).value<QIcon>().isNull());
            // The label is served under EditRole alone; display and tooltip roles must yield an
            // invalid QVariant, not merely an empty string.
            QVERIFY(!model.data(index, Qt::DisplayRole).isValid());
            QVERIFY(!model.data(index, Qt::ToolTipRole).isValid());
        }
    }

    void add_mode_defaults() {
        ExtensionDialog dialog(std::nullopt, window);
        QVERIFY(!dialog.is_edit_mode);
        QVERIFY(dialog.lne_id->text().isEmpty());
        QVERIFY(!dialog.lne_id->isReadOnly());
        QVERIFY(dialog.lne_name->text().isEmpty());
        QVERIFY(dialog.notes_edit->toPlainText().isEmpty());
        QCOMPARE(dialog.safe_combo->currentIndex(), 3);
        QCOMPARE(dialog.safe_combo->currentLabel(), QStringLiteral("未记录"));
        QVERIFY(dialog.minimumWidth() >= 400);

        auto *form = dialog.cw->findChild<QFormLayout *>();
        QVERIFY(form);
        QCOMPARE(form->rowCount(), 4);
        const QStringList labels{"ID:", "名称:", "安全状态:", "备注:"};
        // Comparing pointers proves that each label sits beside the very widget the other tests
        // use, in the order of the labels above.
        const QList<QWidget *> fields{dialog.lne_id, dialog.lne_name, dialog.safe_combo,
                                      dialog.notes_edit};
        for (int row = 0; row < 4; ++row) {
            auto *label =
                qobject_cast<QLabel *>(form->itemAt(row, QFormLayout::LabelRole)->widget());
            QVERIFY(label);
            QCOMPARE(label->text(), labels[row]);
            QCOMPARE(form->itemAt(row, QFormLayout::FieldRole)->widget(), fields[row]);
        }
    }

    // Columns are the record, then the expected ID, name, combo row and notes. The values streamed
    // into a row must follow this order and these types.
    void edit_mode_fills_fields_data() {
        QTest::addColumn<QVariantMap>("rec");
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("row");
        QTest::addColumn<QString>("notes");
        const QVariantMap full{{"ID", "com.x"},
                               {"NAME", "名"},
                               {"SAFE", -1},
                               {"UPDATE_DATE", "2025-01-01"},
                               {"NOTES", "a\nb"}};
        QTest::newRow("full record") << full << "com.x"
                                     << "名" << 2 << "a\nb";
        for (int i = 0; i < 4; ++i) {
            QVariantMap r = full;
            // Replaces only the mark, so the i-th entry of SAFE must select combo row i while the
            // other fields stay as they were.
            r["SAFE"] = SAFE[i];
            QTest::addRow("mark %d", SAFE[i]) << r << "com.x"
                                              << "名" << i << "a\nb";
        }
        QTest::newRow("missing members") << QVariantMap{{"ID", "only"}} << "only"
                                         << "" << 3 << "";
        // An empty map is still a record: the dialog must enter edit mode, with empty texts and
        // row 3.
        QTest::newRow("empty record") << QVariantMap() << ""
                                      << "" << 3 << "";
        QVariantMap odd = full;
        odd["SAFE"] = 5;
        QTest::newRow("mark that is none of the four") << odd << "com.x"
                                                       << "名" << 3 << "a\nb";
        // Converted to a number, "1" would select row 0. Expecting row 3 pins down that a mark of
        // the wrong type counts as unrecorded.
        odd["SAFE"] = "1";
        QTest::newRow("mark as text") << odd << "com.x"
                                      << "名" << 3 << "a\nb";
    }

    void edit_mode_fills_fields() {
        QFETCH(QVariantMap, rec);
        QFETCH(QString, id);
        QFETCH(QString, name);
        QFETCH(int, row);
        QFETCH(QString, notes);
        ExtensionDialog dialog(rec, window);
        QVERIFY(dialog.is_edit_mode);
        QCOMPARE(dialog.lne_id->text(), id);
        QVERIFY(dialog.lne_id->isReadOnly());
        QCOMPARE(dialog.lne_name->text(), name);
        QCOMPARE(dialog.safe_combo->currentIndex(), row);
        QCOMPARE(dialog.notes_edit->toPlainText(), notes);
    }

    // The callout column doubles as a selector: validate() expects the callout at the ID field
    // when the text starts with "ID", otherwise at the name field. A new message has to keep to
    // that.
    void validate_data() {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QString>("callout");
        QTest::newRow("both filled") << "a"
                                     << "b" << true << "";
        QTest::newRow("blank id") << "  "
                                  << "b" << false << "ID 不能为空！";
        QTest::newRow("ideographic spaces only")
            << QStringLiteral("\u3000\u3000") << "b" << false << "ID 不能为空！";
        QTest::newRow("blank name")
            << "a" << QStringLiteral("\t\u00A0") << false << "名称不能为空！";
        // Surrounding spaces matter only for deciding whether a field is blank; text with spaces
        // around it is accepted.
        QTest::newRow("spaces around text pass")
            << " a " << QStringLiteral("\u3000名\u3000") << true << "";
        QTest::newRow("empty id") << ""
                                  << "b" << false << "ID 不能为空！";
        QTest::newRow("empty name") << "a"
                                    << "" << false << "名称不能为空！";
        QTest::newRow("both empty: only the id") << ""
                                                 << "" << false << "ID 不能为空！";
        // The service takes 8151 bytes of path segment: a Latin letter takes 1, a Chinese
        // character 9, an emoji 12, a space 3.
        QTest::newRow("longest Latin ID") << QString(8151, 'a') << "b" << true << "";
        QTest::newRow("Latin ID one too long")
            << QString(8152, 'a') << "b" << false
            << "ID 过长：共 8152 个字符，最多只能保留前 8151 个字符。";
        // 905 characters take 905 * 9 = 8145 bytes; one more gives 8154, over the 8151 allowed.
        QTest::newRow("longest Chinese ID") << QString(905, QChar(0x957F)) << "b" << true << "";
        QTest::newRow("Chinese ID one too long")
            << QString(906, QChar(0x957F)) << "b" << false
            << "ID 过长：共 906 个字符，最多只能保留前 905 个字符。";
        // 8000 letters leave 151 bytes, room for 16 Chinese characters (144 bytes), hence 8016.
        // The name is empty too, so this row also shows that the ID's length is reported before a
        // missing name.
        QTest::newRow("mixed: Latin first")
            << QString(8000, 'a') + QString(100, QChar(0x957F)) << "" << false
            << "ID 过长：共 8100 个字符，最多只能保留前 8016 个字符。";
        // Each emoji is two QChars but must be counted as one character: 679 * 12 = 8148 bytes
        // fit, 680 need 8160. Counting with size() would report 1360.
        QTest::newRow("emoji count once each")
            << QStringLiteral("\U0001F600").repeated(680) << "b" << false
            << "ID 过长：共 680 个字符，最多只能保留前 679 个字符。";
        // Leading spaces are not trimmed before measuring: 2717 * 3 = 8151 bytes exactly fills the
        // limit, so the last space and the letter are too much.
        QTest::newRow("spaces count as typed")
            << QString(2718, ' ') + "a"
            << "b" << false << "ID 过长：共 2719 个字符，最多只能保留前 2717 个字符。";
    }

    void validate() {
        QFETCH(QString, id);
        QFETCH(QString, name);
        QFETCH(bool, valid);
        QFETCH(QString, callout);
        ExtensionDialog dialog(std::nullopt, window);
        dialog.show();
        dialog.lne_id->setText(id);
        dialog.lne_name->setText(name);
        QCOMPARE(dialog.validate(), valid);
        const auto open = callouts(&dialog);
        QCOMPARE(open.size(), valid ? 0 : 1);
        if (!valid) {
            fluent::Callout *c = open.first();
            QCOMPARE(c->titleLabel()->text(), QStringLiteral("错误"));
            QCOMPARE(c->textLabel()->text(), callout);
            // The casts give both branches the common type QWidget *, which the conditional needs
            // and which matches target().
            QCOMPARE(c->target(), callout.startsWith("ID")
                                      ? static_cast<QWidget *>(dialog.lne_id)
                                      : static_cast<QWidget *>(dialog.lne_name));
            QCOMPARE(c->duration(), 2000);
            QVERIFY(c->closeButton());
            QCOMPARE(c->preferredTail(), fluent::CalloutTail::Bottom);
            QCOMPARE(c->parentWidget(), &dialog);
            // Refusing again replaces the callout; it closes by itself later.
            QVERIFY(!dialog.validate());
            // Polls because the replaced callout may take a moment to go. The 5000 ms allowed next
            // leave ample room for the 2000 ms duration.
            QTRY_COMPARE(callouts(&dialog).size(), 1);
            QTRY_COMPARE_WITH_TIMEOUT(callouts(&dialog).size(), 0, 5000);
        }
    }

    void confirm_with_empty_id_keeps_dialog_open() {
        // An edit of a record without an ID: every confirmation is refused; cancel closes.
        ExtensionDialog dialog(QVariantMap{{"NAME", "n"}}, window);
        int rounds = 0;
        // exec() blocks, so the clicks are queued beforehand and run once its event loop starts.
        // Without the final cancel click exec() would not return.
        QTimer::singleShot(0, &dialog, [&] {
            dialog.yesButton()->click();
            ++rounds;
            QVERIFY(dialog.isVisible());
            dialog.yesButton()->click();
            ++rounds;
            QVERIFY(dialog.isVisible());
            dialog.cancelButton()->click();
        });
        QCOMPARE(dialog.exec(), int(QDialog::Rejected));
        // Reaching 2 shows that the lambda really ran past both refusals; a failed QVERIFY inside
        // it would only leave the lambda.
        QCOMPARE(rounds, 2);
    }

    void results_keep_text_as_typed() {
        ExtensionDialog dialog(std::nullopt, window);
        // Markup, an entity, leading and trailing spaces, a blank line and a no-break space must
        // all survive. Qt's own toPlainText() turns U+00A0 into a plain space, so a result built
        // on that alone would differ here.
        const QString notes = QStringLiteral("<b>第一行</b> &amp;\n  第二行\u00a0不换行\n\n末行 ");
        dialog.lne_id->setText(QStringLiteral(" id with blanks "));
        dialog.lne_name->setText(QStringLiteral("<i>名称</i>"));
        dialog.safe_combo->setCurrentIndex(1);
        dialog.notes_edit->setPlainText(notes);

        const QVariantMap data = dialog.get_data();
        // QVariantMap keeps its keys sorted, so the expected lists are alphabetical, not in form
        // order. Row 1 chosen above must come out as mark 0.
        QCOMPARE(data.keys(), QStringList({"ID", "NAME", "NOTES", "SAFE"}));
        QCOMPARE(data["ID"].toString(), QStringLiteral(" id with blanks "));
        QCOMPARE(data["NAME"].toString(), QStringLiteral("<i>名称</i>"));
        QCOMPARE(data["SAFE"].typeId(), int(QMetaType::Int));
        QCOMPARE(data["SAFE"].toInt(), 0);
        QCOMPARE(data["NOTES"].toString(), notes);

        const QVariantMap payload = dialog.get_update_payload();
        // The update payload leaves out the ID, which is read-only in edit mode; the other three
        // members equal those of get_data().
        QCOMPARE(payload.keys(), QStringList({"NAME", "NOTES", "SAFE"}));
        QCOMPARE(payload["NAME"], data["NAME"]);
        QCOMPARE(payload["SAFE"], data["SAFE"]);
        QCOMPARE(payload["NOTES"], data["NOTES"]);
    }

    void edit_round_trips_notes_unchanged() {
        const QString notes = QStringLiteral("<script>x</script> & more\nsecond line\n");
        ExtensionDialog dialog(
            QVariantMap{{"ID", "a"}, {"NAME", "n"}, {"SAFE", 1}, {"NOTES", notes}}, window);
        QCOMPARE(dialog.get_update_payload()["NOTES"].toString(), notes);
        QVERIFY(!dialog.get_update_payload().contains("ID"));
        QCOMPARE(dialog.get_update_payload()["SAFE"].toInt(), 1);
    }

    // No length cap: QLineEdit's default would cut at 32767 characters.
    void long_texts_survive_unchanged() {
        // 40000 characters, past the 32767 default, while the name below reaches 100000. In add
        // mode validate() would refuse this ID for its length, so the second half reads get_data()
        // without calling it.
        const QString id = QString(20000, QChar(u'插')) + QString(20000, 'i');
        const QString name = QStringLiteral("名").repeated(50000) + QString(50000, 'n');
        ExtensionDialog edit(QVariantMap{{"ID", id}, {"NAME", name}, {"SAFE", 1}}, window);
        QCOMPARE(edit.lne_id->text(), id);
        QCOMPARE(edit.get_update_payload()["NAME"].toString(), name);
        QVERIFY(edit.validate()); // an ID already stored is not the editor's to refuse

        ExtensionDialog add(std::nullopt, window);
        add.lne_id->setText(id);
        add.lne_name->setText(name);
        QCOMPARE(add.get_data()["ID"].toString(), id);
        QCOMPARE(add.get_data()["NAME"].toString(), name);
    }

    // The edit row's input has no ID, matching the shape of get_update_payload(); the add rows
    // carry all four members, as get_data() returns them. U+2028 in the notes must not come back
    // as an ordinary newline.
    void restore_input_puts_back_what_was_entered_data() {
        QTest::addColumn<bool>("edit");
        QTest::addColumn<QVariantMap>("input");
        const QString notes = QStringLiteral("<b>行一</b> &amp;\n\n  行三\u2028同一段 ");
        QTest::newRow("add") << false
                             << QVariantMap{{"ID", " 新 id "},
                                            {"NAME", "名称"},
                                            {"SAFE", -1},
                                            {"NOTES", notes}};
        QTest::newRow("add, empty")
            << false << QVariantMap{{"ID", ""}, {"NAME", ""}, {"SAFE", -2}, {"NOTES", ""}};
        QTest::newRow("edit") << true
                              << QVariantMap{{"NAME", " 改 "}, {"SAFE", 0}, {"NOTES", notes}};
    }

    // After a failed request the editor opens again with exactly what was sent; in edit mode
    // the ID stays the record's.
    void restore_input_puts_back_what_was_entered() {
        QFETCH(bool, edit);
        QFETCH(QVariantMap, input);
        // Every member differs from the edit row's input, so a field that restore_input() failed
        // to overwrite would show up in the comparison.
        const QVariantMap record{{"ID", "rec"}, {"NAME", "旧"}, {"SAFE", 1}, {"NOTES", "旧备注"}};
        ExtensionDialog dialog(edit ? std::optional(record) : std::nullopt, window);
        dialog.restore_input(input);

        QCOMPARE(dialog.is_edit_mode, edit);
        QCOMPARE(dialog.lne_id->isReadOnly(), edit);
        if (edit) {
            QCOMPARE(dialog.lne_id->text(), QStringLiteral("rec"));
            // Comparing whole maps also catches a member that is missing or extra, not just a
            // changed value.
            QCOMPARE(dialog.get_update_payload(), input);
        } else {
            QCOMPARE(dialog.get_data(), input);
        }
    }

    // Untouched notes are sent as an empty string under their key rather than left out, and an
    // untouched combo gives -2, the mark of row 3.
    void empty_notes_are_delivered() {
        ExtensionDialog dialog(std::nullopt, window);
        QVERIFY(dialog.get_data().contains("NOTES"));
        QCOMPARE(dialog.get_data()["NOTES"].toString(), QString());
        QCOMPARE(dialog.get_data()["SAFE"].toInt(), -2);
    }
};

// Supplies main() with an application object and runs the slots. As the Q_OBJECT class is defined
// in a .cpp, the generated moc code has to be included after it.
QTEST_MAIN(TestExtDialog)
#include "tst_ext_dialog.moc"

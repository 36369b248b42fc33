// The search field: its clear button comes and goes with the text, the button
// and Esc clear it, Esc still reaches the window when there is nothing to
// clear, and searchChanged() follows the typing (at once or after a pause).

#include "fluent/motion.h"
#include "fluent/search_line_edit.h"
#include "fluent/theme.h"
#include "fluent/translator.h"

#include <QAction>
#include <QDialog>
#include <QShortcut>
#include <QToolButton>
#include <QVBoxLayout>
#include <QtTest>

using namespace fluent;

namespace {

QToolButton *buttonOf(const SearchLineEdit &edit, QAction *action) {
    const auto buttons = edit.findChildren<QToolButton *>();
    for (QToolButton *b : buttons) {
        if (b->defaultAction() == action)
            return b;
    }
    return nullptr;
}

// Types `text` as key presses carrying it, one character at a time (keyClicks() takes ASCII only).
void type(QWidget *widget, const QString &text) {
    for (const QChar ch : text) {
        QTest::sendKeyEvent(QTest::Press, widget, Qt::Key_unknown, QString(ch), Qt::NoModifier);
        QTest::sendKeyEvent(QTest::Release, widget, Qt::Key_unknown, QString(ch), Qt::NoModifier);
    }
}

} // namespace

class tst_SearchLineEdit : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void clearButton();
    void escape_data();
    void escape();
    void searchChangedAtOnce();
    void searchChangedAfterPause();
    void translated();
};

void tst_SearchLineEdit::initTestCase() {
    motion::setEnabled(false);
    setTheme(ThemeMode::Light);
}

void tst_SearchLineEdit::clearButton() {
    QWidget window;
    auto *other = new QWidget(&window);
    other->setFocusPolicy(Qt::StrongFocus);
    auto *edit = new SearchLineEdit(&window);
    edit->setPlaceholderText(QStringLiteral("搜索 ID、名称或备注"));
    auto *layout = new QVBoxLayout(&window);
    layout->addWidget(edit);
    layout->addWidget(other);
    window.show();
    window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&window));

    QToolButton *button = buttonOf(*edit, edit->clearAction());
    QVERIFY(button);
    QVERIFY(!button->isVisible());
    QSignalSpy cleared(edit, &SearchLineEdit::cleared);

    edit->setFocus();
    type(edit, QStringLiteral("翻译 ab"));
    QCOMPARE(edit->text(), QStringLiteral("翻译 ab"));
    QTRY_VERIFY(button->isVisible());
    // At the right end, inside the field.
    QVERIFY(edit->rect().contains(button->geometry()));
    QVERIFY(button->x() > edit->width() / 2);

    QTest::mouseClick(button, Qt::LeftButton);
    QCOMPARE(edit->text(), QString());
    QCOMPARE(cleared.count(), 1);
    QVERIFY(edit->hasFocus());
    QTRY_VERIFY(!button->isVisible());
    QCOMPARE(edit->placeholderText(), QStringLiteral("搜索 ID、名称或备注"));

    // Text set by the program shows the button too; emptying it that way is no "cleared".
    edit->setText(QStringLiteral("x"));
    QTRY_VERIFY(button->isVisible());
    edit->setText(QString());
    QTRY_VERIFY(!button->isVisible());
    QCOMPARE(cleared.count(), 1);
}

void tst_SearchLineEdit::escape_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("readOnly");
    QTest::addColumn<bool>("cleared");
    QTest::newRow("with text") << QStringLiteral("abc") << false << true;
    QTest::newRow("empty") << QString() << false << false;
    QTest::newRow("read-only") << QStringLiteral("abc") << true << false;
}

// Esc clears the field, or else goes on to the window: a window shortcut on
// Esc and a dialog's own Esc see it only when there was nothing to clear.
void tst_SearchLineEdit::escape() {
    QFETCH(QString, text);
    QFETCH(bool, readOnly);
    QFETCH(bool, cleared);

    QDialog dialog;
    auto *edit = new SearchLineEdit(&dialog);
    auto *layout = new QVBoxLayout(&dialog);
    layout->addWidget(edit);
    dialog.show();
    dialog.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&dialog));
    edit->setText(text);
    edit->setReadOnly(readOnly);
    edit->setFocus();
    QSignalSpy clearedSpy(edit, &SearchLineEdit::cleared);
    QSignalSpy rejected(&dialog, &QDialog::rejected);

    QTest::keyClick(edit, Qt::Key_Escape);
    QCOMPARE(clearedSpy.count(), cleared ? 1 : 0);
    QCOMPARE(edit->text(), cleared ? QString() : text);
    QCOMPARE(rejected.count(), cleared ? 0 : 1);

    // The same with a shortcut on Esc in the window.
    QWidget window;
    auto *field = new SearchLineEdit(&window);
    auto *shortcut = new QShortcut(QKeySequence(Qt::Key_Escape), &window);
    QSignalSpy activated(shortcut, &QShortcut::activated);
    window.show();
    window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    field->setText(text);
    field->setReadOnly(readOnly);
    field->setFocus();
    QTest::keyClick(field, Qt::Key_Escape);
    QCOMPARE(field->text(), cleared ? QString() : text);
    QCOMPARE(activated.count(), cleared ? 0 : 1);
}

void tst_SearchLineEdit::searchChangedAtOnce() {
    SearchLineEdit edit;
    QCOMPARE(edit.searchDelay(), 0);
    QSignalSpy changed(&edit, &SearchLineEdit::searchChanged);
    QTest::keyClicks(&edit, QStringLiteral("ab"));
    QCOMPARE(changed.count(), 2);
    QCOMPARE(changed.at(1).at(0).toString(), QStringLiteral("ab"));
    edit.clearAction()->trigger();
    QCOMPARE(changed.count(), 3);
    QCOMPARE(changed.at(2).at(0).toString(), QString());
}

// Typing in a burst gives one search for the whole text; emptying the field
// does not wait.
void tst_SearchLineEdit::searchChangedAfterPause() {
    SearchLineEdit edit;
    edit.setSearchDelay(100);
    QSignalSpy changed(&edit, &SearchLineEdit::searchChanged);
    QSignalSpy typed(&edit, &QLineEdit::textChanged);
    type(&edit, QStringLiteral("插件 abc"));
    QCOMPARE(typed.count(), 6);
    QCOMPARE(changed.count(), 0);
    QVERIFY(changed.wait());
    QCOMPARE(changed.count(), 1);
    QCOMPARE(changed.at(0).at(0).toString(), QStringLiteral("插件 abc"));

    // Nothing pending is sent after the field was emptied.
    QTest::keyClick(&edit, Qt::Key_D);
    QTest::keyClick(&edit, Qt::Key_Escape);
    QCOMPARE(changed.count(), 2);
    QCOMPARE(changed.at(1).at(0).toString(), QString());
    // A sentinel search after the delay: had the "d" one still been pending, it would come first.
    QTest::keyClick(&edit, Qt::Key_E);
    QVERIFY(changed.wait());
    QCOMPARE(changed.count(), 3);
    QCOMPARE(changed.at(2).at(0).toString(), QStringLiteral("e"));
}

// The buttons' names follow the language in force, also when it changes later.
void tst_SearchLineEdit::translated() {
    SearchLineEdit edit;
    QCOMPARE(edit.clearAction()->toolTip(), QStringLiteral("Clear"));
    {
        Translator chinese(QLocale(QLocale::Chinese, QLocale::China));
        QVERIFY(QCoreApplication::installTranslator(&chinese));
        QTRY_COMPARE(edit.clearAction()->toolTip(), QStringLiteral("清除")); // a posted event
        QCOMPARE(SearchLineEdit().clearAction()->text(), QStringLiteral("清除"));
    }
    QTRY_COMPARE(edit.clearAction()->toolTip(), QStringLiteral("Clear"));
}

QTEST_MAIN(tst_SearchLineEdit)
#include "tst_search_line_edit.moc"

// Overlay dialog and message box: how they close, the confirmation hook, the
// button row, covering the window, plain text, nesting and focus.

#include "fluent/message_box.h"
#include "fluent/motion.h"
#include "fluent/theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <QtTest>

#include <functional>

using namespace fluent;

// Drives modal dialogs laid over a window and checks how they close, where they sit, what they
// paint and who holds the keyboard focus. Each test starts from a new active window in the light
// theme, with the focus in a field that the overlay will cover. Tests that need a return code run
// the dialog's own loop through execWith(), store what they see in locals and assert once the loop
// has ended. The others call open() and mostly look at once, which works because animations are
// switched off before the first test.
Q_DECLARE_METATYPE(fluent::ThemeMode)

namespace {

// A dialog whose confirmation hook answers what the test tells it.
class CheckedDialog : public OverlayDialog {
public:
    using OverlayDialog::OverlayDialog;
    // Counts before answering, so refused attempts count too: two refusals and one acceptance
    // leave calls at 3.
    bool validate() override {
        ++calls;
        return allow;
    }
    // Refuses until a test sets it, so a confirm click cannot close the dialog by default.
    bool allow = false;
    int calls = 0;
};

// Runs `dialog` modally; `step` runs inside its loop once it is shown. The step
// records what it sees instead of asserting, so a failure cannot leave the loop running.
int execWith(QDialog &dialog, const std::function<void()> &step) {
    // The timer has to be set first because exec() blocks until the dialog closes; it fires from
    // that loop, after exec() has shown the dialog. With the dialog as context object, the step is
    // dropped if the dialog is destroyed earlier. The step must lead to the dialog closing, or
    // exec() goes on waiting.
    QTimer::singleShot(0, &dialog, step);
    return dialog.exec();
}

} // namespace

// Qt Test calls the private slots in the order they are declared. init() and cleanup() run around
// each test and also around each row of a _data table, so no row sees the window of the one
// before.
class tst_OverlayDialog : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void closing_data();
    void closing();
    void confirmationHookKeepsDialogOpen();
    void buttonRow();
    void coversWindowAfterResizeAndNewChildren();
    void cardMinimumWidth();
    void plainText();
    void detailTextIsQuieter();
    void longBodyKeepsButtonsInsideWindow();
    void nestedOverlays();
    void focusStaysInsideCard();
    void themeSwitchWhileShown();
    void revealAnimation();
    void nullParent();
    void maskDimsClearly_data();
    void maskDimsClearly();

private:
    QWidget *window = nullptr;
    QLineEdit *behind = nullptr; // a field of the window, under the mask
};

void tst_OverlayDialog::initTestCase() {
    // With motion off, a dialog reaches its final geometry and opacity without timers, so tests
    // can compare right after open() or reject(). This runs once for the whole class, so a test
    // that turns motion on has to turn it off again.
    motion::setEnabled(false);
}

void tst_OverlayDialog::init() {
    // Undoes a switch to dark made by an earlier test, since the theme is global and outlives the
    // window.
    setTheme(ThemeMode::Light);
    window = new QWidget;
    window->resize(800, 600);
    behind = new QLineEdit(window);
    behind->setGeometry(10, 10, 200, 30);
    window->show();
    window->activateWindow();
    // Focus checks need an active window: until then QApplication::focusWidget() does not report
    // the field.
    QVERIFY(QTest::qWaitForWindowActive(window));
    behind->setFocus();
}

void tst_OverlayDialog::cleanup() {
    // Deletes the field with it, as a child. Dialogs the tests keep on the stack are gone by now,
    // because the test function has returned.
    delete window;
    window = nullptr;
}

void tst_OverlayDialog::closing_data() {
    QTest::addColumn<QString>("action");
    QTest::addColumn<bool>("closableOnMask");
    // -1 cannot be mistaken for a real result, as Rejected is 0 and Accepted is 1.
    QTest::addColumn<int>("expected"); // -1: still open afterwards

    QTest::newRow("confirm button") << "yes" << false << int(QDialog::Accepted);
    QTest::newRow("cancel button") << "cancel" << false << int(QDialog::Rejected);
    QTest::newRow("escape") << "escape" << false << int(QDialog::Rejected);
    QTest::newRow("return") << "return" << false << int(QDialog::Accepted);
    QTest::newRow("mask click, allowed") << "mask" << true << int(QDialog::Rejected);
    QTest::newRow("mask click, not allowed") << "mask" << false << -1;
    QTest::newRow("click on the card, mask allowed") << "card" << true << -1;
}

void tst_OverlayDialog::closing() {
    QFETCH(QString, action);
    QFETCH(bool, closableOnMask);
    QFETCH(int, expected);

    // The parent given is the field, not the window; the box is expected to look up the window and
    // attach itself there, or it would be confined to the field's 200 by 30 pixels.
    MessageBox box(QStringLiteral("Title"), QStringLiteral("Body"), behind);
    box.setClosableOnMaskClicked(closableOnMask);
    QCOMPARE(box.parentWidget(), window);
    QSignalSpy finished(&box, &QDialog::finished);

    bool shown = false;
    bool stillOpen = false;
    const int result = execWith(box, [&] {
        shown = box.isVisible();
        if (action == "yes")
            QTest::mouseClick(box.yesButton(), Qt::LeftButton);
        else if (action == "cancel")
            QTest::mouseClick(box.cancelButton(), Qt::LeftButton);
        else if (action == "escape")
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        else if (action == "return")
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        else if (action == "mask")
            QTest::mouseClick(&box, Qt::LeftButton, {}, QPoint(5, 5));
        else if (action == "card")
            QTest::mouseClick(&box, Qt::LeftButton, {},
                              box.card()->geometry().topLeft() + QPoint(10, 10));
        // Lets events queued by the click or key press run before visibility is read.
        QCoreApplication::processEvents();
        stillOpen = box.isVisible();
        if (stillOpen)
            box.done(42);
    });

    QVERIFY(shown);
    QCOMPARE(stillOpen, expected == -1);
    QCOMPARE(result, expected == -1 ? 42 : expected);
    // Holds for the rows closed by done(42) as well: one run, one finished().
    QCOMPARE(finished.count(), 1);
    QVERIFY(!box.isVisible());
    // The field that had the focus before gets it back.
    QCOMPARE(QApplication::focusWidget(), behind);
}

void tst_OverlayDialog::confirmationHookKeepsDialogOpen() {
    CheckedDialog dialog(window);
    auto *edit = new QLineEdit;
    dialog.viewLayout()->addWidget(edit);
    QSignalSpy accepted(&dialog, &QDialog::accepted);

    bool openAfterRefusal = false;
    const int result = execWith(dialog, [&] {
        // Typed before the refusals, so the final text check shows that a refused confirmation
        // leaves the input alone.
        QTest::keyClicks(edit, QStringLiteral("typed"));
        QTest::mouseClick(dialog.yesButton(), Qt::LeftButton);
        // A second refusal shows that the first one did not leave the button or the hook unusable.
        QTest::mouseClick(dialog.yesButton(), Qt::LeftButton);
        QCoreApplication::processEvents();
        openAfterRefusal = dialog.isVisible();
        dialog.allow = true;
        QTest::mouseClick(dialog.yesButton(), Qt::LeftButton);
    });

    QVERIFY(openAfterRefusal);
    QCOMPARE(dialog.calls, 3);
    QCOMPARE(result, int(QDialog::Accepted));
    QCOMPARE(accepted.count(), 1);
    QCOMPARE(edit->text(), QStringLiteral("typed"));
}

void tst_OverlayDialog::buttonRow() {
    // By default the two buttons share the row.
    {
        MessageBox box(QStringLiteral("T"), QStringLiteral("B"), window);
        QHBoxLayout *row = box.buttonLayout();
        QCOMPARE(row->count(), 2);
        QCOMPARE(row->itemAt(0)->widget(), box.yesButton());
        QCOMPARE(row->itemAt(1)->widget(), box.cancelButton());
        QCOMPARE(row->stretch(0), 1);
        QCOMPARE(row->stretch(1), 1);
        box.open();
        QCOMPARE(box.yesButton()->width(), box.cancelButton()->width());
        QVERIFY(box.yesButton()->x() < box.cancelButton()->x());
    }
    // A one-button box with the button at the right end of the row.
    MessageBox box(QStringLiteral("T"), QStringLiteral("B"), window);
    box.hideCancelButton();
    // The stretch goes in at index 0 and pushes the confirm button to index 1. Clearing the
    // button's own stretch of 1 there gives all spare width to the spacer, so the button keeps its
    // natural width, at least 100, at the right end.
    box.buttonLayout()->insertStretch(0, 1);
    box.buttonLayout()->setStretch(1, 0);
    box.yesButton()->setMinimumWidth(100);
    box.open();
    QVERIFY(!box.cancelButton()->isVisible());
    QVERIFY(box.yesButton()->isVisible());
    QPushButton *yes = box.yesButton();
    QVERIFY(yes->width() >= 100);
    QVERIFY(yes->width() < box.card()->width() / 2);
    const QWidget *footer = yes->parentWidget();
    // QRect::right() is the last pixel inside the rectangle on both sides of the comparison, so no
    // correction by one is needed.
    QCOMPARE(yes->geometry().right(),
             footer->contentsRect().right() - box.buttonLayout()->contentsMargins().right());
}

void tst_OverlayDialog::coversWindowAfterResizeAndNewChildren() {
    MessageBox box(QStringLiteral("T"), QStringLiteral("B"), window);
    box.open();
    QCOMPARE(box.geometry(), window->rect());

    window->resize(1100, 740);
    QCOMPARE(box.geometry(), window->rect());
    QCOMPARE(box.card()->geometry().center(), window->rect().center());

    // Shrinking is the harder case: the card must still fit in 500 by 420, not just be centred.
    window->resize(500, 420);
    QCOMPARE(box.geometry(), window->rect());
    QVERIFY(window->rect().contains(box.card()->geometry()));

    // A widget the window gains later does not end up over the mask.
    auto *late = new QLabel(QStringLiteral("late"), window);
    // Qt stacks a new child above its older siblings, so this label would cover the whole overlay
    // unless the overlay raises itself again.
    late->setGeometry(window->rect());
    late->show();
    QWidget *hit = window->childAt(window->rect().center());
    QVERIFY(hit == &box || box.isAncestorOf(hit));
    // Near the corner there is no card, so the hit must be the box itself and not one of its
    // children.
    hit = window->childAt(2, 2);
    QCOMPARE(hit, &box);
}

void tst_OverlayDialog::cardMinimumWidth() {
    OverlayDialog plain(window);
    plain.open();
    QVERIFY(plain.card()->width() >= 400);
    plain.reject();

    OverlayDialog wide(window);
    // The minimum applies to the card inside; the dialog itself still takes exactly the window's
    // rectangle.
    wide.setMinimumWidth(560);
    wide.open();
    QVERIFY(wide.card()->width() >= 560);
    QCOMPARE(wide.geometry(), window->rect());
}

void tst_OverlayDialog::plainText() {
    const QString title = QStringLiteral("<b>x</b>");
    const QString body = QStringLiteral("&amp; <i>notes</i>\nsecond line");
    MessageBox box(title, body, window);
    box.open();
    QCOMPARE(box.titleLabel()->text(), title);
    QCOMPARE(box.contentLabel()->text(), body);
    QCOMPARE(box.titleLabel()->textFormat(), Qt::PlainText);
    QCOMPARE(box.contentLabel()->textFormat(), Qt::PlainText);
    // Shown literally: the tags take room as characters instead of vanishing.
    const QFontMetrics fm(box.titleLabel()->font());
    // As rich text the label would measure just the "x"; taken literally it needs room for all
    // eight characters.
    QVERIFY(box.titleLabel()->sizeHint().width() >= fm.horizontalAdvance(title));
    QVERIFY(box.contentLabel()->textInteractionFlags() & Qt::TextSelectableByMouse);
}

// Technical words below the body: hidden until given, plain text, selectable like the body,
// smaller and in the secondary text colour of whichever theme is in force.
void tst_OverlayDialog::detailTextIsQuieter() {
    MessageBox box(QStringLiteral("出错了"), QStringLiteral("无法连接到服务器。"), window);
    box.open();
    QLabel *detail = box.detailLabel();
    QVERIFY(!detail->isVisible());
    const QString words = QStringLiteral("技术细节：Couldn't connect to <b>server</b>");
    box.setDetailText(words);
    QTRY_VERIFY(detail->isVisible());
    QCOMPARE(detail->text(), words);
    QCOMPARE(detail->textFormat(), Qt::PlainText);
    QVERIFY(detail->textInteractionFlags() & Qt::TextSelectableByMouse);
    QVERIFY(detail->font().pointSizeF() < box.contentLabel()->font().pointSizeF());
    // The card's geometry is in the box's coordinates and the label's corner in the window's. They
    // can be compared because the box covers the window from its top left corner.
    QVERIFY(box.card()->geometry().contains(detail->mapTo(window, detail->rect().bottomRight())));
    QCOMPARE(detail->palette().color(QPalette::WindowText),
             palette().color(ColorRole::TextSecondary));
    // The box stays open across the switch, so the label has to recolour itself; palette() now
    // answers with the dark theme's colour.
    setTheme(ThemeMode::Dark);
    QCOMPARE(detail->palette().color(QPalette::WindowText),
             palette().color(ColorRole::TextSecondary));
    box.setDetailText(QString());
    QVERIFY(!detail->isVisible());
}

void tst_OverlayDialog::longBodyKeepsButtonsInsideWindow() {
    QStringList lines;
    // Even at 10 pixels a line, 200 lines need 2000, far more than the window's 600, so the card
    // has to limit the body's height to keep the buttons reachable.
    for (int i = 0; i < 200; ++i)
        lines << QStringLiteral("line %1 of a very long explanation").arg(i);
    MessageBox box(QStringLiteral("T"), lines.join(QLatin1Char('\n')), window);
    box.open();
    QVERIFY(window->rect().contains(box.card()->geometry()));
    const QRect yes(box.yesButton()->mapTo(window, QPoint()), box.yesButton()->size());
    QVERIFY(window->rect().contains(yes));
}

void tst_OverlayDialog::nestedOverlays() {
    OverlayDialog dialog(window);
    auto *edit = new QLineEdit;
    dialog.viewLayout()->addWidget(edit);

    bool boxOnTop = false;
    bool boxHadFocus = false;
    // Neither Rejected nor Accepted, so an inner box that never ran cannot pass the check below.
    int boxResult = -1;
    bool dialogOpenAfterBox = false;
    QWidget *focusAfterBox = nullptr;
    QWidget *focusInDialog = nullptr;

    const int result = execWith(dialog, [&] {
        focusInDialog = QApplication::focusWidget();
        // The parent is a field inside the outer dialog, yet the box has to cover the whole
        // window. Its loop runs inside the outer dialog's step, so the outer exec() cannot return
        // before the inner one.
        MessageBox box(QStringLiteral("Inner"), QStringLiteral("Question"), edit);
        boxResult = execWith(box, [&] {
            boxOnTop = window->childAt(5, 5) == &box;
            boxHadFocus = box.isAncestorOf(QApplication::focusWidget());
            // One Escape may close the inner box alone; the outer dialog must stay open and its
            // field must get the focus back.
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        });
        dialogOpenAfterBox = dialog.isVisible();
        focusAfterBox = QApplication::focusWidget();
        QTest::mouseClick(dialog.cancelButton(), Qt::LeftButton);
    });

    QCOMPARE(focusInDialog, edit);
    QVERIFY(boxOnTop); // a sibling over the same window, above the dialog
    QVERIFY(boxHadFocus);
    QCOMPARE(boxResult, int(QDialog::Rejected));
    QVERIFY(dialogOpenAfterBox);
    QCOMPARE(focusAfterBox, edit);
    QCOMPARE(result, int(QDialog::Rejected));
}

void tst_OverlayDialog::focusStaysInsideCard() {
    OverlayDialog dialog(window);
    auto *first = new QLineEdit;
    auto *second = new QLineEdit;
    dialog.viewLayout()->addWidget(first);
    dialog.viewLayout()->addWidget(second);
    dialog.open();
    QCOMPARE(QApplication::focusWidget(), first);

    // The first field already has the focus, so the round starts at the second and four Tabs lead
    // back to the first. The window's own field under the mask must not turn up.
    const QList<QWidget *> forward = {second, dialog.yesButton(), dialog.cancelButton(), first};
    for (QWidget *expected : forward) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), expected);
    }
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
    QCOMPARE(QApplication::focusWidget(), dialog.cancelButton());

    // Without a text field the confirm button takes the focus.
    MessageBox box(QStringLiteral("T"), QStringLiteral("B"), window);
    box.open();
    QCOMPARE(QApplication::focusWidget(), box.yesButton());
}

void tst_OverlayDialog::themeSwitchWhileShown() {
    MessageBox box(QStringLiteral("T"), QStringLiteral("B"), window);
    box.open();
    const QPoint maskPoint(3, 3);
    const QPoint cardPoint = box.card()->geometry().topLeft() + QPoint(12, 12);
    // Grabbing the window includes the overlay, since it is a child widget, so both mask and card
    // can be sampled from one image.
    const QImage light = window->grab().toImage();
    setTheme(ThemeMode::Dark);
    const QImage dark = window->grab().toImage();
    QVERIFY(light.pixelColor(maskPoint) != dark.pixelColor(maskPoint));
    QVERIFY(qGray(light.pixel(cardPoint)) > 200);
    QVERIFY(qGray(dark.pixel(cardPoint)) < 80);
}

void tst_OverlayDialog::revealAnimation() {
    motion::setEnabled(true);
    MessageBox box(QStringLiteral("T"), QStringLiteral("B"), window);
    box.open();
    QVERIFY(box.graphicsEffect()); // fading in
    // Closed halfway: nothing of the animation is left over.
    box.reject();
    // Compared without waiting: reject() must remove the effect itself instead of leaving that to
    // the running animation.
    QCOMPARE(box.graphicsEffect(), nullptr);

    box.open();
    box.open(); // a second show while shown changes nothing
    QTRY_COMPARE(box.graphicsEffect(), nullptr);
    QCOMPARE(box.card()->geometry().center(), window->rect().center());
    QVERIFY(box.isVisible());
    box.reject();
    QVERIFY(!box.isVisible());
    // Later tests read states right after open(), and initTestCase() will not run again to switch
    // motion off.
    motion::setEnabled(false);
}

void tst_OverlayDialog::nullParent() {
    MessageBox box(QStringLiteral("T"), QStringLiteral("No window"), nullptr);
    // Without a parent the box becomes a window of its own, even though another window is active,
    // and has no mask: its size is the card's size.
    QVERIFY(!box.isOverlay());
    QVERIFY(box.isWindow());
    QSize shownSize;
    const int result = execWith(box, [&] {
        // Read inside the loop, while the box is shown at its final size.
        shownSize = box.size();
        QTest::mouseClick(box.cancelButton(), Qt::LeftButton);
    });
    QCOMPARE(result, int(QDialog::Rejected));
    QVERIFY(shownSize.width() >= 400);
    QCOMPARE(shownSize, box.card()->size());
}

void tst_OverlayDialog::maskDimsClearly_data() {
    // A ThemeMode column relies on the metatype declaration at the top.
    QTest::addColumn<ThemeMode>("mode");
    QTest::newRow("light") << ThemeMode::Light;
    QTest::newRow("dark") << ThemeMode::Dark;
}

// The window behind the card loses well over a third of its brightness (the old light mask
// took 30 %, which read as a faint veil).
void tst_OverlayDialog::maskDimsClearly() {
    QFETCH(ThemeMode, mode);
    setTheme(mode);
    // Close to the bottom right corner, clear of both the centred card and the field at the top
    // left, so the two grabs differ by the mask alone.
    const QPoint spot(window->width() - 10, window->height() - 10);
    const QColor bare = window->grab().toImage().pixelColor(spot);
    MessageBox box(QStringLiteral("删除插件"), QStringLiteral("确定要删除吗？"), window);
    box.open();
    QTRY_VERIFY(box.isVisible());
    const QColor dimmed = window->grab().toImage().pixelColor(spot);
    // valueF() is the HSV brightness from 0 to 1. A bare value of 240 out of 255 may become 148 at
    // most; a 30 % mask would leave 168 and fail.
    QVERIFY2(dimmed.valueF() <= bare.valueF() * 0.62,
             qPrintable(QStringLiteral("%1 -> %2").arg(bare.name(), dimmed.name())));
    box.reject();
}

QTEST_MAIN(tst_OverlayDialog)
#include "tst_overlay_dialog.moc"

// Callouts: placement (a pure function, tested by table), closing by duration
// and by button, following the target, and living inside an overlay dialog.

#include "fluent/callout.h"
#include "fluent/icon.h"
#include "fluent/motion.h"
#include "fluent/overlay_dialog.h"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>
#include <QtTest>

using namespace fluent;

// The geometry table stores its `preferred` and `tail` columns as this type, and QFETCH reads them
// back by it, so the enum has to be known to Qt's meta-type system.
Q_DECLARE_METATYPE(fluent::CalloutTail)

class tst_Callout : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { motion::setEnabled(false); }
    void init();
    void cleanup();

    void geometry_data();
    void geometry();
    void closes_data();
    void closes();
    void standsAboveTargetAndFollowsIt();
    void insideOverlayDialog();
    void targetDeleted();
    void parentFallsBackToTargetWindow();

private:
    // Created by init() and deleted by cleanup() around each test row, so no callout or size
    // change carries over to the next one.
    QWidget *window = nullptr;
    // A child of `window` and deleted with it; targetDeleted() deletes it earlier, which also
    // takes it out of the layout.
    QLineEdit *target = nullptr;
};

// The stretches above and below keep the field in the middle of the window, which leaves room for
// a callout on either side and makes the field move whenever the window changes size.
void tst_Callout::init() {
    window = new QWidget;
    window->resize(800, 600);
    auto *layout = new QVBoxLayout(window);
    target = new QLineEdit(window);
    target->setFixedWidth(240);
    layout->addStretch();
    layout->addWidget(target, 0, Qt::AlignHCenter);
    layout->addStretch();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window));
}

// Deleting the window also deletes the callouts parented to it, such as those opened with a
// duration of -1 that a test leaves open.
void tst_Callout::cleanup() {
    delete window;
    window = nullptr;
}

// Each row gives the inputs of calloutGeometry() and the placement expected from them. `preferred`
// names the side of the box that carries the tail, so Bottom puts the box above the anchor.
// `tailOffset` runs from the box's left end, or from its top for a tail at the left or right.
void tst_Callout::geometry_data() {
    QTest::addColumn<QRect>("anchor");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QRect>("bounds");
    QTest::addColumn<CalloutTail>("preferred");
    QTest::addColumn<QRect>("rect");
    QTest::addColumn<CalloutTail>("tail");
    QTest::addColumn<int>("tailOffset");

    // The gap between tail tip and anchor is 2 px; the tail keeps 16 px from
    // the box's ends (corner radius plus half the tail).
    const QRect bounds(0, 0, 400, 300);
    const QSize box(100, 50);
    using T = CalloutTail;
    // The anchor's top at 200, less the 2 px gap and the box height of 50, gives y = 148. The
    // anchor's centre is x = 200, so the box starts at 150 and the tail sits 50 along it.
    QTest::newRow("above, centred") << QRect(150, 200, 100, 20) << box << bounds << T::Bottom
                                    << QRect(150, 148, 100, 50) << T::Bottom << 50;
    QTest::newRow("below, centred") << QRect(150, 100, 100, 20) << box << bounds << T::Top
                                    << QRect(150, 122, 100, 50) << T::Top << 50;
    // Above, the box would need 52 px and only 30 are there. Below, it starts at 30 + 20 + 2 = 52,
    // and the tail changes to the top side.
    QTest::newRow("too little room above: flips below")
        << QRect(150, 30, 100, 20) << box << bounds << T::Bottom << QRect(150, 52, 100, 50)
        << T::Top << 50;
    QTest::newRow("anchor at the top edge") << QRect(150, 0, 100, 20) << box << bounds << T::Bottom
                                            << QRect(150, 22, 100, 50) << T::Top << 50;
    QTest::newRow("anchor at the bottom edge")
        << QRect(150, 280, 100, 20) << box << bounds << T::Top << QRect(150, 228, 100, 50)
        << T::Bottom << 50;
    // Centred on x = 10 the box would start at -40, so it is moved to 0. The tail would then
    // belong at 10, but is held at the 16 px minimum.
    QTest::newRow("anchor at the left edge: clamped, tail kept off the corner")
        << QRect(0, 200, 20, 20) << box << bounds << T::Bottom << QRect(0, 148, 100, 50)
        << T::Bottom << 16;
    QTest::newRow("anchor near the left edge: tail over the anchor")
        << QRect(20, 200, 20, 20) << box << bounds << T::Bottom << QRect(0, 148, 100, 50)
        << T::Bottom << 30;
    // The box is moved back from 340 to 300 to end at the right bound. The anchor's centre is then
    // 90 along it, which is capped at 100 - 16 = 84.
    QTest::newRow("anchor at the right edge")
        << QRect(380, 200, 20, 20) << box << bounds << T::Bottom << QRect(300, 148, 100, 50)
        << T::Bottom << 84;
    // There are 40 px above and 40 below, and 52 are needed. A tie does not flip the box; its y of
    // -12 is clamped to 0, so it covers part of the anchor.
    QTest::newRow("no room either side, equal: keeps its side, clamped")
        << QRect(150, 40, 100, 20) << box << QRect(0, 0, 400, 100) << T::Bottom
        << QRect(150, 0, 100, 50) << T::Bottom << 50;
    // Here 30 px above stand against 50 below, so the box flips although it does not fit there
    // either: y = 52 is clamped to 100 - 50 = 50.
    QTest::newRow("no room either side: the roomier one, clamped")
        << QRect(150, 30, 100, 20) << box << QRect(0, 0, 400, 100) << T::Bottom
        << QRect(150, 50, 100, 50) << T::Top << 50;
    // A box that cannot fit is aligned with the left bound instead of being centred at -50, and
    // the tail still points at the anchor's centre, 200.
    QTest::newRow("wider than bounds") << QRect(150, 200, 100, 20) << QSize(500, 50) << bounds
                                       << T::Bottom << QRect(0, 148, 500, 50) << T::Bottom << 200;
    QTest::newRow("tail left: right of the anchor")
        << QRect(100, 100, 20, 40) << box << bounds << T::Left << QRect(122, 95, 100, 50) << T::Left
        << 25;
    QTest::newRow("tail right: left of the anchor")
        << QRect(300, 100, 20, 40) << box << bounds << T::Right << QRect(198, 95, 100, 50)
        << T::Right << 25;
    QTest::newRow("tail right at the left edge: flips")
        << QRect(10, 100, 20, 40) << box << bounds << T::Right << QRect(32, 95, 100, 50) << T::Left
        << 25;
    // Without a tail the box is placed as for Bottom, and the offset is 0.
    QTest::newRow("no tail") << QRect(150, 200, 100, 20) << box << bounds << T::None
                             << QRect(150, 148, 100, 50) << T::None << 0;
    // Catches code that takes the bounds to start at 0: only 10 px are free above the anchor, x is
    // clamped to 50, and the tail offset is 70 - 50 = 20.
    QTest::newRow("bounds away from the origin")
        << QRect(60, 60, 20, 20) << box << QRect(50, 50, 300, 200) << T::Bottom
        << QRect(50, 82, 100, 50) << T::Top << 20;
    // In a box 20 px wide the 16 px limits from both ends cross, so neither can hold and half the
    // width, 10, is used.
    QTest::newRow("box too small for the corners: tail in the middle")
        << QRect(150, 200, 100, 20) << QSize(20, 30) << bounds << T::Bottom
        << QRect(190, 168, 20, 30) << T::Bottom << 10;
}

void tst_Callout::geometry() {
    QFETCH(QRect, anchor);
    QFETCH(QSize, size);
    QFETCH(QRect, bounds);
    QFETCH(CalloutTail, preferred);
    QFETCH(QRect, rect);
    QFETCH(CalloutTail, tail);
    QFETCH(int, tailOffset);

    const CalloutPlacement p = calloutGeometry(anchor, size, bounds, preferred);
    QCOMPARE(p.rect, rect);
    QCOMPARE(p.tail, tail);
    QCOMPARE(p.tailOffset, tailOffset);
}

void tst_Callout::closes_data() {
    QTest::addColumn<int>("duration");
    QTest::addColumn<bool>("closable");
    QTest::newRow("after 100 ms, with a close button") << 100 << true;
    QTest::newRow("after 100 ms, no close button") << 100 << false;
    // A duration of -1 sets no time limit, so this row relies on the close button.
    QTest::newRow("by its close button") << -1 << true;
}

void tst_Callout::closes() {
    QFETCH(int, duration);
    QFETCH(bool, closable);
    // A closed callout deletes itself, so the test holds it by a QPointer and takes the pointer
    // turning null as the sign that it is gone.
    QPointer<Callout> callout =
        Callout::create(target, QStringLiteral("错误"), QStringLiteral("ID 不能为空！"),
                        icon(Icon::Error), closable, duration, CalloutTail::Bottom, window);
    QVERIFY(callout);
    QVERIFY(callout->isVisible());
    QCOMPARE(callout->closeButton() != nullptr, closable);
    // The spy is attached before the event loop runs again, so a timed close cannot slip past it.
    // It keeps its count after the callout is deleted.
    QSignalSpy closed(callout.data(), &Callout::closed);

    if (duration < 0) {
        // Still there once one shown after it, with a duration, has closed by itself.
        QPointer<Callout> timed =
            Callout::create(target, QStringLiteral("错误"), QStringLiteral("名称不能为空！"),
                            icon(Icon::Error), false, 100, CalloutTail::Bottom, window);
        QTRY_VERIFY(timed.isNull());
        QVERIFY(callout);
        QTest::mouseClick(callout->closeButton(), Qt::LeftButton);
    }
    QTRY_VERIFY(callout.isNull());
    QCOMPARE(closed.count(), 1);
}

// The text label has to show markup literally. The callout gets no time limit, so that it stays
// open through all three window sizes.
void tst_Callout::standsAboveTargetAndFollowsIt() {
    Callout *callout =
        Callout::create(target, QStringLiteral("Title"), QStringLiteral("<b>not bold</b>"),
                        icon(Icon::Error), true, -1, CalloutTail::Bottom, window);
    QCOMPARE(callout->textLabel()->textFormat(), Qt::PlainText);
    QCOMPARE(callout->textLabel()->text(), QStringLiteral("<b>not bold</b>"));

    // The widget is larger than the visible box by ShadowMargin on every side, so the margin is
    // taken off before comparing. QRect::bottom() is the last row inside the rectangle: with the
    // anchor at 200 and a box from 148 that is 50 high, bottom() is 197 and the difference 3,
    // within the limit of 4. Centres may differ by 1 px through rounding.
    const auto check = [&] {
        const QRect anchor(target->mapTo(window, QPoint()), target->size());
        const int m = Callout::ShadowMargin;
        const QRect box = callout->geometry().adjusted(m, m, -m, -m);
        QCOMPARE(callout->tail(), CalloutTail::Bottom);
        QVERIFY(box.bottom() < anchor.top());
        QVERIFY(anchor.top() - box.bottom() <= 4);
        QVERIFY(qAbs(box.center().x() - anchor.center().x()) <= 1);
        QVERIFY(window->rect().contains(box));
    };
    check();
    // check() does not wait, so the callout must have followed the field by the time resize()
    // returns.
    window->resize(1000, 500);
    check();
    window->resize(500, 700);
    check();
}

// exec() blocks, so the steps run from a zero timer inside its event loop. They only record
// results in flags, which are verified afterwards: a failing QVERIFY in the lambda would return
// before reject() and leave exec() running.
void tst_Callout::insideOverlayDialog() {
    OverlayDialog dialog(window);
    // Makes the later click meaningful: if it reached the mask, the dialog would close.
    dialog.setClosableOnMaskClicked(true);
    auto *field = new QLineEdit;
    dialog.viewLayout()->addWidget(field);

    bool childOfDialog = false;
    bool onTop = false;
    bool dialogOpenAfterClick = false;
    bool followsField = false;
    QPointer<Callout> callout;
    QTimer::singleShot(0, &dialog, [&] {
        callout = Callout::create(field, QStringLiteral("错误"), QStringLiteral("名称不能为空！"),
                                  icon(Icon::Error), true, 100, CalloutTail::Bottom, &dialog);
        childOfDialog = callout->parentWidget() == &dialog;
        const QPoint centre = callout->geometry().center();
        // childAt() returns the innermost widget at the point, which may be a label inside the
        // callout, so a descendant counts as well.
        QWidget *hit = dialog.childAt(centre);
        onTop = hit == callout || callout->isAncestorOf(hit);
        // The card, and the field in it, move when the window changes size.
        window->resize(1000, 700);
        const QRect anchor(field->mapTo(&dialog, QPoint()), field->size());
        const int m = Callout::ShadowMargin;
        const QRect box = callout->geometry().adjusted(m, m, -m, -m);
        followsField = box.bottom() < anchor.top() && anchor.top() - box.bottom() <= 4 &&
                       qAbs(box.center().x() - anchor.center().x()) <= 1;
        // A click on the callout is not a click on the mask.
        QTest::mouseClick(callout, Qt::LeftButton, {}, callout->rect().center());
        dialogOpenAfterClick = dialog.isVisible();
        dialog.reject();
    });
    dialog.exec();
    QVERIFY(childOfDialog);
    QVERIFY(onTop);
    QVERIFY(followsField);
    QVERIFY(dialogOpenAfterClick);
    // The dialog still exists here, so the callout must have gone by itself and not through the
    // deletion of its parent.
    QTRY_VERIFY(callout.isNull());
}

// With no time limit and no close button, the deletion of the target is what has to remove the
// callout.
void tst_Callout::targetDeleted() {
    QPointer<Callout> callout = Callout::create(target, QString(), QStringLiteral("x"), QIcon(),
                                                false, -1, CalloutTail::Top, window);
    QVERIFY(callout);
    delete target;
    target = nullptr;
    QTRY_VERIFY(callout.isNull());
}

void tst_Callout::parentFallsBackToTargetWindow() {
    Callout *callout = Callout::create(target, QStringLiteral("T"), QStringLiteral("x"));
    QVERIFY(callout);
    QCOMPARE(callout->parentWidget(), window);
    // Has to precede the call that warns. It also makes the warning compulsory, since QtTest fails
    // a test whose announced message never arrives.
    QTest::ignoreMessage(QtWarningMsg, "fluent::Callout: no target to point at");
    QCOMPARE(Callout::create(nullptr, QStringLiteral("T"), QStringLiteral("x")), nullptr);
}

QTEST_MAIN(tst_Callout)
#include "tst_callout.moc"

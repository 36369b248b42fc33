// Notices: they close by themselves, stack without overlapping in each corner,
// close the gap when one goes, follow the window and stay above overlay masks.

#include "fluent/message_box.h"
#include "fluent/motion.h"
#include "fluent/notice.h"

#include <QAbstractButton>
#include <QLabel>
#include <QPointer>
#include <QTextDocument>
#include <QToolTip>
#include <QtTest>

using namespace fluent;

Q_DECLARE_METATYPE(fluent::NoticePosition)

class tst_Notice : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void closesAfterDuration_data();
    void closesAfterDuration();
    void pointerHoldsTheTime();
    void keyboardHoldsTheTime();
    void stacksWithoutOverlap_data();
    void stacksWithoutOverlap();
    void animatedStackSettles();
    void emptyTitleTakesNoRoom();
    void staysOnTop();
    void withoutWindow();
    void action();
    void toolTip();

private:
    QWidget *window = nullptr;
};

void tst_Notice::init() {
    motion::setEnabled(false);
    window = new QWidget;
    window->resize(900, 700);
    window->show();
    window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(window));
}

void tst_Notice::cleanup() {
    delete window;
    window = nullptr;
}

void tst_Notice::closesAfterDuration_data() {
    QTest::addColumn<int>("duration");
    QTest::newRow("100 ms") << 100;
    QTest::newRow("zero") << 0;
    QTest::newRow("until closed") << -1;
}

void tst_Notice::closesAfterDuration() {
    QFETCH(int, duration);
    QPointer<Notice> notice = Notice::success(QString(), QStringLiteral("操作已成功完成。"),
                                              duration, NoticePosition::BottomRight, window);
    QVERIFY(notice);
    QSignalSpy closed(notice.data(), &Notice::closed);
    QVERIFY(notice->isVisible());

    if (duration >= 0) {
        QTRY_VERIFY(notice.isNull());
    } else {
        // Still there once one shown after it, with a duration, has closed by itself.
        QPointer<Notice> timed = Notice::success(QString(), QStringLiteral("短暂"), 100,
                                                 NoticePosition::BottomRight, window);
        QTRY_VERIFY(timed.isNull());
        QVERIFY(notice && notice->isVisible());
        QTest::mouseClick(notice->closeButton(), Qt::LeftButton);
        QTRY_VERIFY(notice.isNull());
    }
    QCOMPARE(closed.count(), 1);
    // The host lets clicks through once it holds nothing.
    QCOMPARE(window->childAt(window->width() - 30, window->height() - 30), nullptr);
}

// The pointer on a notice holds its time, also over its buttons; the time runs on once the
// pointer leaves.
void tst_Notice::pointerHoldsTheTime() {
    QPointer<Notice> held = Notice::success(QString(), QStringLiteral("已删除"), 100,
                                            NoticePosition::BottomRight, window);
    QVERIFY(held);
    held->addAction(QStringLiteral("撤销"));
    QTest::mouseMove(held.data());
    QTest::mouseMove(held->actionButton());
    // Shown later with the same duration, so it would close last if time ran for both.
    QPointer<Notice> timed =
        Notice::success(QString(), QStringLiteral("短暂"), 100, NoticePosition::TopLeft, window);
    QTRY_VERIFY(timed.isNull());
    QVERIFY(held && !held->isDismissing());

    QTest::mouseMove(window, QPoint(window->width() / 2, window->height() / 2));
    QTRY_VERIFY(held.isNull());
}

// So does the keyboard on one of its buttons, until it moves on.
void tst_Notice::keyboardHoldsTheTime() {
    QPointer<Notice> held = Notice::success(QString(), QStringLiteral("已删除"), 100,
                                            NoticePosition::BottomRight, window);
    QVERIFY(held);
    QAbstractButton *undo = held->addAction(QStringLiteral("撤销"));
    QVERIFY(held->closeButton()->focusPolicy() & Qt::TabFocus);
    undo->setFocus(Qt::TabFocusReason);
    QTRY_VERIFY(undo->hasFocus());
    // From the action to the close button, the time still stands.
    QTest::keyClick(undo, Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), held->closeButton());
    QPointer<Notice> timed =
        Notice::success(QString(), QStringLiteral("短暂"), 100, NoticePosition::TopLeft, window);
    QTRY_VERIFY(timed.isNull());
    QVERIFY(held && !held->isDismissing());

    held->closeButton()->clearFocus();
    QTRY_VERIFY(held.isNull());
}

void tst_Notice::stacksWithoutOverlap_data() {
    QTest::addColumn<NoticePosition>("position");
    QTest::newRow("top") << NoticePosition::Top;
    QTest::newRow("bottom") << NoticePosition::Bottom;
    QTest::newRow("top left") << NoticePosition::TopLeft;
    QTest::newRow("top right") << NoticePosition::TopRight;
    QTest::newRow("bottom left") << NoticePosition::BottomLeft;
    QTest::newRow("bottom right") << NoticePosition::BottomRight;
}

void tst_Notice::stacksWithoutOverlap() {
    QFETCH(NoticePosition, position);
    const bool top = position == NoticePosition::Top || position == NoticePosition::TopLeft ||
                     position == NoticePosition::TopRight;
    const bool left = position == NoticePosition::TopLeft || position == NoticePosition::BottomLeft;
    const bool right =
        position == NoticePosition::TopRight || position == NoticePosition::BottomRight;

    QList<QPointer<Notice>> notices;
    notices << Notice::information(QStringLiteral("Title"), QStringLiteral("short"), -1, position,
                                   window);
    notices << Notice::warning(QString(),
                               QStringLiteral("a much longer text that has to wrap over more than "
                                              "one line because notices have a maximum width"),
                               -1, position, window);
    notices << Notice::error(QStringLiteral("Error"), QStringLiteral("third"), -1, position,
                             window);
    // Another position has a host of its own; this one has exactly one.
    Notice::success(QString(), QStringLiteral("elsewhere"), -1,
                    position == NoticePosition::Top ? NoticePosition::Bottom : NoticePosition::Top,
                    window);
    NoticeHost *host = NoticeHost::forWindow(window, position);
    QCOMPARE(host->notices().size(), 3);
    QCOMPARE(window->findChildren<NoticeHost *>().size(), 2);

    const auto check = [&](const QList<Notice *> &list) {
        const int margin = NoticeHost::Margin;
        for (int i = 0; i < list.size(); ++i) {
            const QRect r = list[i]->geometry();
            QVERIFY2(window->rect().contains(r), qPrintable(QString::number(i)));
            if (left)
                QCOMPARE(r.left(), margin);
            else if (right)
                QCOMPARE(r.right(), window->width() - 1 - margin);
            else
                QVERIFY(qAbs(r.center().x() - window->rect().center().x()) <= 1);
            if (i == 0)
                QCOMPARE(top ? r.top() : window->height() - 1 - r.bottom(), margin);
            else {
                // Each one next to the one before, away from the edge, spacing apart.
                const QRect prev = list[i - 1]->geometry();
                QVERIFY(!r.intersects(prev));
                const int gap = top ? r.top() - prev.bottom() - 1 : prev.top() - r.bottom() - 1;
                QCOMPARE(gap, NoticeHost::Spacing);
            }
        }
    };
    check(host->notices());

    // The middle one goes; the third moves into the gap.
    notices[1]->dismiss();
    QTRY_VERIFY(notices[1].isNull());
    QCOMPARE(host->notices().size(), 2);
    check(host->notices());

    // Notices stay in their corner when the window changes size.
    window->resize(640, 820);
    check(host->notices());
}

void tst_Notice::animatedStackSettles() {
    motion::setEnabled(true);
    QPointer<Notice> a =
        Notice::success(QString(), QStringLiteral("a"), 150, NoticePosition::BottomRight, window);
    QPointer<Notice> b =
        Notice::error(QString(), QStringLiteral("b"), -1, NoticePosition::BottomRight, window);
    QTRY_VERIFY(a.isNull()); // the first fades out and is deleted
    // The second slides into the corner and ends fully opaque there.
    const int expectedBottom = window->height() - 1 - NoticeHost::Margin;
    QTRY_COMPARE(b->geometry().bottom(), expectedBottom);
    QTRY_COMPARE(b->graphicsEffect(), nullptr);
    QCOMPARE(b->geometry().right(), window->width() - 1 - NoticeHost::Margin);
    b->dismiss();
    QTRY_VERIFY(b.isNull());
}

void tst_Notice::emptyTitleTakesNoRoom() {
    Notice *titled = Notice::warning(QStringLiteral("Title"), QStringLiteral("<b>text</b> &amp;"),
                                     -1, NoticePosition::TopLeft, window);
    Notice *untitled = Notice::warning(QString(), QStringLiteral("<b>text</b> &amp;"), -1,
                                       NoticePosition::TopRight, window);
    QVERIFY(titled->titleLabel()->isVisible());
    QVERIFY(!untitled->titleLabel()->isVisible());
    QVERIFY(untitled->height() < titled->height());
    // The text sits at the same distance from the top as the title does.
    QCOMPARE(untitled->textLabel()->y(), titled->titleLabel()->y());
    QCOMPARE(untitled->textLabel()->textFormat(), Qt::PlainText);
    QCOMPARE(untitled->text(), QStringLiteral("<b>text</b> &amp;"));
}

void tst_Notice::staysOnTop() {
    const auto onTop = [this](Notice *n) {
        QWidget *hit = window->childAt(n->mapTo(window, n->rect().center()));
        return hit == n || n->isAncestorOf(hit);
    };
    QPointer<Notice> before = Notice::information(QString(), QStringLiteral("before"), -1,
                                                  NoticePosition::TopRight, window);
    // Above a child the window gains later...
    auto *cover = new QLabel(window);
    cover->setGeometry(window->rect());
    cover->show();
    QVERIFY(onTop(before));

    // ...and above an overlay's mask, whichever came first.
    MessageBox box(QStringLiteral("T"), QStringLiteral("B"), window);
    box.open();
    QPointer<Notice> after = Notice::success(QString(), QStringLiteral("after"), -1,
                                             NoticePosition::BottomRight, window);
    auto *late = new QLabel(QStringLiteral("a child added later"), window);
    late->show();

    QVERIFY(onTop(before));
    QVERIFY(onTop(after));
    // The mask still gets the clicks around the notices.
    QCOMPARE(window->childAt(3, 3), &box);
    // A notice can be closed while the mask is up.
    QTest::mouseClick(before->closeButton(), Qt::LeftButton);
    QTRY_VERIFY(before.isNull());
    QVERIFY(box.isVisible());
}

void tst_Notice::withoutWindow() {
    // Falls back to the active window.
    QPointer<Notice> onActive = Notice::information(QString(), QStringLiteral("x"), -1);
    QVERIFY(onActive);
    QCOMPARE(onActive->window(), window);

    window->hide();
    QApplication::processEvents();
    if (QApplication::activeWindow())
        QSKIP("the platform still reports an active window");
    QTest::ignoreMessage(QtWarningMsg, "fluent::Notice: no window to show the notice in");
    QCOMPARE(Notice::error(QString(), QStringLiteral("nowhere"), 100), nullptr);
}

// One button: pressing it calls back once and closes the notice; the notice is
// wide enough for it beside the text and the close button.
void tst_Notice::action() {
    QPointer<Notice> notice = Notice::success(QString(), QStringLiteral("插件“翻译助手”已删除。"),
                                              -1, NoticePosition::BottomRight, window);
    const int plainWidth = notice->width();
    int first = 0;
    int second = 0;
    QAbstractButton *button = notice->addAction(QStringLiteral("Undo"), [&first] { ++first; });
    QCOMPARE(notice->addAction(QStringLiteral("撤销"), [&second] { ++second; }), button);
    QCOMPARE(notice->actionButton(), button);
    QCOMPARE(button->text(), QStringLiteral("撤销"));
    QTRY_VERIFY(button->isVisible());

    QVERIFY(notice->width() > plainWidth);
    QVERIFY(notice->rect().contains(button->geometry()));
    QVERIFY(!button->geometry().intersects(notice->textLabel()->geometry()));
    QVERIFY(!button->geometry().intersects(notice->closeButton()->geometry()));
    QCOMPARE(notice->geometry().right(), window->width() - 1 - NoticeHost::Margin);

    QSignalSpy triggered(notice.data(), &Notice::actionTriggered);
    QSignalSpy closed(notice.data(), &Notice::closed);
    QTest::mouseClick(button, Qt::LeftButton);
    QCOMPARE(triggered.count(), 1);
    QCOMPARE(first, 0);
    QCOMPARE(second, 1);
    QTRY_VERIFY(notice.isNull());
    QCOMPARE(closed.count(), 1);

    // A callback that closes the notice itself is no trouble either.
    QPointer<Notice> other =
        Notice::information(QString(), QStringLiteral("x"), -1, NoticePosition::TopRight, window);
    other->addAction(QStringLiteral("撤销"), [&other] { delete other.data(); });
    QTest::mouseClick(other->actionButton(), Qt::LeftButton);
    QVERIFY(other.isNull());
}

// Resting on the text shows the notice's tip, as the plain text it was given.
void tst_Notice::toolTip() {
    Notice *notice = Notice::success(QString(), QStringLiteral("已恢复。"), -1,
                                     NoticePosition::TopRight, window);
    const QString tip = QStringLiteral("更新日期是服务器的新日期 <b>2024-05-12</b>");
    notice->setToolTip(tip);
    QLabel *text = notice->textLabel();
    const QPoint pos(2, text->height() / 2);
    QHelpEvent help(QEvent::ToolTip, pos, text->mapToGlobal(pos));
    QApplication::sendEvent(text, &help);
    QTRY_VERIFY(QToolTip::isVisible());
    QTextDocument shown;
    shown.setHtml(QToolTip::text());
    QCOMPARE(shown.toPlainText().trimmed(), tip);
    QToolTip::hideText();
}

QTEST_MAIN(tst_Notice)
#include "tst_notice.moc"

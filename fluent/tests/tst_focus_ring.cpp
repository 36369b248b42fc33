// Focus rings of the layer's widgets show when focus came from the keyboard
// (Tab, Backtab, a shortcut, keys pressed since) and not after a mouse click.

#include "fluent/combo_box.h"
#include "fluent/motion.h"
#include "fluent/push_button.h"
#include "fluent/radio_button.h"
#include "fluent/theme.h"
#include "fluent/toggle_switch.h"

#include "focus_ring.h"

#include <QLineEdit>
#include <QVBoxLayout>
#include <QtTest>

using namespace fluent;

namespace {

struct Fixture {
    QWidget window;
    QLineEdit *before = new QLineEdit(&window);
    QWidget *target;
    QLineEdit *after = new QLineEdit(&window);

    explicit Fixture(QWidget *widget)
        : target(widget) {
        auto *layout = new QVBoxLayout(&window);
        layout->addWidget(before);
        target->setParent(&window);
        layout->addWidget(target);
        layout->addWidget(after);
        QWidget::setTabOrder(before, target);
        QWidget::setTabOrder(target, after);
        window.show();
        window.activateWindow();
    }
};

QWidget *make(const QString &kind) {
    if (kind == QLatin1String("switch"))
        return new ToggleSwitch;
    if (kind == QLatin1String("radio"))
        return new RadioButton(QStringLiteral("每周"));
    if (kind == QLatin1String("combo")) {
        auto *combo = new ComboBox;
        combo->addItems({QStringLiteral("安全"), QStringLiteral("未知")});
        return combo;
    }
    return new PushButton(QStringLiteral("新建"));
}

} // namespace

class tst_FocusRing : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void source_data();
    void source();
    void painted();
};

void tst_FocusRing::initTestCase() {
    motion::setEnabled(false);
    setTheme(ThemeMode::Light);
}

void tst_FocusRing::source_data() {
    QTest::addColumn<QString>("kind");
    for (const char *kind : {"switch", "radio", "combo", "button"})
        QTest::newRow(kind) << QString::fromLatin1(kind);
}

void tst_FocusRing::source() {
    QFETCH(QString, kind);
    Fixture f(make(kind));
    QVERIFY(QTest::qWaitForWindowActive(&f.window));
    QWidget *w = f.target;

    // Tab from the field before it, and Backtab from the one after.
    f.before->setFocus();
    QTest::keyClick(f.before, Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), w);
    QVERIFY(detail::showsFocusRing(w));
    f.after->setFocus();
    QVERIFY(!detail::showsFocusRing(w));
    QTest::keyClick(f.after, Qt::Key_Backtab, Qt::ShiftModifier);
    QCOMPARE(QApplication::focusWidget(), w);
    QVERIFY(detail::showsFocusRing(w));

    // A click puts the ring away, even on the widget that already had focus...
    QTest::mousePress(w, Qt::LeftButton, {}, QPoint(6, w->height() / 2));
    QTest::mouseRelease(w, Qt::LeftButton, {}, QPoint(6, w->height() / 2));
    if (auto *combo = qobject_cast<ComboBox *>(w))
        combo->hidePopup(); // the click opened its list; focus comes back from it
    QTRY_VERIFY(w->hasFocus());
    QVERIFY(!detail::showsFocusRing(w));
    // ...and it comes back when the user goes on with the keyboard.
    QTest::keyClick(w, Qt::Key_Shift); // a modifier alone is no such sign
    QVERIFY(!detail::showsFocusRing(w));
    QTest::keyClick(w, Qt::Key_Home);
    QVERIFY(w->hasFocus());
    QVERIFY(detail::showsFocusRing(w));

    // Focus given by the program or by a click shows no ring; by a shortcut it does.
    f.before->setFocus();
    w->setFocus(Qt::OtherFocusReason);
    QVERIFY(!detail::showsFocusRing(w));
    f.before->setFocus();
    w->setFocus(Qt::ShortcutFocusReason);
    QVERIFY(detail::showsFocusRing(w));
    // A click on it while another widget has focus.
    f.before->setFocus();
    QTest::mouseClick(w, Qt::LeftButton, {}, QPoint(6, w->height() / 2));
    if (auto *combo = qobject_cast<ComboBox *>(w))
        combo->hidePopup();
    QTRY_VERIFY(w->hasFocus());
    QVERIFY(!detail::showsFocusRing(w));
}

// What is painted follows: the switch after a click looks as it does without
// focus; after Tab it does not.
void tst_FocusRing::painted() {
    Fixture f(new ToggleSwitch);
    QVERIFY(QTest::qWaitForWindowActive(&f.window));
    QWidget *w = f.target;
    f.before->setFocus();
    const QImage unfocused = w->grab().toImage();

    QTest::keyClick(f.before, Qt::Key_Tab);
    QVERIFY(w->hasFocus());
    QVERIFY(w->grab().toImage() != unfocused);

    // Two clicks: focused by the mouse, and back in the state it started in.
    QTest::mouseClick(w, Qt::LeftButton, {}, QPoint(6, w->height() / 2));
    QTest::mouseClick(w, Qt::LeftButton, {}, QPoint(6, w->height() / 2));
    QVERIFY(w->hasFocus());
    QTRY_COMPARE(w->grab().toImage(), unfocused);
}

QTEST_MAIN(tst_FocusRing)
#include "tst_focus_ring.moc"

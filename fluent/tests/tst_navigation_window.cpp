/*
 * Drives a window that pairs a navigation bar with a stack of pages, and checks that the current
 * page, the stack, the selected item and the change signal agree after each switch, refusal or
 * deletion. Each test builds its own window from flat-coloured pages and icons, so one sampled
 * pixel tells what is painted. Motion and theme are shared by the whole process: motion is turned
 * off before each test and turned on again by the two tests about animated switches, while the
 * screenshot test sets both themes and ends on the light one.
 */
#include "fluent/icon.h"
#include "fluent/motion.h"
#include "fluent/navigation_window.h"
#include "fluent/theme.h"

#include <QLabel>
#include <QPixmap>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTest>
#include <QVBoxLayout>

using fluent::NavigationItem;
using fluent::NavigationPosition;
using fluent::NavigationWindow;

namespace {

QIcon solidIcon(const QColor &color) {
    QPixmap pm(20, 20);
    pm.fill(color);
    return QIcon(pm);
}

// A page filled with one colour, so a grab tells which page is on screen.
QWidget *page(const QString &name, const QColor &color = Qt::transparent) {
    // Made without a parent, which refusesBadPages() relies on to tell that a refused page was not
    // adopted.
    auto *w = new QWidget;
    w->setObjectName(name);
    // The default colour has alpha 0, so such a page paints no background of its own and what lies
    // behind it shows through; screenshots() needs that for its layer check.
    if (color.alpha() > 0) {
        // A plain child widget does not paint its palette's Window colour unless this is on.
        w->setAutoFillBackground(true);
        QPalette p = w->palette();
        p.setColor(QPalette::Window, color);
        w->setPalette(p);
    }
    return w;
}

// Samples the middle of the icon. Icon, a gap of 4 and one line of text are taken as one block
// centred in the item's height: an item 60 high with a 20 high icon and a 16 high text line gives
// iconTop 10 and a sample at row 20. A change to the item's layout has to be followed here.
QColor iconColourOf(NavigationItem *item) {
    const QImage image = item->grab().toImage();
    // The icon sits centred in the upper part of the item.
    const int iconTop =
        (item->height() - (item->iconSize().height() + 4 + QFontMetrics(item->font()).height())) /
        2;
    return image.pixelColor(image.width() / 2 * image.devicePixelRatio(),
                            (iconTop + item->iconSize().height() / 2) * image.devicePixelRatio());
}

} // namespace

// Qt Test runs the private slots in declared order; a slot with a _data twin runs once for each of
// its rows.
class tst_NavigationWindow : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Runs before each data row too, so a test that turns motion on cannot pass it on, even when a
    // failed check makes it return early.
    void init() { fluent::motion::setEnabled(false); }

    void firstPageShown();
    void selectedIconWhileSelected();
    void switchEndsOnPage_data();
    void switchEndsOnPage();
    void switchDuringSwitchLandsOnLast();
    void itemsSwitchByMouseAndKeyboard();
    void bottomGroupStaysAtBottom();
    void refusesBadPages_data();
    void refusesBadPages();
    void deletedPageLeavesTheBar();
    void screenshots();
};

void tst_NavigationWindow::firstPageShown() {
    NavigationWindow w;
    // Set up before the first addPage(), since adding the first page is what sends the signal
    // counted below.
    QSignalSpy changed(&w, &NavigationWindow::currentPageChanged);
    QWidget *home = page("home");
    QWidget *other = page("other");
    QVERIFY(w.addPage(home, solidIcon(Qt::red), "Home"));
    QVERIFY(w.addPage(other, solidIcon(Qt::blue), "Other"));
    QCOMPARE(w.currentPage(), home);
    QCOMPARE(w.stackedWidget()->currentWidget(), home);
    QVERIFY(w.navigationItem(home)->isSelected());
    QVERIFY(!w.navigationItem(other)->isSelected());
    QCOMPARE(w.navigationBar()->selectedItem(), w.navigationItem(home));
    // Two pages were added but one signal came: the second page does not take over from the first.
    QCOMPARE(changed.count(), 1);
    QCOMPARE(changed.first().first().value<QWidget *>(), home);
}

void tst_NavigationWindow::selectedIconWhileSelected() {
    NavigationWindow w;
    QWidget *home = page("home");
    QWidget *settings = page("settings");
    NavigationItem *homeItem =
        w.addPage(home, solidIcon(Qt::red), "Home", NavigationPosition::Top, solidIcon(Qt::green));
    NavigationItem *settingsItem =
        w.addPage(settings, solidIcon(Qt::blue), "Settings", NavigationPosition::Bottom);
    w.resize(600, 400);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));

    QCOMPARE(iconColourOf(homeItem), QColor(Qt::green));
    QCOMPARE(iconColourOf(settingsItem), QColor(Qt::blue));
    w.switchTo(settings);
    QCOMPARE(iconColourOf(homeItem), QColor(Qt::red));
    QCOMPARE(iconColourOf(settingsItem), QColor(Qt::blue)); // no selected icon: keeps its own
    w.switchTo(home);
    QCOMPARE(iconColourOf(homeItem), QColor(Qt::green));
}

void tst_NavigationWindow::switchEndsOnPage_data() {
    QTest::addColumn<bool>("animated");
    QTest::newRow("animation off") << false;
    QTest::newRow("animation on") << true;
}

void tst_NavigationWindow::switchEndsOnPage() {
    QFETCH(bool, animated);
    // On for both rows, so that the window's own setting alone decides whether the switch is
    // animated.
    fluent::motion::setEnabled(true);
    NavigationWindow w;
    w.setSwitchAnimationEnabled(animated);
    QWidget *first = page("first", Qt::red);
    QWidget *second = page("second", Qt::blue);
    w.addPage(first, solidIcon(Qt::red), "First");
    w.addPage(second, solidIcon(Qt::blue), "Second");
    w.resize(600, 400);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    // Created after the pages were added, so the signal for the first page is not counted.
    QSignalSpy changed(&w, &NavigationWindow::currentPageChanged);

    w.switchTo(second);
    QCOMPARE(w.isSwitchAnimationRunning(), animated);
    // The page is current at once; only its appearance is animated.
    QCOMPARE(w.currentPage(), second);
    QCOMPARE(changed.count(), 1);
    QTRY_VERIFY(!w.isSwitchAnimationRunning());

    QCOMPARE(w.stackedWidget()->currentWidget(), second);
    QVERIFY(second->isVisible());
    QVERIFY(!first->isVisible());
    // Catches a page left shifted or resized by the animation; the pixel check below catches one
    // left partly see-through.
    QCOMPARE(second->geometry(), w.stackedWidget()->contentsRect());
    const QImage shot = w.stackedWidget()->grab().toImage();
    QCOMPARE(shot.pixelColor(shot.width() / 2, shot.height() / 2), QColor(Qt::blue));

    w.switchTo(second); // the page already shown: nothing happens
    QCOMPARE(changed.count(), 1);
    QVERIFY(!w.isSwitchAnimationRunning());
}

void tst_NavigationWindow::switchDuringSwitchLandsOnLast() {
    fluent::motion::setEnabled(true);
    NavigationWindow w;
    QWidget *a = page("a", Qt::red);
    QWidget *b = page("b", Qt::green);
    QWidget *c = page("c", Qt::blue);
    for (QWidget *p : {a, b, c})
        w.addPage(p, solidIcon(Qt::gray), p->objectName());
    w.resize(600, 400);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QSignalSpy changed(&w, &NavigationWindow::currentPageChanged);

    w.switchTo(b);
    // The second switch has to arrive while the first still runs, or the test would show nothing;
    // no events are processed in between.
    QVERIFY(w.isSwitchAnimationRunning());
    w.switchTo(c);
    QTRY_VERIFY(!w.isSwitchAnimationRunning());

    QCOMPARE(w.currentPage(), c);
    QCOMPARE(w.stackedWidget()->currentWidget(), c);
    QVERIFY(c->isVisible());
    QVERIFY(!b->isVisible());
    QCOMPARE(c->geometry(), w.stackedWidget()->contentsRect());
    // One signal for b, although its appearance was cut short, and one for c.
    QCOMPARE(changed.count(), 2);
    QCOMPARE(changed.last().first().value<QWidget *>(), c);
    QCOMPARE(w.navigationBar()->selectedItem(), w.navigationItem(c));
    QVERIFY(!w.navigationItem(b)->isSelected());
    // The indicator moves on its own animation, which may outlast the page's, so its geometry is
    // read only once it rests.
    QTRY_VERIFY(!w.navigationBar()->isIndicatorMoving());
    const QRect indicator = w.navigationBar()->indicator()->geometry();
    QVERIFY(w.navigationItem(c)->geometry().contains(indicator));
}

void tst_NavigationWindow::itemsSwitchByMouseAndKeyboard() {
    NavigationWindow w;
    QWidget *a = page("a");
    QWidget *b = page("b");
    NavigationItem *itemA = w.addPage(a, solidIcon(Qt::red), "A");
    NavigationItem *itemB = w.addPage(b, solidIcon(Qt::blue), "B");
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QCOMPARE(itemB->toolTip(), QStringLiteral("B"));

    QTest::mouseClick(itemB, Qt::LeftButton);
    QCOMPARE(w.currentPage(), b);
    itemA->setFocus(Qt::TabFocusReason);
    QVERIFY(itemA->hasFocus());
    // The click above left b current, so this key press has a real change to make.
    QTest::keyClick(itemA, Qt::Key_Space);
    QCOMPARE(w.currentPage(), a);
}

void tst_NavigationWindow::bottomGroupStaysAtBottom() {
    NavigationWindow w;
    NavigationItem *home = w.addPage(page("home"), solidIcon(Qt::red), "Home");
    NavigationItem *list = w.addPage(page("list"), solidIcon(Qt::red), "List");
    QWidget *settingsPage = page("settings");
    NavigationItem *settings =
        w.addPage(settingsPage, solidIcon(Qt::red), "Settings", NavigationPosition::Bottom);
    QCOMPARE(w.navigationBar()->items(NavigationPosition::Top),
             (QList<NavigationItem *>{home, list}));
    QCOMPARE(w.navigationBar()->items(NavigationPosition::Bottom),
             QList<NavigationItem *>{settings});

    w.resize(600, 400);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    w.switchTo(settingsPage);
    const int bar = w.navigationBar()->height();
    QVERIFY(home->geometry().bottom() < list->geometry().top());
    // Up to 8 pixels of margin are allowed: in a bar 400 high, the item's last row must be 392 or
    // lower down.
    QVERIFY(settings->geometry().bottom() >= bar - 8);

    // The bottom item, and the indicator on it, follow a taller window.
    w.resize(600, 700);
    // The bar spans the window's full height; the new size may reach it only after events are
    // handled, hence the retry.
    QTRY_COMPARE(w.navigationBar()->height(), 700);
    QTRY_VERIFY(settings->geometry().bottom() >= 700 - 8);
    QVERIFY(settings->geometry().contains(w.navigationBar()->indicator()->geometry()));
    QVERIFY(home->geometry().top() < 20);
}

void tst_NavigationWindow::refusesBadPages_data() {
    // The name alone cannot tell the first two rows apart, as both leave it empty; nullPage does.
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("nullPage");
    QTest::newRow("null page") << QString() << true;
    QTest::newRow("empty object name") << QString() << false;
    QTest::newRow("name in use") << QStringLiteral("home") << false;
}

void tst_NavigationWindow::refusesBadPages() {
    QFETCH(QString, name);
    QFETCH(bool, nullPage);
    NavigationWindow w;
    QWidget *home = page("home");
    w.addPage(home, solidIcon(Qt::red), "Home");

    // A refused page stays the caller's, so it is freed here; in the null row this holds nothing
    // and the parent check is skipped.
    std::unique_ptr<QWidget> refused(nullPage ? nullptr : page(name));
    // Must come before the call it covers; the test also fails if no such warning is printed.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression("NavigationWindow::addPage"));
    QCOMPARE(w.addPage(refused.get(), solidIcon(Qt::red), "Bad"), nullptr);
    QCOMPARE(w.stackedWidget()->count(), 1);
    QCOMPARE(w.navigationBar()->items(NavigationPosition::Top).size(), 1);
    QCOMPARE(w.currentPage(), home);
    if (refused)
        QCOMPARE(refused->parent(), nullptr);
}

// A page deleted by its owner takes its item along; the window shows another.
void tst_NavigationWindow::deletedPageLeavesTheBar() {
    NavigationWindow w;
    QWidget *a = page("a");
    QWidget *b = page("b");
    w.addPage(a, solidIcon(Qt::red), "A");
    // Placed in the other group, so the fallback has to cross from top to bottom and the top group
    // ends up empty.
    w.addPage(b, solidIcon(Qt::red), "B", NavigationPosition::Bottom);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QSignalSpy changed(&w, &NavigationWindow::currentPageChanged);

    // The current page goes without any call to the window, which has to notice the deletion
    // itself.
    delete a;
    QCOMPARE(w.currentPage(), b);
    QCOMPARE(w.navigationItem(b)->isSelected(), true);
    QCOMPARE(w.navigationBar()->items(NavigationPosition::Top).size(), 0);
    QCOMPARE(changed.count(), 1);
    // Its name is free again.
    QVERIFY(w.addPage(page("a"), solidIcon(Qt::red), "A"));
}

void tst_NavigationWindow::screenshots() {
    // When unset, no picture is saved but the colours are still checked. The folder must already
    // exist, as saving an image does not create it.
    const QString out = qEnvironmentVariable("FLUENT_TEST_OUTPUT");
    for (const bool dark : {false, true}) {
        fluent::setTheme(dark ? fluent::ThemeMode::Dark : fluent::ThemeMode::Light);
        NavigationWindow w;
        auto *home = page("home");
        auto *layout = new QVBoxLayout(home);
        layout->setContentsMargins(24, 20, 24, 20);
        layout->addWidget(new QLabel(QStringLiteral("主页")));
        layout->addStretch(1);
        w.addPage(home, fluent::icon(fluent::Icon::Home), QStringLiteral("主页"),
                  NavigationPosition::Top, fluent::icon(fluent::Icon::HomeFilled));
        w.addPage(page("sync"), fluent::icon(fluent::Icon::Sync), QStringLiteral("同步"));
        w.addPage(page("settings"), fluent::icon(fluent::Icon::Settings), QStringLiteral("设置"),
                  NavigationPosition::Bottom);
        w.resize(640, 420);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        const QImage shot = w.grab().toImage();
        if (!out.isEmpty())
            QVERIFY(shot.save(
                out + (dark ? "/navigation_window_dark.png" : "/navigation_window_light.png")));
        // Window, layer and the selected item's fill all come from the theme in force.
        const auto *theme = fluent::Theme::instance();
        // Row 300 of 420 falls in the bar's empty stretch between the two top items and the one at
        // the bottom.
        QCOMPARE(shot.pixelColor(w.navigationBar()->width() / 2, 300),
                 theme->color(fluent::ColorRole::WindowBackground));
        // This point lies right of the bar and below the label, where the home page paints nothing
        // and the layer shows through.
        QCOMPARE(shot.pixelColor(400, 300), theme->color(fluent::ColorRole::LayerBackground));
    }
    fluent::setTheme(fluent::ThemeMode::Light);
}

QTEST_MAIN(tst_NavigationWindow)
#include "tst_navigation_window.moc"

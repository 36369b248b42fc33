// The layer's context menu: keys and clicks choose, skip and close as a user
// expects; rows show what their actions say; the card stays on the screen and
// never shows square corners where no compositor blends them.

#include "fluent/icon.h"
#include "fluent/menu.h"
#include "fluent/motion.h"
#include "fluent/theme.h"

#include "floating_popup.h"

#include <QAction>
#include <QScreen>
#include <QtTest>

using namespace fluent;

Q_DECLARE_METATYPE(fluent::ThemeMode)

namespace {

// 编辑 (icon, F2) · 删除 (disabled) · separator · 复制 ID · (hidden) · 复制名称
struct Fixture {
    QWidget window;
    Menu *menu = new Menu(&window);
    QAction *edit =
        menu->addAction(icon(Icon::Brush), QStringLiteral("编辑"), QKeySequence(Qt::Key_F2));
    QAction *remove = menu->addAction(QStringLiteral("删除"));
    QAction *separator = menu->addSeparator();
    QAction *copyId = menu->addAction(QStringLiteral("复制 ID"));
    QAction *hidden = menu->addAction(QStringLiteral("隐藏"));
    QAction *copyName = menu->addAction(QStringLiteral("复制名称"));

    Fixture() {
        remove->setEnabled(false);
        hidden->setVisible(false);
        window.resize(400, 300);
        window.show();
    }
    QPoint inside() const { return window.mapToGlobal(QPoint(20, 20)); }
};

} // namespace

class tst_Menu : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void keys_data();
    void keys();
    void execReturnsTheChoice();
    void mouse();
    void rows();
    void staysOnScreen_data();
    void staysOnScreen();
    void corners_data();
    void corners();
};

void tst_Menu::initTestCase() {
    motion::setEnabled(false);
    setTheme(ThemeMode::Light);
}

void tst_Menu::cleanup() {
    detail::setPopupsComposited(std::nullopt);
}

void tst_Menu::keys_data() {
    QTest::addColumn<QList<int>>("keys");
    QTest::addColumn<QString>("chosen"); // empty: closed without a choice, or still open
    QTest::addColumn<bool>("open");

    using K = QList<int>;
    QTest::newRow("down, enter") << K{Qt::Key_Down, Qt::Key_Return} << QStringLiteral("编辑")
                                 << false;
    // The disabled row, the separator and the hidden action are stepped over.
    QTest::newRow("skips what cannot be chosen")
        << K{Qt::Key_Down, Qt::Key_Down, Qt::Key_Enter} << QStringLiteral("复制 ID") << false;
    QTest::newRow("up wraps to the last")
        << K{Qt::Key_Up, Qt::Key_Space} << QStringLiteral("复制名称") << false;
    QTest::newRow("down wraps to the first")
        << K{Qt::Key_End, Qt::Key_Down, Qt::Key_Return} << QStringLiteral("编辑") << false;
    QTest::newRow("home") << K{Qt::Key_End, Qt::Key_Home, Qt::Key_Return} << QStringLiteral("编辑")
                          << false;
    QTest::newRow("enter with no row picked") << K{Qt::Key_Return} << QString() << true;
    QTest::newRow("esc") << K{Qt::Key_Down, Qt::Key_Escape} << QString() << false;
}

void tst_Menu::keys() {
    QFETCH(QList<int>, keys);
    QFETCH(QString, chosen);
    QFETCH(bool, open);

    Fixture f;
    QSignalSpy triggered(f.menu, &Menu::triggered);
    QSignalSpy hidden(f.menu, &Menu::aboutToHide);
    QList<QAction *> fired;
    for (QAction *a : f.menu->actions())
        connect(a, &QAction::triggered, f.menu, [&fired, a] { fired.append(a); });

    f.menu->popup(f.inside());
    QVERIFY(f.menu->isVisible());
    for (int key : keys)
        QTest::keyClick(f.menu, Qt::Key(key));

    QCOMPARE(f.menu->isVisible(), open);
    QCOMPARE(hidden.count(), open ? 0 : 1);
    if (chosen.isEmpty()) {
        QCOMPARE(triggered.count(), 0);
        QVERIFY(fired.isEmpty());
    } else {
        QCOMPARE(triggered.count(), 1);
        auto *action = triggered.at(0).at(0).value<QAction *>();
        QCOMPARE(action->text(), chosen);
        QCOMPARE(fired, QList<QAction *>{action});
    }
}

void tst_Menu::execReturnsTheChoice() {
    Fixture f;
    // Posted now, handled inside exec()'s own loop once the menu shows.
    QMetaObject::invokeMethod(
        f.menu,
        [&f] {
            QTest::keyClick(f.menu, Qt::Key_Down);
            QTest::keyClick(f.menu, Qt::Key_Down);
            QTest::keyClick(f.menu, Qt::Key_Return);
        },
        Qt::QueuedConnection);
    QCOMPARE(f.menu->exec(f.inside()), f.copyId);
    QVERIFY(!f.menu->isVisible());

    QMetaObject::invokeMethod(
        f.menu, [&f] { QTest::keyClick(f.menu, Qt::Key_Escape); }, Qt::QueuedConnection);
    QCOMPARE(f.menu->exec(f.inside()), nullptr);

    // Deleted by the chosen action's own handler while exec() waits.
    auto *doomed = new Menu(&f.window);
    QAction *last = doomed->addAction(QStringLiteral("关闭"));
    connect(last, &QAction::triggered, doomed, [doomed] { delete doomed; });
    QMetaObject::invokeMethod(
        doomed,
        [doomed] {
            QTest::keyClick(doomed, Qt::Key_Down);
            QTest::keyClick(doomed, Qt::Key_Return);
        },
        Qt::QueuedConnection);
    QPointer<Menu> watch(doomed);
    QCOMPARE(doomed->exec(f.inside()), nullptr);
    QVERIFY(watch.isNull());
}

void tst_Menu::mouse() {
    Fixture f;
    QSignalSpy triggered(f.menu, &Menu::triggered);
    f.menu->popup(f.inside());

    // Moving over a row lights it; over the separator or a disabled row, nothing.
    const QPoint onCopyId = f.menu->actionGeometry(f.copyId).center();
    QTest::mouseMove(f.menu, onCopyId);
    QTRY_COMPARE(f.menu->activeAction(), f.copyId);
    QTest::mouseMove(f.menu, f.menu->actionGeometry(f.remove).center());
    QTRY_COMPARE(f.menu->activeAction(), nullptr);

    // The release of the click that opened the menu chooses nothing.
    QTest::mouseRelease(f.menu, Qt::LeftButton, {}, onCopyId);
    QVERIFY(f.menu->isVisible());
    // A click on a disabled row or the separator leaves the menu open.
    QTest::mouseClick(f.menu, Qt::LeftButton, {}, f.menu->actionGeometry(f.remove).center());
    QTest::mouseClick(f.menu, Qt::LeftButton, {}, f.menu->actionGeometry(f.separator).center());
    QVERIFY(f.menu->isVisible());
    QCOMPARE(triggered.count(), 0);

    QTest::mouseClick(f.menu, Qt::LeftButton, {}, onCopyId);
    QVERIFY(!f.menu->isVisible());
    QCOMPARE(triggered.count(), 1);
    QCOMPARE(triggered.at(0).at(0).value<QAction *>(), f.copyId);

    // Qt hands a popup the clicks made outside it; such a click closes it, choosing nothing.
    f.menu->popup(f.inside());
    QTest::mouseClick(f.menu, Qt::LeftButton, {}, QPoint(-30, -30));
    QVERIFY(!f.menu->isVisible());
    QCOMPARE(triggered.count(), 1);
}

void tst_Menu::rows() {
    Fixture f;
    f.menu->popup(f.inside());
    const QRect edit = f.menu->actionGeometry(f.edit);
    const QRect separator = f.menu->actionGeometry(f.separator);
    QVERIFY(f.menu->actionGeometry(f.hidden).isEmpty());
    QVERIFY(separator.height() < edit.height());
    QVERIFY(edit.height() >= 32);
    // One row after another, each as wide as the widest needs, inside the menu.
    QRect previous;
    for (QAction *a : {f.edit, f.remove, f.separator, f.copyId, f.copyName}) {
        const QRect r = f.menu->actionGeometry(a);
        QVERIFY(f.menu->rect().contains(r));
        QCOMPARE(r.width(), edit.width());
        if (!previous.isNull())
            QCOMPARE(r.top(), previous.bottom() + 1);
        previous = r;
    }
    QCOMPARE(f.menu->actionAt(separator.center()), nullptr);
    QCOMPARE(f.menu->actionAt(edit.center()), f.edit);

    // The shortcut takes room at the right: without it the menu is narrower.
    f.edit->setText(QStringLiteral("编辑这个插件的名称、标记和备注"));
    const int withShortcut = f.menu->sizeHint().width();
    f.edit->setShortcut({});
    QVERIFY(f.menu->sizeHint().width() < withShortcut);
    // A new action while shown gets a row at once.
    QAction *added = f.menu->addAction(QStringLiteral("导出"));
    QVERIFY(f.menu->rect().contains(f.menu->actionGeometry(added)));
    QCOMPARE(f.menu->actionGeometry(added).top(), f.menu->actionGeometry(f.copyName).bottom() + 1);

    // What a row shows is painted: a shortcut or a disabled state changes the picture.
    const QImage before = f.menu->grab().toImage();
    f.remove->setEnabled(true);
    QVERIFY(f.menu->grab().toImage() != before);
}

void tst_Menu::staysOnScreen_data() {
    QTest::addColumn<bool>("composited");
    QTest::newRow("clipped") << false;
    QTest::newRow("composited") << true;
}

void tst_Menu::staysOnScreen() {
    QFETCH(bool, composited);
    detail::setPopupsComposited(composited);
    Fixture f;
    const QRect screen = f.window.screen()->availableGeometry();
    const QSize size = f.menu->sizeHint();

    // At a free spot the first row starts just below and right of the point asked for.
    f.menu->popup(screen.center());
    QCOMPARE(f.menu->size(), size);
    const QPoint offset =
        f.menu->actionGeometry(f.edit).topLeft() + f.menu->pos() - screen.center();
    QVERIFY2(offset.x() > 0 && offset.x() <= 8 && offset.y() > 0 && offset.y() <= 8,
             qPrintable(QStringLiteral("%1,%2").arg(offset.x()).arg(offset.y())));
    f.menu->close();

    // Near the bottom-right corner it opens up and to the left of the point.
    const QPoint corner = screen.bottomRight() - QPoint(5, 5);
    f.menu->popup(corner);
    const QRect edit = f.menu->actionGeometry(f.edit).translated(f.menu->pos());
    const QRect last = f.menu->actionGeometry(f.copyName).translated(f.menu->pos());
    QVERIFY(screen.contains(edit.topLeft()));
    QVERIFY(last.right() < corner.x());
    QVERIFY(last.bottom() < corner.y());
}

void tst_Menu::corners_data() {
    QTest::addColumn<bool>("composited");
    QTest::addColumn<ThemeMode>("mode");
    QTest::newRow("clipped, light") << false << ThemeMode::Light;
    QTest::newRow("clipped, dark") << false << ThemeMode::Dark;
    QTest::newRow("composited, light") << true << ThemeMode::Light;
}

// Without a compositor the window is cut to the rounded card by its mask and
// is opaque inside it; with one, the card floats on a transparent window with
// room for its shadow.
void tst_Menu::corners() {
    QFETCH(bool, composited);
    QFETCH(ThemeMode, mode);
    setTheme(mode);
    detail::setPopupsComposited(composited);
    Fixture f;
    f.menu->popup(f.inside());
    const QImage image = f.menu->grab().toImage().convertToFormat(QImage::Format_ARGB32);
    const int right = image.width() - 1;
    const int bottom = image.height() - 1;
    const QList<QPoint> corners = {{0, 0}, {right, 0}, {0, bottom}, {right, bottom}};

    if (composited) {
        QVERIFY(f.menu->mask().isEmpty());
        QVERIFY(f.menu->testAttribute(Qt::WA_TranslucentBackground));
        QVERIFY(f.menu->actionGeometry(f.edit).left() > 8); // room for the shadow
        for (const QPoint &c : corners)
            QVERIFY(qAlpha(image.pixel(c)) < 40);
    } else {
        const QRegion mask = f.menu->mask();
        QVERIFY(!mask.isEmpty());
        for (const QPoint &c : corners) {
            QVERIFY2(!mask.contains(c), qPrintable(QStringLiteral("%1,%2").arg(c.x()).arg(c.y())));
            QCOMPARE(qAlpha(image.pixel(c)), 0);
        }
        // Every pixel the mask lets through is opaque: nothing there can show black.
        for (const QRect &r : mask) {
            for (int y = r.top(); y <= r.bottom(); ++y)
                for (int x = r.left(); x <= r.right(); ++x)
                    QCOMPARE(qAlpha(image.pixel(x, y)), 255);
        }
        QVERIFY(mask.contains(QPoint(right / 2, 1)));
        QVERIFY(mask.contains(QPoint(1, bottom / 2)));
    }
    setTheme(ThemeMode::Light);
}

QTEST_MAIN(tst_Menu)
#include "tst_menu.moc"

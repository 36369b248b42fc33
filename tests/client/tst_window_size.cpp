// The window on small screens: where it starts with its frame counted, and a top row that
// gives way down to about 640 pixels wide.

#include "components/main_interface.h"
#include "components/main_window.h"
#include "test_main.h"
#include "window_fixture.h"

#include "fluent/motion.h"
#include "fluent/push_button.h"
#include "fluent/search_line_edit.h"
#include "fluent/theme.h"
#include "fluent/tool_button.h"

#include <QtTest>

class TestWindowSize : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        fluent::motion::setEnabled(false);
        fluent::setTheme(fluent::ThemeMode::Light);
    }

    void start_geometry_with_frame_data() {
        QTest::addColumn<QRect>("available");
        QTest::addColumn<QSize>("window");
        QTest::addColumn<QMargins>("frame");
        QTest::addColumn<QRect>("expected");
        QTest::newRow("fits with its frame") << QRect(0, 0, 1920, 1040) << QSize(1000, 760)
                                             << QMargins(2, 30, 2, 2) << QRect(460, 140, 1000, 760);
        // The framed window is 4 px wider than the area: it shrinks so that the frame fits.
        QTest::newRow("960x700, borders of 2") << QRect(0, 0, 960, 700) << QSize(960, 690)
                                               << QMargins(2, 2, 2, 2) << QRect(0, 0, 956, 690);
        QTest::newRow("a title bar's height") << QRect(0, 32, 1366, 736) << QSize(1000, 736)
                                              << QMargins(1, 37, 1, 1) << QRect(0, 32, 1000, 698);
        QTest::newRow("no frame, as before")
            << QRect(0, 0, 911, 485) << QSize(1000, 760) << QMargins() << QRect(0, 0, 911, 485);
    }

    void start_geometry_with_frame() {
        QFETCH(QRect, available);
        QFETCH(QSize, window);
        QFETCH(QMargins, frame);
        QFETCH(QRect, expected);
        const QRect placed = ::start_geometry(available, window, frame);
        QCOMPARE(placed, expected);
        QVERIFY(available.contains(QRect(placed.topLeft(), placed.size().grownBy(frame))));
    }

    // At 640 px every control of the top row is whole and in the page; the pills have given
    // up their text, not their icons, and still say what they are.
    void narrow_window() {
        testsupport::TestPeer peer;
        windowtest::FakeRegister reg(peer);
        MainWindow window(QStringLiteral("t"), 1000, 760, windowtest::options_for(peer));
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QVERIFY2(window.minimumSizeHint().width() <= 640,
                 qPrintable(QString::number(window.minimumSizeHint().width())));
        window.resize(640, 600);
        MainInterface *page = window.main_interface;
        QTRY_COMPARE(window.width(), 640);
        QCoreApplication::processEvents();
        QList<QWidget *> row{page->pbn_refresh, page->pbn_add, page->pbn_delete, page->lne_search,
                             page->pbn_export};
        for (auto *pill : std::as_const(page->safe_switches)) {
            row << pill;
            QVERIFY(pill->text().isEmpty());
            QVERIFY(!pill->icon().isNull());
            QVERIFY(!pill->toolTip().isEmpty());
            QVERIFY(!pill->accessibleName().isEmpty());
        }
        const QRect inside = page->rect();
        for (int i = 0; i < row.size(); ++i) {
            const QRect r(row[i]->mapTo(page, QPoint()), row[i]->size());
            QVERIFY2(inside.contains(r), qPrintable(row[i]->objectName()));
            QVERIFY(r.width() >= row[i]->minimumSizeHint().width() || row[i] == page->lne_search);
            for (int j = i + 1; j < row.size(); ++j) {
                QVERIFY(!r.intersects(QRect(row[j]->mapTo(page, QPoint()), row[j]->size())));
            }
        }
        // The settings page, once built, must not hold the window wider either.
        window.settings_page();
        QVERIFY2(window.minimumSizeHint().width() <= 640,
                 qPrintable(QString::number(window.minimumSizeHint().width())));
        // Wide again: the pills' words come back.
        window.resize(1200, 760);
        QTRY_VERIFY(!page->safe_switches.first()->text().isEmpty());
    }
};

BRENMOOR_TEST_MAIN(TestWindowSize)

#include "tst_window_size.moc"

/*
 * Checks a resizable scroll area together with the stacking layout inside it: where children land,
 * when the vertical bar shows, how a child's new height reaches that bar, and whether the area
 * paints a background. Each test builds its own page, adds blocks of known preferred height, shows
 * the window and compares the real geometry with sums of margins, spacings and heights. Nothing is
 * measured before the window is exposed, since the layout has not placed its children until then.
 */
#include "fluent/expand_layout.h"
#include "fluent/motion.h"
#include "fluent/scroll_area.h"
#include "fluent/theme.h"

#include <QLabel>
#include <QPainter>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QtTest>

namespace {

// A block whose preferred height can change while it is shown, like a card
// that expands.
class Block : public QWidget {
public:
    explicit Block(int height, QWidget *parent = nullptr)
        : QWidget(parent)
        , m_height(height) {
        // With both page margins this needs 60 + 40 = 100 pixels, which fits the 120-pixel windows
        // of scrollBars().
        setMinimumWidth(60);
    }
    void setHintHeight(int height) {
        m_height = height;
        // Tells the parent layout that the size hint it may hold is stale; without it the new
        // height would go unnoticed.
        updateGeometry();
    }
    QSize sizeHint() const override { return QSize(300, m_height); }

private:
    int m_height;
};

// Paints a colour of its own that no palette holds, so anything the scroll area
// fills shows.
class Backdrop : public QWidget {
public:
    static QColor colour() { return QColor(0x3A, 0x9B, 0x6C); }

protected:
    void paintEvent(QPaintEvent *) override { QPainter(this).fillRect(rect(), colour()); }
};

// A window holding a resizable ScrollArea whose content widget stacks its
// children with an ExpandLayout (spacing 28, margins 20).
struct Page {
    // Held by value: the area, its content and the blocks are children below it and are deleted
    // with the page.
    Backdrop window;
    fluent::ScrollArea *area = nullptr;
    QWidget *content = nullptr;
    fluent::ExpandLayout *layout = nullptr;

    explicit Page(const QSize &size) {
        auto *outer = new QVBoxLayout(&window);
        outer->setContentsMargins(0, 0, 0, 0);
        area = new fluent::ScrollArea;
        // Makes the content take the viewport's width, which the width checks in these tests rely
        // on.
        area->setWidgetResizable(true);
        outer->addWidget(area);
        content = new QWidget;
        layout = new fluent::ExpandLayout(content);
        layout->setSpacing(28);
        layout->setContentsMargins(20, 20, 20, 20);
        area->setWidget(content);
        window.resize(size);
    }

    bool show() {
        window.show();
        return QTest::qWaitForWindowExposed(&window);
    }
};

} // namespace

class tst_ScrollArea : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void stacksItemsAtFullWidth();
    void scrollBars_data();
    void scrollBars();
    void followsAChildThatGrows();
    void backgroundIsTransparent();
};

void tst_ScrollArea::initTestCase() {
    fluent::motion::setEnabled(false);
}

void tst_ScrollArea::init() {
    // The theme is global and backgroundIsTransparent() ends in the dark one, so each test sets it
    // afresh.
    fluent::setTheme(fluent::ThemeMode::Light);
}

void tst_ScrollArea::stacksItemsAtFullWidth() {
    Page page(QSize(400, 600));
    auto *first = new Block(80);
    // If the hidden block were counted, the items after it would sit 500 + 28 = 528 pixels too
    // low.
    auto *hidden = new Block(500);
    auto *label = new QLabel(QStringLiteral("A long text that wraps onto several lines when the "
                                            "page is narrow, so its height depends on its width."));
    label->setWordWrap(true);
    auto *last = new Block(50);
    for (QWidget *w : {static_cast<QWidget *>(first), static_cast<QWidget *>(hidden),
                       static_cast<QWidget *>(label), static_cast<QWidget *>(last)})
        page.layout->addWidget(w);
    hidden->hide();
    QVERIFY(page.show());

    // Width left between the two side margins of 20.
    const int inner = page.content->width() - 40;
    QCOMPARE(first->geometry(), QRect(20, 20, inner, 80));
    QCOMPARE(label->geometry(), QRect(20, 20 + 80 + 28, inner, label->heightForWidth(inner)));
    // QRect::bottom() is y + height - 1, so 1 is added to get the first row below the label.
    QCOMPARE(last->geometry(), QRect(20, label->geometry().bottom() + 1 + 28, inner, 50));
    // The height the layout predicts for a width has to match what it really laid out, bottom
    // margin included.
    QCOMPARE(page.layout->heightForWidth(page.content->width()),
             last->geometry().bottom() + 1 + 20);

    // Narrower: the label wraps onto more lines and pushes the last block down.
    const int before = label->height();
    page.window.resize(200, 600);
    QTRY_COMPARE(page.content->width(), page.area->viewport()->width());
    QTRY_VERIFY(label->height() > before);
    QCOMPARE(last->y(), label->geometry().bottom() + 1 + 28);
}

void tst_ScrollArea::scrollBars_data() {
    QTest::addColumn<QSize>("windowSize");
    QTest::addColumn<int>("blocks");
    QTest::addColumn<bool>("vertical");

    QTest::newRow("content fits") << QSize(400, 600) << 3 << false; // 20+3*100+2*28+20 = 396
    // The same 396 pixels of content no longer fit into 300.
    QTest::newRow("content taller") << QSize(400, 300) << 3 << true;
    // Content height is 20 + 6 * 100 + 5 * 28 + 20 = 780, and 120 is well below the hinted width
    // of 300.
    QTest::newRow("narrow and tall") << QSize(120, 300) << 6 << true; // narrower than the hints
    QTest::newRow("narrow, fits") << QSize(120, 600) << 1 << false;
}

void tst_ScrollArea::scrollBars() {
    QFETCH(QSize, windowSize);
    QFETCH(int, blocks);
    QFETCH(bool, vertical);

    Page page(windowSize);
    for (int i = 0; i < blocks; ++i)
        page.layout->addWidget(new Block(100));
    QVERIFY(page.show());

    QTRY_COMPARE(page.area->verticalScrollBar()->isVisible(), vertical);
    // A width hint larger than the window must squeeze the blocks, not bring up a horizontal bar.
    QVERIFY(!page.area->horizontalScrollBar()->isVisible());
    QCOMPARE(page.content->width(), page.area->viewport()->width());
    if (vertical) {
        // The scroll range is exactly the part of the content that does not fit, so the last row
        // can be reached and nothing beyond it.
        QCOMPARE(page.area->verticalScrollBar()->maximum(),
                 page.content->height() - page.area->viewport()->height());
    }
}

void tst_ScrollArea::followsAChildThatGrows() {
    Page page(QSize(400, 400));
    auto *card = new Block(100);
    auto *below = new Block(100);
    page.layout->addWidget(card);
    page.layout->addWidget(below);
    QVERIFY(page.show());
    // Two blocks need 20 + 100 + 28 + 100 + 20 = 268 of the 400 pixels.
    QVERIFY(!page.area->verticalScrollBar()->isVisible());

    card->setHintHeight(500);
    // The relayout runs from a posted event, so the height is polled; the content now needs 668
    // pixels.
    QTRY_COMPARE(card->height(), 500);
    QCOMPARE(below->y(), 20 + 500 + 28);
    QTRY_VERIFY(page.area->verticalScrollBar()->isVisible());
    QVERIFY(!page.area->horizontalScrollBar()->isVisible());

    card->setHintHeight(100);
    QTRY_COMPARE(below->y(), 20 + 100 + 28);
    QTRY_VERIFY(!page.area->verticalScrollBar()->isVisible());
}

// The window's own background shows through the area, its viewport and its
// content widget, in both themes.
void tst_ScrollArea::backgroundIsTransparent() {
    Page page(QSize(300, 200));
    // The block covers rows 20 to 59, which leaves both points sampled below on bare background.
    page.layout->addWidget(new Block(40));
    QVERIFY(page.show());

    for (const auto mode : {fluent::ThemeMode::Light, fluent::ThemeMode::Dark}) {
        fluent::setTheme(mode);
        const QColor ground = Backdrop::colour();
        const QImage shot = page.window.grab().toImage();
        // Below the block, inside the content widget and the viewport.
        QCOMPARE(shot.pixelColor(150, 150).name(), ground.name());
        // In the margin beside the block.
        QCOMPARE(shot.pixelColor(5, 40).name(), ground.name());
    }
}

QTEST_MAIN(tst_ScrollArea)
#include "tst_scroll_area.moc"

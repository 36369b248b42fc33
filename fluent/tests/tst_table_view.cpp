/*
 * Tests the table view through what a user would see: row order after header clicks, the fill of a
 * selected row, the area repainted on hover, and rendered images in both themes. Small item models
 * serve sorting and the images; a model that computes its cells on demand serves resets and a
 * million rows. Colours are read from grabbed images and repaints from an event filter on the
 * viewport. Animations are off for each test, so that colours and repaints show the final state
 * straight away.
 */
#include "fluent/icon.h"
#include "fluent/motion.h"
#include "fluent/table_view.h"
#include "fluent/theme.h"

#include <QAbstractTableModel>
#include <QMouseEvent>
#include <QScrollBar>
#include <QStandardItemModel>
#include <QTest>
#include <QVBoxLayout>

using fluent::TableView;

namespace {

// Rows computed on demand: a million of them cost nothing to hold.
class CountingModel : public QAbstractTableModel {
public:
    explicit CountingModel(int rows)
        : m_rows(rows) {}
    int rowCount(const QModelIndex &parent = {}) const override {
        // A table has no rows below a cell, so a valid parent must give 0; otherwise the model
        // would describe a tree.
        return parent.isValid() ? 0 : m_rows;
    }
    int columnCount(const QModelIndex &parent = {}) const override {
        return parent.isValid() ? 0 : 3;
    }
    QVariant data(const QModelIndex &index, int role) const override {
        if (role != Qt::DisplayRole || !index.isValid())
            return {};
        return QStringLiteral("r%1").arg(index.row());
    }
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
        if (role != Qt::DisplayRole || orientation != Qt::Horizontal)
            return {};
        return QStringLiteral("Column %1").arg(section);
    }
    // The rows are the same afterwards, but the reset signals make views drop the state they tie
    // to indexes, such as the selection.
    void reload() {
        beginResetModel();
        endResetModel();
    }

private:
    int m_rows;
};

// Collects what the viewport repaints.
class PaintRecorder : public QObject {
public:
    explicit PaintRecorder(QWidget *w) { w->installEventFilter(this); }
    // Union of the painted regions in the watched widget's coordinates. It grows until a test
    // assigns an empty region, which has to happen before the action to be measured.
    QRegion painted;
    // Returning false passes the event on, so the widget still paints itself.
    bool eventFilter(QObject *, QEvent *event) override {
        if (event->type() == QEvent::Paint)
            painted += static_cast<QPaintEvent *>(event)->region();
        return false;
    }
};

// Reads the column in the model's own order. QStandardItemModel sorts its items in place, so this
// is also the order the view shows.
QStringList column(const QAbstractItemModel &model, int c) {
    QStringList values;
    for (int r = 0; r < model.rowCount(); ++r)
        values << model.index(r, c).data().toString();
    return values;
}

// Sends the move straight to the viewport without touching the real cursor. With no button held it
// counts as hovering, not as dragging a selection. The position is in viewport coordinates.
void moveMouse(QWidget *viewport, const QPoint &pos) {
    QMouseEvent move(QEvent::MouseMove, pos, viewport->mapToGlobal(pos), Qt::NoButton, Qt::NoButton,
                     Qt::NoModifier);
    QApplication::sendEvent(viewport, &move);
}

// Tests wait here because positions, sizes and repaints are dependable only once the window is on
// screen.
void showAndWait(QWidget &w) {
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
}

} // namespace

class tst_TableView : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init() { fluent::motion::setEnabled(false); }

    void headerClickSorts();
    void selectionClearsOnReset();
    void millionRowsHoverRepaintsOnlyRows();
    void screenshots();
};

void tst_TableView::headerClickSorts() {
    QStandardItemModel model;
    model.setHorizontalHeaderLabels({"Name", "Rank"});
    const QList<QStringList> rows = {{"b", "2"}, {"c", "1"}, {"a", "3"}};
    // The model takes ownership of the items, so nothing here deletes them.
    for (const QStringList &r : rows)
        model.appendRow({new QStandardItem(r[0]), new QStandardItem(r[1])});

    TableView view;
    view.setModel(&model);
    // Switching sorting on sorts the model at once by the header's current indicator. The order c,
    // b, a below comes from this call, before any click.
    view.setSortingEnabled(true);
    view.horizontalHeader()->setStretchLastSection(true);
    view.verticalHeader()->hide();
    view.resize(400, 300);
    showAndWait(view);

    // The cast succeeds only if the view has put its own header in place of Qt's.
    auto *header = qobject_cast<fluent::TableHeaderView *>(view.horizontalHeader());
    QVERIFY(header);
    // Qt's initial indicator stands: first column, descending.
    QCOMPARE(header->sortIndicatorSection(), 0);
    QCOMPARE(header->sortIndicatorOrder(), Qt::DescendingOrder);
    QCOMPARE(column(model, 0), (QStringList{"c", "b", "a"}));

    // Middle of the second section, clear of the edges, where a press would start a resize.
    const QPoint rank(header->sectionViewportPosition(1) + header->sectionSize(1) / 2,
                      header->height() / 2);
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, rank);
    QCOMPARE(header->sortIndicatorSection(), 1);
    // The direction of the first click is left open. The rows just have to agree with the
    // indicator, and a second click has to turn both round.
    const Qt::SortOrder first = header->sortIndicatorOrder();
    QStringList expected{"1", "2", "3"};
    if (first == Qt::DescendingOrder)
        std::reverse(expected.begin(), expected.end());
    QCOMPARE(column(model, 1), expected);

    QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, rank);
    QVERIFY(header->sortIndicatorOrder() != first);
    std::reverse(expected.begin(), expected.end());
    QCOMPARE(column(model, 1), expected);
}

// A reload clears the selection, and the selected fill goes with it.
void tst_TableView::selectionClearsOnReset() {
    CountingModel model(20);
    TableView view;
    view.setModel(&model);
    view.horizontalHeader()->setStretchLastSection(true);
    view.resize(400, 300);
    showAndWait(view);

    // A spot in row 1 near the right edge, away from the short text at the left of the stretched
    // last column, so the pixel shows the row's fill.
    const QPoint probe(view.viewport()->width() - 20, view.rowViewportPosition(1) + 4);
    // Each call renders the viewport anew, so no pending repaint has to be waited for. The image
    // is in device pixels, hence the factor: at a ratio of 2, point (300, 40) is read at (600,
    // 80).
    auto pixel = [&] {
        const QImage image = view.viewport()->grab().toImage();
        return image.pixelColor(probe * image.devicePixelRatio());
    };
    const QColor plain = pixel();
    view.selectRow(1);
    QCOMPARE(view.selectionModel()->selectedRows().size(), 1);
    QVERIFY(pixel() != plain);

    model.reload();
    QVERIFY(view.selectionModel()->selectedIndexes().isEmpty());
    // The reset leaves the row's contents as they were, so a different colour here could only be a
    // selection fill that stayed behind.
    QCOMPARE(pixel(), plain);
}

// A million rows: uniform heights reach the last row, and moving the mouse
// repaints the rows it leaves and enters, not the whole view.
void tst_TableView::millionRowsHoverRepaintsOnlyRows() {
    CountingModel model(1'000'000);
    TableView view;
    view.setModel(&model);
    view.resize(500, 400);
    showAndWait(view);

    const int h = TableView::RowHeight;
    QCOMPARE(view.rowHeight(123'456), h);
    // The bar counts pixels, not rows: its maximum is the height of all rows less the part in
    // view.
    QCOMPARE(view.verticalScrollBar()->maximum(), 1'000'000 * h - view.viewport()->height());
    PaintRecorder recorder(view.viewport());
    view.scrollToBottom();
    QCOMPARE(view.rowAt(view.viewport()->height() - 2), 999'999);
    view.scrollToTop();
    QTRY_VERIFY(!recorder.painted.isEmpty()); // the scrolled view is painted once

    // Cleared only after the repaint from scrolling has arrived; otherwise that full repaint would
    // be counted as the hover's.
    recorder.painted = {};
    moveMouse(view.viewport(), QPoint(100, 5 * h + 10));
    QCOMPARE(view.hoveredRow(), 5);
    QTRY_VERIFY(!recorder.painted.isEmpty());
    // No row was hovered before, so just the entered row may be painted: its top at 5 * h and one
    // row high.
    QCOMPARE(recorder.painted.boundingRect().top(), 5 * h);
    QCOMPARE(recorder.painted.boundingRect().height(), h);

    recorder.painted = {};
    moveMouse(view.viewport(), QPoint(120, 6 * h + 3));
    QCOMPARE(view.hoveredRow(), 6);
    QTRY_VERIFY(!recorder.painted.isEmpty());
    // Row 5 loses the hover and row 6 gains it. Together they make one rectangle from 5 * h, two
    // rows high and as wide as the viewport.
    QCOMPARE(recorder.painted.boundingRect(), QRect(0, 5 * h, view.viewport()->width(), 2 * h));

    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(view.viewport(), &leave);
    QCOMPARE(view.hoveredRow(), -1);
}

void tst_TableView::screenshots() {
    // Directory for the images. When the variable is not set, nothing is saved, but the corner
    // checks still run.
    const QString out = qEnvironmentVariable("BRENMOOR_TEST_OUTPUT");
    for (const bool dark : {false, true}) {
        fluent::setTheme(dark ? fluent::ThemeMode::Dark : fluent::ThemeMode::Light);
        const auto *theme = fluent::Theme::instance();
        const QColor layer = theme->color(fluent::ColorRole::LayerBackground);

        // The host is filled with the layer colour. Whatever the view's rounded outline leaves
        // free shows this colour, and the corner checks compare against it.
        QWidget host;
        host.setAutoFillBackground(true);
        QPalette palette = host.palette();
        palette.setColor(QPalette::Window, layer);
        host.setPalette(palette);
        auto *layout = new QVBoxLayout(&host);
        layout->setContentsMargins(16, 16, 16, 16);

        QStandardItemModel model;
        model.setHorizontalHeaderLabels(
            {"ID", QStringLiteral("名称"), QStringLiteral("安全性"), QStringLiteral("备注")});
        const fluent::Icon marks[] = {fluent::Icon::Success, fluent::Icon::Warning,
                                      fluent::Icon::Error, fluent::Icon::Information};
        const QString labels[] = {QStringLiteral("安全"), QStringLiteral("未知"),
                                  QStringLiteral("不安全"), QStringLiteral("未记录")};
        // Marks and labels repeat every four rows, so row 5 gets the same pair as row 1. Row 1 has
        // markup in its note, to show in the image that it is drawn as plain text.
        for (int r = 0; r < 30; ++r) {
            auto *mark = new QStandardItem(fluent::icon(marks[r % 4]), labels[r % 4]);
            const QString note =
                r == 1
                    ? QStringLiteral("<b>not bold</b>")
                    : QStringLiteral("一段很长的备注文字，用来看看省略号是否出现在右侧 %1").arg(r);
            // Padding to three digits, as in plugin.007, makes sorting by text agree with sorting
            // by number.
            model.appendRow(
                {new QStandardItem(QStringLiteral("plugin.%1").arg(r, 3, 10, QChar('0'))),
                 new QStandardItem(QStringLiteral("插件 %1").arg(r)), mark,
                 new QStandardItem(note)});
        }
        // Declared after the host and the model, so destroyed before both. The layout makes the
        // view a child of the host, which would otherwise try to delete an object on the stack.
        TableView view;
        view.setModel(&model);
        view.setSortingEnabled(true);
        view.verticalHeader()->hide();
        view.horizontalHeader()->setStretchLastSection(true);
        view.setColumnWidth(0, 130);
        view.setColumnWidth(1, 110);
        view.setBorderRadius(8);
        layout->addWidget(&view);
        host.resize(620, 360);
        showAndWait(host);

        view.selectRow(1);
        // Hovers row 3 while row 1 is selected, so that one image shows both states.
        moveMouse(view.viewport(), QPoint(200, 3 * TableView::RowHeight + 5));
        QImage shot = host.grab().toImage();
        if (!out.isEmpty())
            QVERIFY(shot.save(out + (dark ? "/table_view_dark.png" : "/table_view_light.png")));

        // At the end, the last selected row runs into the bottom corners; the
        // rounded outline keeps rows, header and scroll bar out of all four.
        view.scrollToBottom();
        view.selectRow(model.rowCount() - 1);
        shot = host.grab().toImage();
        const QRect g = view.geometry();
        // Each corner pixel and its diagonal neighbour one pixel further in. With a radius of 8
        // the arc's centre is 8 in from both edges; the neighbour's middle, at 1.5, lies about 9.2
        // from it and so is still outside the curve.
        const QPoint corners[] = {g.topLeft(),
                                  g.topRight(),
                                  g.bottomLeft(),
                                  g.bottomRight(),
                                  g.topLeft() + QPoint(1, 1),
                                  g.topRight() + QPoint(-1, 1),
                                  g.bottomLeft() + QPoint(1, -1),
                                  g.bottomRight() + QPoint(-1, -1)};
        for (const QPoint &c : corners)
            QCOMPARE(shot.pixelColor(c * shot.devicePixelRatio()), layer);
        if (!out.isEmpty())
            QVERIFY(
                shot.save(out + (dark ? "/table_view_end_dark.png" : "/table_view_end_light.png")));
    }
    // The theme is shared by the whole program, so it goes back to light after the dark pass.
    fluent::setTheme(fluent::ThemeMode::Light);
}

QTEST_MAIN(tst_TableView)
#include "tst_table_view.moc"

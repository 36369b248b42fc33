/*
 * Checks that a fluent::ComboBox finds and draws a label for rows that have text only under the
 * edit role, and that its open list has a rounded outline. The label tests feed it small models
 * and compare both the returned strings and the painted pixels with those of a model using the
 * display role. The shape tests share open_list(), and must stop if it failed. They also depend on
 * two program-wide settings, the theme and the compositor override, which
 * listShapeWithoutCompositor() resets at its end.
 */
#include "fluent/combo_box.h"
#include "fluent/icon.h"
#include "fluent/motion.h"
#include "fluent/theme.h"

#include "floating_popup.h"

#include <QAbstractItemView>
#include <QAbstractListModel>
#include <QPainter>
#include <QStandardItemModel>
#include <QtTest>

namespace {

// Rows named only under the edit role, like the editor dialog's mark model:
// EditRole = label, DecorationRole = icon, UserRole = value, DisplayRole = nothing.
class EditRoleModel : public QAbstractListModel {
public:
    // Holds the icon's enum value instead of a QIcon, since kMarks is built during static
    // initialisation, before the application object exists. data() makes the QIcon when it is
    // asked for.
    struct Row {
        QString label;
        fluent::Icon icon;
        int value;
    };

    EditRoleModel(QList<Row> rows, QObject *parent = nullptr)
        : QAbstractListModel(parent)
        , m_rows(std::move(rows)) {}

    int rowCount(const QModelIndex &parent = {}) const override {
        // A flat list: rows exist only under the invalid root index, and a row has no children.
        return parent.isValid() ? 0 : int(m_rows.size());
    }

    QVariant data(const QModelIndex &index, int role) const override {
        if (!index.isValid() || index.row() >= m_rows.size())
            return {};
        const Row &row = m_rows.at(index.row());
        switch (role) {
        case Qt::EditRole:
            return row.label;
        case Qt::DecorationRole:
            return fluent::icon(row.icon);
        case Qt::UserRole:
            return row.value;
        // Qt::DisplayRole ends up here too, which is the purpose of this model: a combo box that
        // reads only that role finds no text.
        default:
            return {};
        }
    }

private:
    QList<Row> m_rows;
};

// One row with chosen display and edit values, to pin down which one wins.
class TwoRoleModel : public QAbstractListModel {
public:
    // Takes QVariants so that a role can be absent (invalid) as well as present but empty;
    // labelRule_data() uses both.
    TwoRoleModel(QVariant display, QVariant edit)
        : m_display(std::move(display))
        , m_edit(std::move(edit)) {}
    int rowCount(const QModelIndex &parent = {}) const override { return parent.isValid() ? 0 : 1; }
    QVariant data(const QModelIndex &index, int role) const override {
        if (!index.isValid())
            return {};
        // Roles other than these two give an invalid value, so the label can come from nowhere
        // else.
        return role == Qt::DisplayRole ? m_display : role == Qt::EditRole ? m_edit : QVariant();
    }

private:
    QVariant m_display;
    QVariant m_edit;
};

// No value equals its row number (row 2 holds -1, row 3 holds -2), so mistaking one for the other
// fails a comparison.
const QList<EditRoleModel::Row> kMarks = {
    {QStringLiteral("安全"), fluent::Icon::Success, 1},
    {QStringLiteral("未知"), fluent::Icon::Warning, 0},
    {QStringLiteral("不安全"), fluent::Icon::Error, -1},
    {QStringLiteral("未记录"), fluent::Icon::Information, -2},
};

// The same rows with their labels under the display role, as Qt's combo box expects.
QStandardItemModel *displayRoleModel(const QList<EditRoleModel::Row> &rows, QObject *parent) {
    // appendRow() hands each item to the model, and the model belongs to `parent`, so the caller
    // deletes nothing.
    auto *model = new QStandardItemModel(parent);
    for (const auto &row : rows) {
        auto *item = new QStandardItem(fluent::icon(row.icon), row.label);
        item->setData(row.value, Qt::UserRole);
        model->appendRow(item);
    }
    return model;
}

// Paints one list row through the view's own delegate without opening the list. The fixed
// rectangle and icon size and the transparent background make the images of different combo boxes
// comparable pixel by pixel.
QImage paintPopupRow(const fluent::ComboBox &combo, int row) {
    QStyleOptionViewItem option;
    option.initFrom(combo.view());
    option.rect = QRect(0, 0, 200, 34);
    option.font = combo.view()->font();
    option.decorationSize = QSize(16, 16);
    QImage image(option.rect.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    combo.view()->itemDelegate()->paint(&p, option, combo.model()->index(row, 0));
    return image;
}

// Shows a combo box of the marks in `window` in `theme` and opens its list; `popup` is the
// list's window.
void open_list(fluent::ThemeMode theme, QWidget &window, fluent::ComboBox *&combo,
               QWidget *&popup) {
    fluent::setTheme(theme); // installs the style sheet that rounds the list
    // Owned by `window`, and the model by the combo box, so both go when the caller's window
    // leaves scope.
    combo = new fluent::ComboBox(&window);
    combo->setModel(new EditRoleModel(kMarks, combo));
    window.resize(300, 200);
    window.show();
    // A failing check returns from this helper only, not from the test, and may leave `popup`
    // null. Callers therefore test currentTestFailed() before using it.
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    combo->showPopup();
    popup = combo->view()->window();
    QTRY_VERIFY(popup->isVisible());
}

} // namespace

class tst_ComboBox : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void labelsFromEditRoleModel();
    void labelRule_data();
    void labelRule();
    void editRoleLabelsAreShown();
    void sizeHintFitsLongestLabel();
    void openListHasRoundCorners();
    void listShapeWithoutCompositor_data();
    void listShapeWithoutCompositor();
};

void tst_ComboBox::initTestCase() {
    fluent::motion::setEnabled(false);
}

void tst_ComboBox::labelsFromEditRoleModel() {
    fluent::ComboBox combo;
    auto *model = new EditRoleModel(kMarks, &combo);
    combo.setModel(model);
    QCOMPARE(combo.count(), 4);
    for (int row = 0; row < kMarks.size(); ++row)
        QCOMPARE(combo.itemLabel(row), kMarks.at(row).label);
    // Rows just outside the range, 4 of 4 and -1, give an empty string.
    QCOMPARE(combo.itemLabel(4), QString());
    QCOMPARE(combo.itemLabel(-1), QString());

    combo.setCurrentIndex(3);
    QCOMPARE(combo.currentLabel(), QStringLiteral("未记录"));
    QCOMPARE(combo.currentData(Qt::UserRole), QVariant(-2));
    combo.setCurrentIndex(2);
    QCOMPARE(combo.currentLabel(), QStringLiteral("不安全"));
    // The value must come back as the int that the model stores, not as text that merely converts
    // to -1.
    QCOMPARE(combo.currentData(Qt::UserRole).typeId(), QMetaType::Int);
    QCOMPARE(combo.currentData(Qt::UserRole).toInt(), -1);
    QVERIFY(!combo.itemIcon(2).isNull());

    // With no row chosen, the current label is empty and not that of the previous row.
    combo.setCurrentIndex(-1);
    QCOMPARE(combo.currentLabel(), QString());
}

void tst_ComboBox::labelRule_data() {
    QTest::addColumn<QVariant>("display");
    QTest::addColumn<QVariant>("edit");
    QTest::addColumn<QString>("label");

    QTest::newRow("display wins") << QVariant(QStringLiteral("shown"))
                                  << QVariant(QStringLiteral("edited")) << QStringLiteral("shown");
    // An empty display text counts as missing, just like an invalid one in the next row, and the
    // edit text is used.
    QTest::newRow("empty display")
        << QVariant(QString()) << QVariant(QStringLiteral("edited")) << QStringLiteral("edited");
    QTest::newRow("no display") << QVariant() << QVariant(QStringLiteral("edited"))
                                << QStringLiteral("edited");
    QTest::newRow("display only") << QVariant(QStringLiteral("shown")) << QVariant()
                                  << QStringLiteral("shown");
    // An edit value that is not a string is converted: 42 becomes "42".
    QTest::newRow("numeric edit") << QVariant() << QVariant(42) << QStringLiteral("42");
    QTest::newRow("neither") << QVariant() << QVariant() << QString();
}

void tst_ComboBox::labelRule() {
    QFETCH(QVariant, display);
    QFETCH(QVariant, edit);
    QFETCH(QString, label);

    // Declared before the combo box, so it is destroyed after it; setModel() does not take
    // ownership.
    TwoRoleModel model(display, edit);
    fluent::ComboBox combo;
    combo.setModel(&model);
    combo.setCurrentIndex(0);
    QCOMPARE(combo.itemLabel(0), label);
    QCOMPARE(combo.currentLabel(), label);
    // The same rule has to hold for all three ways to a label: by row, for the current row, and
    // straight from a model index.
    QCOMPARE(fluent::ComboBox::labelOf(model.index(0, 0)), label);
}

// What is drawn, for the chosen row and for the rows of the list, is the same
// as for a model that gives its labels under the display role; and it is not
// what a row without a label looks like.
void tst_ComboBox::editRoleLabelsAreShown() {
    fluent::ComboBox viaEdit;
    viaEdit.setModel(new EditRoleModel(kMarks, &viaEdit));
    fluent::ComboBox viaDisplay;
    viaDisplay.setModel(displayRoleModel(kMarks, &viaDisplay));
    // The control case: the same icons and values without labels. If its image matched the others,
    // the comparisons would pass without any label being drawn.
    QList<EditRoleModel::Row> unnamed = kMarks;
    for (auto &row : unnamed)
        row.label.clear();
    fluent::ComboBox blank;
    blank.setModel(new EditRoleModel(unnamed, &blank));

    // Equal size and equal current row leave the label as the one thing that can make the grabbed
    // images differ.
    for (fluent::ComboBox *combo : {&viaEdit, &viaDisplay, &blank}) {
        combo->resize(180, 32);
        combo->setCurrentIndex(2);
    }
    const QImage chosen = viaEdit.grab().toImage();
    QCOMPARE(chosen, viaDisplay.grab().toImage());
    QVERIFY(chosen != blank.grab().toImage());

    for (int row = 0; row < kMarks.size(); ++row) {
        const QImage listed = paintPopupRow(viaEdit, row);
        QCOMPARE(listed, paintPopupRow(viaDisplay, row));
        QVERIFY(listed != paintPopupRow(blank, row));
    }
}

void tst_ComboBox::sizeHintFitsLongestLabel() {
    const QString longest = QStringLiteral("A rather long label for one of the rows");
    fluent::ComboBox combo;
    combo.setModel(new EditRoleModel(
        {{QStringLiteral("short"), fluent::Icon::Success, 1}, {longest, fluent::Icon::Warning, 2}},
        &combo));
    // Counts only the text and the icon. The box also needs room for its padding and arrow, so the
    // hint must be strictly wider. The long label is in the second row, so measuring the first row
    // would not be enough.
    const int needed = combo.fontMetrics().horizontalAdvance(longest) + combo.iconSize().width();
    QVERIFY2(combo.sizeHint().width() > needed,
             qPrintable(QStringLiteral("%1 <= %2").arg(combo.sizeHint().width()).arg(needed)));
    QVERIFY(combo.sizeHint().height() >= 32);
}

// The open list's window paints nothing outside the list's rounded frame: no
// square panel shows at its corners.
void tst_ComboBox::openListHasRoundCorners() {
    QWidget window;
    fluent::ComboBox *combo = nullptr;
    QWidget *popup = nullptr;
    open_list(fluent::ThemeMode::Light, window, combo, popup);
    if (QTest::currentTestFailed())
        return;

    const QImage image = popup->grab().toImage();
    const int right = image.width() - 1;
    const int bottom = image.height() - 1;
    for (const QPoint corner :
         {QPoint(0, 0), QPoint(right, 0), QPoint(0, bottom), QPoint(right, bottom)})
        QCOMPARE(qAlpha(image.pixel(corner)), 0);
    // An opaque centre shows that the list was painted at all; an entirely transparent image would
    // also pass the corner checks.
    QCOMPARE(qAlpha(image.pixel(right / 2, bottom / 2)), 255);
    combo->hidePopup();
}

void tst_ComboBox::listShapeWithoutCompositor_data() {
    QTest::addColumn<bool>("composited");
    QTest::newRow("no compositor") << false;
    QTest::newRow("compositor") << true;
}

// Where no compositor blends the transparent corners of the list's window they
// would show black, so there the window is cut to the rounded shape, and is
// opaque wherever the cut lets it show.
void tst_ComboBox::listShapeWithoutCompositor() {
    QFETCH(bool, composited);
    // Replaces the detected state, so both cases can be tested on any desktop. It is set before
    // open_list() creates the combo box and its popup.
    fluent::detail::setPopupsComposited(composited);
    QWidget window;
    fluent::ComboBox *combo = nullptr;
    QWidget *popup = nullptr;
    open_list(fluent::ThemeMode::Dark, window, combo, popup);
    if (QTest::currentTestFailed())
        return;

    const QRegion mask = popup->mask();
    // An empty mask here means that none was set: the transparent corners are left to the
    // compositor.
    if (composited) {
        QVERIFY(mask.isEmpty());
    } else {
        const QImage image = popup->grab().toImage().convertToFormat(QImage::Format_ARGB32);
        const int right = popup->width() - 1;
        const int bottom = popup->height() - 1;
        for (const QPoint corner :
             {QPoint(0, 0), QPoint(right, 0), QPoint(0, bottom), QPoint(right, bottom)})
            QVERIFY(!mask.contains(corner));
        // The middles of the top and left edges must remain, so the cut takes off the corners and
        // not a whole border row or column.
        QVERIFY(mask.contains(QPoint(right / 2, 0)));
        QVERIFY(mask.contains(QPoint(0, bottom / 2)));
        // A region iterates as rectangles that together cover it, so this visits each pixel the
        // mask leaves visible. A partly transparent one would have nothing to blend with.
        for (const QRect &r : mask) {
            for (int y = r.top(); y <= r.bottom(); ++y)
                for (int x = r.left(); x <= r.right(); ++x)
                    QCOMPARE(qAlpha(image.pixel(x, y)), 255);
        }
    }
    combo->hidePopup();
    // nullopt removes the override. It and the theme are shared by the whole program and would
    // otherwise outlast this row.
    fluent::detail::setPopupsComposited(std::nullopt);
    fluent::setTheme(fluent::ThemeMode::Light);
}

QTEST_MAIN(tst_ComboBox)
#include "tst_combo_box.moc"

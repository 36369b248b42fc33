// The read-only look of the layer's line edit: no box, a dashed outline, no accent edge when
// focused, in both themes, also when made read-only after it was shown; its text can still
// be selected.

#include "fluent/line_edit.h"
#include "fluent/motion.h"
#include "fluent/theme.h"

#include <QVBoxLayout>
#include <QtTest>

using namespace fluent;

Q_DECLARE_METATYPE(fluent::ThemeMode)

namespace {

// Whether a pixel of the field's lower edge has the accent's colour.
bool accentEdge(QWidget *field) {
    const QImage image = field->grab().toImage().convertToFormat(QImage::Format_RGB32);
    const QColor accent = palette().accent(AccentRole::Fill);
    for (int y = image.height() - 3; y < image.height(); ++y) {
        const QColor c = image.pixelColor(image.width() / 2, y);
        if (qAbs(c.red() - accent.red()) + qAbs(c.green() - accent.green()) +
                qAbs(c.blue() - accent.blue()) <
            30)
            return true;
    }
    return false;
}

// The field's fill near its right end, as it shows over the window.
QColor fill(QWidget *field) {
    const QPoint at =
        field->mapTo(field->window(), QPoint(field->width() - 6, field->height() / 2));
    return field->window()->grab().toImage().pixelColor(at);
}

// The window just left of the field: what shows through where the field has no fill.
QColor beside(QWidget *field) {
    const QPoint at = field->mapTo(field->window(), QPoint(-3, field->height() / 2));
    return field->window()->grab().toImage().pixelColor(at);
}

// How often the colour changes along the field's top edge, corners left out: a solid edge
// does not, a dashed one many times.
int edgeBreaks(QWidget *field) {
    const QRect area(field->mapTo(field->window(), QPoint()), field->size());
    const QImage image =
        field->window()->grab(area).toImage().convertToFormat(QImage::Format_RGB32);
    int breaks = 0;
    for (int x = 8; x < image.width() - 8; ++x)
        breaks += qAbs(qGray(image.pixel(x, 0)) - qGray(image.pixel(x - 1, 0))) > 12;
    return breaks;
}

} // namespace

class tst_LineEdit : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void readOnlyLook_data();
    void readOnlyLook();
};

void tst_LineEdit::initTestCase() {
    motion::setEnabled(false);
}

void tst_LineEdit::readOnlyLook_data() {
    QTest::addColumn<ThemeMode>("mode");
    QTest::newRow("light") << ThemeMode::Light;
    QTest::newRow("dark") << ThemeMode::Dark;
}

void tst_LineEdit::readOnlyLook() {
    QFETCH(ThemeMode, mode);
    setTheme(mode);
    QWidget window;
    auto *editable = new LineEdit(QStringLiteral("可编辑"), &window);
    auto *fixed = new LineEdit(QStringLiteral("a1b2c3"), &window);
    auto *layout = new QVBoxLayout(&window);
    layout->addWidget(editable);
    layout->addWidget(fixed);
    window.show();
    window.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&window));

    // Both look alike while both are editable and unfocused; read-only changes the look at once.
    if (QWidget *focused = QApplication::focusWidget())
        focused->clearFocus();
    QCOMPARE(fill(fixed), fill(editable));
    QCOMPARE(edgeBreaks(fixed), 0);
    fixed->setReadOnly(true);
    // No box of its own (a box, lighter or darker, reads as a field to type in) but a dashed
    // outline, in either theme.
    QCOMPARE(fill(fixed), beside(fixed));
    QVERIFY(fill(editable) != beside(editable));
    QVERIFY2(edgeBreaks(fixed) >= 10, qPrintable(QString::number(edgeBreaks(fixed))));

    editable->setFocus();
    QTRY_VERIFY(editable->hasFocus());
    QVERIFY(accentEdge(editable));
    fixed->setFocus();
    QTRY_VERIFY(fixed->hasFocus());
    QVERIFY(!accentEdge(fixed));

    // Still selectable and copyable.
    QTest::keyClick(fixed, Qt::Key_A, Qt::ControlModifier);
    QCOMPARE(fixed->selectedText(), QStringLiteral("a1b2c3"));
    QTest::keyClicks(fixed, QStringLiteral("x"));
    QCOMPARE(fixed->text(), QStringLiteral("a1b2c3"));

    // Editable again, it looks editable again.
    fixed->setReadOnly(false);
    QVERIFY(accentEdge(fixed));
    setTheme(ThemeMode::Light);
}

QTEST_MAIN(tst_LineEdit)
#include "tst_line_edit.moc"

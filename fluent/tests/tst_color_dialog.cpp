// The colour chooser: its fields stay in step, and it reports the chosen
// colour once on confirmation and never on cancel.

#include "fluent/color_dialog.h"
#include "fluent/motion.h"

#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTimer>
#include <QtTest>

using namespace fluent;

class tst_ColorDialog : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { motion::setEnabled(false); }
    void init();
    void cleanup();

    void startsWithGivenColor();
    void fieldsStayInStep_data();
    void fieldsStayInStep();
    void unfinishedHexGivesWay();
    void fieldAndSliderPickColor();
    void colorChangedOnceOnConfirm();
    void nothingOnCancel_data();
    void nothingOnCancel();

private:
    // The dialog's inner widgets. The dialog owns them, so a Parts must not be used after its
    // dialog is gone.
    struct Parts {
        QLineEdit *hex;
        QSpinBox *red;
        QSpinBox *green;
        QSpinBox *blue;
        QWidget *field;
        QWidget *slider;
    };
    // Finds the widgets by object name, so renaming one in the dialog yields a null pointer here.
    // startsWithGivenColor() checks that they were all found; the other tests use them directly.
    static Parts parts(ColorDialog &d) {
        return {d.findChild<QLineEdit *>("hexEdit"),
                d.findChild<QSpinBox *>("redSpinBox"),
                d.findChild<QSpinBox *>("greenSpinBox"),
                d.findChild<QSpinBox *>("blueSpinBox"),
                d.findChild<QWidget *>("hueSaturationField"),
                d.findChild<QWidget *>("brightnessSlider")};
    }
    // Builds a colour from the spin boxes alone, to be compared with what the dialog itself
    // reports.
    static QColor shown(const Parts &p) {
        return QColor(p.red->value(), p.green->value(), p.blue->value());
    }

    QWidget *window = nullptr;
};

// Waits for the window to be active and not merely visible, because several tests depend on
// keyboard focus: typing, leaving the hex field, and sending Escape to the focus widget.
void tst_ColorDialog::init() {
    window = new QWidget;
    window->resize(800, 600);
    window->show();
    window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(window));
}

void tst_ColorDialog::cleanup() {
    delete window;
    window = nullptr;
}

void tst_ColorDialog::startsWithGivenColor() {
    ColorDialog dialog(QColor(0x00, 0x78, 0xD4), QString(), window);
    const Parts p = parts(dialog);
    QVERIFY(p.hex && p.red && p.green && p.blue && p.field && p.slider);
    QCOMPARE(dialog.color(), QColor(0x00, 0x78, 0xD4));
    QCOMPARE(dialog.oldColor(), QColor(0x00, 0x78, 0xD4));
    QCOMPARE(p.hex->text(), QStringLiteral("#0078D4"));
    QCOMPARE(shown(p), QColor(0x00, 0x78, 0xD4));
}

void tst_ColorDialog::fieldsStayInStep_data() {
    QTest::addColumn<QString>("hexTyped"); // empty: change the spin boxes instead
    // In the three channel columns -1 means that the spin box is left alone.
    QTest::addColumn<int>("red");
    QTest::addColumn<int>("green");
    QTest::addColumn<int>("blue");
    QTest::addColumn<QColor>("expected");
    QTest::addColumn<QString>("expectedHex");

    // Typed text stays as it was typed: lower case is kept here, and the next row gets no # added.
    // Only a change made elsewhere rewrites the field, as # and upper-case digits.
    QTest::newRow("hex with #") << "#12ab34" << -1 << -1 << -1 << QColor(0x12, 0xAB, 0x34)
                                << "#12ab34";
    QTest::newRow("hex without #")
        << "C0FFEE" << -1 << -1 << -1 << QColor(0xC0, 0xFF, 0xEE) << "C0FFEE";
    QTest::newRow("hex black") << "#000000" << -1 << -1 << -1 << QColor(Qt::black) << "#000000";
    // Only red changes: 200 is C8, and 78 and D4 remain from the starting colour.
    QTest::newRow("red spin") << "" << 200 << -1 << -1 << QColor(200, 0x78, 0xD4) << "#C878D4";
    QTest::newRow("all spins") << "" << 1 << 2 << 3 << QColor(1, 2, 3) << "#010203";
    QTest::newRow("grey by spins") << "" << 128 << 128 << 128 << QColor(128, 128, 128) << "#808080";
}

void tst_ColorDialog::fieldsStayInStep() {
    QFETCH(QString, hexTyped);
    QFETCH(int, red);
    QFETCH(int, green);
    QFETCH(int, blue);
    QFETCH(QColor, expected);
    QFETCH(QString, expectedHex);

    ColorDialog dialog(QColor(0x00, 0x78, 0xD4), QStringLiteral("Pick"), window);
    dialog.open();
    const Parts p = parts(dialog);
    if (!hexTyped.isEmpty()) {
        // Selects the present text so that the first typed character replaces it.
        p.hex->selectAll();
        QTest::keyClicks(p.hex, hexTyped);
    } else {
        // The boxes are set one after another, so the dialog passes through mixed colours, such as
        // (1, 2, 0xD4) before (1, 2, 3). Each step must leave the other two channels as they are.
        for (auto [spin, value] : {std::pair{p.red, red}, {p.green, green}, {p.blue, blue}})
            if (value >= 0)
                spin->setValue(value);
    }
    QCOMPARE(dialog.color(), expected);
    QCOMPARE(shown(p), expected);
    QCOMPARE(p.hex->text(), expectedHex);
    // The old colour remains the one passed to the constructor, whatever is picked later.
    QCOMPARE(dialog.oldColor(), QColor(0x00, 0x78, 0xD4));
}

void tst_ColorDialog::unfinishedHexGivesWay() {
    ColorDialog dialog(QColor(10, 20, 30), QString(), window);
    dialog.open();
    const Parts p = parts(dialog);
    p.hex->setFocus();
    p.hex->selectAll();
    QTest::keyClicks(p.hex, QStringLiteral("#12zz")); // the validator drops the letters
    QCOMPARE(p.hex->text(), QStringLiteral("#12"));
    // Two digits are not yet a colour, so the dialog keeps the one it had.
    QCOMPARE(dialog.color(), QColor(10, 20, 30));
    p.red->setFocus(); // leaving the field restores the colour in force
    // 10, 20 and 30 are 0A, 14 and 1E in hex.
    QCOMPARE(p.hex->text(), QStringLiteral("#0A141E"));
}

void tst_ColorDialog::fieldAndSliderPickColor() {
    // White has full brightness, which the click on the plane leaves alone; that is why the picked
    // colour's value is expected to be 255.
    ColorDialog dialog(QColor(Qt::white), QString(), window);
    dialog.open();
    const Parts p = parts(dialog);

    // Top of the plane is full saturation; its middle is about cyan.
    QTest::mouseClick(p.field, Qt::LeftButton, {}, QPoint(p.field->width() / 2, 2));
    const QColor picked = dialog.color();
    QVERIFY2(qAbs(picked.hsvHue() - 180) <= 3, qPrintable(picked.name()));
    QCOMPARE(picked.hsvSaturation(), 255);
    QCOMPARE(picked.value(), 255);
    QCOMPARE(shown(p), picked);
    QCOMPARE(p.hex->text(), picked.name().toUpper());

    // Brightness down to black and back up: the hue survives black.
    p.slider->setFocus();
    // Black has no hue or saturation of its own. Getting exactly `picked` back after End therefore
    // requires the dialog to remember both apart from the RGB colour.
    QTest::keyClick(p.slider, Qt::Key_Home);
    QCOMPARE(dialog.color(), QColor(Qt::black));
    QCOMPARE(p.hex->text(), QStringLiteral("#000000"));
    QTest::keyClick(p.slider, Qt::Key_End);
    QCOMPARE(dialog.color(), picked);
}

// Changing a field must not emit colorChanged; the single signal comes with the confirmation and
// carries the final colour, red with its green raised to 128.
void tst_ColorDialog::colorChangedOnceOnConfirm() {
    ColorDialog dialog(QColor(Qt::red), QString(), window);
    QSignalSpy changed(&dialog, &ColorDialog::colorChanged);
    // exec() blocks until the dialog closes, so the edit and the click are queued to run inside
    // its event loop.
    QTimer::singleShot(0, &dialog, [&] {
        parts(dialog).green->setValue(128);
        QTest::mouseClick(dialog.yesButton(), Qt::LeftButton);
    });
    QCOMPARE(dialog.exec(), int(QDialog::Accepted));
    QCOMPARE(changed.count(), 1);
    QCOMPARE(changed.at(0).at(0).value<QColor>(), QColor(255, 128, 0));
    QCOMPARE(dialog.color(), QColor(255, 128, 0));
}

void tst_ColorDialog::nothingOnCancel_data() {
    QTest::addColumn<bool>("byEscape");
    QTest::newRow("cancel button") << false;
    QTest::newRow("escape") << true;
}

// The blue box is changed first, so there is a pending colour that could be reported by mistake.
// Escape goes to whichever widget has the focus and must reach the dialog from there.
void tst_ColorDialog::nothingOnCancel() {
    QFETCH(bool, byEscape);
    ColorDialog dialog(QColor(Qt::red), QString(), window);
    QSignalSpy changed(&dialog, &ColorDialog::colorChanged);
    QTimer::singleShot(0, &dialog, [&] {
        parts(dialog).blue->setValue(99);
        if (byEscape)
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        else
            QTest::mouseClick(dialog.cancelButton(), Qt::LeftButton);
    });
    QCOMPARE(dialog.exec(), int(QDialog::Rejected));
    QCOMPARE(changed.count(), 0);
}

QTEST_MAIN(tst_ColorDialog)
#include "tst_color_dialog.moc"

/*
 * Tests that a change of theme or accent colour reaches widgets that already exist. It compares
 * the theme's colours with the application palette, with a plain Qt line edit, and with pixels
 * grabbed from the library's own widgets. Since theme and accent are shared by the whole program,
 * they are set back before each test, and the expected signal counts rely on that start.
 * Animations are off throughout, so that colours have their final value at once.
 */
#include "fluent/combo_box.h"
#include "fluent/line_edit.h"
#include "fluent/motion.h"
#include "fluent/push_button.h"
#include "fluent/theme.h"

#include <QApplication>
#include <QLineEdit>
#include <QStringListModel>
#include <QVBoxLayout>
#include <QtTest>

using fluent::AccentRole;
using fluent::ColorRole;
using fluent::Theme;
using fluent::ThemeMode;

Q_DECLARE_METATYPE(ThemeMode)

namespace {

// Counts the paint events a widget receives.
class PaintCounter : public QObject {
public:
    // Set back to 0 by the test once the paints it doesn't want to count are over.
    int paints = 0;

protected:
    bool eventFilter(QObject *, QEvent *event) override {
        if (event->type() == QEvent::Paint)
            ++paints;
        return false;
    }
};

// Compares channel by channel and ignores alpha. The small default tolerance takes up rounding
// from blending; a large one, negated, asks for a clearly different colour.
bool near(const QColor &a, const QColor &b, int tolerance = 3) {
    return qAbs(a.red() - b.red()) <= tolerance && qAbs(a.green() - b.green()) <= tolerance &&
           qAbs(a.blue() - b.blue()) <= tolerance;
}

// Theme colours may be stored in another QColor format than palette colours: compare values.
QString hex(const QColor &c) {
    // This format includes alpha, so two colours that differ just in opacity don't compare equal.
    return c.name(QColor::HexArgb);
}

QString describe(const QColor &actual, const QColor &expected) {
    return QStringLiteral("%1, expected %2").arg(actual.name(), expected.name());
}

} // namespace

class tst_ThemeApplication : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void standardWidgetsTakeModeAndAccent_data();
    void standardWidgetsTakeModeAndAccent();
    void textFieldFocusEdgeIsAccent();
    void visibleWidgetsRepaintWithoutHover();
};

void tst_ThemeApplication::initTestCase() {
    fluent::motion::setEnabled(false);
}

// Runs before each data row too. A row that starts from light and the default accent can tell
// exactly which signals its own change must cause.
void tst_ThemeApplication::init() {
    fluent::setTheme(ThemeMode::Light);
    fluent::setThemeColor(Theme::defaultAccent());
}

void tst_ThemeApplication::standardWidgetsTakeModeAndAccent_data() {
    QTest::addColumn<ThemeMode>("mode");
    QTest::addColumn<QColor>("accent");
    QTest::addColumn<bool>("dark");
    // Mode and accent set one after the other, or both in one restyle (as at start).
    QTest::addColumn<bool>("together");

    const struct {
        const char *name;
        ThemeMode mode;
        QColor accent;
        bool dark;
    } rows[] = {
        {"light, default accent", ThemeMode::Light, Theme::defaultAccent(), false},
        {"dark, default accent", ThemeMode::Dark, Theme::defaultAccent(), true},
        {"dark, green", ThemeMode::Dark, QColor(0x10, 0x89, 0x3E), true},
        {"light, orange", ThemeMode::Light, QColor(0xCA, 0x50, 0x10), false},
    };
    // Runs the four combinations twice, so both ways of setting them must lead to the same
    // colours.
    for (const bool together : {false, true}) {
        for (const auto &row : rows) {
            QTest::addRow("%s%s", row.name, together ? ", together" : "")
                << row.mode << row.accent << row.dark << together;
        }
    }
}

void tst_ThemeApplication::standardWidgetsTakeModeAndAccent() {
    QFETCH(ThemeMode, mode);
    QFETCH(QColor, accent);
    QFETCH(bool, dark);
    QFETCH(bool, together);

    // Built before the switch: it must follow, not keep what it started with.
    QWidget window; // gives the translucent field a ground to be composed over
    window.setAutoFillBackground(true);
    window.resize(220, 50);
    // Qt's own line edit, not the library's, to show that the theme also reaches standard widgets.
    QLineEdit edit(QStringLiteral("text"), &window);
    edit.setGeometry(10, 10, 200, 33);

    // The spies are made after init has set the theme back, so those signals are not counted.
    QSignalSpy changed(Theme::instance(), &Theme::changed);
    QSignalSpy modeChanged(Theme::instance(), &Theme::modeChanged);
    QSignalSpy accentChanged(Theme::instance(), &Theme::accentChanged);
    if (together) {
        fluent::setThemeAndColor(mode, accent);
    } else {
        fluent::setTheme(mode);
        fluent::setThemeColor(accent);
    }
    // One signal per call, even if the call changes nothing: light with the default accent, set in
    // two calls, still gives 2 here but 0 for mode and accent. Those two signals come only with a
    // new value.
    QCOMPARE(changed.count(), together ? 1 : 2);
    QCOMPARE(modeChanged.count(), mode == ThemeMode::Light ? 0 : 1);
    QCOMPARE(accentChanged.count(), accent == Theme::defaultAccent() ? 0 : 1);

    const Theme *theme = Theme::instance();
    QCOMPARE(theme->isDark(), dark);
    const QPalette app = QApplication::palette();
    QCOMPARE(hex(app.color(QPalette::Window)), hex(theme->color(ColorRole::WindowBackground)));
    QCOMPARE(hex(app.color(QPalette::Highlight)), hex(theme->accentColor(AccentRole::Fill)));

    // The edit was built under the old theme, so its palette has the new colours only if the
    // change was passed on to it.
    const QPalette p = edit.palette();
    QCOMPARE(hex(p.color(QPalette::Highlight)), hex(theme->accentColor(AccentRole::Fill)));
    QCOMPARE(hex(p.color(QPalette::Text)), hex(theme->color(ColorRole::TextPrimary)));
    // Dark mode: light text on dark ground; light mode the other way round.
    QCOMPARE(app.color(QPalette::Text).lightness() > app.color(QPalette::Base).lightness(), dark);
    QCOMPARE(app.color(QPalette::WindowText).lightness() > app.color(QPalette::Window).lightness(),
             dark);

    // What is drawn, too: the field's inside (away from the text) is dark in
    // dark mode and light in light mode.
    const QImage shot = window.grab(edit.geometry()).toImage();
    // Near the right end at half height, where the short text at the left does not reach.
    const QColor inside = shot.pixelColor(shot.width() - 20, shot.height() / 2);
    // Lightness runs from 0 to 255. The wide gap between the limits makes a half-switched grey
    // fail in both modes.
    QVERIFY2(dark ? inside.lightness() < 90 : inside.lightness() > 200, qPrintable(inside.name()));
}

void tst_ThemeApplication::textFieldFocusEdgeIsAccent() {
    QWidget window;
    auto *layout = new QVBoxLayout(&window);
    auto *focused = new fluent::LineEdit;
    auto *other = new fluent::LineEdit;
    layout->addWidget(focused);
    layout->addWidget(other);
    window.resize(300, 120);
    window.show();
    window.activateWindow();
    // Keyboard focus is given only in an active window, so hasFocus below could not become true
    // without this wait.
    QVERIFY(QTest::qWaitForWindowActive(&window));
    focused->setFocus();
    QTRY_VERIFY(focused->hasFocus());
    QVERIFY(focused->height() >= 33);

    // The second colour checks that the edge follows a new accent while the field keeps its focus.
    for (const QColor &accent : {Theme::defaultAccent(), QColor(0xC2, 0x39, 0xB3)}) {
        fluent::setThemeColor(accent);
        const QColor fill = Theme::instance()->accentColor(AccentRole::Fill);
        const QImage a = focused->grab().toImage();
        // The middle of the lowest pixel row, where a focused field draws its accent line.
        const QColor edge = a.pixelColor(a.width() / 2, a.height() - 1);
        QVERIFY2(near(edge, fill), qPrintable(describe(edge, fill)));
        const QImage b = other->grab().toImage();
        const QColor quiet = b.pixelColor(b.width() / 2, b.height() - 1);
        // The unfocused field must differ from the accent by more than 40 in at least one channel,
        // so a faint accent tint would fail too.
        QVERIFY2(!near(quiet, fill, 40), qPrintable(quiet.name()));
    }
}

// A theme switch must show at once on widgets already on screen, not on the
// next hover or resize.
void tst_ThemeApplication::visibleWidgetsRepaintWithoutHover() {
    QWidget window;
    auto *layout = new QVBoxLayout(&window);
    auto *button = new fluent::PushButton(QStringLiteral("Button"));
    auto *combo = new fluent::ComboBox;
    // The combo box is made the model's parent, so the model is deleted with it.
    combo->setModel(new QStringListModel({QStringLiteral("One"), QStringLiteral("Two")}, combo));
    auto *edit = new fluent::LineEdit(QStringLiteral("text"));
    layout->addWidget(button);
    layout->addWidget(combo);
    layout->addWidget(edit);
    window.resize(300, 160);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    // A pixel of each widget's own fill, as composed over the window.
    const auto fillOf = [&window](QWidget *w) {
        return window.grab(w->geometry()).toImage().pixelColor(w->width() - 30, 4);
    };
    QList<QWidget *> widgets{button, combo, edit};
    // The counters are held by pointer because QObjects can't be copied or moved. Declared after
    // the window, they are destroyed first, and Qt then removes them as event filters.
    std::vector<std::unique_ptr<PaintCounter>> counters;
    QList<QColor> before;
    for (QWidget *w : widgets) {
        counters.push_back(std::make_unique<PaintCounter>());
        w->installEventFilter(counters.back().get());
        before << fillOf(w);
    }
    // Paints already asked for must not count as the theme's.
    QCoreApplication::processEvents();
    // Reset after the grabs above, since grabbing a widget sends it paint events as well.
    for (auto &c : counters)
        c->paints = 0;

    fluent::setTheme(ThemeMode::Dark);

    for (int i = 0; i < widgets.size(); ++i) {
        // The count has to be checked before fillOf grabs this widget, because the grab's own
        // paint event would satisfy it without any repaint on screen.
        QTRY_VERIFY2(counters[i]->paints > 0, widgets[i]->metaObject()->className());
        const QColor after = fillOf(widgets[i]);
        // A fill at lightness 250 has to end below 190, so a slight change of shade does not pass
        // as a switch to dark.
        QVERIFY2(after.lightness() < before[i].lightness() - 60,
                 qPrintable(describe(after, before[i])));
    }
}

QTEST_MAIN(tst_ThemeApplication)
#include "tst_theme_application.moc"

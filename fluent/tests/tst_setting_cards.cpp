/*
 * Drives setting cards with clicks, keys and calls, and checks that the control shown, the config
 * item in memory and the JSON file on disk agree. Most tests load a store from a temporary folder,
 * build a card on one of its items, act on one side and read the others back, while signal spies
 * count the changes so that a repeated one shows up. Later tests place cards in a group and check
 * heights, widths, texts and colours. Animation, theme and translator are shared by the whole
 * process, so a test that changes one relies on it being put back before the next.
 */
#include "fluent/color_dialog.h"
#include "fluent/color_setting_card.h"
#include "fluent/config.h"
#include "fluent/expand_layout.h"
#include "fluent/icon.h"
#include "fluent/motion.h"
#include "fluent/options_setting_card.h"
#include "fluent/radio_button.h"
#include "fluent/setting_card_group.h"
#include "fluent/switch_setting_card.h"
#include "fluent/theme.h"
#include "fluent/toggle_switch.h"
#include "fluent/translator.h"
#include "test_config.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>

namespace {

using testsupport::Scroll;
using testsupport::TestConfig;

// Tests use int(Scroll::X) as an index into these texts, so their order has to follow the enum's
// values.
const QStringList kScrollTexts{"None", "Constant speed", "Linear", "Quadratic", "Cosine"};

// Reads the file anew on each call, so a check sees what was really written and not the store's
// memory. A missing file, broken JSON or an absent group gives an empty object, whose values are
// undefined and match no expected value.
QJsonObject fileGroup(const QString &path, const QString &group) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(f.readAll()).object().value(group).toObject();
}

// A store read from a file in a temporary folder.
struct Fixture {
    // Declared first because `path` is built from it; being destroyed last, the folder also
    // outlives the store that uses it.
    QTemporaryDir dir;
    QString path = dir.filePath("config.json");
    TestConfig cfg;
    // `content` is JSON written with single quotes, which read better here.
    explicit Fixture(QByteArray content = {}) {
        // Without content no file is created, and the store then starts from its defaults.
        // colorCardChooser() depends on this to tell by the file's existence whether anything was
        // written.
        if (!content.isEmpty()) {
            QFile f(path);
            // Every single quote is replaced, so a text inside `content` cannot hold an
            // apostrophe. The file is closed at the end of this block, before load() reads it.
            if (f.open(QIODevice::WriteOnly))
                f.write(content.replace('\'', '"'));
        }
        cfg.load(path);
    }
};

} // namespace

// Slots ending in _data supply rows to the test of the same name, which runs once for each row;
// init() and cleanup() run around each of these runs.
class tst_SettingCards : public QObject {
    Q_OBJECT

private slots:
    // Lets geometry be checked right after a change. Tests about animation switch it on again
    // themselves.
    void init() { fluent::motion::setEnabled(false); }
    // Runs after a failed test too, so a dark theme left by followsTheme() does not reach the next
    // one.
    void cleanup() { fluent::setTheme(fluent::ThemeMode::Light); }

    void switchCard() {
        // Starts from false so that the first click has to produce true in the control, the item
        // and the file.
        Fixture fx("{'Personalize': {'SwitchAnimation': false}}");
        fluent::SwitchSettingCard card(fluent::icon(fluent::Icon::Scroll), "Animation",
                                       "Animate page switches", &fx.cfg.switch_animation);
        card.resize(500, card.sizeHint().height());
        card.show();
        QVERIFY(QTest::qWaitForWindowExposed(&card));
        fluent::ToggleSwitch *toggle = card.toggleSwitch();
        QVERIFY(!toggle->isChecked()); // the item's value when built
        QCOMPARE(toggle->text(), toggle->offText());

        QSignalSpy restart(&fx.cfg, &fluent::ConfigStore::restartRequired);
        QSignalSpy cardChanged(&card, &fluent::SwitchSettingCard::checkedChanged);
        QTest::mouseClick(toggle, Qt::LeftButton);
        QVERIFY(toggle->isChecked());
        QCOMPARE(toggle->text(), toggle->onText());
        QCOMPARE(fx.cfg.switch_animation.value(), QVariant(true));
        // Read straight after the click: the change is on disk by the time the click has been
        // handled.
        QCOMPARE(fileGroup(fx.path, "Personalize").value("SwitchAnimation"), QJsonValue(true));
        // One click must count as one change of the item, with one notice that a restart is
        // needed.
        QCOMPARE(restart.size(), 1);
        QCOMPARE(cardChanged.size(), 1);

        // Changed elsewhere: the card follows and writes nothing more.
        QVERIFY(fx.cfg.set(&fx.cfg.switch_animation, false));
        QVERIFY(!toggle->isChecked());
        // A change made through the store needs the restart notice just as one made by the user
        // does.
        QCOMPARE(restart.size(), 2);
        QCOMPARE(cardChanged.size(), 2);

        // The keyboard works as well as the mouse.
        toggle->setFocus();
        // Key events go to the toggle, which turns the value from false back to true.
        QTest::keyClick(toggle, Qt::Key_Space);
        QCOMPARE(fx.cfg.switch_animation.value(), QVariant(true));
    }

    // Overlapping slides end where the last one goes, as drawn without animation.
    void toggleSwitchAnimates() {
        // Built while animation is off, so its picture is the plain end state that the animated
        // switch has to reach.
        fluent::ToggleSwitch still;
        still.setChecked(true);
        still.show();
        QVERIFY(QTest::qWaitForWindowExposed(&still));
        const QImage expected = still.grab().toImage();

        // Switched on only after the reference picture was taken.
        fluent::motion::setEnabled(true);
        fluent::ToggleSwitch toggle;
        toggle.show();
        QVERIFY(QTest::qWaitForWindowExposed(&toggle));
        // No events are handled between the three calls, so each new slide starts before the
        // previous one has run.
        toggle.setChecked(true);
        toggle.setChecked(false);
        toggle.setChecked(true);
        // The animation needs the event loop, which the retrying comparison runs until the
        // pictures match pixel for pixel.
        QTRY_COMPARE(toggle.grab().toImage(), expected);
    }

    void optionsCard() {
        Fixture fx("{'Personalize': {'SmoothMode': 'Quadratic'}}");
        fluent::OptionsSettingCard card(&fx.cfg.smooth_mode, fluent::icon(fluent::Icon::Leaf),
                                        "Scrolling", "How views scroll", kScrollTexts);
        // Only the width is chosen here; the height stays the one the card has set for its closed
        // state.
        card.resize(500, card.height());
        card.show();
        QVERIFY(QTest::qWaitForWindowExposed(&card));
        QCOMPARE(card.currentIndex(), int(Scroll::Quadratic));
        QCOMPARE(card.currentText(), "Quadratic");
        QCOMPARE(card.radioButtons().size(), 5);
        QVERIFY(card.radioButtons().at(int(Scroll::Quadratic))->isChecked());

        // The radio buttons lie in the part that opens, and a click needs them visible. With
        // animation off they are there at once.
        card.setExpanded(true);
        QSignalSpy restart(&fx.cfg, &fluent::ConfigStore::restartRequired);
        QSignalSpy indexChanged(&card, &fluent::OptionsSettingCard::currentIndexChanged);
        fluent::RadioButton *linear = card.radioButtons().at(int(Scroll::Linear));
        QVERIFY(linear->isVisible());
        QTest::mouseClick(linear, Qt::LeftButton);
        QCOMPARE(fx.cfg.smooth_mode.valueAs<Scroll>(), Scroll::Linear);
        // The file holds the option's name, not its index.
        QCOMPARE(fileGroup(fx.path, "Personalize").value("SmoothMode"), QJsonValue("Linear"));
        QCOMPARE(card.currentText(), "Linear");
        QCOMPARE(restart.size(), 1);
        QCOMPARE(indexChanged.size(), 1);

        // Choosing the option already chosen changes and writes nothing.
        QTest::mouseClick(linear, Qt::LeftButton);
        // The count stays at the 1 reached by the first click.
        QCOMPARE(restart.size(), 1);

        // Changed elsewhere: the card follows.
        QVERIFY(fx.cfg.smooth_mode.setValue(int(Scroll::None)));
        // The value was set on the item itself, not through the store or the card, and the header
        // text still has to follow.
        QCOMPARE(card.currentText(), "None");
        QVERIFY(card.radioButtons().at(int(Scroll::None))->isChecked());
        // Only one option may be checked, so the former one has to be released when the choice
        // comes from outside.
        QVERIFY(!linear->isChecked());
        // Unlike ColorSettingCard::colorChanged in colorCard(), this signal counts outside changes
        // too: one click and one setValue() make 2.
        QCOMPARE(indexChanged.size(), 2);
    }

    // The theme-mode item of the store itself drives the theme notification.
    void optionsCardOnThemeMode() {
        Fixture fx;
        fluent::OptionsSettingCard card(&fx.cfg.themeMode, fluent::icon(fluent::Icon::Brush),
                                        "Theme", QString(), {"Light", "Dark", "System"});
        QSignalSpy theme(&fx.cfg, &fluent::ConfigStore::themeChanged);
        QSignalSpy restart(&fx.cfg, &fluent::ConfigStore::restartRequired);
        // Index 2 shows as "System" but stands for ThemeMode::Auto and is stored as "Auto", so the
        // texts on screen and the names in the file are independent of each other.
        card.setCurrentIndex(2);
        QCOMPARE(theme.size(), 1);
        QCOMPARE(theme.first().first().value<fluent::ThemeMode>(), fluent::ThemeMode::Auto);
        // A new theme mode applies while running, so it must not ask for a restart as the
        // Personalize items do.
        QCOMPARE(restart.size(), 0);
        QCOMPARE(fileGroup(fx.path, "Theme").value("Mode"), QJsonValue("Auto"));
    }

    // Opening and closing a card, animated or not, ends at the right height,
    // and the group around it follows.
    void expandInGroup_data() {
        QTest::addColumn<bool>("animated");
        QTest::newRow("instant") << false;
        QTest::newRow("animated") << true;
    }

    void expandInGroup() {
        QFETCH(bool, animated);
        // Overrides the setting made by init(), so both rows go through the same checks.
        fluent::motion::setEnabled(animated);
        Fixture fx;
        QWidget page;
        auto *layout = new QVBoxLayout(&page);
        auto *group = new fluent::SettingCardGroup("Personal", &page);
        auto *switchCard =
            new fluent::SwitchSettingCard(fluent::icon(fluent::Icon::Scroll), "Animation",
                                          "Animate page switches", &fx.cfg.switch_animation, group);
        auto *options =
            new fluent::OptionsSettingCard(&fx.cfg.smooth_mode, fluent::icon(fluent::Icon::Leaf),
                                           "Scrolling", "How views scroll", kScrollTexts, group);
        group->addSettingCard(switchCard);
        group->addSettingCard(options);
        layout->addWidget(group);
        // Takes up the spare height of the page. Without it the group could be stretched, and its
        // height would no longer say anything about its cards.
        layout->addStretch(1);
        page.resize(600, 700);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        QCOMPARE(group->cards(), (QList<QWidget *>{switchCard, options}));

        const int closedCard = options->height();
        const int closedGroup = group->height();
        // The group ends exactly where its last card ends, with no gap kept below it.
        QCOMPARE(closedGroup, options->geometry().bottom() + 1);

        options->setExpanded(true);
        // The open height is the closed card plus what the view asks for. If those were 70 and
        // 250, the card would reach 320 and the group would grow by 250 as well.
        const int open = closedCard + options->view()->sizeHint().height();
        QTRY_COMPARE(options->height(), open);
        QTRY_COMPARE(group->height(), closedGroup + open - closedCard);
        QVERIFY(options->radioButtons().last()->isVisible());
        // The last option has to fit inside the view; a view opened too little would cut it off.
        QVERIFY(options->radioButtons().last()->geometry().bottom() < options->view()->height());

        // Closing while still opening lands closed.
        options->setExpanded(false);
        // The calls follow each other without the event loop running, so in the animated row each
        // one replaces a movement still under way. The last call decides the end state.
        options->setExpanded(true);
        options->setExpanded(false);
        QTRY_COMPARE(options->height(), closedCard);
        QTRY_COMPARE(group->height(), closedGroup);
        // The view may stay visible while the card is still closing, so this is polled.
        QTRY_VERIFY(!options->view()->isVisible());
    }

    void headerClickToggles() {
        Fixture fx;
        fluent::OptionsSettingCard card(&fx.cfg.smooth_mode, fluent::icon(fluent::Icon::Leaf),
                                        "Scrolling", "How views scroll", kScrollTexts);
        card.resize(500, card.height());
        card.show();
        QVERIFY(QTest::qWaitForWindowExposed(&card));
        QSignalSpy expanded(&card, &fluent::ExpandSettingCard::expandedChanged);
        // On the title text, which is no control of its own.
        const QPoint onTitle(80, card.header()->height() / 2 - 8);
        // Finds the innermost widget under the point, which is the one a real mouse press would
        // reach first. The click has to have its effect from there on the header.
        QWidget *title = card.childAt(onTitle);
        QVERIFY(title);
        // mouseClick() takes coordinates of the widget it is sent to, so the card's point is
        // converted.
        QTest::mouseClick(title, Qt::LeftButton, {}, title->mapFrom(&card, onTitle));
        QVERIFY(card.isExpanded());
        QTest::mouseClick(title, Qt::LeftButton, {}, title->mapFrom(&card, onTitle));
        QVERIFY(!card.isExpanded());
        QCOMPARE(expanded.size(), 2);
        // A click inside the opened view does not close the card.
        card.setExpanded(true);
        // A mouse press that a widget does not handle goes on to its parent, so a click in the
        // view could reach the card and must not count as one on the header.
        QTest::mouseClick(card.view(), Qt::LeftButton, {}, QPoint(5, 5));
        QVERIFY(card.isExpanded());
    }

    void colorCard() {
        // A stored accent other than the default makes the card start with its custom option
        // checked.
        Fixture fx("{'Theme': {'Accent': '#FF8800'}}");
        const QColor accent = fluent::Theme::defaultAccent();
        const QColor orange(0xFF, 0x88, 0x00);
        fluent::ColorSettingCard card(&fx.cfg.themeColor, fluent::icon(fluent::Icon::Palette),
                                      "Accent", "Colour of the accent");
        card.resize(500, card.height());
        card.setExpanded(true);
        card.show();
        QVERIFY(QTest::qWaitForWindowExposed(&card));
        QCOMPARE(card.color(), orange);
        QVERIFY(card.customRadioButton()->isChecked());
        QVERIFY(card.chooseColorButton()->isEnabled());

        QSignalSpy chosen(&card, &fluent::ColorSettingCard::colorChanged);
        QSignalSpy storeColor(&fx.cfg, &fluent::ConfigStore::themeColorChanged);
        QTest::mouseClick(card.defaultRadioButton(), Qt::LeftButton);
        QCOMPARE(fx.cfg.themeColor.color(), accent);
        // QColor::name() gives lower-case digits while the file holds upper-case ones, hence the
        // conversion.
        QCOMPARE(fileGroup(fx.path, "Theme").value("Accent"), QJsonValue(accent.name().toUpper()));
        QCOMPARE(card.color(), accent);
        // The default colour is fixed, so there is nothing to choose until the custom option is
        // taken again.
        QVERIFY(!card.chooseColorButton()->isEnabled());
        QCOMPARE(chosen.size(), 1);
        QCOMPARE(chosen.last().first().value<QColor>(), accent);

        // Back to the custom colour picked before.
        QTest::mouseClick(card.customRadioButton(), Qt::LeftButton);
        // The item held the default accent just before, so the orange has to come from what the
        // card remembers.
        QCOMPARE(fx.cfg.themeColor.color(), orange);
        QVERIFY(card.chooseColorButton()->isEnabled());
        QCOMPARE(chosen.size(), 2);

        // Changed elsewhere: shown, but it is no choice of the user's.
        QVERIFY(fx.cfg.set(&fx.cfg.themeColor, accent));
        QCOMPARE(card.color(), accent);
        QVERIFY(card.defaultRadioButton()->isChecked());
        QCOMPARE(chosen.size(), 2);
        // The store reports all three changes, two clicks and one set(), while the card's own
        // signal stays at the two the user made.
        QCOMPARE(storeColor.size(), 3);
    }

    // The button opens the layer's colour chooser over the window; a
    // confirmed colour is written, a cancelled one changes nothing.
    void colorCardChooser_data() {
        QTest::addColumn<bool>("confirm");
        QTest::newRow("confirmed") << true;
        QTest::newRow("cancelled") << false;
    }

    void colorCardChooser() {
        QFETCH(bool, confirm);
        Fixture fx;
        QWidget window;
        auto *layout = new QVBoxLayout(&window);
        auto *card =
            new fluent::ColorSettingCard(&fx.cfg.themeColor, fluent::icon(fluent::Icon::Palette),
                                         "Accent", "Colour of the accent", &window);
        layout->addWidget(card);
        layout->addStretch(1);
        window.resize(640, 480);
        card->setExpanded(true);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        // The choose button works only with the custom option checked. No custom colour was picked
        // yet, so the value stays at the default accent and nothing is written, as the cancelled
        // row confirms at the end.
        QTest::mouseClick(card->customRadioButton(), Qt::LeftButton);
        QVERIFY(card->chooseColorButton()->isEnabled());
        // Created after the radio button click, so it counts only what comes from the dialog.
        QSignalSpy chosen(card, &fluent::ColorSettingCard::colorChanged);
        const QColor green(0x10, 0x9A, 0x3C);
        bool answered = false;
        // Clicking the choose button does not return until the dialog is closed. The answer is
        // therefore queued beforehand and runs from the dialog's own event loop.
        QTimer::singleShot(0, &window, [&] {
            auto *dialog = window.findChild<fluent::ColorDialog *>();
            QVERIFY(dialog);
            // The chooser opens on the colour currently in force.
            QCOMPARE(dialog->color(), fluent::Theme::defaultAccent());
            dialog->setColor(green);
            if (confirm)
                dialog->yesButton()->click();
            else
                dialog->cancelButton()->click();
            answered = true;
        });
        QTest::mouseClick(card->chooseColorButton(), Qt::LeftButton);
        // A failed check inside the lambda leaves only the lambda, before `answered` is set, so
        // this also shows that it ran to its end.
        QVERIFY(answered);
        QCOMPARE(fx.cfg.themeColor.color(), confirm ? green : fluent::Theme::defaultAccent());
        QCOMPARE(card->color(), fx.cfg.themeColor.color());
        QCOMPARE(chosen.size(), confirm ? 1 : 0);
        // The fixture made no file, so one exists only if the confirmed colour was written; a
        // cancelled dialog must not even save the old value.
        QCOMPARE(QFile::exists(fx.path), confirm);
        // The dialog must not linger as a hidden child of the window after it was answered.
        QVERIFY(window.findChildren<fluent::ColorDialog *>().isEmpty());
    }

    // The layer's texts come in Simplified Chinese with its translator, also
    // for widgets built before the translator was installed.
    void translatedTexts() {
        fluent::ToggleSwitch before;
        fluent::Translator translator(QLocale(QLocale::Chinese, QLocale::China));
        QVERIFY(QCoreApplication::installTranslator(&translator));
        fluent::ToggleSwitch after;
        // A card without a config item can be built too; here only its texts matter.
        fluent::ColorSettingCard card(nullptr, QIcon(), "Accent");
        QCOMPARE(after.text(), "关");
        after.setChecked(true);
        QCOMPARE(after.text(), "开");
        QTRY_COMPARE(before.text(), "关"); // LanguageChange is posted
        QCOMPARE(card.defaultRadioButton()->text(), "默认颜色");
        QCOMPARE(card.customRadioButton()->text(), "自定义颜色");
        QCOMPARE(card.chooseColorButton()->text(), "选择颜色");
        // Removing the translator posts another language change, and the switch built first has to
        // return to its English text.
        QCoreApplication::removeTranslator(&translator);
        QTRY_COMPARE(before.text(), "Off");
    }

    void readingWidth_data() {
        QTest::addColumn<int>("pageWidth");
        QTest::addColumn<int>("cap"); // 0: the default
        QTest::addColumn<int>("groupWidth");
        // 700 less two margins of 20 leaves 660, which is below the cap, so the group fills the
        // page.
        QTest::newRow("narrow page") << 700 << 0 << 660;
        // The boundary case: the space between the margins is exactly the reading width.
        QTest::newRow("at the reading width") << fluent::SettingCardGroup::ReadingWidth + 40 << 0
                                              << int(fluent::SettingCardGroup::ReadingWidth);
        QTest::newRow("wide page") << 1900 << 0 << int(fluent::SettingCardGroup::ReadingWidth);
        QTest::newRow("own cap") << 1900 << 560 << 560;
    }

    // On a wide page the group, and its cards with it, stop at a reading width at
    // the left; a narrow page they fill. Items of the layout that have no cap
    // still fill the page, and one with a cap goes where its alignment says.
    void readingWidth() {
        QFETCH(int, pageWidth);
        QFETCH(int, cap);
        QFETCH(int, groupWidth);
        Fixture fx;
        QWidget page;
        auto *layout = new fluent::ExpandLayout(&page);
        layout->setContentsMargins(20, 20, 20, 20);
        auto *heading = new QLabel("Settings", &page);
        auto *group = new fluent::SettingCardGroup("Personal", &page);
        // A cap of 0 leaves the group at its own default.
        if (cap > 0)
            group->setMaximumContentWidth(cap);
        auto *card = new fluent::SwitchSettingCard(
            fluent::icon(fluent::Icon::Scroll), "Animation",
            "Animate page switches, a description long enough to wrap on a narrow page",
            &fx.cfg.switch_animation, group);
        group->addSettingCard(card);
        auto *badge = new QLabel("right", &page);
        // Gives this item a cap as well, but with right alignment, so it has to end at the right
        // margin while the group stays at the left.
        badge->setMaximumWidth(80);
        layout->addWidget(heading);
        layout->addWidget(group);
        layout->addWidget(badge);
        layout->setAlignment(badge, Qt::AlignRight);
        page.resize(pageWidth, 600);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));

        QTRY_COMPARE(group->width(), groupWidth);
        QCOMPARE(group->x(), 20);
        QCOMPARE(card->width(), groupWidth);
        QCOMPARE(heading->width(), pageWidth - 40);
        // right() is the last column inside, one less than the edge: on a 700 page the margin
        // starts at 680 and the badge ends at 679.
        QCOMPARE(badge->geometry().right(), pageWidth - 21);
        // The next item starts below the group's real height, not a height worked out
        // for the full page width.
        QVERIFY(badge->y() > group->geometry().bottom());
        // The description may wrap and make the card taller; the group has to be high enough to
        // hold it.
        QVERIFY(card->geometry().bottom() < group->height());
    }

    // A theme switch shows at once, without a hover or any other nudge.
    void followsTheme() {
        Fixture fx;
        QWidget page;
        auto *layout = new QVBoxLayout(&page);
        auto *group = new fluent::SettingCardGroup("Personal", &page);
        auto *options = new fluent::OptionsSettingCard(
            &fx.cfg.themeMode, fluent::icon(fluent::Icon::Brush), "Application theme",
            "Change the look of the application", {"Light", "Dark", "System"}, group);
        auto *switchCard = new fluent::SwitchSettingCard(
            fluent::icon(fluent::Icon::Scroll), "Page switch animation",
            "Whether switching pages is animated", &fx.cfg.switch_animation, group);
        auto *color =
            new fluent::ColorSettingCard(&fx.cfg.themeColor, fluent::icon(fluent::Icon::Palette),
                                         "Accent colour", "Colour of the accent", group);
        // Covers a card that has neither a config item nor a description.
        auto *plain = new fluent::SwitchSettingCard(fluent::icon(fluent::Icon::Settings),
                                                    "A switch without description", QString(),
                                                    nullptr, group);
        group->addSettingCards({options, color, switchCard, plain});
        layout->addWidget(group);
        layout->addStretch(1);
        options->setExpanded(true);
        color->setExpanded(true);
        page.resize(640, 600);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));

        // When this variable names a folder the pictures are saved there for viewing; otherwise
        // nothing is written. The checks are the same either way.
        const QString out = qEnvironmentVariable("FLUENT_TEST_OUTPUT");
        const auto shoot = [&](const QString &name) {
            // Lets events already posted by the theme change be handled before the picture is
            // taken, with no mouse event involved.
            QCoreApplication::processEvents();
            const QImage image = page.grab().toImage();
            if (!out.isEmpty())
                image.save(out + "/setting_cards_" + name + ".png");
            return image;
        };
        const QImage light = shoot("light");
        // Plain card background, above the texts.
        const QPoint cardArea = switchCard->mapTo(&page, QPoint(switchCard->width() / 2, 5));
        fluent::setTheme(fluent::ThemeMode::Dark);
        const QImage dark = shoot("dark");
        // Lightness runs from 0 to 255. The wide gap between the two limits means a card that kept
        // its old colour fails one of the checks.
        QVERIFY(light.pixelColor(cardArea).lightness() > 200);
        QVERIFY(dark.pixelColor(cardArea).lightness() < 100);
        QVERIFY(dark != light);
    }
};

QTEST_MAIN(tst_SettingCards)
#include "tst_setting_cards.moc"

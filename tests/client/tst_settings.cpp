// The settings of the client: the application folder, the store read at start, what the
// window applies from it, and the settings page that changes it.

#include "common/config.h"
#include "common/utils.h"
#include "components/main_interface.h"
#include "components/settings_interface.h"
#include "window_fixture.h"

#include "fluent/color_setting_card.h"
#include "fluent/motion.h"
#include "fluent/navigation_window.h"
#include "fluent/notice.h"
#include "fluent/options_setting_card.h"
#include "fluent/radio_button.h"
#include "fluent/setting_card_group.h"
#include "fluent/switch_setting_card.h"
#include "fluent/table_view.h"
#include "fluent/theme.h"
#include "fluent/toggle_switch.h"
#include "fluent/translator.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <optional>

using fluent::SmoothMode;
using fluent::ThemeMode;
using testsupport::TestPeer;
using windowtest::FakeRegister;

namespace {

const QString kTitle = QStringLiteral("插件Brenmoor 1.0.0");
// Compared in full with each notice about a setting that waits for a restart.
const QString kRestartText = QStringLiteral("设置已更新，重启应用生效。");
// The same colour as '#E81123' in the settings files below.
const QColor kRed(0xE8, 0x11, 0x23);

// Sets (or, with a null value, unsets) an environment variable until the guard goes away.
class EnvGuard {
public:
    // The old value is read in the initialiser list, before the body changes the variable. Only
    // the pointer to the name is kept, so the name has to outlive the guard, as a literal does.
    EnvGuard(const char *name, const QString &value)
        : name(name)
        , before(qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt) {
        // Null and empty differ here: QString() removes the variable, while QStringLiteral("")
        // sets it to an empty value. The rows of app_folder_data rely on this.
        if (value.isNull()) {
            qunsetenv(name);
        } else {
            qputenv(name, value.toLocal8Bit());
        }
    }
    ~EnvGuard() {
        // No value means that the variable was unset before, which is not the same as having been
        // empty.
        if (before) {
            qputenv(name, *before);
        } else {
            qunsetenv(name);
        }
    }
    // A copy would put the old value back a second time, perhaps after another guard had changed
    // the variable.
    EnvGuard(const EnvGuard &) = delete;
    EnvGuard &operator=(const EnvGuard &) = delete;

private:
    const char *name;
    std::optional<QByteArray> before;
};

// A missing file and an empty one compare equal in the result, so tests that need to tell them
// apart also check that the file exists.
QByteArray read_file(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// JSON written with single quotes, which read better in C++ literals.
QByteArray json(QByteArray text) {
    // Replaces every single quote, so the text itself can contain no apostrophe: {'Mode': 1}
    // becomes {"Mode": 1}.
    return text.replace('\'', '"');
}

// What main() does before the window: the application folder below a temporary home, the
// file (when given) in it, the store read from it and installed as cfg().
class Start {
public:
    // The steps depend on their order: the environment is redirected first, then the file is
    // written, then the folder is looked up from that environment, and last the store is read and
    // installed.
    explicit Start(const QByteArray &file = QByteArray())
        : home_env("HOME", tmp.filePath(QStringLiteral("home")))
        , xdg_env("XDG_CONFIG_HOME", tmp.filePath(QStringLiteral("xdg"))) {
        QDir().mkpath(tmp.filePath(QStringLiteral("home")));
        // A null array means no file at all, while QByteArray("") writes an empty one. The rows
        // "first start" and "empty file" differ only in this.
        if (!file.isNull()) {
            // Where app_folder expects the folder on platforms that follow XDG_CONFIG_HOME. The
            // folder is made here because the file has to be there before get_app_dir() is called.
            const QString dir = tmp.filePath(QStringLiteral("xdg/Vestrel/BrenmoorClient"));
            QDir().mkpath(dir);
            QFile out(QDir(dir).filePath(CONFIG_FILE_NAME));
            if (!out.open(QIODevice::WriteOnly) || out.write(file) != file.size()) {
                // Stops the whole run, since a test that went on without its file would be
                // checking the defaults.
                qFatal("cannot write the test's settings file");
            }
        }
        app_dir = get_app_dir(ORG_NAME, APP_NAME);
        store = std::make_unique<Config>();
        store->load(path());
        // cfg() refers to this store without owning it, so the store has to live as long as it is
        // installed.
        set_cfg(store.get());
    }
    // The body runs before the members are destroyed, so cfg() is cleared while the store still
    // exists.
    ~Start() { set_cfg(nullptr); }

    QString path() const { return QDir(app_dir).filePath(CONFIG_FILE_NAME); }
    // A fresh store reading the same file, as the next start would.
    std::unique_ptr<Config> next_start() const {
        // The new store is only read, not installed; a test that wants a window to use it calls
        // set_cfg() itself.
        auto next = std::make_unique<Config>();
        next->load(path());
        return next;
    }
    QStringList kept_aside() const {
        // Matches the file's name followed by .invalid- and any ending, the copies of settings
        // files that could not be used.
        return QDir(app_dir).entryList({CONFIG_FILE_NAME + QStringLiteral(".invalid-*")},
                                       QDir::Files);
    }

    // Declared first because the guards' initialisers need its path. Members are destroyed in
    // reverse, so the variables are restored before the folder is removed.
    QTemporaryDir tmp;
    EnvGuard home_env;
    EnvGuard xdg_env;
    QString app_dir;
    std::unique_ptr<Config> store;
};

// The real window against a peer that serves an empty register.
struct Window {
    // Members are built in the order of their declaration: the peer, the register it serves, then
    // the window, whose options come from the peer. The window is also the first to go. A Start
    // has to come before this, as the window takes its settings from cfg() when it is built.
    Window() { window.show(); }

    TestPeer peer;
    FakeRegister reg{peer};
    MainWindow window{kTitle, 1000, 760, windowtest::options_for(peer)};

    // Tests call this without visiting the page first, when settings_interface may still be null.
    SettingsInterface *page() { return window.settings_page(); }
    // Searches the whole tree below the window and finds only notices that still exist, so the
    // count grows as long as none has gone away.
    QList<fluent::Notice *> notices() const { return window.findChildren<fluent::Notice *>(); }
};

// Chooses the option shown as `text` on `card`, as a click would.
void choose(fluent::OptionsSettingCard *card, const QString &text) {
    // The text has to match exactly. The index then picks the radio button, which relies on
    // texts() and radioButtons() having the same order.
    const int index = int(card->texts().indexOf(text));
    // On failure this leaves only the helper: the test is marked as failed, but its next lines
    // still run.
    QVERIFY2(index >= 0, qPrintable(text));
    card->radioButtons().at(index)->click();
}

} // namespace

// Most tests build a Start, then a Window, and work the cards as a user would. They then look in
// three places: the running window, the store behind cfg(), and the file as a next start would
// read it. Theme, accent, probe and cfg() are shared by the whole process, so init() and cleanup()
// reset them around each test.
class TestSettings : public QObject {
    Q_OBJECT

private slots:
    // Without animations, changes take effect at once and can be checked right after a click.
    void initTestCase() { fluent::motion::setEnabled(false); }

    void init() {
        // A fixed answer of "light" keeps the desktop the tests run on from deciding the result in
        // Auto mode.
        fluent::Theme::setSystemAppearanceProbe([] { return false; });
        fluent::setTheme(ThemeMode::Light);
        fluent::setThemeColor(fluent::Theme::defaultAccent());
    }

    void cleanup() {
        // Needed for a test such as unwritable_folder, which installs a local store and does not
        // take it out again.
        set_cfg(nullptr);
        fluent::Theme::setSystemAppearanceProbe({});
    }

    void app_folder_data() {
        QTest::addColumn<QString>("xdg"); // "<tmp>" stands for the temporary folder
        QTest::addColumn<QString>("expected_base");
#if defined(Q_OS_WIN)
        const QString home_base = QStringLiteral("<tmp>/home/AppData/Roaming");
#elif defined(Q_OS_MACOS)
        const QString home_base = QStringLiteral("<tmp>/home/Library/Application Support");
#else
        const QString home_base = QStringLiteral("<tmp>/home/.config");
#endif
#if defined(Q_OS_WIN) || defined(Q_OS_MACOS)
        // These platforms do not use XDG_CONFIG_HOME, so every row expects the folder below home.
        const QString xdg_base = home_base;
#else
        const QString xdg_base = QStringLiteral("<tmp>/xdg/deeper");
#endif
        QTest::newRow("XDG_CONFIG_HOME absolute, missing parents")
            << QStringLiteral("<tmp>/xdg/deeper") << xdg_base;
        // Unset, empty and relative all fall back to the folder below home; only an absolute path
        // is followed.
        QTest::newRow("XDG_CONFIG_HOME unset") << QString() << home_base;
        QTest::newRow("XDG_CONFIG_HOME empty") << QStringLiteral("") << home_base;
        QTest::newRow("XDG_CONFIG_HOME relative") << QStringLiteral("xdg/deeper") << home_base;
    }

    void app_folder() {
        QFETCH(QString, xdg);
        QFETCH(QString, expected_base);
        QTemporaryDir tmp;
        // The path is resolved first because results are compared as text, and a temporary folder
        // reached through a symbolic link would have two spellings.
        const QString root = QDir(tmp.path()).canonicalPath();
        QVERIFY(QDir().mkpath(root + QStringLiteral("/home")));
        const EnvGuard home("HOME", root + QStringLiteral("/home"));
        // Null has to stay null here so that the guard unsets the variable.
        const EnvGuard xdg_env("XDG_CONFIG_HOME",
                               xdg.isNull() ? QString() : QString(xdg).replace("<tmp>", root));
        expected_base.replace("<tmp>", root);

        // The call both names the base folder and creates it. Only home was made above, so the
        // missing parents in the first row are its work too.
        QCOMPARE(get_log_dir(), expected_base);
        QVERIFY(QFileInfo(expected_base).isDir());
        const QString app_dir = get_app_dir(ORG_NAME, APP_NAME);
        QCOMPARE(app_dir, expected_base + QStringLiteral("/Vestrel/BrenmoorClient"));
        QVERIFY(QFileInfo(app_dir).isDir());

        // A second start finds the folder and leaves what is in it alone.
        QFile kept(app_dir + QStringLiteral("/config.json"));
        QVERIFY(kept.open(QIODevice::WriteOnly));
        kept.write("{}");
        // Closing writes the buffered bytes out, so that the comparison below reads them from the
        // file.
        kept.close();
        QCOMPARE(get_app_dir(ORG_NAME, APP_NAME), app_dir);
        QCOMPARE(read_file(kept.fileName()), QByteArray("{}"));
    }

    // Each start reads the file into the store, and the window and the list page apply it.
    void start_applies_settings_data() {
        QTest::addColumn<QByteArray>("file"); // null: no file at all
        QTest::addColumn<bool>("system_dark");
        QTest::addColumn<bool>("animation");
        QTest::addColumn<SmoothMode>("smooth");
        QTest::addColumn<ThemeMode>("mode");
        QTest::addColumn<bool>("dark");
        QTest::addColumn<QColor>("accent");
        QTest::addColumn<bool>("unusable");

        const QColor accent = fluent::Theme::defaultAccent();
        // This row also lists the defaults: animation on, constant scrolling, light theme and the
        // default accent. Later rows repeat them for whatever their file leaves out or gets wrong.
        QTest::newRow("first start") << QByteArray() << false << true << SmoothMode::Constant
                                     << ThemeMode::Light << false << accent << false;
        QTest::newRow("only SwitchAnimation false")
            << json("{'Personalize': {'SwitchAnimation': false}}") << false << false
            << SmoothMode::Constant << ThemeMode::Light << false << accent << false;
        // Here system_dark decides the result: mode stays Auto in the store while dark follows the
        // probe, true here and false in the next row.
        QTest::newRow("follow the system, system dark")
            << json("{'Theme': {'Mode': 'Auto'}}") << true << true << SmoothMode::Constant
            << ThemeMode::Auto << true << accent << false;
        QTest::newRow("follow the system, system light")
            << json("{'Theme': {'Mode': 'Auto'}}") << false << true << SmoothMode::Constant
            << ThemeMode::Auto << false << accent << false;
        QTest::newRow("every item")
            << json("{'Personalize': {'SwitchAnimation': false, 'SmoothMode': 'Cosine'},"
                    " 'Theme': {'Mode': 'Dark', 'Accent': '#E81123'}}")
            << false << false << SmoothMode::Cosine << ThemeMode::Dark << true << kRed << false;
        QTest::newRow("no smooth scrolling")
            << json("{'Personalize': {'SmoothMode': 'NoSmooth'}}") << false << true
            << SmoothMode::NoSmooth << ThemeMode::Light << false << accent << false;
        // From here on the files are unusable in whole or in part. Loading still succeeds with
        // defaults, and the original is set aside at the first change.
        QTest::newRow("corrupt JSON")
            << QByteArray("{\"Personalize\": {\"SwitchAnimation\": fal") << false << true
            << SmoothMode::Constant << ThemeMode::Light << false << accent << true;
        // The file exists but is not JSON, so it counts as unusable, unlike a missing one.
        QTest::newRow("empty file") << QByteArray("") << false << true << SmoothMode::Constant
                                    << ThemeMode::Light << false << accent << true;
        QTest::newRow("array, not an object")
            << QByteArray("[false]") << false << true << SmoothMode::Constant << ThemeMode::Light
            << false << accent << true;
        QTest::newRow("values of the wrong kind")
            << json("{'Personalize': {'SwitchAnimation': 'no', 'SmoothMode': 1},"
                    " 'Theme': {'Mode': 'Purple', 'Accent': 'not a colour'}}")
            << false << true << SmoothMode::Constant << ThemeMode::Light << false << accent << true;
        // Values are judged one by one: SwitchAnimation keeps its false while 'Turbo' falls back
        // to Constant. One bad value is still enough for the file to be kept aside.
        QTest::newRow("one bad value beside a good one")
            << json("{'Personalize': {'SwitchAnimation': false, 'SmoothMode': 'Turbo'}}") << false
            << false << SmoothMode::Constant << ThemeMode::Light << false << accent << true;
    }

    // The settings page is built on its first visit, shown whole at once, and kept.
    void settings_page_built_on_first_visit() {
        Window w;
        QVERIFY(w.window.settings_interface == nullptr);
        // The entry belongs to the holder, which is in the window from the start; the page itself
        // is made inside it on this click and has to fill it.
        w.window.navigationItem(w.window.settings_holder)->click();
        SettingsInterface *built = w.window.settings_interface;
        QVERIFY(built != nullptr);
        QTRY_VERIFY(built->isVisible());
        QCOMPARE(built->size(), w.window.settings_holder->size());
        // Leaves the page and comes back: the same pointer shows that it was not built a second
        // time.
        w.window.switchTo(w.window.main_interface);
        w.window.navigationItem(w.window.settings_holder)->click();
        QCOMPARE(w.window.settings_interface, built);
    }

    void start_applies_settings() {
        QFETCH(QByteArray, file);
        QFETCH(bool, system_dark);
        QFETCH(bool, animation);
        QFETCH(SmoothMode, smooth);
        QFETCH(ThemeMode, mode);
        QFETCH(bool, dark);
        QFETCH(QColor, accent);
        QFETCH(bool, unusable);

        fluent::Theme::setSystemAppearanceProbe([system_dark] { return system_dark; });
        // Start the other way round, so that nothing passes by being left as it was.
        fluent::setTheme(dark ? ThemeMode::Light : ThemeMode::Dark);
        fluent::setThemeColor(QColor(0x10, 0x7C, 0x10));

        // The store has to be installed before the window is built, because the window applies it
        // while starting.
        const Start start(file);
        QVERIFY(QFileInfo(start.app_dir).isDir());
        Window w;
        QCOMPARE(w.window.isSwitchAnimationEnabled(), animation);
        QCOMPARE(w.window.main_interface->tbv_m->smoothMode(), smooth);
        QCOMPARE(fluent::isDarkTheme(), dark);
        QCOMPARE(fluent::themeColor(), accent);
        // The cards show what was read.
        QCOMPARE(w.page()->switch_animation_card->isChecked(), animation);
        // Comparing the index with the enum's number also fixes the order of the options: it has
        // to follow the enum.
        QCOMPARE(w.page()->smooth_mode_card->currentIndex(), int(smooth));
        QCOMPARE(w.page()->theme_card->currentIndex(), int(mode));
        QCOMPARE(w.page()->theme_color_card->color(), accent);
        // Reading never writes.
        QCOMPARE(QFileInfo::exists(start.path()), !file.isNull());
        QCOMPARE(read_file(start.path()), file);
        QVERIFY(start.kept_aside().isEmpty());

        // The first change writes a whole new file; one that could not be used is kept.
        w.page()->switch_animation_card->toggleSwitch()->click();
        const auto next = start.next_start();
        // The new file is valid whatever the old one was, since values that could not be used are
        // written as their defaults.
        QCOMPARE(next->loadError(), QString());
        QCOMPARE(next->switch_animation.value().toBool(), !animation);
        QCOMPARE(next->smooth_mode.valueAs<SmoothMode>(), smooth);
        QCOMPARE(next->themeMode.valueAs<ThemeMode>(), mode);
        QCOMPARE(next->themeColor.color(), accent);
        const QStringList aside = start.kept_aside();
        QCOMPARE(aside.size(), unusable ? 1 : 0);
        if (unusable) {
            // The copy holds the original bytes, so nothing the user wrote by hand is lost.
            QCOMPARE(read_file(QDir(start.app_dir).filePath(aside.first())), file);
        }
    }

    // Every choice on the page reaches the file; the next start shows and applies it.
    void choices_survive_a_restart() {
        const Start start;
        {
            // This window is gone before the second one is built, so nothing can pass from one to
            // the other except through the file and the global theme, which is reset below.
            Window w;
            choose(w.page()->theme_card, QStringLiteral("深色"));
            w.page()->theme_color_card->setColor(kRed);
            w.page()->switch_animation_card->toggleSwitch()->click();
            choose(w.page()->smooth_mode_card, QStringLiteral("余弦平滑"));
        }
        // The file is read as plain JSON here, which fixes the key names and the spelling of the
        // values on disk. Reading it through Config alone would not notice if both writing and
        // reading changed.
        const QJsonObject personal = QJsonDocument::fromJson(read_file(start.path()))
                                         .object()
                                         .value("Personalize")
                                         .toObject();
        QCOMPARE(personal.value("SwitchAnimation"), QJsonValue(false));
        QCOMPARE(personal.value("SmoothMode"), QJsonValue("Cosine"));

        // Theme and accent outlive the first window, so they are set back; the second window has
        // to apply the stored ones itself.
        fluent::setTheme(ThemeMode::Light);
        fluent::setThemeColor(fluent::Theme::defaultAccent());
        const auto next = start.next_start();
        // Takes the place of the store Start installed. It is declared before the second window
        // and so outlives it.
        set_cfg(next.get());
        Window w;
        QVERIFY(fluent::isDarkTheme());
        QCOMPARE(fluent::themeColor(), kRed);
        QVERIFY(!w.window.isSwitchAnimationEnabled());
        QCOMPARE(w.window.main_interface->tbv_m->smoothMode(), SmoothMode::Cosine);
        QCOMPARE(w.page()->theme_card->currentText(), QStringLiteral("深色"));
        QCOMPARE(w.page()->theme_color_card->color(), kRed);
        QVERIFY(!w.page()->switch_animation_card->isChecked());
        QCOMPARE(w.page()->smooth_mode_card->currentText(), QStringLiteral("余弦平滑"));
    }

    // Each option text stands for the store's value in the same place.
    void option_texts_data() {
        // Names the card to use: "theme" for the theme card, anything else for the scrolling card.
        QTest::addColumn<QString>("card");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("value");
        QTest::newRow("深色") << "theme"
                              << "深色" << int(ThemeMode::Dark);
        QTest::newRow("跟随系统") << "theme"
                                  << "跟随系统" << int(ThemeMode::Auto);
        QTest::newRow("浅色") << "theme"
                              << "浅色" << int(ThemeMode::Light);
        QTest::newRow("无滚动") << "smooth"
                                << "无滚动" << int(SmoothMode::NoSmooth);
        QTest::newRow("线性滚动") << "smooth"
                                  << "线性滚动" << int(SmoothMode::Linear);
        QTest::newRow("二次缓动") << "smooth"
                                  << "二次缓动" << int(SmoothMode::Quadratic);
        QTest::newRow("余弦平滑") << "smooth"
                                  << "余弦平滑" << int(SmoothMode::Cosine);
        QTest::newRow("匀速滚动") << "smooth"
                                  << "匀速滚动" << int(SmoothMode::Constant);
    }

    void option_texts() {
        QFETCH(QString, card);
        QFETCH(QString, text);
        QFETCH(int, value);
        const Start start;
        // The page works without a main window here, since its cards write to the store installed
        // by Start.
        SettingsInterface page(QStringLiteral("settings"));
        auto *options = card == "theme" ? page.theme_card : page.smooth_mode_card;
        // From another option first, so that the click is a change.
        choose(options, options->texts().at(value == 0 ? 1 : 0));
        choose(options, text);
        QCOMPARE(options->configItem()->value().toInt(), value);
        QCOMPARE(options->currentText(), text);
    }

    void theme_and_accent_apply_at_once() {
        const Start start;
        Window w;
        bool system_dark = true;
        // Captured by reference, so changing system_dark further down alters the probe's answer
        // without installing it again.
        fluent::Theme::setSystemAppearanceProbe([&system_dark] { return system_dark; });

        choose(w.page()->theme_card, QStringLiteral("深色"));
        QVERIFY(fluent::isDarkTheme());
        // Lightness runs from 0 to 255, so below 128 is the dark half. This checks that the
        // window's own palette has changed and not just the global flag.
        QCOMPARE(w.window.palette().color(QPalette::Window).lightness() < 128, true);
        choose(w.page()->theme_card, QStringLiteral("跟随系统"));
        QVERIFY(fluent::isDarkTheme());
        choose(w.page()->theme_card, QStringLiteral("浅色"));
        QVERIFY(!fluent::isDarkTheme());
        // Changed while the theme is fixed to light, so it counts only once Auto is chosen again.
        system_dark = false;
        choose(w.page()->theme_card, QStringLiteral("跟随系统"));
        QVERIFY(!fluent::isDarkTheme());

        w.page()->theme_color_card->setColor(kRed);
        QCOMPARE(fluent::themeColor(), kRed);
        // The card's default option puts the theme's own accent back in place of the chosen red.
        w.page()->theme_color_card->defaultRadioButton()->click();
        QCOMPARE(fluent::themeColor(), fluent::Theme::defaultAccent());

        // These settings take effect at once, so no notice about a restart appears.
        QCOMPARE(w.notices().size(), 0);
    }

    // Animation and scrolling mode are read only at start: a change tells the user so, every
    // time, and leaves the running window as it was.
    void restart_settings_show_notice_only() {
        const Start start;
        Window w;
        auto *list = w.window.main_interface->tbv_m;

        w.page()->switch_animation_card->toggleSwitch()->click();
        // The store changes immediately; only the running window keeps the old behaviour.
        QCOMPARE(cfg().switch_animation.value().toBool(), false);
        choose(w.page()->smooth_mode_card, QStringLiteral("线性滚动"));
        QCOMPARE(cfg().smooth_mode.valueAs<SmoothMode>(), SmoothMode::Linear);
        choose(w.page()->smooth_mode_card, QStringLiteral("余弦平滑"));
        // Back to the value the window started with, and still a change that gives a notice. With
        // the first toggle and the two scrolling modes that makes four.
        w.page()->switch_animation_card->toggleSwitch()->click();

        QVERIFY(w.window.isSwitchAnimationEnabled());
        // Still the mode read at start, although the store now says Cosine.
        QCOMPARE(list->smoothMode(), SmoothMode::Constant);
        const QList<fluent::Notice *> notices = w.notices();
        QCOMPARE(notices.size(), 4);
        for (const fluent::Notice *notice : notices) {
            QCOMPARE(notice->text(), kRestartText);
            QVERIFY(notice->title().isEmpty());
            QCOMPARE(notice->severity(), fluent::Severity::Warning);
            QCOMPARE(notice->duration(), 5000);
            QCOMPARE(notice->position(), fluent::NoticePosition::BottomRight);
            QCOMPARE(notice->window(), &w.window);
        }
        // Choosing the option already in force changes nothing and says nothing.
        choose(w.page()->smooth_mode_card, QStringLiteral("余弦平滑"));
        QCOMPARE(w.notices().size(), 4);
    }

    // A folder that cannot be made (its parent is a file, which stops root too) does not stop
    // the program: the settings start at their defaults, a change applies for this run, and
    // the user is told that it could not be saved.
    void unwritable_folder() {
        QTemporaryDir tmp;
        const QString blocker = tmp.filePath(QStringLiteral("blocker"));
        QFile file(blocker);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        // Both variables point below the file, since with only one of them blocked the lookup
        // could end in the other, writable place.
        const EnvGuard home("HOME", blocker + QStringLiteral("/home"));
        const EnvGuard xdg("XDG_CONFIG_HOME", blocker + QStringLiteral("/config"));

        const QString app_dir = get_app_dir(ORG_NAME, APP_NAME);
        // The path is returned even though the folder could not be made, so the caller has to be
        // ready for a folder that does not exist.
        QVERIFY(app_dir.startsWith(blocker));
        QVERIFY(!QFileInfo::exists(app_dir));
        Config store;
        // A file that is not there counts as a successful load with defaults, as on a first start.
        QVERIFY(store.load(QDir(app_dir).filePath(CONFIG_FILE_NAME)));
        set_cfg(&store);

        Window w;
        QVERIFY(w.window.isSwitchAnimationEnabled());
        choose(w.page()->theme_card, QStringLiteral("深色"));
        QVERIFY(fluent::isDarkTheme());
        // The value in memory changes although writing it failed.
        QCOMPARE(store.themeMode.valueAs<ThemeMode>(), ThemeMode::Dark);
        const QList<fluent::Notice *> notices = w.notices();
        // Only the failed save is reported: a theme change needs no restart and so adds no second
        // notice.
        QCOMPARE(notices.size(), 1);
        QCOMPARE(notices.first()->severity(), fluent::Severity::Warning);
        QCOMPARE(notices.first()->text(), QStringLiteral("设置无法保存，更改仅在本次运行中有效。"));
        QVERIFY(!QFileInfo::exists(app_dir));
    }

    void object_name_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("expected");
        QTest::newRow("plain") << "settings"
                               << "settings";
        // Each space becomes one hyphen, including those at the ends and both of a pair: nothing
        // is trimmed or joined. The rows below show that only the ordinary space is replaced.
        QTest::newRow("spaces") << " my  settings "
                                << "-my--settings-";
        QTest::newRow("tab") << "my\tsettings"
                             << "my\tsettings";
        QTest::newRow("line feed") << "my\nsettings"
                                   << "my\nsettings";
        QTest::newRow("no-break space") << "my\u00a0settings"
                                        << "my\u00a0settings";
        QTest::newRow("ideographic space") << "我的\u3000设置"
                                           << "我的\u3000设置";
    }

    void object_name() {
        QFETCH(QString, name);
        QFETCH(QString, expected);
        const SettingsInterface page(name);
        QCOMPARE(page.objectName(), expected);
    }

    // The page's entry stands alone at the bottom of the bar and shows the page.
    void navigation_entry() {
        const Start start;
        Window w;
        QCOMPARE(w.page()->objectName(), QStringLiteral("settings"));
        // The entry is found by the holder and not by the page inside it, because the holder is
        // what the window switches to.
        fluent::NavigationItem *item = w.window.navigationItem(w.window.settings_holder);
        QVERIFY(item);
        const auto bottom = w.window.navigationBar()->items(fluent::NavigationPosition::Bottom);
        // Comparing the whole list shows that the entry is there and that nothing else is at the
        // bottom.
        QCOMPARE(bottom, QList<fluent::NavigationItem *>{item});
        QCOMPARE(item->text(), QStringLiteral("设置"));
        QVERIFY(item->selectedIcon().isNull());
        QCOMPARE(w.window.currentPage(), w.window.main_interface);
        item->click();
        QCOMPARE(w.window.currentPage(), w.window.settings_holder);
        QVERIFY(w.page()->isVisible());
    }

    // However narrow the window is made, the cards take the page's width and are never cut
    // off, and the page never scrolls sideways.
    void narrow_window() {
        const Start start;
        Window w;
        w.window.navigationItem(w.window.settings_holder)->click();
        w.window.resize(200, 600);
        QVERIFY(QTest::qWaitForWindowExposed(&w.window));
        // The window asks for 200 but is not allowed to get that narrow; its minimum width takes
        // over once it is shown, hence the waiting.
        QTRY_VERIFY(w.window.width() > 200);
        const SettingsInterface *page = w.page();
        QVERIFY(!page->horizontalScrollBar()->isVisible());
        QTRY_COMPARE(page->cw->width(), page->viewport()->width());
        // The group is 40 pixels narrower than what surrounds it, so a width of 600 has to give
        // 560.
        QCOMPARE(page->personal_group->width(), page->cw->width() - 40);
        // Less than the minimum size hint would mean that the cards are cut off.
        QVERIFY(page->cw->width() >= page->cw->minimumSizeHint().width());
    }
};

// The tests build real widgets, so they need the full application object, unlike tests that only
// make requests.
QTEST_MAIN(TestSettings)
#include "tst_settings.moc"

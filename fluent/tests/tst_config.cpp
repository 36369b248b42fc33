/*
 * Checks the settings store through TestConfig: loading a JSON file, refusing or adjusting values,
 * signalling changes and writing the file back. The file-based tests make a temporary folder,
 * write a config.json or leave it absent, call load() to give the store its path, and then change
 * items through set(), which saves at once. Results are read back from the items, from signal
 * spies and from the raw file. A spy has to exist before the call it watches. The system
 * appearance probe in Theme is shared between tests, so cleanup() resets it.
 */
#include "fluent/config.h"
#include "fluent/theme.h"
#include "test_config.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

using fluent::ThemeMode;

namespace {

using testsupport::Scroll;
using testsupport::TestConfig;

QByteArray readAll(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// JSON written with single quotes, which read better in C++ literals.
QByteArray json(const QByteArray &text) {
    // replace() works in place, so the const argument is copied first. Each single quote turns
    // into a double one, so a test text cannot hold an apostrophe inside a value.
    QByteArray result = text;
    return result.replace('\'', '"');
}

// Returns void because a failed QVERIFY leaves the function with a bare return. The data reaches
// the file at the latest when f closes at the end of the scope.
void writeAll(const QString &path, const QByteArray &data) {
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(data);
}

// Text that does not parse gives an empty object. Lookups on it yield undefined values, so the
// caller's comparison fails instead of crashing.
QJsonObject readJson(const QString &path) {
    return QJsonDocument::fromJson(readAll(path)).object();
}

} // namespace

// Qt Test runs each private slot as a test, apart from its special names: cleanup() runs after
// each test, and a slot ending in _data fills the table for the slot of the same name, which then
// runs once per row and reads its columns with QFETCH.
class tst_Config : public QObject {
    Q_OBJECT

private slots:
    // An empty function removes the probe that autoFollowsSystem() installs, so its answer does
    // not carry over into later tests.
    void cleanup() { fluent::Theme::setSystemAppearanceProbe({}); }

    void defaultsWithoutFile() {
        QTemporaryDir dir;
        const QString path = dir.filePath("config.json");
        TestConfig cfg;
        // A missing file counts as a successful load with defaults, unlike the "empty" row in
        // unusableFile_data(), where a file of zero bytes makes load() fail.
        QVERIFY(cfg.load(path));
        QCOMPARE(cfg.filePath(), path);
        QCOMPARE(cfg.switch_animation.value(), QVariant(true));
        QCOMPARE(cfg.smooth_mode.valueAs<Scroll>(), Scroll::Constant);
        QCOMPARE(cfg.themeMode.valueAs<ThemeMode>(), ThemeMode::Light);
        QCOMPARE(cfg.themeColor.color(), fluent::Theme::defaultAccent());
        QCOMPARE(cfg.theme(), ThemeMode::Light);
        QVERIFY(!QFile::exists(path)); // reading creates nothing
        // The five are switch_animation, smooth_mode, page_size, themeMode and themeColor.
        // itemLifetimes() counts up from this number.
        QCOMPARE(cfg.items().size(), 5);
    }

    void partialFile() {
        QTemporaryDir dir;
        const QString path = dir.filePath("config.json");
        writeAll(path, json("{'Personalize': {'SwitchAnimation': false}}"));
        TestConfig cfg;
        QSignalSpy changed(&cfg.switch_animation, &fluent::ConfigItem::valueChanged);
        QSignalSpy restart(&cfg, &fluent::ConfigStore::restartRequired);
        QVERIFY(cfg.load(path));
        QCOMPARE(cfg.switch_animation.value(), QVariant(false));
        QCOMPARE(changed.size(), 1); // a bound card follows a load
        QCOMPARE(restart.size(), 0); // loading is no change of the user's
        QCOMPARE(cfg.smooth_mode.valueAs<Scroll>(), Scroll::Constant);
        QCOMPARE(cfg.themeMode.valueAs<ThemeMode>(), ThemeMode::Light);
        QCOMPARE(cfg.themeColor.color(), fluent::Theme::defaultAccent());
    }

    void unusableFile_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("switchAnimation");
        QTest::addColumn<int>("smoothMode");
        QTest::addColumn<QColor>("accent");

        const QColor accent = fluent::Theme::defaultAccent();
        const int constant = int(Scroll::Constant);
        QTest::newRow("bad JSON") << json("{'Personalize': {'SwitchAnimation': fal") << true
                                  << constant << accent;
        QTest::newRow("JSON array") << json("[{'Personalize': {}}]") << true << constant << accent;
        QTest::newRow("empty") << QByteArray() << true << constant << accent;
        // Each entry is judged by itself: the text 'no' is no bool, '7' is no number and 255 is no
        // colour, so these three keep their defaults, while 'Linear' is a known option name and is
        // taken.
        QTest::newRow("wrong types")
            << (json("{'Personalize': {'SwitchAnimation': 'no', 'SmoothMode': 'Linear', "
                     "'PageSize': '7'}, 'Theme': {'Accent': 255}}"))
            << true << int(Scroll::Linear) << accent;
        QTest::newRow("unknown option name")
            << (json("{'Personalize': {'SwitchAnimation': false, 'SmoothMode': 'Wobbly'}, 'Theme': "
                     "{'Accent': '#FF8800'}}"))
            << false << constant << QColor(0xFF, 0x88, 0x00);
        QTest::newRow("bad colour")
            << json("{'Personalize': {'SmoothMode': 'Cosine'}, 'Theme': {'Accent': '#GG0000'}}")
            << true << int(Scroll::Cosine) << accent;
        // Eight digits are read with alpha first, so #80FF8800 is FF8800 at alpha 0x80, while the
        // QColor constructor takes alpha last. The array in place of the Personalize group costs
        // only that group.
        QTest::newRow("group no object")
            << json("{'Personalize': [false], 'Theme': {'Accent': '#80FF8800'}}") << true
            << constant << QColor(0xFF, 0x88, 0x00, 0x80);
        // The upper limit is 10, as the clamped row in invalidValues_data() shows. From a file 11
        // is refused and leaves 5, whereas set() with 50 is accepted and stores 10.
        QTest::newRow("out of range")
            << json("{'Personalize': {'PageSize': 11}}") << true << constant << accent;
    }

    // Whatever the file holds, the program goes on with defaults for what it
    // cannot use, and the file is kept before it is written over.
    void unusableFile() {
        QFETCH(QByteArray, content);
        QFETCH(bool, switchAnimation);
        QFETCH(int, smoothMode);
        QFETCH(QColor, accent);
        QTemporaryDir dir;
        const QString path = dir.filePath("config.json");
        writeAll(path, content);

        TestConfig cfg;
        // False means that something was unusable, not that nothing was read: rows such as "wrong
        // types" still take the good entries.
        QVERIFY(!cfg.load(path));
        QVERIFY(!cfg.loadError().isEmpty());
        QCOMPARE(cfg.switch_animation.value(), QVariant(switchAnimation));
        QCOMPARE(cfg.smooth_mode.value(), QVariant(smoothMode));
        QCOMPARE(cfg.themeColor.color(), accent);
        QCOMPARE(cfg.page_size.value(), QVariant(5));
        QCOMPARE(readAll(path), content); // reading alone changes nothing

        QVERIFY(cfg.set(&cfg.themeMode, int(ThemeMode::Dark)));
        const QStringList aside =
            QDir(dir.path()).entryList({"config.json.invalid-*"}, QDir::Files);
        QCOMPARE(aside.size(), 1);
        QVERIFY(QRegularExpression("^config\\.json\\.invalid-\\d{8}-\\d{6}$")
                    .match(aside.first())
                    .hasMatch());
        QCOMPARE(readAll(dir.filePath(aside.first())), content);
        QCOMPARE(readJson(path).value("Theme").toObject().value("Mode").toString(), "Dark");

        // Kept once: the next write goes over our own file.
        QVERIFY(cfg.set(&cfg.themeMode, int(ThemeMode::Light)));
        QCOMPARE(QDir(dir.path()).entryList({"config.json.invalid-*"}, QDir::Files).size(), 1);
    }

    void unreadableFileIsMovedAside() {
        QTemporaryDir dir;
        const QString path = dir.filePath("config.json");
        QVERIFY(QDir().mkdir(path)); // cannot be read as a file, even by root
        TestConfig cfg;
        QVERIFY(!cfg.load(path));
        QVERIFY(cfg.set(&cfg.switch_animation, false));
        // What was moved aside is the folder itself, hence the filter for folders. Only once it is
        // out of the way can a file take the name config.json, which the next check reads.
        QCOMPARE(QDir(dir.path()).entryList({"config.json.invalid-*"}, QDir::Dirs).size(), 1);
        QCOMPARE(readJson(path).value("Personalize").toObject().value("SwitchAnimation"),
                 QJsonValue(false));
    }

    void notARegularFile_data() {
        QTest::addColumn<QString>("kind");
        QTest::newRow("FIFO") << "fifo";
        QTest::newRow("link to /dev/zero") << "zero";
        QTest::newRow("file over 1 MiB") << "large";
    }

    // Never opened, so the start cannot hang on a FIFO or read a device without end; the
    // file stays as it is and every item keeps its default.
    void notARegularFile() {
        QFETCH(QString, kind);
        QTemporaryDir dir;
        const QString path = dir.filePath("config.json");
        if (kind == "fifo") {
            // Opening a FIFO for reading normally blocks until a writer opens it, so a load() that
            // tried would hang here rather than fail.
            QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        } else if (kind == "zero") {
            QVERIFY(QFile::link("/dev/zero", path));
        } else {
            // The JSON is valid, since trailing spaces are allowed, so size is the only ground for
            // refusal: 1,048,576 spaces plus the text exceed 1 MiB. Its false would show up below
            // in switch_animation if the file were read.
            writeAll(path, json("{'Personalize': {'SwitchAnimation': false}}") +
                               QByteArray(1024 * 1024, ' '));
        }
        const QFileInfo before(path);

        TestConfig cfg;
        QVERIFY(!cfg.load(path));
        QVERIFY(!cfg.loadError().isEmpty());
        QCOMPARE(cfg.switch_animation.value(), QVariant(true));
        QCOMPARE(cfg.themeColor.color(), fluent::Theme::defaultAccent());
        const QFileInfo after(path);
        QCOMPARE(after.isSymLink(), before.isSymLink());
        QCOMPARE(after.size(), before.size());
    }

    // Read at the precision it is written with, so a save does not change it.
    void accentReadAsStored() {
        QTemporaryDir dir;
        const QString path = dir.filePath("config.json");
        // Nine digits are three per channel: 4FF, 008 and 8CC. Two-digit text such as #123456
        // cannot hold that, so load() must already reduce the colour to what a save can write;
        // otherwise memory and file would differ after the save.
        writeAll(path, json("{'Theme': {'Accent': '#4FF0088CC'}}"));
        TestConfig cfg;
        QVERIFY(cfg.load(path));
        const QColor first = cfg.themeColor.color();
        QVERIFY(cfg.set(&cfg.switch_animation, false)); // writes the file
        const QJsonValue written = readJson(path).value("Theme").toObject().value("Accent");
        QCOMPARE(QColor::fromString(written.toString()), first);

        TestConfig again;
        QVERIFY(again.load(path));
        QCOMPARE(again.themeColor.color(), first);
    }

    void unknownEntriesPreserved() {
        QTemporaryDir dir;
        const QString path = dir.filePath("config.json");
        // Unknown entries sit at three places: inside a known group, as a group of their own and
        // directly at the root. Each has to survive when set() rewrites the file.
        writeAll(path, json("{'Personalize': {'SwitchAnimation': true, 'Future': [1, 2]}, "
                            "'Plugins': {'Last': 'x'}, 'Version': 3}"));
        TestConfig cfg;
        QVERIFY(cfg.load(path));
        QVERIFY(cfg.set(&cfg.switch_animation, false));
        const QJsonObject root = readJson(path);
        QCOMPARE(root.value("Version"), QJsonValue(3));
        QCOMPARE(root.value("Plugins").toObject().value("Last"), QJsonValue("x"));
        const QJsonObject personalize = root.value("Personalize").toObject();
        QCOMPARE(personalize.value("Future").toArray().size(), 2);
        QCOMPARE(personalize.value("SwitchAnimation"), QJsonValue(false));
        QVERIFY(QDir(dir.path()).entryList({"config.json.invalid-*"}).isEmpty());
    }

    void roundTrip() {
        QTemporaryDir dir;
        const QString path = dir.filePath("config.json");
        {
            TestConfig cfg;
            QVERIFY(cfg.load(path));
            QVERIFY(cfg.set(&cfg.switch_animation, false));
            // Set on the item directly instead of through cfg.set(); this way too must reach the
            // file.
            QVERIFY(cfg.smooth_mode.setValue(int(Scroll::Cosine)));
            QVERIFY(cfg.set(&cfg.themeMode, int(ThemeMode::Auto)));
            QVERIFY(cfg.set(&cfg.themeColor, QColor(0x12, 0x34, 0x56)));
            QVERIFY(cfg.set(&cfg.page_size, 9));
        }
        // Written atomically: no temporary file left beside it.
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden),
                 QStringList{"config.json"});
        const QJsonObject root = readJson(path);
        const QJsonObject personalize = root.value("Personalize").toObject();
        QCOMPARE(personalize.value("SwitchAnimation"), QJsonValue(false));
        QCOMPARE(personalize.value("SmoothMode"), QJsonValue("Cosine"));
        QCOMPARE(personalize.value("PageSize"), QJsonValue(9));
        QCOMPARE(root.value("Theme").toObject().value("Mode"), QJsonValue("Auto"));
        QCOMPARE(root.value("Theme").toObject().value("Accent"), QJsonValue("#123456"));

        TestConfig fresh;
        QVERIFY(fresh.load(path));
        QCOMPARE(fresh.switch_animation.value(), QVariant(false));
        QCOMPARE(fresh.smooth_mode.valueAs<Scroll>(), Scroll::Cosine);
        QCOMPARE(fresh.themeMode.valueAs<ThemeMode>(), ThemeMode::Auto);
        QCOMPARE(fresh.themeColor.color(), QColor(0x12, 0x34, 0x56));
        QCOMPARE(fresh.page_size.value(), QVariant(9));
    }

    void notifications_data() {
        QTest::addColumn<QString>("item");
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<int>("themeChanged");
        QTest::addColumn<int>("colorChanged");
        QTest::addColumn<int>("restart");

        QTest::newRow("theme mode") << "Mode" << QVariant(int(ThemeMode::Dark)) << 1 << 0 << 0;
        QTest::newRow("theme mode same")
            << "Mode" << QVariant(int(ThemeMode::Light)) << 0 << 0 << 0;
        QTest::newRow("accent") << "Accent" << QVariant(QColor(Qt::red)) << 0 << 1 << 0;
        QTest::newRow("accent same")
            << "Accent" << QVariant(fluent::Theme::defaultAccent()) << 0 << 0 << 0;
        // The text is turned into a colour before the comparison, so the default accent spelled in
        // lower case is no change.
        QTest::newRow("accent same as text") << "Accent" << QVariant("#0078d4") << 0 << 0 << 0;
        QTest::newRow("restart item") << "SwitchAnimation" << QVariant(false) << 0 << 0 << 1;
        QTest::newRow("restart item same") << "SwitchAnimation" << QVariant(true) << 0 << 0 << 0;
        QTest::newRow("options restart item")
            << "SmoothMode" << QVariant(int(Scroll::None)) << 0 << 0 << 1;
        QTest::newRow("no restart flag") << "PageSize" << QVariant(6) << 0 << 0 << 0;
        QTest::newRow("refused") << "SmoothMode" << QVariant(42) << 0 << 0 << 0;
    }

    void notifications() {
        QFETCH(QString, item);
        QFETCH(QVariant, value);
        QTemporaryDir dir;
        const QString path = dir.filePath("config.json");
        TestConfig cfg;
        QVERIFY(cfg.load(path));
        // Rows name the item by key, because no store exists yet when the table is built. The five
        // keys are unique across groups, so the group need not be compared.
        fluent::ConfigItem *target = nullptr;
        for (fluent::ConfigItem *candidate : cfg.items()) {
            if (candidate->key() == item)
                target = candidate;
        }
        QVERIFY(target);
        const QVariant before = target->value();

        QSignalSpy theme(&cfg, &fluent::ConfigStore::themeChanged);
        QSignalSpy color(&cfg, &fluent::ConfigStore::themeColorChanged);
        QSignalSpy restart(&cfg, &fluent::ConfigStore::restartRequired);
        QSignalSpy itemSpy(target, &fluent::ConfigItem::valueChanged);
        cfg.set(target, value);
        QTEST(int(theme.size()), "themeChanged");
        QTEST(int(color.size()), "colorChanged");
        QTEST(int(restart.size()), "restart");

        // Derived from the value itself rather than from a column, so one rule covers each row:
        // one item signal and a file if the value moved, neither if not.
        const bool changed = target->value() != before;
        QCOMPARE(itemSpy.size(), changed ? 1 : 0);
        QCOMPARE(QFile::exists(path), changed); // an unchanged value writes nothing
        // The size is tested first because first() must not be called on an empty list. Dark and
        // red are the only values in the table that change theme and accent.
        if (theme.size())
            QCOMPARE(theme.first().first().value<ThemeMode>(), ThemeMode::Dark);
        if (color.size())
            QCOMPARE(color.first().first().value<QColor>(), QColor(Qt::red));
    }

    void invalidValues_data() {
        QTest::addColumn<QString>("item");
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<QVariant>("stored");

        QTest::newRow("bool from text")
            << "SwitchAnimation" << QVariant("maybe") << false << QVariant(true);
        QTest::newRow("bool from number")
            << "SwitchAnimation" << QVariant(0) << true << QVariant(false);
        QTest::newRow("option out of list")
            << "SmoothMode" << QVariant(42) << false << QVariant(int(Scroll::Constant));
        QTest::newRow("option as enum") << "SmoothMode" << QVariant::fromValue(Scroll::Cosine)
                                        << true << QVariant(int(Scroll::Cosine));
        // Names are for the file only: 'Linear' is read by load() but refused by set().
        QTest::newRow("option as name")
            << "SmoothMode" << QVariant("Linear") << false << QVariant(int(Scroll::Constant));
        QTest::newRow("colour from text")
            << "Accent" << QVariant("#ff8800") << true << QVariant(QColor(0xFF, 0x88, 0x00));
        // Hue 0 at full saturation and value is pure red. QColor equality also compares the colour
        // model, so the stored colour must have been converted to RGB.
        QTest::newRow("colour as HSV") << "Accent" << QVariant(QColor::fromHsv(0, 255, 255)) << true
                                       << QVariant(QColor(Qt::red));
        QTest::newRow("bad colour") << "Accent" << QVariant("nonsense") << false
                                    << QVariant(fluent::Theme::defaultAccent());
        QTest::newRow("invalid colour")
            << "Accent" << QVariant(QColor()) << false << QVariant(fluent::Theme::defaultAccent());
        QTest::newRow("range clamped") << "PageSize" << QVariant(50) << true << QVariant(10);
        QTest::newRow("range fraction") << "PageSize" << QVariant(2.6) << true << QVariant(3);
        QTest::newRow("range from text") << "PageSize" << QVariant("7") << false << QVariant(5);
        QTest::newRow("null") << "PageSize" << QVariant() << false << QVariant(5);
    }

    void invalidValues() {
        QFETCH(QString, item);
        QFETCH(QVariant, value);
        QFETCH(QVariant, stored);
        TestConfig cfg;
        fluent::ConfigItem *target = nullptr;
        for (fluent::ConfigItem *candidate : cfg.items()) {
            if (candidate->key() == item)
                target = candidate;
        }
        QVERIFY(target);
        QTEST(cfg.set(target, value), "accepted");
        QCOMPARE(target->value(), stored);
        // QVariant equality converts between number types, so an int 3 equals a double 3.0; the
        // type is therefore compared by itself.
        QCOMPARE(target->value().metaType(), stored.metaType());
    }

    void unwritableFolder() {
        QTemporaryDir dir;
        // A folder below a plain file can be neither made nor written, even by root.
        writeAll(dir.filePath("file"), "x");
        const QString path = dir.filePath("file/config.json");
        TestConfig cfg;
        QVERIFY(cfg.load(path));
        QSignalSpy failed(&cfg, &fluent::ConfigStore::saveFailed);
        QSignalSpy theme(&cfg, &fluent::ConfigStore::themeChanged);
        // True says that the value was accepted, not that it was saved. The failed write is
        // reported through saveFailed, and the value is not rolled back.
        QVERIFY(cfg.set(&cfg.themeMode, int(ThemeMode::Dark)));
        QCOMPARE(failed.size(), 1);
        QVERIFY(failed.first().first().toString().contains("config.json"));
        QCOMPARE(cfg.themeMode.valueAs<ThemeMode>(), ThemeMode::Dark); // in force for this run
        QCOMPARE(theme.size(), 1);
        QVERIFY(!cfg.save());
        QCOMPARE(failed.size(), 2);
    }

    void autoFollowsSystem_data() {
        QTest::addColumn<QByteArray>("mode");
        QTest::addColumn<bool>("systemDark");
        QTest::addColumn<ThemeMode>("expected");
        QTest::newRow("auto on dark") << QByteArray("Auto") << true << ThemeMode::Dark;
        QTest::newRow("auto on light") << QByteArray("Auto") << false << ThemeMode::Light;
        QTest::newRow("light on dark") << QByteArray("Light") << true << ThemeMode::Light;
        QTest::newRow("dark on light") << QByteArray("Dark") << false << ThemeMode::Dark;
    }

    void autoFollowsSystem() {
        QFETCH(QByteArray, mode);
        QFETCH(bool, systemDark);
        QTemporaryDir dir;
        const QString path = dir.filePath("config.json");
        writeAll(path, json("{'Theme': {'Mode': '" + mode + "'}}"));
        // The flag is captured by value, so the function stays valid until cleanup() replaces it
        // after this test has returned.
        fluent::Theme::setSystemAppearanceProbe([systemDark] { return systemDark; });
        TestConfig cfg;
        QVERIFY(cfg.load(path));
        QTEST(cfg.theme(), "expected");
    }

    // Items declared as members, items created with new, items destroyed
    // before or after the store: none leaves a dangling entry behind.
    void itemLifetimes() {
        auto cfg = std::make_unique<TestConfig>();
        // Both new items get the store as parent and register with it: 5 declared members plus 2
        // make 7.
        auto *extra = new fluent::ConfigItem(cfg.get(), "Extra", "A", 1);
        auto *early = new fluent::ConfigItem(cfg.get(), "Extra", "B", 2);
        QCOMPARE(cfg->items().size(), 7);
        delete early;
        QCOMPARE(cfg->items().size(), 6);
        QVERIFY(!cfg->items().contains(early));
        QPointer<fluent::ConfigItem> watch(extra);
        // ~QObject deletes children after the derived destructors have run, so an item's
        // destructor must not reach into the store's own members at that point.
        cfg.reset(); // deletes `extra` as a child, after the store part is gone
        QVERIFY(watch.isNull());

        fluent::ConfigItem alone(nullptr, "G", "K", true,
                                 std::make_unique<fluent::BoolValidator>());
        QVERIFY(alone.setValue(false));
        QVERIFY(!alone.setValue("x"));
        QCOMPARE(alone.value(), QVariant(false));
    }
};

// Needs only a QCoreApplication, so it runs without a display. The .moc file is included because
// the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(tst_Config)
#include "tst_config.moc"

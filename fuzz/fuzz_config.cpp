// The settings loader. Input: the settings file. Whatever it holds, every item ends with a value
// it may hold; a save writes a file that loads without complaint to the same values and saves
// again to the same bytes; entries of no item survive; an unusable file is kept aside whole.

#include "fuzz_support.h"

#include "test_config.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>

using testsupport::TestConfig;

namespace {

// One folder serves every run in the process; it is made on first use, and each run empties it
// before writing.
QTemporaryDir &folder() {
    static QTemporaryDir dir(fuzz::scratch_template());
    return dir;
}

QByteArray read(const QString &path) {
    QFile f(path);
    FUZZ_CHECK(f.open(QIODevice::ReadOnly));
    return f.readAll();
}

void check_values(const TestConfig &config) {
    for (const fluent::ConfigItem *item : config.items()) {
        FUZZ_CHECK(item->value().isValid());
        FUZZ_CHECK(!item->validator() || item->validator()->validate(item->value()));
        // Putting a held value through accepted() again must leave it alone, or a save and reload
        // could drift.
        FUZZ_CHECK(item->accepted(item->value()) == item->value());
        if (const auto *options = qobject_cast<const fluent::OptionsConfigItem *>(item)) {
            FUZZ_CHECK(options->indexOf(item->value()) >= 0);
        }
    }
}

// Tells whether some item lives at this place in the file; a null key asks about the group alone.
bool owned(const TestConfig &config, const QString &group, const QString &key) {
    for (const fluent::ConfigItem *item : config.items()) {
        if (item->group() == group && (key.isNull() || item->key() == key)) {
            return true;
        }
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    // Read when QApplication is constructed, so it has to be set first; the run then needs no
    // display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static QApplication app(*argc, *argv);
    QLoggingCategory::setFilterRules(QStringLiteral("*.warning=false"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    FUZZ_CHECK(folder().isValid());
    QDir dir(folder().path());
    // Files set aside for the previous input would spoil the count of config.json.invalid-* below.
    for (const QString &name : dir.entryList(QDir::Files | QDir::Hidden)) {
        dir.remove(name);
    }
    const QString path = dir.filePath(QStringLiteral("config.json"));
    const QByteArray input(reinterpret_cast<const char *>(data), qsizetype(size));
    {
        // The inner scope closes the file, and so flushes it, before load() reads it.
        QFile f(path);
        FUZZ_CHECK(f.open(QIODevice::WriteOnly) && f.write(input) == input.size());
    }

    TestConfig first;
    const bool usable = first.load(path);
    FUZZ_CHECK(usable == first.loadError().isEmpty());
    check_values(first);
    // Saves after a refused file too, so the second half has a file to load in both cases.
    FUZZ_CHECK(first.save());
    const QByteArray saved = read(path);

    const QStringList aside = dir.entryList({QStringLiteral("config.json.invalid-*")}, QDir::Files);
    if (usable) {
        FUZZ_CHECK(aside.isEmpty());
        // Entries that belong to no item are written back as they were.
        const QJsonObject before = QJsonDocument::fromJson(input).object();
        const QJsonObject after = QJsonDocument::fromJson(saved).object();
        for (auto g = before.begin(); g != before.end(); ++g) {
            // A group that no item uses must come back whole. In a group that items share, only
            // the foreign keys are compared, since an owned entry may have been given another
            // value on loading.
            if (!owned(first, g.key(), {})) {
                FUZZ_CHECK(after.value(g.key()) == g.value());
            } else if (g.value().isObject()) {
                const QJsonObject entries = g.value().toObject();
                for (auto e = entries.begin(); e != entries.end(); ++e) {
                    if (!owned(first, g.key(), e.key())) {
                        FUZZ_CHECK(after.value(g.key()).toObject().value(e.key()) == e.value());
                    }
                }
            }
        }
    } else {
        FUZZ_CHECK(aside.size() == 1);
        FUZZ_CHECK(read(dir.filePath(aside.first())) == input);
    }

    TestConfig second;
    FUZZ_CHECK_MSG(second.load(path), second.loadError().toStdString());
    // Pairs items by index, which relies on both configs listing them in the same order.
    for (qsizetype i = 0; i < first.items().size(); ++i) {
        FUZZ_CHECK_MSG(second.items()[i]->value() == first.items()[i]->value(),
                       first.items()[i]->key().toStdString());
    }
    FUZZ_CHECK(second.save());
    // The first save wrote what came from the input, the second what came from that save; equal
    // bytes mean the file has settled after one round.
    FUZZ_CHECK(read(path) == saved);
    return 0;
}

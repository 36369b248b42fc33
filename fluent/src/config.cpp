/*
 * Keeps application settings as typed items and stores them in a JSON file, one object per group
 * with one entry per key. An item registers with its store when it is built. A new value goes
 * through the item's validator, is stored, optionally saved, and only then announced by signals.
 * Reading is stricter than setting: a value from the file must be valid as it stands, while one
 * from code may be corrected. load() sets the path, so save() does nothing before it. A file that
 * load() cannot fully use is renamed by the next save() before a new one is written.
 */
#include "fluent/config.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QLoggingCategory>
#include <QPointer>
#include <QSaveFile>

#include <algorithm>
#include <cmath>

namespace fluent {

namespace {

Q_LOGGING_CATEGORY(lcConfig, "fluent.config")

bool isIntegral(QMetaType type) {
    // Bool, enums and the char types fall to the default, so isNumeric() is false for them as well
    // and RangeValidator does not take them as bounds.
    switch (type.id()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::ULong:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
        return true;
    default:
        return false;
    }
}

bool isNumeric(QMetaType type) {
    return isIntegral(type) || type.id() == QMetaType::Double || type.id() == QMetaType::Float;
}

// `value` converted to `type`, or an invalid QVariant when the conversion loses
// its meaning (text that is no number, a fraction for an integer).
QVariant convertedTo(const QVariant &value, QMetaType type) {
    // An invalid QVariant stands for "refused" throughout these helpers and validators, so an
    // invalid input simply stays one.
    if (!value.isValid())
        return {};
    if (value.metaType() == type)
        return value;
    // QVariant itself would round a double on its way to an integer. Here 2.0 becomes 2, while
    // 2.5, an infinity or NaN is refused.
    if (isIntegral(type) && value.metaType().id() == QMetaType::Double) {
        const double d = value.toDouble();
        if (!std::isfinite(d) || d != std::trunc(d))
            return {};
    }
    QVariant result = value;
    // convert() reports failure through its result, and what it leaves in the variant must not be
    // used then. Text "12" becomes the int 12; text "abc" gives an invalid QVariant.
    if (!result.convert(type))
        return {};
    return result;
}

// A settings file is a few hundred bytes; anything near this is not one.
constexpr qint64 kMaxFileSize = 1024 * 1024;

// Blanks around the text are ignored. Empty or unreadable text gives an invalid QColor, which
// callers test with isValid().
QColor colorFromText(const QString &text) {
    const QString t = text.trimmed();
    if (t.isEmpty())
        return {};
    return QColor::fromString(t);
}

} // namespace

// ---------------------------------------------------------------- validators

ConfigValidator::~ConfigValidator() = default;

bool BoolValidator::validate(const QVariant &value) const {
    return value.metaType().id() == QMetaType::Bool;
}

// Every number but zero counts as true, 0.5 included. Text must read "true" or "false", in any
// case and with blanks around it; text such as "1" or "yes" is refused.
QVariant BoolValidator::correct(const QVariant &value) const {
    if (validate(value))
        return value;
    if (isNumeric(value.metaType()))
        return QVariant(value.toDouble() != 0.0);
    if (value.metaType().id() == QMetaType::QString) {
        const QString text = value.toString().trimmed();
        if (text.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0)
            return QVariant(true);
        if (text.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0)
            return QVariant(false);
    }
    return {};
}

OptionsValidator::OptionsValidator(QVariantList options)
    : m_options(std::move(options)) {}

// QVariant's == converts between numeric types, so the int 1 equals the double 1.0. Comparing the
// types first keeps a value of the wrong type from passing as an option.
bool OptionsValidator::validate(const QVariant &value) const {
    for (const QVariant &option : m_options) {
        if (value.metaType() == option.metaType() && value == option)
            return true;
    }
    return false;
}

// Tries the value in each option's own type and takes the first match, so text "2" finds an int
// option 2. The option itself is returned, which gives the result exactly the listed type that
// validate() asks for.
QVariant OptionsValidator::correct(const QVariant &value) const {
    for (const QVariant &option : m_options) {
        const QVariant converted = convertedTo(value, option.metaType());
        if (converted.isValid() && converted == option)
            return option;
    }
    return {};
}

bool ColorValidator::validate(const QVariant &value) const {
    if (value.metaType().id() != QMetaType::QColor)
        return false;
    const QColor color = qvariant_cast<QColor>(value);
    // QColor compares its colour model too, so only an RGB colour equals its RGB form.
    return color.isValid() && color == color.toRgb();
}

// A colour in another model, such as HSV, is brought to its RGB form, the only one validate()
// accepts. A value that is neither a colour nor text leaves the colour invalid and is refused.
QVariant ColorValidator::correct(const QVariant &value) const {
    QColor color;
    if (value.metaType().id() == QMetaType::QColor)
        color = qvariant_cast<QColor>(value);
    else if (value.metaType().id() == QMetaType::QString)
        color = colorFromText(value.toString());
    if (!color.isValid())
        return {};
    return QVariant(color.toRgb());
}

RangeValidator::RangeValidator(const QVariant &min, const QVariant &max)
    : m_min(min)
    , m_max(max) {
    // The type of the minimum is the type of the setting: validate() demands it and correct()
    // converts to it. The maximum only lends its number. The assertion checks debug builds only.
    Q_ASSERT(isNumeric(min.metaType()) && isNumeric(max.metaType()));
}

// Both bounds are inclusive, and the comparison is made in double whatever the integer type.
bool RangeValidator::validate(const QVariant &value) const {
    if (value.metaType() != m_min.metaType())
        return false;
    const double v = value.toDouble();
    return std::isfinite(v) && v >= m_min.toDouble() && v <= m_max.toDouble();
}

QVariant RangeValidator::correct(const QVariant &value) const {
    if (!isNumeric(value.metaType()))
        return {};
    const double v = value.toDouble();
    // NaN compares false with everything, so std::clamp would hand it back unchanged. An infinity
    // does have an order and ends at a bound.
    if (std::isnan(v))
        return {};
    double clamped = std::clamp(v, m_min.toDouble(), m_max.toDouble());
    // With int bounds 0 and 10, 3.6 becomes 4 and 12.7 is first clamped to 10. The result is put
    // through validate() again by accepted().
    if (isIntegral(m_min.metaType()))
        clamped = std::round(clamped);
    QVariant result(clamped);
    if (!result.convert(m_min.metaType()))
        return {};
    return result;
}

// ---------------------------------------------------------------- items

ConfigItem::ConfigItem(ConfigStore *store, const QString &group, const QString &key,
                       const QVariant &defaultValue, std::unique_ptr<ConfigValidator> validator,
                       bool restart)
    : QObject(store)
    , m_store(store)
    , m_group(group)
    , m_key(key)
    , m_validator(std::move(validator))
    , m_restart(restart) {
    // m_default is still invalid during this call, so without a validator accepted() takes the
    // value as it is. Its type then becomes the one later values are converted to.
    m_default = accepted(defaultValue);
    if (!m_default.isValid()) {
        qCWarning(lcConfig) << "Default of" << group << key
                            << "fails its validator:" << defaultValue;
        // A refused default is kept all the same, so that the item has a value and a type to work
        // with.
        m_default = defaultValue;
    }
    m_value = m_default;
    // registerItem() reads the group and key, so this must follow their initialisation.
    if (m_store)
        m_store->registerItem(this);
}

ConfigItem::~ConfigItem() {
    // Without this the store would keep a pointer to a dead item. m_store is null when the item
    // never had a store or when the store was destroyed first.
    if (m_store)
        m_store->unregisterItem(this);
}

// With a store the change takes the path through ConfigStore::set(), which also deals with saving
// and the store's signals. On its own the item checks and assigns directly. The result tells
// whether the value was accepted, so setting the current value again also gives true.
bool ConfigItem::setValue(const QVariant &value) {
    if (m_store)
        return m_store->set(this, value);
    const QVariant v = accepted(value);
    if (!v.isValid())
        return false;
    assign(v);
    return true;
}

// Returns the value to store, or an invalid QVariant to refuse it. A correction counts only if it
// passes validate() itself: for a range of 0 to 10, 15 comes back as 10, while text is refused.
QVariant ConfigItem::accepted(const QVariant &value) const {
    if (!value.isValid())
        return {};
    if (m_validator) {
        if (m_validator->validate(value))
            return value;
        const QVariant corrected = m_validator->correct(value);
        return corrected.isValid() && m_validator->validate(corrected) ? corrected : QVariant();
    }
    // Without a validator the value at least keeps the default's type.
    if (m_default.isValid())
        return convertedTo(value, m_default.metaType());
    return value;
}

bool ConfigItem::assign(const QVariant &value) {
    // The types are compared too, since == alone would take the int 1 and the double 1.0 for the
    // same value.
    if (value == m_value && value.metaType() == m_value.metaType())
        return false;
    m_value = value;
    Q_EMIT valueChanged(m_value);
    return true;
}

QJsonValue ConfigItem::toJson(const QVariant &value) const {
    return QJsonValue::fromVariant(value);
}

// The type of the default decides which kind of JSON value is acceptable; std::nullopt means the
// entry is unusable. There is no crossover between kinds, so the text "true" does not serve a bool
// item.
std::optional<QVariant> ConfigItem::fromJson(const QJsonValue &json) const {
    const QMetaType type = m_default.metaType();
    QVariant value;
    if (type.id() == QMetaType::Bool) {
        if (!json.isBool())
            return std::nullopt;
        value = json.toBool();
    } else if (isNumeric(type)) {
        if (!json.isDouble())
            return std::nullopt;
        // JSON numbers arrive as doubles. For an int item 3 is accepted, but 3.5 makes
        // convertedTo() return an invalid value, which is refused below.
        value = convertedTo(QVariant(json.toDouble()), type);
    } else if (type.id() == QMetaType::QString) {
        if (!json.isString())
            return std::nullopt;
        value = json.toString();
    } else {
        if (json.isUndefined() || json.isNull())
            return std::nullopt;
        value = json.toVariant();
        if (m_default.isValid())
            value = convertedTo(value, type);
    }
    if (!value.isValid())
        return std::nullopt;
    // What the file holds must be valid as it stands; it is not corrected.
    if (m_validator && !m_validator->validate(value))
        return std::nullopt;
    return value;
}

OptionsConfigItem::OptionsConfigItem(ConfigStore *store, const QString &group, const QString &key,
                                     const QVariant &defaultValue,
                                     const QList<ConfigOption> &options, bool restart)
    : ConfigItem(store, group, key, defaultValue, std::make_unique<OptionsValidator>([&options] {
                     // The base class is initialised before m_options, so the list for the
                     // validator has to come from the constructor's parameter, not from the
                     // member.
                     QVariantList values;
                     for (const ConfigOption &option : options)
                         values.append(option.value);
                     return values;
                 }()),
                 restart)
    , m_options(options) {}

QVariantList OptionsConfigItem::options() const {
    QVariantList values;
    for (const ConfigOption &option : m_options)
        values.append(option.value);
    return values;
}

QStringList OptionsConfigItem::optionNames() const {
    QStringList names;
    for (const ConfigOption &option : m_options)
        names.append(option.name);
    return names;
}

// Compares type and value as OptionsValidator does, and gives -1 for a value that is not listed.
int OptionsConfigItem::indexOf(const QVariant &value) const {
    for (int i = 0; i < m_options.size(); ++i) {
        if (m_options.at(i).value.metaType() == value.metaType() && m_options.at(i).value == value)
            return i;
    }
    return -1;
}

// The file holds the option's name, not its value, so the values behind the names can change
// without upsetting saved files. A value outside the list, such as a refused default, is written
// as null.
QJsonValue OptionsConfigItem::toJson(const QVariant &value) const {
    const int index = indexOf(value);
    return index < 0 ? QJsonValue() : QJsonValue(m_options.at(index).name);
}

std::optional<QVariant> OptionsConfigItem::fromJson(const QJsonValue &json) const {
    if (!json.isString())
        return std::nullopt;
    const QString name = json.toString();
    // Names must match exactly, including case: "dark" does not find "Dark".
    for (const ConfigOption &option : m_options) {
        if (option.name == name)
            return option.value;
    }
    return std::nullopt;
}

ColorConfigItem::ColorConfigItem(ConfigStore *store, const QString &group, const QString &key,
                                 const QColor &defaultValue, bool restart)
    : ConfigItem(store, group, key, QVariant(defaultValue), std::make_unique<ColorValidator>(),
                 restart) {}

QJsonValue ColorConfigItem::toJson(const QVariant &value) const {
    const QColor color = qvariant_cast<QColor>(value);
    // An opaque red is written as "#FF0000", one with alpha 128 as "#80FF0000". The alpha digits
    // come first, the order in which QColor reads them back.
    return color.name(color.alpha() == 255 ? QColor::HexRgb : QColor::HexArgb).toUpper();
}

std::optional<QVariant> ColorConfigItem::fromJson(const QJsonValue &json) const {
    if (!json.isString())
        return std::nullopt;
    const QColor color = colorFromText(json.toString());
    if (!color.isValid())
        return std::nullopt;
    // At the 8 bits a channel that toJson() writes, so that "#RRRGGGBBB" and the like read
    // the same before and after the next save.
    return QVariant(QColor::fromRgba(color.rgba()));
}

// ---------------------------------------------------------------- store

ConfigStore::ConfigStore(QObject *parent)
    : QObject(parent)
    , themeMode(this, QStringLiteral("Theme"), QStringLiteral("Mode"), ThemeMode::Light,
                {{ThemeMode::Light, "Light"}, {ThemeMode::Dark, "Dark"}, {ThemeMode::Auto, "Auto"}})
    , themeColor(this, QStringLiteral("Theme"), QStringLiteral("Accent"), Theme::defaultAccent()) {}

// Member items such as themeMode are destroyed after this body has run. Their destructors then
// find m_store null and leave m_items alone.
ConfigStore::~ConfigStore() {
    // Items that outlive this point (children created with new) must not
    // reach back into a store that is going away.
    for (ConfigItem *item : std::as_const(m_items))
        item->m_store = nullptr;
    m_items.clear();
}

// A duplicate is only reported and still joins the list. Both items then read the same entry, and
// in save() the one registered later overwrites the other.
void ConfigStore::registerItem(ConfigItem *item) {
    for (const ConfigItem *other : std::as_const(m_items)) {
        if (other->group() == item->group() && other->key() == item->key())
            qCWarning(lcConfig) << "Two items share" << item->group() << item->key();
    }
    m_items.append(item);
}

void ConfigStore::unregisterItem(ConfigItem *item) {
    m_items.removeOne(item);
}

// Reads the file and assigns what it finds to the items. A missing file is a normal start: the
// result is true and the items keep their values. On false, m_loadError holds the reason. State
// left from an earlier load is cleared first.
bool ConfigStore::load(const QString &path) {
    m_path = path;
    m_root = {};
    m_keepAside = false;
    m_loadError.clear();

    const QFileInfo info(path);
    // exists() follows links and is false for a dangling one. The second test keeps such a link
    // from passing as a missing file; it fails below as not being a regular file.
    if (!info.exists() && !info.isSymLink())
        return true;

    // Each failure also sets m_keepAside, so that the next save() moves the file away instead of
    // overwriting it.
    const auto fail = [this](const QString &why) {
        m_loadError = why;
        m_keepAside = true;
        qCWarning(lcConfig).noquote() << "Settings file" << m_path << "-" << why;
        return false;
    };

    // Checked before opening: a FIFO would block the open for ever, and a link to a device
    // such as /dev/zero would never end.
    if (info.isDir())
        return fail(QStringLiteral("cannot be read: is a folder"));
    if (!info.isFile())
        return fail(QStringLiteral("is not a regular file"));
    if (info.size() > kMaxFileSize)
        return fail(QStringLiteral("is larger than %1 bytes").arg(kMaxFileSize));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return fail(QStringLiteral("cannot be read: %1").arg(file.errorString()));
    // Asking for one byte more than the limit lets the size test below tell a file of exactly the
    // limit from a longer one.
    const QByteArray data = file.read(kMaxFileSize + 1); // it may have grown since
    if (file.error() != QFileDevice::NoError)
        return fail(QStringLiteral("cannot be read: %1").arg(file.errorString()));
    if (data.size() > kMaxFileSize)
        return fail(QStringLiteral("is larger than %1 bytes").arg(kMaxFileSize));
    file.close();

    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(data, &parseError);
    if (parseError.error != QJsonParseError::NoError)
        return fail(QStringLiteral("is no valid JSON: %1 at offset %2")
                        .arg(parseError.errorString())
                        .arg(parseError.offset));
    if (!document.isObject())
        return fail(QStringLiteral("holds no JSON object"));

    // Kept even if some values are rejected below, because save() starts from it and so preserves
    // entries that belong to no item.
    m_root = document.object();
    QStringList rejected;
    // A copy: a handler of valueChanged might add or remove items.
    const QList<ConfigItem *> items = m_items;
    for (ConfigItem *item : items) {
        const QJsonValue groupValue = m_root.value(item->group());
        if (groupValue.isUndefined())
            continue;
        // A group that is not an object turns into an undefined entry, which fromJson() refuses.
        // With "Theme": 5, both Theme/Mode and Theme/Accent are reported. A key merely absent from
        // a proper group is skipped and the item keeps its value.
        const QJsonValue entry = groupValue.isObject() ? groupValue.toObject().value(item->key())
                                                       : QJsonValue(QJsonValue::Undefined);
        if (entry.isUndefined() && groupValue.isObject())
            continue;
        const std::optional<QVariant> value = item->fromJson(entry);
        if (!value) {
            rejected.append(item->group() + QLatin1Char('/') + item->key());
            continue;
        }
        // assign() emits the item's valueChanged, but nothing is saved and the store's own
        // signals, such as themeChanged, stay silent.
        item->assign(*value);
    }
    // The usable values are already in place by now, so false here does not mean that nothing was
    // loaded.
    if (!rejected.isEmpty())
        return fail(
            QStringLiteral("holds unusable values for %1").arg(rejected.join(QLatin1String(", "))));
    return true;
}

// Renames the file to a free name beside it. With nothing there to move it succeeds at once;
// *error is set only on failure.
bool ConfigStore::keepInvalidFileAside(QString *error) {
    const QFileInfo info(m_path);
    if (!info.exists() && !info.isSymLink())
        return true;
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString aside = m_path + QStringLiteral(".invalid-") + stamp;
    // The stamp is exact to the second, so a second file within it gets "-2", the next "-3".
    // Dangling links count as taken names too.
    for (int n = 2; QFileInfo::exists(aside) || QFileInfo(aside).isSymLink(); ++n)
        aside =
            m_path + QStringLiteral(".invalid-") + stamp + QLatin1Char('-') + QString::number(n);
    // A rename keeps even a file we could not read, and needs no room on disk.
    if (!QDir().rename(m_path, aside)) {
        *error = tr("Cannot keep a copy of the unusable settings file %1.")
                     .arg(QDir::toNativeSeparators(m_path));
        return false;
    }
    qCWarning(lcConfig).noquote() << "Unusable settings file kept as" << aside;
    return true;
}

bool ConfigStore::save() {
    if (m_path.isEmpty())
        return false;

    QString error;
    if (m_keepAside) {
        // If the old file cannot be moved, nothing is written, since that would replace it.
        // m_keepAside stays set, so the next save() tries again.
        if (!keepInvalidFileAside(&error)) {
            Q_EMIT saveFailed(error);
            return false;
        }
        m_keepAside = false;
    }

    // Starting from what was last read or written carries over groups and keys that no item
    // claims. A group that is not an object is replaced by a new one.
    QJsonObject root = m_root;
    for (const ConfigItem *item : std::as_const(m_items)) {
        const QJsonValue groupValue = root.value(item->group());
        QJsonObject group = groupValue.isObject() ? groupValue.toObject() : QJsonObject();
        group.insert(item->key(), item->toJson(item->value()));
        root.insert(item->group(), group);
    }

    // QSaveFile writes to a temporary file and replaces the target in commit(), so a failed save
    // leaves the previous file intact. An error in write() also makes commit() fail, hence the
    // single test.
    QSaveFile file(m_path);
    if (file.open(QIODevice::WriteOnly)) {
        file.write(QJsonDocument(root).toJson(QJsonDocument::Indented));
        if (file.commit()) {
            // Updated only after the commit, so that m_root keeps matching the file.
            m_root = root;
            return true;
        }
    }
    error = tr("Cannot write the settings file %1: %2")
                .arg(QDir::toNativeSeparators(m_path), file.errorString());
    qCWarning(lcConfig).noquote() << error;
    Q_EMIT saveFailed(error);
    return false;
}

// The result is about the value alone: true means accepted, even if it was unchanged or the save
// failed. A failed save is announced by saveFailed. An unchanged value causes neither a save nor a
// signal.
bool ConfigStore::set(ConfigItem *item, const QVariant &value, bool save) {
    if (!item || item->store() != this) {
        qCWarning(lcConfig) << "set() with an item of another store";
        return false;
    }
    const QVariant v = item->accepted(value);
    if (!v.isValid()) {
        qCWarning(lcConfig) << "Refused value for" << item->group() << item->key() << value;
        return false;
    }
    if (v == item->value() && v.metaType() == item->value().metaType())
        return true;

    // A handler of any signal below may delete the item.
    const QPointer<ConfigItem> guard(item);
    // Stored directly instead of through assign(), which would emit valueChanged before the save.
    item->m_value = v;
    if (save)
        this->save();
    // save() may have emitted saveFailed, and a handler of it may have deleted the item.
    if (!guard)
        return true;
    // Read before the first signal, as a handler may delete the item and the tests below would
    // then need it.
    const bool restart = item->restartRequired();
    const bool isThemeMode = item == &themeMode;
    const bool isThemeColor = item == &themeColor;
    Q_EMIT item->valueChanged(v);
    Q_EMIT itemChanged(item);
    // Carries the setting itself, which can be Auto; theme() turns that into light or dark.
    if (isThemeMode)
        Q_EMIT themeChanged(static_cast<ThemeMode>(v.toInt()));
    if (isThemeColor)
        Q_EMIT themeColorChanged(qvariant_cast<QColor>(v));
    if (restart)
        Q_EMIT restartRequired();
    return true;
}

QVariant ConfigStore::get(const ConfigItem *item) const {
    return item ? item->value() : QVariant();
}

// Auto is resolved on each call, so the answer can change while the setting stays the same.
ThemeMode ConfigStore::theme() const {
    const auto mode = themeMode.valueAs<ThemeMode>();
    if (mode == ThemeMode::Auto)
        return Theme::systemIsDark() ? ThemeMode::Dark : ThemeMode::Light;
    return mode;
}

} // namespace fluent

#pragma once

#include "fluent/fluent_export.h"

#include "fluent/theme.h"

#include <QColor>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariant>

#include <initializer_list>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace fluent {

class ConfigStore;

// Decides whether a value may be stored in an item, and turns a near miss into
// a value that may.
class FLUENT_EXPORT ConfigValidator {
public:
    virtual ~ConfigValidator();

    virtual bool validate(const QVariant &value) const = 0;
    // A valid value close to `value`, or an invalid QVariant when there is none
    // (the store then refuses the value).
    virtual QVariant correct(const QVariant &value) const = 0;
};

// Exactly a bool. Numbers and the words "true"/"false" are corrected.
class FLUENT_EXPORT BoolValidator : public ConfigValidator {
public:
    bool validate(const QVariant &value) const override;
    QVariant correct(const QVariant &value) const override;
};

// One of a fixed list, compared with type: an enum value or a number of
// another type that equals an option is corrected to that option.
class FLUENT_EXPORT OptionsValidator : public ConfigValidator {
public:
    explicit OptionsValidator(QVariantList options);

    QVariantList options() const { return m_options; }
    bool validate(const QVariant &value) const override;
    QVariant correct(const QVariant &value) const override;

private:
    QVariantList m_options;
};

// A valid QColor in RGB form. Other colour forms and colour names or
// "#RRGGBB"/"#AARRGGBB" texts are corrected.
class FLUENT_EXPORT ColorValidator : public ConfigValidator {
public:
    bool validate(const QVariant &value) const override;
    QVariant correct(const QVariant &value) const override;
};

// A number within [min, max] of the same type as `min`; other numbers are
// clamped and converted to that type.
class FLUENT_EXPORT RangeValidator : public ConfigValidator {
public:
    RangeValidator(const QVariant &min, const QVariant &max);

    QVariant minimum() const { return m_min; }
    QVariant maximum() const { return m_max; }
    bool validate(const QVariant &value) const override;
    QVariant correct(const QVariant &value) const override;

private:
    QVariant m_min;
    QVariant m_max;
};

// One setting: a value under a group and a key of the settings file, with a
// default, an optional validator and a flag telling whether a new value needs
// a restart to take effect.
//
// An item registers itself with its store when built and leaves it when
// destroyed, so items are naturally declared as members of a class derived
// from ConfigStore:
//
//     class Config : public fluent::ConfigStore {
//     public:
//         fluent::ConfigItem switch_animation{this, "Personalize", "SwitchAnimation", true,
//                                             std::make_unique<fluent::BoolValidator>(), true};
//     };
//
// With a null store an item lives on its own: setValue() validates and applies
// the value in memory.
class FLUENT_EXPORT ConfigItem : public QObject {
    Q_OBJECT
    Q_PROPERTY(QVariant value READ value WRITE setValue NOTIFY valueChanged)
public:
    ConfigItem(ConfigStore *store, const QString &group, const QString &key,
               const QVariant &defaultValue, std::unique_ptr<ConfigValidator> validator = {},
               bool restart = false);
    ~ConfigItem() override;

    ConfigStore *store() const { return m_store; }
    QString group() const { return m_group; }
    QString key() const { return m_key; }
    QVariant defaultValue() const { return m_default; }
    QVariant value() const { return m_value; }
    const ConfigValidator *validator() const { return m_validator.get(); }
    // Whether a new value takes effect only at the next start.
    bool restartRequired() const { return m_restart; }

    // The value as `T`; enums are read from the stored integer.
    template <class T> T valueAs() const {
        if constexpr (std::is_enum_v<T>)
            return static_cast<T>(m_value.toInt());
        else
            return qvariant_cast<T>(m_value);
    }

    // Sets the value through the store (validated, written to the file,
    // announced). False when the value was refused.
    bool setValue(const QVariant &value);

    // `value` as the file holds it.
    virtual QJsonValue toJson(const QVariant &value) const;
    // The value a file entry stands for, or nothing when it is of the wrong
    // type or fails validation.
    virtual std::optional<QVariant> fromJson(const QJsonValue &json) const;

    // `value` as the item may hold it (corrected by the validator), or an
    // invalid QVariant when it must be refused.
    QVariant accepted(const QVariant &value) const;

Q_SIGNALS:
    void valueChanged(const QVariant &value);

private:
    friend class ConfigStore;
    // Takes `value` as it stands; emits valueChanged when it differs.
    bool assign(const QVariant &value);

    ConfigStore *m_store;
    QString m_group;
    QString m_key;
    QVariant m_default;
    QVariant m_value;
    std::unique_ptr<ConfigValidator> m_validator;
    bool m_restart;
};

// One choice of an options item: the value the program uses and the stable
// name the file holds.
struct ConfigOption {
    QVariant value;
    QString name;
};

// An item that holds one of a fixed list of values, written to the file by
// name. Enum values are held as ints:
//
//     fluent::OptionsConfigItem smooth_mode{
//         this, "Personalize", "SmoothMode", fluent::SmoothMode::Constant,
//         {{fluent::SmoothMode::NoSmooth, "NoSmooth"}, {fluent::SmoothMode::Constant, "Constant"},
//         ...}, true};
//     auto mode = cfg.smooth_mode.valueAs<fluent::SmoothMode>();
class FLUENT_EXPORT OptionsConfigItem : public ConfigItem {
    Q_OBJECT
public:
    OptionsConfigItem(ConfigStore *store, const QString &group, const QString &key,
                      const QVariant &defaultValue, const QList<ConfigOption> &options,
                      bool restart = false);

    template <class E>
    requires std::is_enum_v<E>
    OptionsConfigItem(ConfigStore *store, const QString &group, const QString &key, E defaultValue,
                      std::initializer_list<std::pair<E, const char *>> options,
                      bool restart = false)
        : OptionsConfigItem(store, group, key, QVariant(static_cast<int>(defaultValue)),
                            enumOptions(options), restart) {}

    // The values, in order.
    QVariantList options() const;
    QStringList optionNames() const;
    // Position of `value` among the options, or -1.
    int indexOf(const QVariant &value) const;

    QJsonValue toJson(const QVariant &value) const override;
    std::optional<QVariant> fromJson(const QJsonValue &json) const override;

private:
    template <class E>
    static QList<ConfigOption> enumOptions(std::initializer_list<std::pair<E, const char *>> list) {
        QList<ConfigOption> result;
        for (const auto &[value, name] : list)
            result.append({QVariant(static_cast<int>(value)), QString::fromUtf8(name)});
        return result;
    }

    QList<ConfigOption> m_options;
};

// An item that holds a colour, written to the file as "#RRGGBB", or
// "#AARRGGBB" when it is not opaque.
class FLUENT_EXPORT ColorConfigItem : public ConfigItem {
    Q_OBJECT
public:
    ColorConfigItem(ConfigStore *store, const QString &group, const QString &key,
                    const QColor &defaultValue, bool restart = false);

    QColor color() const { return valueAs<QColor>(); }
    QColor defaultColor() const { return qvariant_cast<QColor>(defaultValue()); }

    QJsonValue toJson(const QVariant &value) const override;
    std::optional<QVariant> fromJson(const QJsonValue &json) const override;
};

// The settings store: its items, read from and written back to one JSON file
//
//     { "<group>": { "<key>": value, ... }, ... }
//
// It brings two items of its own, the theme mode and the accent colour, in
// the group "Theme". A program declares its own items as members of a class
// derived from it.
//
// Every change through set() is written to the file at once, atomically.
// Groups and keys of the file that belong to no item are kept. A file that
// cannot be used in whole or in part is moved aside (to
// "<name>.invalid-YYYYMMDD-HHMMSS") before the store first writes over it.
class FLUENT_EXPORT ConfigStore : public QObject {
    Q_OBJECT

    // Declared before the items below, which register in it while built and
    // leave it while destroyed.
    QList<ConfigItem *> m_items;

public:
    explicit ConfigStore(QObject *parent = nullptr);
    ~ConfigStore() override;

    // Light, Dark or Auto (follow the system); "Theme"/"Mode", default Light.
    OptionsConfigItem themeMode;
    // The accent colour; "Theme"/"Accent", default Theme::defaultAccent().
    ColorConfigItem themeColor;

    // Reads the file at `path`, which later changes are written to. Each item
    // the file holds takes the stored value; an item the file lacks, or whose
    // stored value is of the wrong type or fails validation, keeps its value.
    // A missing file is no error. False when the file existed but could not be
    // used in whole or in part; loadError() then tells why. Items that change
    // emit valueChanged; the store's own notifications stay silent.
    bool load(const QString &path);
    QString loadError() const { return m_loadError; }

    // Writes every item to the file. False (with saveFailed) when the file
    // cannot be written, and false without a signal when no file was loaded.
    bool save();
    QString filePath() const { return m_path; }

    // The registered items, in the order they were built.
    QList<ConfigItem *> items() const { return m_items; }

    // Gives `item` a new value: an invalid value is corrected by the item's
    // validator or refused (false). A value equal to the current one changes,
    // writes and announces nothing. Otherwise the item takes it, the file is
    // written (unless `save` is false) and the notifications below follow. A
    // failed write still leaves the new value in force for this run.
    bool set(ConfigItem *item, const QVariant &value, bool save = true);
    QVariant get(const ConfigItem *item) const;

    // The theme to apply at start: Light or Dark, Auto resolved against the
    // system's current appearance.
    ThemeMode theme() const;

Q_SIGNALS:
    // The theme-mode item took a new value (Light, Dark or Auto).
    void themeChanged(fluent::ThemeMode mode);
    void themeColorChanged(const QColor &color);
    // An item flagged as needing a restart took a new value.
    void restartRequired();
    // Any item took a new value through set().
    void itemChanged(fluent::ConfigItem *item);
    // The file could not be written; the change still applies for this run.
    void saveFailed(const QString &message);

private:
    friend class ConfigItem;
    void registerItem(ConfigItem *item);
    void unregisterItem(ConfigItem *item);
    bool keepInvalidFileAside(QString *error);

    QString m_path;
    QString m_loadError;
    // What the file held, so that entries of no item survive a write.
    QJsonObject m_root;
    // The file on disk could not be used in whole or in part: keep it before
    // writing over it.
    bool m_keepAside = false;
};

} // namespace fluent

#pragma once

#include "fluent/fluent_export.h"

#include "fluent/setting_card.h"

#include <QPointer>

namespace fluent {

class ConfigItem;
class ToggleSwitch;

// A setting card with an on/off switch bound to a boolean item: it shows the
// item's value, writes the user's choice through the item's store, and
// follows the item when it changes elsewhere. With no item it is a plain
// switch card.
class FLUENT_EXPORT SwitchSettingCard : public SettingCard {
    Q_OBJECT
public:
    SwitchSettingCard(const QIcon &icon, const QString &title, const QString &content = QString(),
                      ConfigItem *item = nullptr, QWidget *parent = nullptr);

    ConfigItem *configItem() const { return m_item; }
    ToggleSwitch *toggleSwitch() const { return m_switch; }
    bool isChecked() const;
    // Sets the switch, and the item when the card has one.
    void setChecked(bool checked);

Q_SIGNALS:
    // The switch changed, by the user or by the item.
    void checkedChanged(bool checked);

private:
    void onSwitchChanged(bool checked);
    void showValue(const QVariant &value);

    QPointer<ConfigItem> m_item;
    ToggleSwitch *m_switch;
};

} // namespace fluent

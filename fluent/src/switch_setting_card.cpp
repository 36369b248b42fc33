#include "fluent/switch_setting_card.h"

#include "fluent/config.h"
#include "fluent/toggle_switch.h"

namespace fluent {

SwitchSettingCard::SwitchSettingCard(const QIcon &icon, const QString &title,
                                     const QString &content, ConfigItem *item, QWidget *parent)
    : SettingCard(icon, title, content, parent)
    , m_item(item)
    , m_switch(new ToggleSwitch(this)) {
    addControl(m_switch);
    // Its own text only says on or off: the card says what it switches.
    m_switch->setAccessibleName(title);
    m_switch->setAccessibleDescription(content);
    if (m_item) {
        showValue(m_item->value());
        connect(m_item, &ConfigItem::valueChanged, this, &SwitchSettingCard::showValue);
    }
    connect(m_switch, &ToggleSwitch::checkedChanged, this, &SwitchSettingCard::onSwitchChanged);
}

bool SwitchSettingCard::isChecked() const {
    return m_switch->isChecked();
}

void SwitchSettingCard::setChecked(bool checked) {
    m_switch->setChecked(checked);
}

void SwitchSettingCard::onSwitchChanged(bool checked) {
    if (m_item) {
        m_item->setValue(checked);
        // The store may have refused the value: show what the item holds.
        if (m_item && m_item->value().toBool() != checked) {
            showValue(m_item->value());
            return;
        }
    }
    Q_EMIT checkedChanged(checked);
}

void SwitchSettingCard::showValue(const QVariant &value) {
    // Writing the same value back through onSwitchChanged() is a no-op.
    m_switch->setChecked(value.toBool());
}

} // namespace fluent

/*
 * Offers a list of options as radio buttons in an expanding card and repeats the chosen text in
 * the header. With a config item, the item decides: a click goes through setCurrentIndex to the
 * item's setValue, and its valueChanged comes back to showValue, which moves the buttons, the text
 * and the index. Without an item, setCurrentIndex updates that state itself.
 */
#include "fluent/options_setting_card.h"

#include "card_text.h"
#include "fluent/config.h"
#include "fluent/radio_button.h"

#include <QButtonGroup>
#include <QVBoxLayout>

namespace fluent {

OptionsSettingCard::OptionsSettingCard(OptionsConfigItem *item, const QIcon &icon,
                                       const QString &title, const QString &content,
                                       const QStringList &texts, QWidget *parent)
    : ExpandSettingCard(icon, title, content, parent)
    , m_item(item)
    , m_texts(texts)
    , m_group(new QButtonGroup(this))
    , m_valueText(new detail::CardText(QString(), ColorRole::TextSecondary, 14, this)) {
    if (m_item && m_item->options().size() != texts.size())
        qWarning("OptionsSettingCard: %lld texts for %lld options of %s/%s",
                 static_cast<long long>(texts.size()),
                 static_cast<long long>(m_item->options().size()), qPrintable(m_item->group()),
                 qPrintable(m_item->key()));
    // The shorter list wins, so each button id is a valid index into both lists: 3 texts with 2
    // options give buttons 0 and 1.
    const qsizetype count = m_item ? qMin(texts.size(), m_item->options().size()) : texts.size();
    for (int i = 0; i < count; ++i) {
        auto *button = new RadioButton(texts.at(i), view());
        m_group->addButton(button, i);
        viewLayout()->addWidget(button);
        m_buttons.append(button);
    }
    addHeaderWidget(m_valueText);

    if (m_item) {
        showValue(m_item->value());
        connect(m_item, &ConfigItem::valueChanged, this, &OptionsSettingCard::showValue);
    }
    // idClicked reports clicks but not setChecked, so showValue can check a button without looping
    // back into the item.
    connect(m_group, &QButtonGroup::idClicked, this, &OptionsSettingCard::setCurrentIndex);
}

int OptionsSettingCard::currentIndex() const {
    return m_current;
}

QString OptionsSettingCard::currentText() const {
    return m_valueText->text();
}

void OptionsSettingCard::setCurrentIndex(int index) {
    if (index < 0 || index >= m_buttons.size())
        return;
    if (!m_item) {
        m_buttons.at(index)->setChecked(true);
        if (index != m_current) {
            m_current = index;
            m_valueText->setText(m_texts.at(index));
            Q_EMIT currentIndexChanged(index);
        }
        return;
    }
    if (!m_item->setValue(m_item->options().at(index)) && m_item)
        showValue(m_item->value()); // refused: back to what the item holds
}

void OptionsSettingCard::showValue(const QVariant &value) {
    const int index = m_item ? m_item->indexOf(value) : -1;
    // The index alone is not enough: after a refused click m_current may still be 1 while button 2
    // is checked, and button 1 has to be checked again.
    if (index == m_current && (index < 0 || m_buttons.at(index)->isChecked()))
        return;
    m_current = index < m_buttons.size() ? index : -1;
    if (m_current >= 0) {
        m_buttons.at(m_current)->setChecked(true);
    } else if (QAbstractButton *checked = m_group->checkedButton()) {
        // No option of ours: no button stays checked.
        m_group->setExclusive(false);
        // An exclusive group will not let its checked button be unchecked, so exclusivity is
        // lifted around this call.
        checked->setChecked(false);
        m_group->setExclusive(true);
    }
    m_valueText->setText(m_current >= 0 ? m_texts.at(m_current) : QString());
    Q_EMIT currentIndexChanged(m_current);
}

} // namespace fluent

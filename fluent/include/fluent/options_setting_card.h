#pragma once

#include "fluent/fluent_export.h"

#include "fluent/expand_setting_card.h"

#include <QPointer>

class QButtonGroup;

namespace fluent {

class OptionsConfigItem;
class RadioButton;

namespace detail {
class CardText;
}

// An expandable setting card bound to an options item: its header shows the
// text of the current option, and the opened card lists one radio button per
// option. `texts` stand for the item's options in their order. Choosing one
// writes the item through its store; a change of the item made elsewhere is
// shown at once.
class FLUENT_EXPORT OptionsSettingCard : public ExpandSettingCard {
    Q_OBJECT
public:
    OptionsSettingCard(OptionsConfigItem *item, const QIcon &icon, const QString &title,
                       const QString &content, const QStringList &texts, QWidget *parent = nullptr);

    OptionsConfigItem *configItem() const { return m_item; }
    QStringList texts() const { return m_texts; }
    // The option shown as chosen, or -1.
    int currentIndex() const;
    // Its text, as the header shows it.
    QString currentText() const;
    // Chooses option `index` as the user would, writing the item.
    void setCurrentIndex(int index);
    QList<RadioButton *> radioButtons() const { return m_buttons; }

Q_SIGNALS:
    // The option shown as chosen changed, by the user or by the item.
    void currentIndexChanged(int index);

private:
    void showValue(const QVariant &value);

    QPointer<OptionsConfigItem> m_item;
    QStringList m_texts;
    QList<RadioButton *> m_buttons;
    QButtonGroup *m_group;
    detail::CardText *m_valueText;
    int m_current = -1;
};

} // namespace fluent

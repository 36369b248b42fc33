#pragma once

#include "fluent/fluent_export.h"

#include "fluent/expand_setting_card.h"

#include <QColor>
#include <QPointer>

class QPushButton;

namespace fluent {

class ColorConfigItem;
class RadioButton;

// An expandable setting card bound to a colour item: its header shows the
// current colour as a swatch; the opened card offers "Default color" (the
// item's default) and "Custom color" with a button that opens the layer's
// colour chooser. The user's choice is written to the item through its store
// and announced by colorChanged(); a change of the item made elsewhere is
// shown at once.
class FLUENT_EXPORT ColorSettingCard : public ExpandSettingCard {
    Q_OBJECT
public:
    ColorSettingCard(ColorConfigItem *item, const QIcon &icon, const QString &title,
                     const QString &content = QString(), QWidget *parent = nullptr);

    ColorConfigItem *configItem() const { return m_item; }
    // The colour shown.
    QColor color() const { return m_color; }
    // Takes `color` as the user's choice: writes the item and emits
    // colorChanged() when the colour changed.
    void setColor(const QColor &color);

    RadioButton *defaultRadioButton() const { return m_defaultButton; }
    RadioButton *customRadioButton() const { return m_customButton; }
    QPushButton *chooseColorButton() const { return m_chooseButton; }

public Q_SLOTS:
    // Opens the colour chooser over the card's window and takes the colour
    // confirmed there.
    void chooseColor();

Q_SIGNALS:
    // The user chose a new colour.
    void colorChanged(const QColor &color);

protected:
    void changeEvent(QEvent *event) override;

private:
    void showValue(const QVariant &value);
    void onCustomChosen();
    QColor defaultColor() const;
    void retranslate();

    QPointer<ColorConfigItem> m_item;
    QColor m_color;
    // The last custom colour, offered again when "Custom color" is chosen.
    QColor m_customColor;
    QWidget *m_swatch;
    RadioButton *m_defaultButton;
    RadioButton *m_customButton;
    QPushButton *m_chooseButton;
};

} // namespace fluent

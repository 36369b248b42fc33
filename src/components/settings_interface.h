#pragma once

#include "fluent/scroll_area.h"

class Config;
class QWidget;

namespace fluent {
class ColorSettingCard;
class ExpandLayout;
class OptionsSettingCard;
class SettingCardGroup;
class SwitchSettingCard;
} // namespace fluent

// The settings page: one group of cards bound to the items of a settings store. Theme mode and
// accent colour apply at once; the other two are read only at start, so changing them shows a
// notice that a restart is needed.
class SettingsInterface : public fluent::ScrollArea {
    Q_OBJECT
public:
    // The object name is `name` with each space replaced by "-". The cards show and change
    // the items of `store`; without one, those of cfg().
    explicit SettingsInterface(const QString &name, QWidget *parent = nullptr,
                               Config *store = nullptr);

    QWidget *cw = nullptr;
    fluent::ExpandLayout *ely = nullptr;
    fluent::SettingCardGroup *personal_group = nullptr;
    fluent::OptionsSettingCard *theme_card = nullptr;
    fluent::ColorSettingCard *theme_color_card = nullptr;
    fluent::SwitchSettingCard *switch_animation_card = nullptr;
    fluent::OptionsSettingCard *smooth_mode_card = nullptr;

public slots:
    void show_restart_tip();

private slots:
    // A change that could not be written still applies until the program ends.
    void show_save_failed_tip();
};

/*
 * Lays out the setting cards in one scrolled group and ties them to a single store. A card gets
 * the address of its item, so a change goes from the card into the store, and the store's signals
 * bring the effect: the theme switches, or a notice asks for a restart or tells of a failed save.
 * The accent colour takes a shorter way, from its card straight to the theme.
 */
#include "components/settings_interface.h"

#include "common/config.h"

#include "fluent/color_setting_card.h"
#include "fluent/expand_layout.h"
#include "fluent/icon.h"
#include "fluent/notice.h"
#include "fluent/options_setting_card.h"
#include "fluent/setting_card_group.h"
#include "fluent/switch_setting_card.h"
#include "fluent/theme.h"

SettingsInterface::SettingsInterface(const QString &name, QWidget *parent, Config *config)
    : fluent::ScrollArea(parent) {
    // replace() edits in place, hence the copy of the constant `name`: "a b" becomes "a-b".
    setObjectName(QString(name).replace(QLatin1Char(' '), QLatin1Char('-')));

    // The cards are given pointers to this store's own items, so it has to outlive the page.
    Config &store = config != nullptr ? *config : cfg();
    cw = new QWidget(this);
    ely = new fluent::ExpandLayout(cw);
    personal_group = new fluent::SettingCardGroup(QStringLiteral("个性化"), cw);

    theme_card = new fluent::OptionsSettingCard(
        &store.themeMode, fluent::icon(fluent::Icon::Brush), QStringLiteral("应用主题"),
        QStringLiteral("修改应用的外观"),
        {QStringLiteral("浅色"), QStringLiteral("深色"), QStringLiteral("跟随系统")},
        personal_group);
    theme_color_card = new fluent::ColorSettingCard(
        &store.themeColor, fluent::icon(fluent::Icon::Palette), QStringLiteral("主题色"),
        QStringLiteral("修改应用的主题颜色"), personal_group);
    switch_animation_card = new fluent::SwitchSettingCard(
        fluent::icon(fluent::Icon::Scroll), QStringLiteral("切换动画"),
        QStringLiteral("切换不同页面时是否显示动画"), &store.switch_animation, personal_group);
    // The captions carry no values of their own: their order has to match that of the values of
    // `smooth_mode`.
    smooth_mode_card = new fluent::OptionsSettingCard(
        &store.smooth_mode, fluent::icon(fluent::Icon::Leaf), QStringLiteral("滚动模式"),
        QStringLiteral("修改视图滚动模式"),
        {QStringLiteral("无滚动"), QStringLiteral("匀速滚动"), QStringLiteral("线性滚动"),
         QStringLiteral("二次缓动"), QStringLiteral("余弦平滑")},
        personal_group);

    personal_group->addSettingCard(theme_card);
    personal_group->addSettingCard(theme_color_card);
    personal_group->addSettingCard(switch_animation_card);
    personal_group->addSettingCard(smooth_mode_card);

    ely->setSpacing(28);
    ely->setContentsMargins(20, 20, 20, 20);
    ely->addWidget(personal_group);

    // The layout is already set on `cw` here; QScrollArea needs that for the content to show.
    setWidget(cw);
    setWidgetResizable(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // No stop of its own (built late, it would come after the side bar): Tab goes through the
    // cards, and the one taking focus scrolls into view.
    setFocusPolicy(Qt::NoFocus);
    setAccessibleName(QStringLiteral("设置"));

    // `this` is the context of these connections, so they end with the page even when the store
    // lives on.
    connect(&store, &fluent::ConfigStore::themeChanged, this, &fluent::setTheme);
    connect(&store, &fluent::ConfigStore::restartRequired, this,
            &SettingsInterface::show_restart_tip);
    connect(theme_color_card, &fluent::ColorSettingCard::colorChanged, this,
            &fluent::setThemeColor);
    connect(&store, &fluent::ConfigStore::saveFailed, this,
            &SettingsInterface::show_save_failed_tip);
}

void SettingsInterface::show_restart_tip() {
    fluent::Notice::warning(QString(), QStringLiteral("设置已更新，重启应用生效。"), 5000,
                            fluent::NoticePosition::BottomRight, window());
}

void SettingsInterface::show_save_failed_tip() {
    fluent::Notice::warning(QString(), QStringLiteral("设置无法保存，更改仅在本次运行中有效。"),
                            5000, fluent::NoticePosition::BottomRight, window());
}

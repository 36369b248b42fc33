/*
 * Builds the gallery window: seven pages of example widgets, and the dialogs, notices, menu and
 * callout that they open. The constructor creates the pages in order and hands them to the
 * navigation; some page builders also store widgets in members that showMenu() and showCallout()
 * need later. Theme mode, accent and page animation live in the config: controls write with
 * m_config.set(), and handlers on valueChanged bring the display in step, whichever page made the
 * change. Dialogs all go through present(), which opens them without blocking and has them deleted
 * once they finish. The functions that open something also return it, so a caller can work with it
 * while it is open.
 */
#include "gallery_window.h"

#include "gallery_widgets.h"

#include "fluent/callout.h"
#include "fluent/color_dialog.h"
#include "fluent/color_setting_card.h"
#include "fluent/combo_box.h"
#include "fluent/expand_layout.h"
#include "fluent/icon.h"
#include "fluent/line_edit.h"
#include "fluent/menu.h"
#include "fluent/message_box.h"
#include "fluent/notice.h"
#include "fluent/options_setting_card.h"
#include "fluent/plain_text_edit.h"
#include "fluent/progress_bar.h"
#include "fluent/push_button.h"
#include "fluent/radio_button.h"
#include "fluent/scroll_area.h"
#include "fluent/search_line_edit.h"
#include "fluent/setting_card_group.h"
#include "fluent/switch_setting_card.h"
#include "fluent/table_view.h"
#include "fluent/toggle_switch.h"
#include "fluent/tool_button.h"

#include <QAction>
#include <QButtonGroup>
#include <QContextMenuEvent>
#include <QGridLayout>
#include <QLabel>
#include <QStandardItemModel>
#include <QVBoxLayout>

using fluent::ColorRole;
using fluent::Icon;
using fluent::NoticePosition;
using fluent::Theme;
using fluent::ThemeMode;

namespace gallery {

namespace {

// A page: a heading over its sections. The section at `grow` takes the spare
// height; without one the sections keep to the top.
QWidget *makePage(const char *name, const QString &heading, const QList<QWidget *> &sections,
                  int grow = -1) {
    auto *page = new QWidget;
    page->setObjectName(QLatin1String(name));
    auto *layout = new QVBoxLayout(page);
    layout->setContentsMargins(32, 24, 32, 24);
    layout->setSpacing(20);
    layout->addWidget(label(heading, ColorRole::TextPrimary, 1.8, QFont::DemiBold));
    // A stretch factor of 1 against 0 gives the spare height to the one chosen section; the table
    // page passes 1 so that its second section, the table, grows with the window.
    for (int i = 0; i < sections.size(); ++i)
        layout->addWidget(sections[i], i == grow ? 1 : 0);
    // Not added when a section grows, because the empty stretch would take half of the spare
    // height from it.
    if (grow < 0)
        layout->addStretch(1);
    return page;
}

// The stretch at the end keeps the widgets at the left instead of spreading them over the width.
// The layout has no owner yet; the caller installs it on a widget or adds it to another layout.
QHBoxLayout *row(const QList<QWidget *> &widgets, int spacing = 12) {
    auto *layout = new QHBoxLayout;
    layout->setSpacing(spacing);
    for (QWidget *w : widgets)
        layout->addWidget(w);
    layout->addStretch(1);
    return layout;
}

// Returns the widget with its own type, so calls can be nested inside the lists below, as in
// disabled(checked(...)).
template <class W> W *disabled(W *widget) {
    widget->setEnabled(false);
    return widget;
}

// The button has to be made checkable first, since Qt ignores setChecked() on one that is not.
// With `on` false the button can still be checked later.
template <class W> W *checked(W *widget, bool on = true) {
    widget->setCheckable(true);
    widget->setChecked(on);
    return widget;
}

// Labelled columns: a caption above each widget.
QGridLayout *captioned(const QList<std::pair<QString, QWidget *>> &cells) {
    // The grid has no stretch of its own, so its columns share the full width. Callers that want
    // them packed to the left give a stretch to the first empty column, whose number equals the
    // number of cells: column 5 after five cells.
    auto *grid = new QGridLayout;
    grid->setHorizontalSpacing(16);
    grid->setVerticalSpacing(6);
    for (int i = 0; i < cells.size(); ++i) {
        grid->addWidget(label(cells[i].first, ColorRole::TextSecondary), 0, i);
        grid->addWidget(cells[i].second, 1, i);
    }
    return grid;
}

} // namespace

GalleryWindow::GalleryWindow(Config &config, QWidget *parent)
    : fluent::NavigationWindow(parent)
    , m_config(config) {
    setWindowTitle(QStringLiteral("组件库示例"));
    // Adds a page to the navigation and to m_pages together, so that m_pages holds the pages in
    // the order of the calls below. Adding one with addPage() alone would leave it out of that
    // list.
    const auto add = [this](QWidget *page, Icon icon, const QString &text,
                            fluent::NavigationPosition position = fluent::NavigationPosition::Top,
                            const QIcon &selected = QIcon()) {
        addPage(page, fluent::icon(icon), text, position, selected);
        m_pages.append(page);
    };
    // The only page with an icon of its own for the selected state: the filled house.
    add(themePage(), Icon::Home, QStringLiteral("主题"), fluent::NavigationPosition::Top,
        fluent::icon(Icon::HomeFilled));
    add(iconsPage(), Icon::Palette, QStringLiteral("图标"));
    add(buttonsPage(), Icon::Add, QStringLiteral("按钮"));
    add(fieldsPage(), Icon::Brush, QStringLiteral("文本框"));
    // These three pages are also kept in members. m_overlaysPage is the last argument
    // showCallout() passes on, so it has to be set before a callout is opened.
    m_tablePage = makeTablePage();
    add(m_tablePage, Icon::Scroll, QStringLiteral("表格"));
    m_overlaysPage = overlaysPageContent();
    add(m_overlaysPage, Icon::Leaf, QStringLiteral("弹出层"));
    m_settingsPage = makeSettingsPage();
    add(m_settingsPage, Icon::Settings, QStringLiteral("设置"), fluent::NavigationPosition::Bottom);

    const auto animate = [this](const QVariant &on) {
        setSwitchAnimationEnabled(on.toBool());
    };
    // Called once by hand, because the connection below brings only later changes and not the
    // value the config already holds.
    animate(m_config.switchAnimation.value());
    connect(&m_config.switchAnimation, &fluent::ConfigItem::valueChanged, this, animate);
}

// Three sections: the mode pills with a status line, the accent chips with the colour chooser, and
// swatches of the theme's colours. The first two write to the config and are updated from it, so
// they also follow changes made on the settings page.
QWidget *GalleryWindow::themePage() {
    // Mode: three exclusive pills, kept in step with the store.
    auto *modes = new QButtonGroup(this);
    QList<QWidget *> modeButtons;
    const std::pair<ThemeMode, QString> modeTexts[] = {
        {ThemeMode::Light, QStringLiteral("浅色")},
        {ThemeMode::Dark, QStringLiteral("深色")},
        {ThemeMode::Auto, QStringLiteral("跟随系统")}};
    for (const auto &[mode, text] : modeTexts) {
        auto *pill = checked(new fluent::PillPushButton(text), false);
        // The mode's number doubles as the button's id. That lets showMode() find the pill for a
        // stored value, and lets idClicked below pass its id straight to the config.
        modes->addButton(pill, int(mode));
        modeButtons.append(pill);
    }
    // setChecked() does not emit idClicked, which comes only from a click, so updating the pills
    // from the config does not write back to it. A value without a pill leaves the present choice
    // as it is.
    const auto showMode = [modes](const QVariant &mode) {
        if (QAbstractButton *b = modes->button(mode.toInt()))
            b->setChecked(true);
    };
    showMode(m_config.themeMode.value());
    connect(&m_config.themeMode, &fluent::ConfigItem::valueChanged, modes, showMode);
    connect(modes, &QButtonGroup::idClicked, this,
            [this](int id) { m_config.set(&m_config.themeMode, id); });

    auto *status = label(QString(), ColorRole::TextSecondary);
    // Reads the theme and not the config, so the line tells what is really shown: with the mode
    // that follows the system it still says light or dark. The accent appears in capitals, such as
    // #CA5010.
    const auto showStatus = [status] {
        const Theme *t = Theme::instance();
        status->setText(QStringLiteral("当前：%1，主题色 %2")
                            .arg(t->isDark() ? QStringLiteral("深色") : QStringLiteral("浅色"),
                                 t->accent().name(QColor::HexRgb).toUpper()));
    };
    showStatus();
    connect(Theme::instance(), &Theme::changed, status, showStatus);
    // The status line goes into the same row, to the right of the pills.
    modeButtons.append(status);

    // Accent: preset chips and the colour chooser, both written to the store. A
    // chip is checked while its colour is the accent; a custom colour checks none.
    QList<ColorChip *> chips;
    const std::pair<QColor, QString> presets[] = {
        {Theme::defaultAccent(), QStringLiteral("默认")},
        {QColor(0x88, 0x17, 0x98), QStringLiteral("紫")},
        {QColor(0x10, 0x7C, 0x10), QStringLiteral("绿")},
        {QColor(0xCA, 0x50, 0x10), QStringLiteral("橙")},
        {QColor(0xC3, 0x00, 0x52), QStringLiteral("玫红")},
        {QColor(0x03, 0x83, 0x87), QStringLiteral("青")}};
    for (const auto &preset : presets) {
        const QColor color = preset.first; // a lambda may not capture a structured binding
        chips.append(checked(new ColorChip([color] { return color; }, preset.second), false));
    }
    // Chips and presets are matched by position, so both lists must keep the same order. The
    // lambda holds copies of them, since it is called long after this function has returned.
    const auto showAccent = [chips, presets](const QVariant &value) {
        for (int i = 0; i < chips.size(); ++i)
            chips[i]->setChecked(presets[i].first == value.value<QColor>());
    };
    // Shown again after each click, so that clicking the checked chip keeps it checked.
    for (int i = 0; i < chips.size(); ++i) {
        // The chips are in no button group, so a click toggles only the chip itself; showAccent()
        // is what unchecks the others.
        connect(chips[i], &QAbstractButton::clicked, this,
                [this, showAccent, color = presets[i].first] {
                    m_config.set(&m_config.themeColor, color);
                    showAccent(m_config.themeColor.value());
                });
    }
    showAccent(m_config.themeColor.value());
    connect(&m_config.themeColor, &fluent::ConfigItem::valueChanged, this, showAccent);
    // row() takes a list of plain widgets, and a list of ColorChip pointers does not convert to
    // one by itself, so the pointers are copied over.
    QList<QWidget *> accentChips(chips.begin(), chips.end());
    auto *custom =
        new fluent::PushButton(fluent::icon(Icon::Palette), QStringLiteral("自定义颜色"));
    connect(custom, &QPushButton::clicked, this, &GalleryWindow::openColorChooser);
    accentChips.append(custom);

    // The colours every widget paints with, read from the theme as it is now.
    auto *swatches = new QGridLayout;
    swatches->setHorizontalSpacing(4);
    swatches->setVerticalSpacing(8);
    // This and the next two helpers return a function that looks the colour up when called.
    // Passing the colour itself would freeze the swatch at the theme in force when the page was
    // built.
    const auto role = [](ColorRole r) {
        return [r] {
            return fluent::palette().color(r);
        };
    };
    const auto accent = [](fluent::AccentRole r) {
        return [r] {
            return fluent::palette().accent(r);
        };
    };
    const auto severity = [](fluent::Severity s) {
        return [s] {
            return fluent::palette().severity(s);
        };
    };
    // One row of the grid for each entry: a caption in column 0 and the chips from column 1 on.
    const QList<std::pair<QString, QList<ColorChip *>>> palette = {
        {QStringLiteral("表面"),
         {new ColorChip(role(ColorRole::WindowBackground), QStringLiteral("窗口")),
          new ColorChip(role(ColorRole::LayerBackground), QStringLiteral("页面")),
          new ColorChip(role(ColorRole::CardBackground), QStringLiteral("卡片")),
          new ColorChip(role(ColorRole::SolidBackground), QStringLiteral("浮层")),
          new ColorChip(role(ColorRole::ControlFill), QStringLiteral("控件"))}},
        {QStringLiteral("文字"),
         {new ColorChip(role(ColorRole::TextPrimary), QStringLiteral("主要")),
          new ColorChip(role(ColorRole::TextSecondary), QStringLiteral("次要")),
          new ColorChip(role(ColorRole::TextTertiary), QStringLiteral("提示")),
          new ColorChip(role(ColorRole::TextDisabled), QStringLiteral("禁用"))}},
        {QStringLiteral("主题色"),
         {new ColorChip(accent(fluent::AccentRole::Fill), QStringLiteral("填充")),
          new ColorChip(accent(fluent::AccentRole::FillHover), QStringLiteral("悬停")),
          new ColorChip(accent(fluent::AccentRole::FillPressed), QStringLiteral("按下")),
          new ColorChip(accent(fluent::AccentRole::Text), QStringLiteral("文字")),
          new ColorChip(accent(fluent::AccentRole::Selection), QStringLiteral("选中"))}},
        {QStringLiteral("状态"),
         {new ColorChip(severity(fluent::Severity::Success), QStringLiteral("成功")),
          new ColorChip(severity(fluent::Severity::Warning), QStringLiteral("警告")),
          new ColorChip(severity(fluent::Severity::Error), QStringLiteral("错误")),
          new ColorChip(severity(fluent::Severity::Information), QStringLiteral("信息"))}},
    };
    for (int r = 0; r < palette.size(); ++r) {
        swatches->addWidget(label(palette[r].first, ColorRole::TextSecondary), r, 0,
                            Qt::AlignLeft | Qt::AlignVCenter);
        for (int c = 0; c < palette[r].second.size(); ++c) {
            ColorChip *chip = palette[r].second[c];
            // The swatches only show colours. Letting the mouse pass through keeps them from
            // reacting to clicks and from showing the pointing hand that ColorChip sets.
            chip->setAttribute(Qt::WA_TransparentForMouseEvents);
            swatches->addWidget(chip, r, c + 1);
        }
    }
    swatches->setColumnMinimumWidth(0, 72);
    // The longest rows have five chips in columns 1 to 5, so column 6 is empty and takes the spare
    // width. A row with a sixth chip would need this moved to column 7.
    swatches->setColumnStretch(6, 1);

    return makePage("theme", QStringLiteral("主题"),
                    {section(QStringLiteral("外观"), row(modeButtons)),
                     section(QStringLiteral("主题色"), row(accentChips, 4)),
                     section(QStringLiteral("配色"), swatches)});
}

QWidget *GalleryWindow::iconsPage() {
    auto *content = new QVBoxLayout;
    content->setSpacing(12);
    content->addWidget(label(QStringLiteral("每个图标在正常、禁用和选中（主题色上）三种状态下，"
                                            "分别以 16 和 32 像素绘制。"),
                             ColorRole::TextSecondary));
    // Aligned to the left, the sheet keeps the width of its size hint. It draws at fixed
    // positions, so a wider one would only gain empty space.
    content->addWidget(new IconSheet, 0, Qt::AlignLeft);
    return makePage("icons", QStringLiteral("图标"), {section(QStringLiteral("图标集"), content)});
}

// Shows the button kinds side by side in three captioned rows: push and tool buttons, pills, then
// switches and radio buttons. Disabled and unchecked variants are made with the small helpers
// above, and nothing here is connected to an action.
QWidget *GalleryWindow::buttonsPage() {
    using fluent::PillPushButton;
    using fluent::PrimaryPushButton;
    using fluent::PushButton;
    auto *push = captioned(
        {{QStringLiteral("普通"), new PushButton(fluent::icon(Icon::Add), QStringLiteral("新建"))},
         {QStringLiteral("主要"),
          new PrimaryPushButton(fluent::icon(Icon::Sync), QStringLiteral("刷新"))},
         {QStringLiteral("禁用"), disabled(new PushButton(QStringLiteral("新建")))},
         {QStringLiteral("主要（禁用）"), disabled(new PrimaryPushButton(QStringLiteral("刷新")))},
         {QStringLiteral("透明工具按钮"),
          new fluent::TransparentToolButton(fluent::icon(Icon::Delete))}});
    push->setColumnStretch(5, 1);

    auto *pills = captioned(
        {{QStringLiteral("选中"),
          checked(new PillPushButton(fluent::icon(Icon::Success), QStringLiteral("安全")))},
         {QStringLiteral("未选中"),
          checked(new PillPushButton(fluent::icon(Icon::Warning), QStringLiteral("可疑")), false)},
         {QStringLiteral("选中（禁用）"),
          disabled(checked(new PillPushButton(fluent::icon(Icon::Error), QStringLiteral("危险"))))},
         {QStringLiteral("未选中（禁用）"),
          disabled(checked(new PillPushButton(QStringLiteral("未知")), false))}});
    pills->setColumnStretch(4, 1);

    auto *switchOn = new fluent::ToggleSwitch;
    switchOn->setChecked(true);
    // Only stored here; building the page does not give the switch the keyboard focus that its
    // caption mentions.
    m_keyboardTarget = switchOn;
    // captioned() takes one widget for a cell, so the three radio buttons are put into a
    // container. Its margins are zero to line it up with the switches beside it.
    auto *radios = new QWidget;
    auto *radioRow = new QHBoxLayout(radios);
    radioRow->setContentsMargins(0, 0, 0, 0);
    const QStringList schedules = {QStringLiteral("每天"), QStringLiteral("每周"),
                                   QStringLiteral("从不")};
    for (const QString &text : schedules) {
        auto *radio = new fluent::RadioButton(text);
        // Starts with the second choice, weekly, checked.
        radio->setChecked(text == schedules[1]);
        radioRow->addWidget(radio);
    }
    auto *toggles = captioned({{QStringLiteral("开关（开，键盘焦点）"), switchOn},
                               {QStringLiteral("开关（关）"), new fluent::ToggleSwitch},
                               {QStringLiteral("开关（禁用）"), disabled(new fluent::ToggleSwitch)},
                               {QStringLiteral("单选按钮"), radios}});
    toggles->setColumnStretch(4, 1);

    return makePage("buttons", QStringLiteral("按钮"),
                    {section(QStringLiteral("按钮"), push),
                     section(QStringLiteral("胶囊按钮"), pills),
                     section(QStringLiteral("开关与单选按钮"), toggles)});
}

// Shows the text inputs in their states, with the combo box at the end. The line edits get no
// stretch column and so share the whole width, while the search boxes are packed to the left.
QWidget *GalleryWindow::fieldsPage() {
    auto *placeholder = new fluent::LineEdit;
    placeholder->setPlaceholderText(QStringLiteral("搜索插件"));
    // Kept in a member like the switch on the buttons page, and likewise not focused here.
    m_focusField = new fluent::LineEdit(QStringLiteral("翻译助手"));
    auto *readOnly = new fluent::LineEdit(QStringLiteral("a1b2c3d4e5f6"));
    // Unlike the disabled field beside it, a read-only one still lets its text be selected and
    // copied.
    readOnly->setReadOnly(true);
    auto *lines = captioned(
        {{QStringLiteral("占位文字"), placeholder},
         {QStringLiteral("输入中"), m_focusField},
         {QStringLiteral("只读"), readOnly},
         {QStringLiteral("禁用"), disabled(new fluent::LineEdit(QStringLiteral("不可编辑")))}});

    auto *emptySearch = new fluent::SearchLineEdit;
    emptySearch->setPlaceholderText(QStringLiteral("搜索 ID、名称或备注"));
    auto *search = new fluent::SearchLineEdit;
    search->setPlaceholderText(QStringLiteral("搜索 ID、名称或备注"));
    search->setText(QStringLiteral("翻译"));
    // Since the stretch column below takes the spare width, the minimum keeps the long placeholder
    // from being squeezed.
    for (auto *s : {emptySearch, search})
        s->setMinimumWidth(240);
    auto *searches = captioned({{QStringLiteral("空"), emptySearch},
                                {QStringLiteral("有文字（可清除，Esc 清除）"), search}});
    searches->setColumnStretch(2, 1);

    auto *plain = new QVBoxLayout;
    auto *edit = new fluent::PlainTextEdit(
        QStringLiteral("多行纯文本：<b>标记</b> 按原样显示。\n第二行。\n第三行。"));
    edit->setFixedHeight(110);
    plain->addWidget(edit);

    m_combo = new fluent::ComboBox;
    // The rows answer to the edit role and not to the display role, so this shows whether the
    // combo box finds its text there. The combo box is the model's parent and deletes it along
    // with itself.
    m_combo->setModel(new EditRoleModel(safetyMarks(), m_combo));
    m_combo->setMinimumWidth(200);
    auto *combo = new QVBoxLayout;
    combo->addWidget(label(QStringLiteral("列表的模型只在编辑角色中提供文字，并带有图标。"),
                           ColorRole::TextSecondary));
    combo->addWidget(m_combo, 0, Qt::AlignLeft);

    return makePage(
        "fields", QStringLiteral("文本框"),
        {section(QStringLiteral("单行文本框"), lines), section(QStringLiteral("搜索框"), searches),
         section(QStringLiteral("多行文本框"), plain), section(QStringLiteral("下拉框"), combo)});
}

// Fills a model from the fixed rows below, sorts the table by date and selects a row. The order of
// the calls on the table matters: the model comes first, because the column settings need existing
// columns, and the sorting comes before the selection.
QWidget *GalleryWindow::makeTablePage() {
    struct Plugin {
        const char *name, *author, *version;
        // Position in the list from safetyMarks(), so it has to be 0 to 3; 2, for instance, is the
        // mark for dangerous.
        int mark;
        const char *updated;
    };
    static const Plugin plugins[] = {
        {"翻译助手", "林晓", "2.3.1", 0, "2024-05-12"},
        {"代码格式化", "周明", "1.8.0", 0, "2024-04-30"},
        {"截图标注", "王芳", "0.9.4", 1, "2024-03-18"},
        {"剪贴板历史", "陈磊", "3.1.2", 0, "2024-05-02"},
        {"自动备份", "赵婷", "1.0.0", 2, "2023-12-09"},
        {"主题切换", "孙浩", "2.0.5", 0, "2024-01-21"},
        {"拼写检查", "吴静", "1.4.2", 3, "2024-02-14"},
        {"文件同步", "郑伟", "4.2.0", 1, "2024-05-20"},
        {"快捷启动", "何丽", "1.1.1", 0, "2023-11-03"},
        {"日程提醒", "马超", "0.5.0", 0, "2024-04-08"},
    };
    const auto marks = safetyMarks();
    // A view does not take ownership of its model, so the window is made its parent. The items
    // appended below belong to the model.
    auto *model = new QStandardItemModel(0, 5, this);
    model->setHorizontalHeaderLabels({QStringLiteral("名称"), QStringLiteral("作者"),
                                      QStringLiteral("版本"), QStringLiteral("安全标记"),
                                      QStringLiteral("更新日期")});
    for (const Plugin &p : plugins) {
        model->appendRow({new QStandardItem(QString::fromUtf8(p.name)),
                          new QStandardItem(QString::fromUtf8(p.author)),
                          new QStandardItem(QString::fromUtf8(p.version)),
                          new QStandardItem(marks[p.mark].icon, marks[p.mark].label),
                          new QStandardItem(QString::fromUtf8(p.updated))});
    }
    m_table = new fluent::TableView;
    m_table->setModel(model);
    m_table->setSortingEnabled(true);
    // The dates are text, but year-month-day with leading zeros sorts the same way as the dates
    // themselves. Descending puts 2024-05-20 at the top.
    m_table->sortByColumn(4, Qt::DescendingOrder);
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->setSelectionMode(QAbstractItemView::SingleSelection);
    m_table->verticalHeader()->hide();
    // The name column takes the width the other columns leave, so the table fills its page without
    // a gap at the right.
    m_table->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    m_table->setColumnWidth(3, 140);
    m_table->setColumnWidth(4, 140);
    // Rows are counted after sorting, so this selects the entry of 2024-05-12. Before the sort,
    // row 1 would have been the second entry of the array, dated 2024-04-30.
    m_table->selectRow(1);
    // With this policy the view emits the signal below instead of handling the context menu event
    // itself.
    m_table->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(m_table, &QWidget::customContextMenuRequested, this,
            [this](const QPoint &pos) { showMenu(m_table->viewport()->mapToGlobal(pos)); });

    auto *progress = new fluent::IndeterminateProgressBar;
    progress->setRunning(true);
    auto *loading = new QVBoxLayout;
    loading->addWidget(label(QStringLiteral("正在读取插件列表…"), ColorRole::TextSecondary));
    loading->addWidget(progress);

    auto *table = new QVBoxLayout;
    table->addWidget(m_table);
    // The table's section goes without a card, and the 1 at the end makes that section take the
    // spare height.
    return makePage("table", QStringLiteral("表格"),
                    {section(QStringLiteral("不确定进度条"), loading),
                     section(QStringLiteral("插件列表"), table, false)},
                    1);
}

// Two rows of buttons, one for the dialogs and one for the notices and the callout. It also sets
// m_calloutTarget, which showCallout() needs.
QWidget *GalleryWindow::overlaysPageContent() {
    using fluent::PushButton;
    auto *messageBox = new fluent::PrimaryPushButton(QStringLiteral("消息框"));
    auto *dialog = new PushButton(QStringLiteral("自定义对话框"));
    auto *color = new PushButton(fluent::icon(Icon::Palette), QStringLiteral("颜色选择器"));
    connect(messageBox, &QPushButton::clicked, this, &GalleryWindow::openMessageBox);
    connect(dialog, &QPushButton::clicked, this, &GalleryWindow::openDialog);
    connect(color, &QPushButton::clicked, this, &GalleryWindow::openColorChooser);

    auto *notices = new PushButton(QStringLiteral("通知"));
    auto *callout = new PushButton(fluent::icon(Icon::Information), QStringLiteral("气泡提示"));
    m_calloutTarget = callout;
    // These two go through lambdas because clicked() carries a bool. Connected directly, that bool
    // would be converted to the duration, and false would become 0 ms.
    connect(notices, &QPushButton::clicked, this, [this] { showNotices(4000); });
    connect(callout, &QPushButton::clicked, this, [this] { showCallout(5000); });

    // Puts a line of explanation above a row of buttons. addLayout() takes over the row, so the
    // whole can be handed to section() as a single layout.
    const auto described = [](const QString &text, QHBoxLayout *buttons) {
        auto *layout = new QVBoxLayout;
        layout->setSpacing(12);
        layout->addWidget(label(text, ColorRole::TextSecondary));
        layout->addLayout(buttons);
        return layout;
    };
    return makePage(
        "overlays", QStringLiteral("弹出层"),
        {section(QStringLiteral("对话框"),
                 described(QStringLiteral("遮罩覆盖窗口，卡片居中；确认按钮先询问对话框能否关闭。"),
                           row({messageBox, dialog, color}))),
         section(QStringLiteral("通知与气泡提示"),
                 described(QStringLiteral("四种通知在右下角依次堆叠；气泡提示的尾巴指向按钮。"),
                           row({notices, callout})))});
}

// Built without makePage(), because the whole page scrolls: the heading and the margins are part
// of the scrolled content. The cards work on the same config items as the theme page, whose
// handlers therefore follow changes made here.
QWidget *GalleryWindow::makeSettingsPage() {
    auto *area = new fluent::ScrollArea;
    area->setObjectName(QStringLiteral("settings"));
    auto *content = new QWidget;
    auto *layout = new fluent::ExpandLayout(content);
    layout->setSpacing(28);
    layout->setContentsMargins(32, 24, 32, 24);
    layout->addWidget(label(QStringLiteral("设置"), ColorRole::TextPrimary, 1.8, QFont::DemiBold));

    auto *personal = new fluent::SettingCardGroup(QStringLiteral("个性化"), content);
    // The texts are in the order light, dark, follow the system, the same as the pills of the
    // theme page.
    auto *themeCard = new fluent::OptionsSettingCard(
        &m_config.themeMode, fluent::icon(Icon::Brush), QStringLiteral("应用主题"),
        QStringLiteral("修改应用的外观"),
        {QStringLiteral("浅色"), QStringLiteral("深色"), QStringLiteral("跟随系统")});
    themeCard->setExpanded(true);
    personal->addSettingCards(
        {themeCard,
         new fluent::ColorSettingCard(&m_config.themeColor, fluent::icon(Icon::Palette),
                                      QStringLiteral("主题色"),
                                      QStringLiteral("修改应用的主题颜色")),
         new fluent::SwitchSettingCard(fluent::icon(Icon::Scroll), QStringLiteral("切换动画"),
                                       QStringLiteral("切换页面时是否显示动画"),
                                       &m_config.switchAnimation)});
    layout->addWidget(personal);

    auto *file = new fluent::SettingCardGroup(QStringLiteral("设置文件"), content);
    auto *reset = new fluent::SettingCard(fluent::icon(Icon::Sync), QStringLiteral("还原默认设置"),
                                          m_config.filePath());
    auto *resetButton = new fluent::PushButton(QStringLiteral("还原"));
    // Goes through m_config.set() for every item instead of rebuilding the page, so the handlers
    // connected to the items bring the window in step, as after a change by hand. The new values
    // apply at once, without asking first.
    connect(resetButton, &QPushButton::clicked, this, [this] {
        for (fluent::ConfigItem *item : m_config.items())
            m_config.set(item, item->defaultValue());
    });
    reset->addControl(resetButton);
    file->addSettingCard(reset);
    layout->addWidget(file);

    // Qt wants the content to have its layout before it is handed over, so this comes last. From
    // here on the scroll area owns the content.
    area->setWidget(content);
    // Makes the content follow the width of the view. As the horizontal scroll bar is switched off
    // below, anything wider than the view could not be reached otherwise.
    area->setWidgetResizable(true);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    return area;
}

// Opens a dialog created with new and returns at once, without waiting for an answer. Handlers
// should be connected before the call. The dialog deletes itself after finishing, so the returned
// pointer must not be used past that.
fluent::OverlayDialog *GalleryWindow::present(fluent::OverlayDialog *dialog) {
    // deleteLater() waits for the event loop, so a handler of accepted() can still read the
    // dialog, whichever of the two signals comes first. An immediate delete would destroy it in
    // the middle of its own code.
    connect(dialog, &QDialog::finished, dialog, &QObject::deleteLater);
    dialog->open();
    return dialog;
}

fluent::OverlayDialog *GalleryWindow::openMessageBox() {
    auto *box = new fluent::MessageBox(
        QStringLiteral("删除插件"),
        QStringLiteral("确定要删除插件“翻译助手”吗？删除后无法恢复。<b>正文</b>按纯文本显示。"),
        this);
    // A click beside the card may also dismiss the box.
    box->setClosableOnMaskClicked(true);
    // Accepting only shows the notice; the rows of the table page are not touched. Other ways of
    // closing the box show nothing.
    connect(box, &QDialog::accepted, this, [this] {
        fluent::Notice::success(QString(), QStringLiteral("插件已删除。"), 3000,
                                NoticePosition::BottomRight, this);
    });
    return present(box);
}

fluent::OverlayDialog *GalleryWindow::openDialog() {
    auto *dialog = new NewPluginDialog(this);
    // The dialog can be read here because present() deletes it later. Its validate() refuses an
    // empty name, and name() is trimmed, so the notice gets the name without outer spaces.
    connect(dialog, &QDialog::accepted, this, [this, dialog] {
        fluent::Notice::success(QStringLiteral("已添加"), dialog->name(), 3000,
                                NoticePosition::BottomRight, this);
    });
    return present(dialog);
}

// Opened from both the theme page and the overlays page, starting from the accent now in the
// config. A colour reported by the dialog is written to the config, and the chips of the theme
// page are then updated by their own handler.
fluent::OverlayDialog *GalleryWindow::openColorChooser() {
    auto *dialog = new fluent::ColorDialog(m_config.themeColor.color(), QString(), this);
    connect(dialog, &fluent::ColorDialog::colorChanged, this,
            [this](const QColor &color) { m_config.set(&m_config.themeColor, color); });
    return present(dialog);
}

QList<fluent::Notice *> GalleryWindow::showNotices(int durationMs) {
    const auto at = NoticePosition::BottomRight;
    // A braced list is evaluated from left to right, so the notices are created, and stacked, in
    // the order written. It returns five: the four kinds, the last of them without a title, and
    // then the one with an undo button.
    return {fluent::Notice::success(QStringLiteral("保存成功"),
                                    QStringLiteral("插件“翻译助手”已保存。"), durationMs, at, this),
            fluent::Notice::warning(QStringLiteral("响应较慢"),
                                    QStringLiteral("服务器响应时间较长，请稍候。"), durationMs, at,
                                    this),
            fluent::Notice::error(QStringLiteral("删除失败"),
                                  QStringLiteral("服务器拒绝了请求（HTTP 403）。"), durationMs, at,
                                  this),
            fluent::Notice::information(QString(), QStringLiteral("没有标题的通知：共 10 个插件。"),
                                        durationMs, at, this),
            undoNotice(durationMs)};
}

// A notice with a button in it. The button's handler only shows a second notice, which stays for
// 3000 ms whatever duration was passed in; no row is removed or added again.
fluent::Notice *GalleryWindow::undoNotice(int durationMs) {
    fluent::Notice *notice =
        fluent::Notice::success(QString(), QStringLiteral("插件“截图标注”已删除。"), durationMs,
                                NoticePosition::BottomRight, this);
    notice->setToolTip(QStringLiteral("撤销会重新添加这个插件，更新日期将是服务器的新日期。"));
    notice->addAction(QStringLiteral("撤销"), [this] {
        fluent::Notice::information(QString(), QStringLiteral("插件“截图标注”已恢复。"), 3000,
                                    NoticePosition::BottomRight, this);
    });
    return notice;
}

// Creates a new menu for every call and opens it at a position in screen coordinates. popup()
// returns while the menu is still open, so the caller gets a menu it can use until it closes.
fluent::Menu *GalleryWindow::showMenu(const QPoint &globalPos) {
    auto *menu = new fluent::Menu(this);
    // The menu is deleted when it closes. Without this, every right click would leave another menu
    // behind as a child of the window.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->addAction(fluent::icon(Icon::Brush), QStringLiteral("编辑"), QKeySequence(Qt::Key_F2));
    menu->addAction(fluent::icon(Icon::Delete), QStringLiteral("删除"),
                    QKeySequence(QKeySequence::Delete));
    menu->addSeparator();
    menu->addAction(QStringLiteral("复制 ID"));
    menu->addAction(QStringLiteral("复制名称"));
    menu->addSeparator();
    QAction *exportCsv = menu->addAction(QStringLiteral("导出为 CSV…"));
    // Still listed but greyed out, so it cannot be chosen and does not reach the handler below.
    exportCsv->setEnabled(false);
    // One handler for the whole menu: the entries have no actions of their own, and the notice
    // names the chosen one by its text, so a new entry needs no further connection.
    connect(menu, &fluent::Menu::triggered, this, [this](QAction *action) {
        fluent::Notice::information(QString(), QStringLiteral("选择了“%1”。").arg(action->text()),
                                    2000, NoticePosition::BottomRight, this);
    });
    menu->popup(globalPos);
    return menu;
}

// Needs the overlays page to have been built, since both the button it points at and the page it
// passes last are stored at that time. The tail is at the bottom because the text says that the
// button is below; change the side and the text together.
fluent::Callout *GalleryWindow::showCallout(int durationMs) {
    return fluent::Callout::create(
        m_calloutTarget, QStringLiteral("气泡提示"),
        QStringLiteral("尾巴指向下面的按钮。可以点击关闭，也会在一段时间后自动关闭。"),
        fluent::icon(Icon::Information), true, durationMs, fluent::CalloutTail::Bottom,
        m_overlaysPage);
}

} // namespace gallery

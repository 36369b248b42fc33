#pragma once

#include "fluent/config.h"
#include "fluent/navigation_window.h"

class QLineEdit;

namespace fluent {
class Callout;
class ComboBox;
class Menu;
class Notice;
class OverlayDialog;
class TableView;
} // namespace fluent

namespace gallery {

// The gallery's own settings, kept in a file of their own.
class Config : public fluent::ConfigStore {
public:
    fluent::ConfigItem switchAnimation{this, "Personalize", "SwitchAnimation", true,
                                       std::make_unique<fluent::BoolValidator>()};
};

// One window that shows every component of the layer, a page per group, with
// buttons that open the overlays. Its theme controls write `config`.
class GalleryWindow : public fluent::NavigationWindow {
public:
    explicit GalleryWindow(Config &config, QWidget *parent = nullptr);

    // The pages in the order of the navigation bar.
    QList<QWidget *> pages() const { return m_pages; }
    QWidget *overlaysPage() const { return m_overlaysPage; }

    // Parts a still picture puts into a state a user would (focus, hover, open list).
    QLineEdit *focusField() const { return m_focusField; }
    fluent::ComboBox *comboBox() const { return m_combo; }
    fluent::TableView *tableView() const { return m_table; }
    // Given focus from the keyboard, so that a still shows its focus ring.
    QWidget *keyboardFocusTarget() const { return m_keyboardTarget; }
    QWidget *settingsPage() const { return m_settingsPage; }
    QWidget *tablePage() const { return m_tablePage; }

    // What the buttons of the overlays page open. Notices and the callout close
    // after `durationMs` (-1: only by hand).
    fluent::OverlayDialog *openMessageBox();
    fluent::OverlayDialog *openDialog();
    fluent::OverlayDialog *openColorChooser();
    QList<fluent::Notice *> showNotices(int durationMs);
    // Held by the overlays page, so that it never covers the navigation bar.
    fluent::Callout *showCallout(int durationMs);
    // The context menu of the table's rows, shown at `globalPos`; it deletes itself on closing.
    fluent::Menu *showMenu(const QPoint &globalPos);

private:
    QWidget *themePage();
    QWidget *iconsPage();
    QWidget *buttonsPage();
    QWidget *fieldsPage();
    QWidget *makeTablePage();
    QWidget *overlaysPageContent();
    QWidget *makeSettingsPage();
    fluent::OverlayDialog *present(fluent::OverlayDialog *dialog);
    fluent::Notice *undoNotice(int durationMs);

    Config &m_config;
    QList<QWidget *> m_pages;
    QWidget *m_overlaysPage = nullptr;
    QLineEdit *m_focusField = nullptr;
    fluent::ComboBox *m_combo = nullptr;
    fluent::TableView *m_table = nullptr;
    QWidget *m_calloutTarget = nullptr;
    QWidget *m_keyboardTarget = nullptr;
    QWidget *m_settingsPage = nullptr;
    QWidget *m_tablePage = nullptr;
};

} // namespace gallery

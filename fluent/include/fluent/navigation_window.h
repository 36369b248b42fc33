#pragma once

#include "fluent/fluent_export.h"

#include <QAbstractButton>
#include <QIcon>
#include <QList>
#include <QPointer>
#include <QVariantAnimation>
#include <QWidget>

class QStackedWidget;
class QVBoxLayout;

namespace fluent {

// Where an item stands in the navigation bar.
enum class NavigationPosition { Top, Bottom };

// One entry of the navigation bar: an icon above a small label. Clicking it
// (or Space or Enter while it has focus) emits clicked(); the label is its tool
// tip and its accessible name. Assistive technology sees a page tab, selected
// while its page is shown.
class FLUENT_EXPORT NavigationItem : public QAbstractButton {
    Q_OBJECT
public:
    NavigationItem(const QIcon &icon, const QString &text, const QIcon &selectedIcon = QIcon(),
                   QWidget *parent = nullptr);

    // Shown instead of icon() while the item is selected, when not null.
    QIcon selectedIcon() const { return m_selectedIcon; }
    void setSelectedIcon(const QIcon &icon);

    bool isSelected() const { return m_selected; }
    void setSelected(bool selected);

    // The icon painted right now.
    QIcon currentIcon() const;

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    QIcon m_selectedIcon;
    bool m_selected = false;
};

// The narrow side bar: a top and a bottom group of items, and an accent
// indicator that slides to the selected item.
class FLUENT_EXPORT NavigationBar : public QWidget {
    Q_OBJECT
public:
    explicit NavigationBar(QWidget *parent = nullptr);

    void addItem(NavigationItem *item, NavigationPosition position = NavigationPosition::Top);
    // Takes `item` out of the bar; the caller owns it afterwards.
    void removeItem(NavigationItem *item);
    QList<NavigationItem *> items(NavigationPosition position) const;

    NavigationItem *selectedItem() const { return m_selected; }
    // Selects `item` (nullptr for none) and slides the indicator to it.
    void setSelectedItem(NavigationItem *item);

    // The indicator widget, and whether it is on its way.
    QWidget *indicator() const { return m_indicator; }
    bool isIndicatorMoving() const;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    QRect indicatorRect(const NavigationItem *item) const;
    void placeIndicator();

    QVBoxLayout *m_topGroup = nullptr;
    QVBoxLayout *m_bottomGroup = nullptr;
    QWidget *m_indicator = nullptr;
    QPointer<NavigationItem> m_selected;
    QVariantAnimation m_slide;
};

class PageTransition;

// A top-level window with a navigation bar at the left and a page area of
// stacked pages, drawn as a layer over the window background.
//
// Pages are keyed by their object name, which must be non-empty and unique.
// The first page added is shown; later ones are shown by their item or by
// switchTo(). A switch can be animated: the new page slides up a little and
// fades in; a switch during another finishes that one at once.
class FLUENT_EXPORT NavigationWindow : public QWidget {
    Q_OBJECT
public:
    explicit NavigationWindow(QWidget *parent = nullptr);
    ~NavigationWindow() override;

    // Adds `page` with its bar item. Refuses (with a warning, returning
    // nullptr) a null page or one whose object name is empty or already used.
    // The window takes ownership of the page.
    NavigationItem *addPage(QWidget *page, const QIcon &icon, const QString &text,
                            NavigationPosition position = NavigationPosition::Top,
                            const QIcon &selectedIcon = QIcon());

    void switchTo(QWidget *page);
    QWidget *currentPage() const { return m_current; }

    void setSwitchAnimationEnabled(bool enabled);
    bool isSwitchAnimationEnabled() const { return m_animate; }
    bool isSwitchAnimationRunning() const;

    NavigationBar *navigationBar() const { return m_bar; }
    QStackedWidget *stackedWidget() const { return m_stack; }
    NavigationItem *navigationItem(const QWidget *page) const;

Q_SIGNALS:
    void currentPageChanged(QWidget *page);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    struct Entry {
        const QObject *key; // stays comparable while the page is being destroyed
        QPointer<QWidget> page;
        NavigationItem *item;
    };

    void showPage(QWidget *page, bool animated);
    void forgetPage(const QObject *page);

    NavigationBar *m_bar = nullptr;
    QWidget *m_layer = nullptr;
    QStackedWidget *m_stack = nullptr;
    PageTransition *m_transition = nullptr;
    QList<Entry> m_entries;
    QPointer<QWidget> m_current;
    bool m_animate = true;
};

} // namespace fluent

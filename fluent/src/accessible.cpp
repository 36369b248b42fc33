/*
 * Supplies Qt's accessibility layer with adapters for navigation items, notices and combo boxes,
 * and a plain tab-list role for the navigation bar. useAccessibleInterfaces() registers
 * createInterface(), which Qt then calls with a class name and an object when it needs an
 * interface; a null answer leaves the object to other factories. The adapters store nothing of
 * their own: each query reads the live widget, so answers follow its current state. announce()
 * works apart from them and raises an alert event for a widget.
 */
#include "accessible.h"

#include "fluent/combo_box.h"
#include "fluent/navigation_window.h"
#include "fluent/notice.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QAccessibleWidget>

namespace fluent::detail {

namespace {

class NavigationItemAccessible : public QAccessibleWidget {
public:
    explicit NavigationItemAccessible(NavigationItem *item)
        : QAccessibleWidget(item, QAccessible::PageTab) {}

    // An accessible name set on the widget wins; the item's label is only the fallback. For the
    // description, QAccessibleWidget falls back to the tool tip, so a text equal to the label is
    // dropped to keep it from being spoken twice.
    QString text(QAccessible::Text t) const override {
        QString text = QAccessibleWidget::text(t);
        if (t == QAccessible::Name && text.isEmpty())
            text = item()->text();
        // The tool tip only repeats the label.
        if (t == QAccessible::Description && text == item()->text())
            text.clear();
        return text;
    }

    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleWidget::state();
        state.selectable = true;
        state.selected = item()->isSelected();
        state.pressed = item()->isDown();
        return state;
    }

    // Press comes first, ahead of whatever the base offers; doAction() turns it into click(), so
    // listeners see the same signals as for a mouse click.
    QStringList actionNames() const override {
        return QStringList(pressAction()) + QAccessibleWidget::actionNames();
    }

    void doAction(const QString &name) override {
        if (name == pressAction())
            item()->click();
        else
            QAccessibleWidget::doAction(name);
    }

private:
    NavigationItem *item() const { return static_cast<NavigationItem *>(widget()); }
};

class NoticeAccessible : public QAccessibleWidget {
public:
    explicit NoticeAccessible(Notice *notice)
        : QAccessibleWidget(notice, QAccessible::AlertMessage) {}

    // Its title, or its message when it has none; the message then describes it.
    QString text(QAccessible::Text t) const override {
        const auto *notice = static_cast<const Notice *>(widget());
        const bool titled = !notice->title().isEmpty();
        if (t == QAccessible::Name && widget()->accessibleName().isEmpty())
            return titled ? notice->title() : notice->text();
        if (t == QAccessible::Description && widget()->accessibleDescription().isEmpty()) {
            // With title "Saved", text "Two files" and tool tip "Details" this gives "Two
            // files\nDetails". Without a title the text is already the name, so only "Details" is
            // left. Empty parts are removed so that no stray line break remains.
            QStringList parts;
            if (titled)
                parts << notice->text();
            parts << widget()->toolTip();
            parts.removeAll(QString());
            return parts.join(QLatin1Char('\n'));
        }
        return QAccessibleWidget::text(t);
    }
};

// Qt's own reads the value from currentText(), which is empty for a model that only gives
// Qt::EditRole; the box shows such models, so it says their label too.
class ComboBoxAccessible : public QAccessibleWidget {
public:
    explicit ComboBoxAccessible(ComboBox *box)
        : QAccessibleWidget(box, QAccessible::ComboBox) {}

    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Value)
            return box()->currentLabel();
        return QAccessibleWidget::text(t);
    }

    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleWidget::state();
        state.expandable = true;
        // Read from the popup's view on each query, so expanded and collapsed are always
        // opposites.
        state.expanded = box()->view()->isVisible();
        state.collapsed = !state.expanded;
        return state;
    }

    // The list it opens.
    int childCount() const override { return 1; }
    QAccessibleInterface *child(int index) const override {
        return index == 0 ? QAccessible::queryAccessibleInterface(box()->view()) : nullptr;
    }
    int indexOfChild(const QAccessibleInterface *child) const override {
        return child && child->object() == box()->view() ? 0 : -1;
    }

    QStringList actionNames() const override { return {showMenuAction(), pressAction()}; }
    // Both actions open the list; other names are ignored.
    void doAction(const QString &name) override {
        if (name == showMenuAction() || name == pressAction())
            box()->showPopup();
    }

private:
    ComboBox *box() const { return static_cast<ComboBox *>(widget()); }
};

// Qt calls this for the object's own class and then for its base classes, so a subclass gets its
// base's adapter. The names must include the namespace, as the meta object reports them, and a
// match is what makes the static_cast valid.
QAccessibleInterface *createInterface(const QString &className, QObject *object) {
    if (!object || !object->isWidgetType())
        return nullptr;
    if (className == QLatin1String("fluent::NavigationItem"))
        return new NavigationItemAccessible(static_cast<NavigationItem *>(object));
    if (className == QLatin1String("fluent::NavigationBar"))
        return new QAccessibleWidget(static_cast<QWidget *>(object), QAccessible::PageTabList);
    if (className == QLatin1String("fluent::ComboBox"))
        return new ComboBoxAccessible(static_cast<ComboBox *>(object));
    if (className == QLatin1String("fluent::Notice"))
        return new NoticeAccessible(static_cast<Notice *>(object));
    return nullptr;
}

} // namespace

void useAccessibleInterfaces() {
    // The variable exists for its initialiser, which runs on the first call only.
    static const bool installed = [] {
        QAccessible::installFactory(createInterface);
        return true;
    }();
    Q_UNUSED(installed);
}

void announce(QWidget *widget) {
    QAccessibleEvent event(widget, QAccessible::Alert);
    QAccessible::updateAccessibility(&event);
}

} // namespace fluent::detail

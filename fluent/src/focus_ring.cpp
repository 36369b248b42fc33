/*
 * Remembers in a dynamic property on each tracked widget whether its focus was last driven by the
 * keyboard. An event filter owned by the widget updates the property from focus, mouse and key
 * events, and showsFocusRing() combines it with the live focus state when the widget paints.
 */
#include "focus_ring.h"

#include <QEvent>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QVariant>
#include <QWidget>

namespace fluent::detail {

namespace {

constexpr char kProperty[] = "_fluent_keyboardFocus";
constexpr char kFilterName[] = "_fluent_focusSource";

// A lone modifier is no keyboard use yet: holding Ctrl for a click must not bring up the ring.
bool isModifierOnly(int key) {
    return key == Qt::Key_Shift || key == Qt::Key_Control || key == Qt::Key_Alt ||
           key == Qt::Key_Meta || key == Qt::Key_AltGr;
}

class FocusSourceFilter : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override {
        auto *widget = static_cast<QWidget *>(watched);
        switch (event->type()) {
        case QEvent::FocusIn:
            switch (static_cast<QFocusEvent *>(event)->reason()) {
            case Qt::TabFocusReason:
            case Qt::BacktabFocusReason:
            case Qt::ShortcutFocusReason:
                set(widget, true);
                break;
            // Focus coming back with its window or from a closed popup keeps its last look.
            case Qt::ActiveWindowFocusReason:
            case Qt::PopupFocusReason:
            case Qt::MenuBarFocusReason:
                break;
            default:
                set(widget, false);
                break;
            }
            break;
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick:
            set(widget, false);
            break;
        case QEvent::KeyPress:
            if (!isModifierOnly(static_cast<QKeyEvent *>(event)->key()))
                set(widget, true);
            break;
        default:
            break;
        }
        // The event is never consumed; the widget still handles it as usual.
        return false;
    }

private:
    static void set(QWidget *widget, bool keyboard) {
        // An unset property reads as false, so a first focus by mouse causes neither a write nor a
        // repaint.
        if (widget->property(kProperty).toBool() == keyboard)
            return;
        widget->setProperty(kProperty, keyboard);
        widget->update();
    }
};

} // namespace

void trackFocusSource(QWidget *widget) {
    // Found by name: the filter has no meta-object of its own for findChild() to tell it by.
    if (!widget ||
        widget->findChild<QObject *>(QLatin1String(kFilterName), Qt::FindDirectChildrenOnly))
        return;
    auto *filter = new FocusSourceFilter(widget);
    filter->setObjectName(QLatin1String(kFilterName));
    widget->installEventFilter(filter);
}

bool showsFocusRing(const QWidget *widget) {
    // Losing focus does not reset the property, so hasFocus() has to be asked as well.
    return widget && widget->hasFocus() && widget->property(kProperty).toBool();
}

} // namespace fluent::detail

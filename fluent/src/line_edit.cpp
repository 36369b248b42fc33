#include "fluent/line_edit.h"

#include "floating_popup.h"

#include <QContextMenuEvent>
#include <QMenu>

namespace fluent {

namespace {
constexpr int kMinimumHeight = 33;
}

LineEdit::LineEdit(QWidget *parent)
    : QLineEdit(parent) {
    init();
}

LineEdit::LineEdit(const QString &text, QWidget *parent)
    : QLineEdit(text, parent) {
    init();
}

void LineEdit::init() {
    setAttribute(Qt::WA_Hover);
    setMinimumHeight(kMinimumHeight);
}

void LineEdit::contextMenuEvent(QContextMenuEvent *event) {
    QMenu *menu = createStandardContextMenu();
    if (!menu)
        return;
    makeFloatingPopup(menu);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPos());
}

} // namespace fluent

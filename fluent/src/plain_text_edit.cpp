#include "fluent/plain_text_edit.h"

#include "floating_popup.h"

#include <QContextMenuEvent>
#include <QMenu>

namespace fluent {

PlainTextEdit::PlainTextEdit(QWidget *parent)
    : QPlainTextEdit(parent) {
    init();
}

PlainTextEdit::PlainTextEdit(const QString &text, QWidget *parent)
    : QPlainTextEdit(parent) {
    init();
    setPlainText(text);
}

void PlainTextEdit::init() {
    setAttribute(Qt::WA_Hover);
    // The frame and fill come from the style sheet; the viewport lets them show.
    viewport()->setAutoFillBackground(false);
}

void PlainTextEdit::contextMenuEvent(QContextMenuEvent *event) {
    QMenu *menu = createStandardContextMenu(event->pos());
    if (!menu)
        return;
    detail::makeFloatingPopup(menu);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPos());
}

} // namespace fluent

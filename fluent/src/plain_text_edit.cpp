#include "fluent/plain_text_edit.h"

#include "floating_popup.h"

#include <QContextMenuEvent>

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
    detail::popupContextMenu(createStandardContextMenu(event->pos()), event->globalPos());
}

} // namespace fluent

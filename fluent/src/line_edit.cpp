/*
 * A QLineEdit with a minimum height, hover tracking, a fresh polish when its read-only state
 * changes and its context menu shown as a floating popup.
 */
#include "fluent/line_edit.h"

#include "floating_popup.h"

#include <QContextMenuEvent>
#include <QStyle>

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

void LineEdit::changeEvent(QEvent *event) {
    QLineEdit::changeEvent(event);
    // The style sheet picks the read-only look by property, which it reads when polishing.
    if (event->type() == QEvent::ReadOnlyChange) {
        style()->unpolish(this);
        style()->polish(this);
        update();
    }
}

void LineEdit::contextMenuEvent(QContextMenuEvent *event) {
    // The standard menu is newly created and belongs to the caller; popupContextMenu() makes it
    // delete itself on closing.
    detail::popupContextMenu(createStandardContextMenu(), event->globalPos());
}

} // namespace fluent

/*
 * Draws one line of text elided to the widget's width. setText() and each resize refresh the tool
 * tip, which holds the full text only while it does not fit. The colour is looked up in the
 * palette at paint time, so a new role needs just a repaint.
 */
#include "card_text.h"

#include <QEvent>
#include <QPainter>

namespace fluent::detail {

CardText::CardText(const QString &text, ColorRole role, int pixelSize, QWidget *parent,
                   QFont::Weight weight)
    : QWidget(parent)
    , m_text(text)
    , m_role(role) {
    // Only size and weight are set: the family stays the application's.
    QFont f;
    f.setPixelSize(pixelSize);
    if (weight != QFont::Normal)
        f.setWeight(weight);
    setFont(f);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void CardText::setText(const QString &text) {
    if (text == m_text)
        return;
    m_text = text;
    updateGeometry();
    updateToolTip();
    update();
}

void CardText::setColorRole(ColorRole role) {
    m_role = role;
    update();
}

QSize CardText::sizeHint() const {
    const QFontMetrics fm = fontMetrics();
    return {fm.horizontalAdvance(m_text) + 1, fm.height()};
}

QSize CardText::minimumSizeHint() const {
    const QFontMetrics fm = fontMetrics();
    // Room for four ellipses at most, so a long text can shrink in a layout while a short one asks
    // for no more than its size hint: an advance of 20 and a 12 px ellipsis give min(21, 48) = 21.
    return {qMin(sizeHint().width(), fm.horizontalAdvance(QStringLiteral("…")) * 4), fm.height()};
}

void CardText::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setPen(isEnabled() ? fluent::palette().color(m_role)
                         : fluent::palette().color(ColorRole::TextDisabled));
    const QString shown = fontMetrics().elidedText(m_text, Qt::ElideRight, width());
    p.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shown);
}

void CardText::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    updateToolTip();
}

void CardText::changeEvent(QEvent *event) {
    QWidget::changeEvent(event);
    // Both size hints are computed from the font metrics, so the layout has to ask for them again.
    if (event->type() == QEvent::FontChange)
        updateGeometry();
}

void CardText::updateToolTip() {
    const bool elided = fontMetrics().horizontalAdvance(m_text) > width();
    setToolTip(elided ? m_text : QString());
}

} // namespace fluent::detail

#pragma once

#include <QFont>
#include <QLabel>

// The large heading at the top of a record dialog. Plain text: it may hold a record's name.
inline QLabel *dialog_title(const QString &text, QWidget *parent) {
    auto *label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * 1.45);
    font.setWeight(QFont::DemiBold);
    label->setFont(font);
    label->setWordWrap(true);
    // Wraps to the card's width instead of widening the card.
    label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    return label;
}

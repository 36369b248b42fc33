#pragma once

#include "fluent/theme.h"

#include <QWidget>

namespace fluent::detail {

// A single line of plain text in one of the theme's colours, read at paint
// time, elided at the right when short of room (the full text is then its
// tool tip). Used for the titles, descriptions and values of setting cards.
class CardText : public QWidget {
public:
    CardText(const QString &text, ColorRole role, int pixelSize, QWidget *parent = nullptr,
             QFont::Weight weight = QFont::Normal);

    QString text() const { return m_text; }
    void setText(const QString &text);
    void setColorRole(ColorRole role);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void updateToolTip();

    QString m_text;
    ColorRole m_role;
};

} // namespace fluent::detail

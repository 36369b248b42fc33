#pragma once

#include "fluent/fluent_export.h"

#include <QToolButton>

namespace fluent {

// An icon-only button without a fill of its own until hovered; used for close
// buttons and other small commands inside cards, notices and callouts. It has
// no text to be read: give it an accessible name. Space and Enter press it.
class FLUENT_EXPORT TransparentToolButton : public QToolButton {
    Q_OBJECT
public:
    explicit TransparentToolButton(QWidget *parent = nullptr);
    explicit TransparentToolButton(const QIcon &icon, QWidget *parent = nullptr);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
};

} // namespace fluent

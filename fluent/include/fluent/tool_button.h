#pragma once

#include <QToolButton>

namespace fluent {

// An icon-only button without a fill of its own until hovered; used for close
// buttons and other small commands inside cards, notices and callouts.
class TransparentToolButton : public QToolButton {
    Q_OBJECT
public:
    explicit TransparentToolButton(QWidget *parent = nullptr);
    explicit TransparentToolButton(const QIcon &icon, QWidget *parent = nullptr);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
};

} // namespace fluent

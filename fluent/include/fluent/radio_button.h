#pragma once

#include "fluent/fluent_export.h"

#include <QRadioButton>

namespace fluent {

// A radio button in the layer's look: a round indicator that becomes an
// accent ring around a light dot when checked, with hover and pressed states,
// and its text beside it (plain text). Exclusive within its parent, or within
// a QButtonGroup, as Qt's own.
class FLUENT_EXPORT RadioButton : public QRadioButton {
    Q_OBJECT
public:
    explicit RadioButton(QWidget *parent = nullptr);
    explicit RadioButton(const QString &text, QWidget *parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;
    bool hitButton(const QPoint &pos) const override;
};

} // namespace fluent

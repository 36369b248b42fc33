#pragma once

#include "fluent/fluent_export.h"

#include <QAbstractButton>

class QVariantAnimation;

namespace fluent {

// An on/off switch: a pill with a knob that slides to the right and fills
// with the accent colour when on, with its state as text beside it ("On" /
// "Off", translated). A click anywhere on it, or Space, toggles it.
class FLUENT_EXPORT ToggleSwitch : public QAbstractButton {
    Q_OBJECT
public:
    explicit ToggleSwitch(QWidget *parent = nullptr);

    // The texts shown beside the switch; by default the translated "On"/"Off".
    void setOnText(const QString &text);
    void setOffText(const QString &text);
    QString onText() const;
    QString offText() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

Q_SIGNALS:
    // The state changed, by the user or by setChecked().
    void checkedChanged(bool checked);

protected:
    void paintEvent(QPaintEvent *event) override;
    bool hitButton(const QPoint &pos) const override;
    void changeEvent(QEvent *event) override;

private:
    void onToggled(bool checked);
    void updateText();
    QRect trackRect() const;

    QString m_onText;
    QString m_offText;
    // 0 = off, 1 = on; in between while the knob slides.
    qreal m_position = 0.0;
    QVariantAnimation *m_slide;
};

} // namespace fluent

#pragma once

#include "fluent/fluent_export.h"

#include "fluent/overlay_dialog.h"

#include <QColor>

class QLabel;
class QLineEdit;
class QSpinBox;

namespace fluent {

class ColorSwatch;
class BrightnessSlider;
class HueSaturationField;

// The layer's colour chooser, an overlay dialog: a hue/saturation field with a
// draggable marker, a brightness slider, the old and the new colour side by
// side, a hex field (#RRGGBB) and red, green and blue spin boxes, all kept in
// step. Colours are opaque.
//
// colorChanged() is emitted once, with the chosen colour, when the user
// confirms; cancelling emits nothing.
//
// Object names of the parts, for tests and style: "hueSaturationField",
// "brightnessSlider", "hexEdit", "redSpinBox", "greenSpinBox", "blueSpinBox".
class FLUENT_EXPORT ColorDialog : public OverlayDialog {
    Q_OBJECT
public:
    // `title` heads the dialog; an empty one gives the default "Choose color".
    ColorDialog(const QColor &color, const QString &title, QWidget *parent = nullptr);

    // The colour shown as new right now.
    QColor color() const { return m_color; }
    QColor oldColor() const { return m_oldColor; }
    void setColor(const QColor &color);

    void accept() override;

Q_SIGNALS:
    void colorChanged(const QColor &color);

protected:
    void changeEvent(QEvent *event) override;

private:
    enum class Source { Program, Field, Brightness, Hex, Spins };
    void applyColor(const QColor &color, Source source);
    void applyHsv(int hue, int saturation, int value, Source source);
    void onHexEdited(const QString &text);
    void onSpinChanged();
    void retranslate();

    QColor m_color;
    QColor m_oldColor;
    // HSV kept apart from m_color so that hue and saturation survive black and greys.
    int m_hue = 0;
    int m_saturation = 0;
    int m_value = 0;
    QString m_title;

    QLabel *m_titleLabel = nullptr;
    HueSaturationField *m_field = nullptr;
    BrightnessSlider *m_brightness = nullptr;
    ColorSwatch *m_newSwatch = nullptr;
    ColorSwatch *m_oldSwatch = nullptr;
    QLabel *m_newLabel = nullptr;
    QLabel *m_oldLabel = nullptr;
    QLabel *m_brightnessLabel = nullptr;
    QLabel *m_hexLabel = nullptr;
    QLabel *m_redLabel = nullptr;
    QLabel *m_greenLabel = nullptr;
    QLabel *m_blueLabel = nullptr;
    QLineEdit *m_hexEdit = nullptr;
    QSpinBox *m_redSpin = nullptr;
    QSpinBox *m_greenSpin = nullptr;
    QSpinBox *m_blueSpin = nullptr;
};

} // namespace fluent

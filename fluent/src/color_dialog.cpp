/*
 * Lets the user choose an opaque colour through a hue and saturation plane, a brightness track, a
 * hex field or three RGB spin boxes. Each input ends in applyColor(), directly or by way of
 * applyHsv(), with a Source that names it; the result is then pushed to the other controls, while
 * a hex field or spin box that is the source keeps its own content. HSV is stored beside the RGB
 * colour because RGB cannot hold the hue of a grey. The dialog emits colorChanged from accept(),
 * so its user hears nothing of the colours tried on the way.
 */
#include "fluent/color_dialog.h"

#include "fluent/line_edit.h"
#include "fluent/theme.h"

#include "focus_ring.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QRegularExpressionValidator>
#include <QSpinBox>
#include <QVBoxLayout>

namespace fluent {

namespace {

constexpr int kMarkerRadius = 8;

QString cssColor(const QColor &c) {
    // Qt style sheets take an integer alpha up to 255, where web CSS expects 0 to 1, so alpha() is
    // written as it is.
    return QStringLiteral("rgba(%1, %2, %3, %4)")
        .arg(c.red())
        .arg(c.green())
        .arg(c.blue())
        .arg(c.alpha());
}

// Spin boxes in the look of the layer's text fields; rebuilt on every theme change.
QString spinBoxStyleSheet() {
    const Palette &t = fluent::palette();
    // On focus the bottom border grows from 1 to 2 px while the bottom padding falls from 1 to 0,
    // so their sum stays 2 and the number does not jump.
    return QStringLiteral(
               "QSpinBox { background-color: %1; border: 1px solid %2; border-bottom: 1px solid "
               "%3; border-radius: 5px; padding: 0px 8px 1px 8px; min-height: 31px; color: %4;"
               " selection-background-color: %5; selection-color: %6; }"
               "QSpinBox:hover { background-color: %7; }"
               "QSpinBox:focus { background-color: %8; border-bottom: 2px solid %5;"
               " padding-bottom: 0px; }")
        .arg(cssColor(t.color(ColorRole::ControlFillInput)),
             cssColor(t.color(ColorRole::ControlBorder)),
             cssColor(t.color(ColorRole::ControlStrongBorder)),
             cssColor(t.color(ColorRole::TextPrimary)), cssColor(t.accent(AccentRole::Fill)),
             cssColor(t.accent(AccentRole::OnFill)), cssColor(t.color(ColorRole::ControlFillHover)),
             cssColor(t.color(ColorRole::SolidBackground)));
}

// Leaves its pen and an empty brush set on the painter, so a caller that draws on has to set its
// own.
void paintFocusRing(QPainter &p, const QRectF &r, qreal radius) {
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(fluent::palette().color(ColorRole::FocusRing), 1.5));
    p.drawRoundedRect(r, radius, radius);
}

} // namespace

// The hue (left to right) and saturation (top to bottom) plane at full
// brightness, with a marker that follows the mouse and the arrow keys.
class HueSaturationField : public QWidget {
    Q_OBJECT
public:
    explicit HueSaturationField(QWidget *parent)
        : QWidget(parent) {
        setFocusPolicy(Qt::StrongFocus);
        detail::trackFocusSource(this);
        setMinimumSize(220, 160);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
        setCursor(Qt::CrossCursor);
    }

    // Clamps rather than wraps: a step right from hue 359 stays at 359. It does not emit picked,
    // which lets the dialog push values back without a loop.
    void setHueSaturation(int hue, int saturation) {
        m_hue = qBound(0, hue, 359);
        m_saturation = qBound(0, saturation, 255);
        update();
    }

    QSize sizeHint() const override { return QSize(260, 180); }

Q_SIGNALS:
    void picked(int hue, int saturation);

protected:
    // Drops the cached plane; the next paint finds the size mismatch and renders it anew.
    void resizeEvent(QResizeEvent *) override { m_image = QImage(); }

    void paintEvent(QPaintEvent *) override {
        const qreal dpr = devicePixelRatioF();
        // Compared in device pixels, so a move to a screen with another scale also renders the
        // plane again, even without a resize: 260 by 180 at a ratio of 1.5 makes an image of 390
        // by 270.
        const QSize pixels = (QSizeF(size()) * dpr).toSize();
        if (m_image.size() != pixels)
            renderPlane(pixels, dpr);
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath clip;
        clip.addRoundedRect(QRectF(rect()), 6, 6);
        p.save();
        p.setClipPath(clip);
        p.drawImage(rect(), m_image);
        p.restore();
        p.setPen(QPen(fluent::palette().color(ColorRole::ControlBorder), 1));
        // Half a pixel inward, so that the 1 px pen covers whole pixels and is not cut off at the
        // widget's edge.
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
        if (detail::showsFocusRing(this))
            paintFocusRing(p, QRectF(rect()).adjusted(1, 1, -1, -1), 5);

        // The marker, readable on any colour: a white ring inside a dark one.
        const QPointF c = markerCentre();
        p.setPen(QPen(QColor(0, 0, 0, 110), 1));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(c, kMarkerRadius + 0.5, kMarkerRadius + 0.5);
        p.setPen(QPen(Qt::white, 2.5));
        // Filled with the colour at full brightness, like the plane around it, whatever the
        // brightness slider says.
        p.setBrush(QColor::fromHsv(m_hue, m_saturation, 255));
        p.drawEllipse(c, kMarkerRadius - 1.0, kMarkerRadius - 1.0);
    }

    void mousePressEvent(QMouseEvent *event) override {
        if (event->button() == Qt::LeftButton)
            pickAt(event->position());
    }
    void mouseMoveEvent(QMouseEvent *event) override {
        if (event->buttons() & Qt::LeftButton)
            pickAt(event->position());
    }
    void keyPressEvent(QKeyEvent *event) override {
        const int step = (event->modifiers() & Qt::ShiftModifier) ? 10 : 1;
        int hue = m_hue;
        int saturation = m_saturation;
        switch (event->key()) {
        case Qt::Key_Left:
            hue -= step;
            break;
        case Qt::Key_Right:
            hue += step;
            break;
        // Full saturation lies at the top edge, so Up raises the value and the marker moves the
        // way the key points.
        case Qt::Key_Up:
            saturation += step;
            break;
        case Qt::Key_Down:
            saturation -= step;
            break;
        default:
            // The base class ignores the event, so keys not used here, such as Escape, can travel
            // on to the dialog.
            QWidget::keyPressEvent(event);
            return;
        }
        setHueSaturation(hue, saturation);
        // Sends the members, not the local sums, because setHueSaturation() has clamped them.
        emit picked(m_hue, m_saturation);
    }

private:
    // The marker's centre keeps a marker radius from the edges; the plane is
    // drawn with the same mapping, so the colour under the marker is the value.
    qreal spanX() const { return qMax(1, width() - 1 - 2 * kMarkerRadius); }
    // At least 1 even for a tiny widget, since saturationAt() divides by it, as hueAt() does by
    // spanX().
    qreal spanY() const { return qMax(1, height() - 1 - 2 * kMarkerRadius); }
    QPointF markerCentre() const {
        return QPointF(kMarkerRadius + m_hue / 359.0 * spanX(),
                       kMarkerRadius + (255 - m_saturation) / 255.0 * spanY());
    }
    // The inverse of markerCentre(). At a width of 260 the span is 243, so hue 180 is drawn at x =
    // 129.8 and reads back as 180. Positions in the 8 px margins clamp to 0 or 359.
    int hueAt(qreal x) const { return qBound(0, qRound((x - kMarkerRadius) / spanX() * 359), 359); }
    int saturationAt(qreal y) const {
        return qBound(0, 255 - qRound((y - kMarkerRadius) / spanY() * 255), 255);
    }

    // A drag may leave the widget while the button is held; the mapping then clamps to the nearest
    // edge instead of dropping the move.
    void pickAt(const QPointF &pos) {
        setHueSaturation(hueAt(pos.x()), saturationAt(pos.y()));
        emit picked(m_hue, m_saturation);
    }

    void renderPlane(const QSize &pixels, qreal dpr) {
        m_image = QImage(pixels, QImage::Format_RGB32);
        for (int y = 0; y < pixels.height(); ++y) {
            // The loops run over device pixels but the mapping works in logical ones, hence the
            // division by dpr. Without it the colours would no longer lie under the marker on a
            // scaled screen. Saturation is constant along a line, so it is computed once for each.
            const int saturation = saturationAt(y / dpr);
            // Format_RGB32 stores each pixel as one 32-bit QRgb, which is what makes this cast
            // fit.
            auto *line = reinterpret_cast<QRgb *>(m_image.scanLine(y));
            for (int x = 0; x < pixels.width(); ++x)
                line[x] = QColor::fromHsv(hueAt(x / dpr), saturation, 255).rgb();
        }
        // size() still reports device pixels after this, so the comparison in paintEvent() holds.
        m_image.setDevicePixelRatio(dpr);
    }

    int m_hue = 0;
    int m_saturation = 0;
    QImage m_image; // depends on size alone, not on the theme
};

// A horizontal track from black to the chosen hue at full brightness.
class BrightnessSlider : public QWidget {
    Q_OBJECT
public:
    explicit BrightnessSlider(QWidget *parent)
        : QWidget(parent) {
        setFocusPolicy(Qt::StrongFocus);
        detail::trackFocusSource(this);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        // Repaints on enter and leave, which the handle needs because its inner dot is drawn
        // larger under the mouse.
        setAttribute(Qt::WA_Hover);
    }

    // Changes only the bright end of the gradient. Unlike the field, the slider does not clamp
    // here; the dialog passes values that are already in range.
    void setHueSaturation(int hue, int saturation) {
        m_hue = hue;
        m_saturation = saturation;
        update();
    }
    // Silent like the field's setter: moved is emitted by the mouse and key handlers, so the
    // dialog can set a value without hearing it back.
    void setValue(int value) {
        m_value = qBound(0, value, 255);
        update();
    }
    int value() const { return m_value; }

    QSize sizeHint() const override { return QSize(260, 24); }

Q_SIGNALS:
    void moved(int value);

protected:
    void paintEvent(QPaintEvent *) override {
        const Palette &pal = fluent::palette();
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // The track ends one handle radius from each side, so the handle stays whole at 0 and at
        // 255.
        const QRectF track(kHandle, height() / 2.0 - 4, width() - 2 * kHandle, 8);
        QLinearGradient gradient(track.topLeft(), track.topRight());
        gradient.setColorAt(0, Qt::black);
        gradient.setColorAt(1, QColor::fromHsv(m_hue, m_saturation, 255));
        p.setPen(QPen(pal.color(ColorRole::ControlBorder), 1));
        p.setBrush(gradient);
        p.drawRoundedRect(track, 4, 4);

        const QPointF c(kHandle + m_value / 255.0 * (width() - 2 * kHandle), height() / 2.0);
        p.setPen(QPen(pal.color(ColorRole::ControlBorder), 1));
        p.setBrush(pal.color(ColorRole::SolidBackground));
        p.drawEllipse(c, kHandle - 0.5, kHandle - 0.5);
        p.setPen(Qt::NoPen);
        p.setBrush(pal.accent(AccentRole::Fill));
        const qreal inner = underMouse() ? 6 : 5;
        p.drawEllipse(c, inner, inner);
        // The ring is 22 px across and its pen 1.5 px wide, 23.5 px in all, which just fits the 24
        // px height of the size hint.
        if (detail::showsFocusRing(this))
            paintFocusRing(
                p,
                QRectF(c.x() - kHandle - 1, c.y() - kHandle - 1, 2 * kHandle + 2, 2 * kHandle + 2),
                kHandle + 1);
    }

    void mousePressEvent(QMouseEvent *event) override {
        if (event->button() == Qt::LeftButton)
            moveTo(event->position().x());
    }
    void mouseMoveEvent(QMouseEvent *event) override {
        if (event->buttons() & Qt::LeftButton)
            moveTo(event->position().x());
    }
    void keyPressEvent(QKeyEvent *event) override {
        int value = m_value;
        switch (event->key()) {
        case Qt::Key_Left:
        case Qt::Key_Down:
            value -= 1;
            break;
        case Qt::Key_Right:
        case Qt::Key_Up:
            value += 1;
            break;
        case Qt::Key_PageDown:
            value -= 16;
            break;
        case Qt::Key_PageUp:
            value += 16;
            break;
        case Qt::Key_Home:
            value = 0;
            break;
        case Qt::Key_End:
            value = 255;
            break;
        default:
            QWidget::keyPressEvent(event);
            return;
        }
        // Steps may overshoot, as setValue() clamps: PageUp at 250 asks for 266 and gets 255, and
        // moved then carries 255.
        setValue(value);
        emit moved(m_value);
    }

private:
    static constexpr int kHandle = 10;

    // The inverse of the handle position in paintEvent(). At a width of 260 the span is 240, so
    // value 128 sits at x = 130.5 and a press there gives 128 again. A drag past either end is
    // clamped by setValue().
    void moveTo(qreal x) {
        // Keeps the divisor above zero when the widget is no wider than its handle.
        const qreal span = qMax(1, width() - 2 * kHandle);
        setValue(qRound((x - kHandle) / span * 255));
        emit moved(m_value);
    }

    int m_hue = 0;
    int m_saturation = 0;
    int m_value = 255;
};

// A rounded patch of one colour.
class ColorSwatch : public QWidget {
public:
    explicit ColorSwatch(QWidget *parent)
        : QWidget(parent) {
        setMinimumSize(96, 40);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    }
    void setColor(const QColor &color) {
        m_color = color;
        update();
    }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(fluent::palette().color(ColorRole::ControlBorder), 1));
        p.setBrush(m_color);
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 5, 5);
    }

private:
    QColor m_color;
};

ColorDialog::ColorDialog(const QColor &color, const QString &title, QWidget *parent)
    : OverlayDialog(parent)
    , m_title(title) {
    setCardWidthRange(440, 560);
    // An invalid colour starts the dialog at white. Alpha is forced to 255 here and in
    // applyColor(), so the dialog never holds a translucent colour.
    QColor start = color.isValid() ? color.toRgb() : QColor(Qt::white);
    start.setAlpha(255);
    m_oldColor = start;

    m_titleLabel = new QLabel(this);
    m_titleLabel->setTextFormat(Qt::PlainText);
    m_titleLabel->setWordWrap(true);
    QFont titleFont = m_titleLabel->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.45);
    titleFont.setWeight(QFont::DemiBold);
    m_titleLabel->setFont(titleFont);
    // With its width hint ignored, a long title wraps inside the card instead of widening it.
    m_titleLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);

    m_field = new HueSaturationField(this);
    m_field->setObjectName(QStringLiteral("hueSaturationField"));
    m_brightness = new BrightnessSlider(this);
    m_brightness->setObjectName(QStringLiteral("brightnessSlider"));
    m_newSwatch = new ColorSwatch(this);
    m_oldSwatch = new ColorSwatch(this);
    m_oldSwatch->setColor(m_oldColor);
    m_newLabel = new QLabel(this);
    m_oldLabel = new QLabel(this);
    m_brightnessLabel = new QLabel(this);

    m_hexEdit = new LineEdit(this);
    m_hexEdit->setObjectName(QStringLiteral("hexEdit"));
    // Accepts unfinished input, from nothing up to six digits with or without the '#', so
    // onHexEdited() still has to check that the value is complete.
    m_hexEdit->setValidator(new QRegularExpressionValidator(
        QRegularExpression(QStringLiteral("#?[0-9A-Fa-f]{0,6}")), m_hexEdit));
    m_hexEdit->setMaxLength(7);
    m_hexLabel = new QLabel(this);

    const auto makeSpin = [this](const char *name) {
        auto *spin = new QSpinBox(this);
        spin->setObjectName(QLatin1String(name));
        spin->setRange(0, 255);
        spin->setButtonSymbols(QAbstractSpinBox::NoButtons);
        spin->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        spin->setMinimumWidth(64);
        return spin;
    };
    m_redSpin = makeSpin("redSpinBox");
    m_greenSpin = makeSpin("greenSpinBox");
    m_blueSpin = makeSpin("blueSpinBox");
    m_redLabel = new QLabel(this);
    m_greenLabel = new QLabel(this);
    m_blueLabel = new QLabel(this);
    for (QLabel *label : {m_newLabel, m_oldLabel, m_brightnessLabel, m_hexLabel, m_redLabel,
                          m_greenLabel, m_blueLabel})
        label->setTextFormat(Qt::PlainText);

    // Title; plane beside the preview; brightness; the number fields.
    auto *preview = new QVBoxLayout;
    preview->setSpacing(4);
    preview->addWidget(m_newLabel);
    // Both swatches have the same stretch, so old and new share the height of the plane beside
    // them equally.
    preview->addWidget(m_newSwatch, 1);
    preview->addSpacing(8);
    preview->addWidget(m_oldLabel);
    preview->addWidget(m_oldSwatch, 1);
    auto *top = new QHBoxLayout;
    top->setSpacing(16);
    top->addWidget(m_field, 1);
    top->addLayout(preview);

    auto *brightness = new QVBoxLayout;
    brightness->setSpacing(4);
    brightness->addWidget(m_brightnessLabel);
    brightness->addWidget(m_brightness);

    auto *numbers = new QGridLayout;
    numbers->setHorizontalSpacing(12);
    numbers->setVerticalSpacing(4);
    numbers->addWidget(m_hexLabel, 0, 0);
    numbers->addWidget(m_hexEdit, 1, 0);
    numbers->addWidget(m_redLabel, 0, 1);
    numbers->addWidget(m_redSpin, 1, 1);
    numbers->addWidget(m_greenLabel, 0, 2);
    numbers->addWidget(m_greenSpin, 1, 2);
    numbers->addWidget(m_blueLabel, 0, 3);
    numbers->addWidget(m_blueSpin, 1, 3);
    // The hex column gets two parts of the spare width and each spin box one, five parts in all.
    numbers->setColumnStretch(0, 2);
    for (int column = 1; column < 4; ++column)
        numbers->setColumnStretch(column, 1);

    viewLayout()->addWidget(m_titleLabel);
    viewLayout()->addLayout(top, 1);
    viewLayout()->addLayout(brightness);
    viewLayout()->addLayout(numbers);

    // picked and moved come from user input only, so the setters that applyColor() calls on these
    // two widgets do not lead back here.
    connect(m_field, &HueSaturationField::picked, this,
            [this](int hue, int saturation) { applyHsv(hue, saturation, m_value, Source::Field); });
    connect(m_brightness, &BrightnessSlider::moved, this,
            [this](int value) { applyHsv(m_hue, m_saturation, value, Source::Brightness); });
    // textEdited, unlike textChanged, is not emitted by setText(), so filling in the field from
    // applyColor() does not count as typing.
    connect(m_hexEdit, &QLineEdit::textEdited, this, &ColorDialog::onHexEdited);
    // An unfinished hex value gives way to the colour in force.
    connect(m_hexEdit, &QLineEdit::editingFinished, this,
            [this] { m_hexEdit->setText(m_color.name().toUpper()); });
    // valueChanged is also emitted when the program sets a value, which is why applyColor() blocks
    // the signals of these boxes.
    for (QSpinBox *spin : {m_redSpin, m_greenSpin, m_blueSpin})
        connect(spin, &QSpinBox::valueChanged, this, &ColorDialog::onSpinChanged);

    for (QSpinBox *spin : {m_redSpin, m_greenSpin, m_blueSpin})
        spin->setStyleSheet(spinBoxStyleSheet());
    connect(Theme::instance(), &Theme::changed, this, [this] {
        for (QSpinBox *spin : {m_redSpin, m_greenSpin, m_blueSpin})
            spin->setStyleSheet(spinBoxStyleSheet());
    });

    retranslate();
    // Program as the source matches neither exception in applyColor(), so every control gets its
    // first value here.
    applyColor(m_oldColor, Source::Program);
}

// Leaves the old swatch at the colour the dialog was created with and does not emit colorChanged.
// An invalid colour is ignored.
void ColorDialog::setColor(const QColor &color) {
    if (color.isValid())
        applyColor(color, Source::Program);
}

void ColorDialog::accept() {
    // Only a confirmation of a dialog that is open counts as the user's choice.
    const bool open = !isHidden();
    // Comes after the check, since closing the dialog would make isHidden() true and the choice
    // would go unreported.
    OverlayDialog::accept();
    if (open)
        emit colorChanged(m_color);
}

// The one place where the stored colour and the controls are brought together. The members are
// settled first and then handed to the widgets, so all of them show the same state.
void ColorDialog::applyColor(const QColor &color, Source source) {
    QColor rgb = color.toRgb();
    rgb.setAlpha(255);
    int hue = 0;
    int saturation = 0;
    int value = 0;
    // getHsv() reports a hue of -1 for greys, black and white included, which is the case handled
    // next.
    rgb.getHsv(&hue, &saturation, &value);
    // Greys have no hue and black no saturation either: keep the marker where it was.
    if (hue < 0)
        hue = m_hue;
    // Black reads back with saturation 0. Without this, dragging the brightness down to 0 would
    // throw the marker to the bottom edge, and raising it again would give a grey in place of the
    // former colour.
    if (value == 0)
        saturation = m_saturation;
    m_hue = hue;
    m_saturation = saturation;
    m_value = value;
    m_color = rgb;

    m_field->setHueSaturation(m_hue, m_saturation);
    m_brightness->setHueSaturation(m_hue, m_saturation);
    m_brightness->setValue(m_value);
    m_newSwatch->setColor(m_color);
    // The field being typed into keeps its text as typed.
    if (source != Source::Hex)
        m_hexEdit->setText(m_color.name().toUpper());
    if (source != Source::Spins) {
        // Without the blockers, going from #000000 to #102030 would fail at the first box: setting
        // red to 16 would call onSpinChanged() with green and blue still 0, make #100000 the
        // current colour, and the next two lines would read their values from that.
        const QSignalBlocker r(m_redSpin);
        const QSignalBlocker g(m_greenSpin);
        const QSignalBlocker b(m_blueSpin);
        m_redSpin->setValue(m_color.red());
        m_greenSpin->setValue(m_color.green());
        m_blueSpin->setValue(m_color.blue());
    }
}

void ColorDialog::applyHsv(int hue, int saturation, int value, Source source) {
    // Stored before applyColor() runs, because it falls back on these members when the colour is
    // grey or black.
    m_hue = qBound(0, hue, 359);
    m_saturation = qBound(0, saturation, 255);
    m_value = qBound(0, value, 255);
    const QColor rgb = QColor::fromHsv(m_hue, m_saturation, m_value).toRgb();
    // Store the HSV the user chose, not the one read back from the rounded RGB.
    const int keepHue = m_hue;
    const int keepSaturation = m_saturation;
    // This reads hue and saturation back from the RGB value and shows them, so both are restored
    // below and the field and the slider are set a second time. Otherwise the marker could drift
    // away from the point the user picked.
    applyColor(rgb, source);
    m_hue = keepHue;
    m_saturation = keepSaturation;
    m_field->setHueSaturation(m_hue, m_saturation);
    m_brightness->setHueSaturation(m_hue, m_saturation);
}

void ColorDialog::onHexEdited(const QString &text) {
    QString digits = text;
    if (digits.startsWith(QLatin1Char('#')))
        digits.remove(0, 1);
    // Shorter input waits for more digits. On the way to #12AB34 the text #12A would already be a
    // valid short form to QColor, meaning #1122AA, and the colour would jump while the user types.
    if (digits.size() != 6)
        return;
    // The '#' is optional in the field but needed by QColor to read the digits as a hex value.
    const QColor color(QLatin1Char('#') + digits);
    if (color.isValid())
        applyColor(color, Source::Hex);
}

// Reads all three boxes whichever one changed; their range of 0 to 255 keeps the colour valid.
void ColorDialog::onSpinChanged() {
    applyColor(QColor(m_redSpin->value(), m_greenSpin->value(), m_blueSpin->value()),
               Source::Spins);
}

// Run by the constructor and again on each language change. A title given by the caller is shown
// as it is; only the fallback is translated here.
void ColorDialog::retranslate() {
    m_titleLabel->setText(m_title.isEmpty() ? tr("Choose color") : m_title);
    m_newLabel->setText(tr("New color"));
    m_oldLabel->setText(tr("Old color"));
    m_brightnessLabel->setText(tr("Brightness"));
    m_hexLabel->setText(tr("Hex"));
    m_redLabel->setText(tr("Red"));
    m_greenLabel->setText(tr("Green"));
    m_blueLabel->setText(tr("Blue"));
}

void ColorDialog::changeEvent(QEvent *event) {
    if (event->type() == QEvent::LanguageChange)
        retranslate();
    OverlayDialog::changeEvent(event);
}

} // namespace fluent

#include "color_dialog.moc"

/*
 * Paints a two-state switch: a pill-shaped track, a knob and a caption to its right. The drawing
 * hangs on m_position, which runs from 0.0 (off) to 1.0 (on) and sets both the knob's place and
 * the mix of colours. When the checked state flips, the toggled signal leads to onToggled, which
 * swaps the caption, moves m_position by animation or in one jump, and then emits checkedChanged.
 * The size hint covers both captions, so a toggle does not change the width.
 */
#include "fluent/toggle_switch.h"

#include "fluent/motion.h"
#include "fluent/theme.h"

#include "focus_ring.h"

#include <QEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVariantAnimation>

namespace fluent {

namespace {

constexpr int kTrackWidth = 40;
constexpr int kTrackHeight = 20;
constexpr int kTextGap = 12;
constexpr int kFocusPad = 2;

} // namespace

ToggleSwitch::ToggleSwitch(QWidget *parent)
    : QAbstractButton(parent)
    , m_slide(new QVariantAnimation(this)) {
    setCheckable(true);
    // Makes Qt repaint on enter and leave; paintEvent reads underMouse() and would show a stale
    // hover state without it.
    setAttribute(Qt::WA_Hover);
    setFocusPolicy(Qt::StrongFocus);
    detail::trackFocusSource(this);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    QFont f;
    f.setPixelSize(14);
    setFont(f);

    m_slide->setEasingCurve(QEasingCurve::OutCubic);
    connect(m_slide, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
        m_position = value.toReal();
        update();
    });
    connect(this, &QAbstractButton::toggled, this, &ToggleSwitch::onToggled);
    // toggled fires only on a change, so the first caption has to be set here.
    updateText();
}

void ToggleSwitch::setOnText(const QString &text) {
    m_onText = text;
    updateText();
}

void ToggleSwitch::setOffText(const QString &text) {
    m_offText = text;
    updateText();
}

QString ToggleSwitch::onText() const {
    // Null, not empty, selects the translated default: an empty string shows no caption, and
    // passing QString() brings the default back.
    return m_onText.isNull() ? tr("On") : m_onText;
}

QString ToggleSwitch::offText() const {
    return m_offText.isNull() ? tr("Off") : m_offText;
}

void ToggleSwitch::updateText() {
    setText(isChecked() ? onText() : offText());
    // setText does nothing when the shown caption stays the same, yet a new text for the other
    // state can still change the size hint.
    updateGeometry();
}

void ToggleSwitch::onToggled(bool checked) {
    updateText();
    // A toggle during a slide picks up where the knob is: switched off at 0.6, it runs from 0.6 to
    // 0.0.
    m_slide->stop();
    // A hidden switch, or a duration of 0, lands on the end value at once.
    const int ms = isVisible() ? motion::duration(motion::Fast) : 0;
    if (ms > 0) {
        m_slide->setDuration(ms);
        m_slide->setStartValue(m_position);
        m_slide->setEndValue(checked ? 1.0 : 0.0);
        m_slide->start();
    } else {
        m_position = checked ? 1.0 : 0.0;
        update();
    }
    Q_EMIT checkedChanged(checked);
}

QSize ToggleSwitch::sizeHint() const {
    const QFontMetrics fm = fontMetrics();
    // Room for the wider of the two texts, so the switch does not jump.
    const int textWidth = qMax(fm.horizontalAdvance(onText()), fm.horizontalAdvance(offText()));
    // Captions 20 and 24 wide give 4 + 40 + 12 + 24 = 80; the height is at least 20 + 4 = 24.
    return {2 * kFocusPad + kTrackWidth + kTextGap + textWidth,
            qMax(kTrackHeight + 2 * kFocusPad, fm.height())};
}

QRect ToggleSwitch::trackRect() const {
    return {kFocusPad, (height() - kTrackHeight) / 2, kTrackWidth, kTrackHeight};
}

bool ToggleSwitch::hitButton(const QPoint &pos) const {
    return rect().contains(pos);
}

void ToggleSwitch::paintEvent(QPaintEvent *) {
    const Palette &pal = fluent::palette();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);

    const bool enabled = isEnabled();
    const bool hovered = enabled && underMouse();
    const bool pressed = isDown();
    const qreal pos = m_position;
    // Half a pixel in on each side puts the 1-pixel border on whole pixels; the track is then 39
    // by 19.
    const QRectF track = QRectF(trackRect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const qreal radius = track.height() / 2.0;
    QPainterPath trackPath;
    trackPath.addRoundedRect(track, radius, radius);

    // The fill fades into the accent as the knob travels.
    QColor offFill = pal.color(hovered ? ColorRole::ControlFillHover : ColorRole::ControlFill);
    QColor onFill = pal.accent(pressed   ? AccentRole::FillPressed
                               : hovered ? AccentRole::FillHover
                                         : AccentRole::Fill);
    if (!enabled)
        onFill = pal.color(ColorRole::TextDisabled);
    p.fillPath(trackPath, offFill);
    if (pos > 0.0) {
        p.setOpacity(pos);
        p.fillPath(trackPath, onFill);
        p.setOpacity(1.0);
    }
    if (pos < 1.0) {
        p.setOpacity(1.0 - pos);
        p.setPen(QPen(pal.color(enabled ? ColorRole::ControlStrongBorder : ColorRole::TextDisabled),
                      1.0));
        p.drawPath(trackPath);
        p.setOpacity(1.0);
    }

    // The knob grows a little under the mouse and stretches while pressed.
    const qreal knobH = hovered || pressed ? 14.0 : 12.0;
    const qreal knobW = pressed ? 17.0 : knobH;
    // Keeps 4 pixels free at both ends for each knob width: 39 - 8 - 12 = 19 at rest, 39 - 8 - 17
    // = 14 while pressed.
    const qreal travel = track.width() - 2 * 4.0 - knobW;
    const QRectF knob(track.left() + 4.0 + travel * pos, track.center().y() - knobH / 2.0, knobW,
                      knobH);
    QColor knobOff = pal.color(enabled ? ColorRole::TextSecondary : ColorRole::TextDisabled);
    QColor knobOn =
        enabled ? pal.accent(AccentRole::OnFill) : pal.color(ColorRole::SolidBackground);
    const QColor knobColor =
        QColor::fromRgbF(float(knobOff.redF() + (knobOn.redF() - knobOff.redF()) * pos),
                         float(knobOff.greenF() + (knobOn.greenF() - knobOff.greenF()) * pos),
                         float(knobOff.blueF() + (knobOn.blueF() - knobOff.blueF()) * pos));
    p.setPen(Qt::NoPen);
    p.setBrush(knobColor);
    p.drawRoundedRect(knob, knobH / 2.0, knobH / 2.0);

    if (detail::showsFocusRing(this)) {
        QPainterPath ring;
        const QRectF rr = QRectF(trackRect()).adjusted(-1.5, -1.5, 1.5, 1.5);
        ring.addRoundedRect(rr, rr.height() / 2.0, rr.height() / 2.0);
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(pal.color(ColorRole::FocusRing), 1.5));
        p.drawPath(ring);
    }

    p.setPen(pal.color(enabled ? ColorRole::TextPrimary : ColorRole::TextDisabled));
    // QRect::right() is one less than the true edge, hence the + 1: 2 + 40 - 1 = 41, so the text
    // starts at 41 + 1 + 12 = 54.
    const QRect textRect(trackRect().right() + 1 + kTextGap, 0,
                         width() - trackRect().right() - 1 - kTextGap, height());
    p.drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text());
}

void ToggleSwitch::changeEvent(QEvent *event) {
    QAbstractButton::changeEvent(event);
    // The default captions come from tr(), so a new language needs them fetched and measured
    // again.
    if (event->type() == QEvent::LanguageChange)
        updateText();
}

} // namespace fluent

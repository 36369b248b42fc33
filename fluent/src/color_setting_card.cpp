/*
 * Shows a colour setting as an expandable card that offers the default colour or a custom one.
 * Clicks lead to setColor(), which writes to the config item if there is one and otherwise keeps
 * the value in the card alone. showValue() then brings the radio buttons, the swatch and the
 * remembered custom colour into line. It is also connected to the item, so changes made elsewhere
 * show up the same way.
 */
#include "fluent/color_setting_card.h"

#include "fluent/color_dialog.h"
#include "fluent/config.h"
#include "fluent/push_button.h"
#include "fluent/radio_button.h"
#include "fluent/theme.h"

#include <QButtonGroup>
#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace fluent {

namespace {

// The current colour in the card's header.
class Swatch : public QWidget {
public:
    Swatch(const QColor *color, QWidget *parent)
        : QWidget(parent)
        , m_color(color) {
        setFixedSize(24, 24);
    }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
        if (m_color->isValid())
            p.fillPath(path, *m_color);
        p.setPen(QPen(fluent::palette().color(ColorRole::ControlBorder), 1.0));
        p.drawPath(path);
    }

private:
    // Points at the card's own m_color, so the swatch needs no setter: the card changes the colour
    // and calls update().
    const QColor *m_color;
};

} // namespace

ColorSettingCard::ColorSettingCard(ColorConfigItem *item, const QIcon &icon, const QString &title,
                                   const QString &content, QWidget *parent)
    : ExpandSettingCard(icon, title, content, parent)
    , m_item(item)
    , m_swatch(new Swatch(&m_color, this))
    , m_defaultButton(new RadioButton(view()))
    , m_customButton(new RadioButton(view()))
    , m_chooseButton(new PushButton(view())) {
    addHeaderWidget(m_swatch);

    auto *group = new QButtonGroup(this);
    group->addButton(m_defaultButton);
    group->addButton(m_customButton);

    auto *customRow = new QHBoxLayout;
    customRow->setContentsMargins(0, 0, 0, 0);
    customRow->addWidget(m_customButton);
    customRow->addStretch(1);
    customRow->addWidget(m_chooseButton);
    viewLayout()->addWidget(m_defaultButton);
    viewLayout()->addLayout(customRow);
    retranslate();

    m_color = m_item ? m_item->color() : QColor();
    showValue(m_color);
    if (m_item)
        connect(m_item, &ConfigItem::valueChanged, this, &ColorSettingCard::showValue);

    // clicked is not emitted by setChecked(), so showValue() can switch the radio buttons without
    // setting the colour again.
    connect(m_defaultButton, &QAbstractButton::clicked, this, [this] { setColor(defaultColor()); });
    connect(m_customButton, &QAbstractButton::clicked, this, &ColorSettingCard::onCustomChosen);
    connect(m_chooseButton, &QAbstractButton::clicked, this, &ColorSettingCard::chooseColor);
}

QColor ColorSettingCard::defaultColor() const {
    return m_item ? m_item->defaultColor() : Theme::defaultAccent();
}

void ColorSettingCard::setColor(const QColor &color) {
    if (!color.isValid())
        return;
    if (m_item) {
        const QColor before = m_item->color();
        m_item->setValue(color);
        // Checked again because a slot run by setValue() may have destroyed the item.
        if (!m_item)
            return;
        // Refused values leave the item as it was; show that.
        showValue(m_item->value());
        // Compares what the item held before and after, so a refused or repeated colour emits
        // nothing.
        if (m_item->color() != before)
            Q_EMIT colorChanged(m_item->color());
        return;
    }
    // QColor's comparison also looks at the colour model, so an HSV colour would differ from the
    // same colour in RGB.
    const QColor rgb = color.toRgb();
    const bool changed = rgb != m_color;
    showValue(rgb);
    if (changed)
        Q_EMIT colorChanged(rgb);
}

// Goes back to the last custom colour if there is one. Otherwise the setting stays as it is, and
// the button is enabled so that the user can pick a colour.
void ColorSettingCard::onCustomChosen() {
    m_chooseButton->setEnabled(true);
    if (m_customColor.isValid() && m_customColor != m_color)
        setColor(m_customColor);
}

void ColorSettingCard::chooseColor() {
    QPointer<ColorDialog> dialog = new ColorDialog(m_color, tr("Choose color"), window());
    connect(dialog, &ColorDialog::colorChanged, this, &ColorSettingCard::setColor);
    dialog->exec();
    // Closing the window during exec() may have taken the dialog with it.
    delete dialog;
}

void ColorSettingCard::showValue(const QVariant &value) {
    const QColor color = qvariant_cast<QColor>(value);
    m_color = color;
    const bool isDefault = color == defaultColor();
    // Kept when the default returns: after red and then "Default color", a click on "Custom color"
    // brings red back.
    if (!isDefault && color.isValid())
        m_customColor = color;
    // Leave "Custom color" checked while the user is about to pick one.
    if (isDefault && !(m_customButton->isChecked() && !m_customColor.isValid()))
        m_defaultButton->setChecked(true);
    else if (!isDefault)
        m_customButton->setChecked(true);
    m_chooseButton->setEnabled(m_customButton->isChecked());
    m_swatch->update();
}

void ColorSettingCard::retranslate() {
    m_defaultButton->setText(tr("Default color"));
    m_customButton->setText(tr("Custom color"));
    m_chooseButton->setText(tr("Choose color"));
}

void ColorSettingCard::changeEvent(QEvent *event) {
    ExpandSettingCard::changeEvent(event);
    if (event->type() == QEvent::LanguageChange)
        retranslate();
}

} // namespace fluent

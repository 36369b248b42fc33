/*
 * Lays out a settings row with an icon, a title over an optional description, and controls at the
 * right, and paints a rounded card behind them. The description decides the height: setContent()
 * shows or hides its label and then updateHeight() fixes the card at 70 or 50 px. The icon box
 * borrows a pointer to the card's own icon, so a new icon needs only an assignment and a repaint.
 */
#include "fluent/setting_card.h"

#include "card_text.h"
#include "fluent/theme.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace fluent {

namespace {

constexpr int kIconSize = 18;
constexpr int kIconBox = 20;
constexpr int kMarginX = 16;
constexpr int kHeightWithContent = 70;
constexpr int kHeightTitleOnly = 50;

// The card's icon, painted at paint time so that it follows the theme.
class IconBox : public QWidget {
public:
    explicit IconBox(const QIcon *icon, QWidget *parent)
        : QWidget(parent)
        , m_icon(icon) {
        setFixedSize(kIconBox, kIconBox);
    }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        const QRect r((width() - kIconSize) / 2, (height() - kIconSize) / 2, kIconSize, kIconSize);
        m_icon->paint(&p, r, Qt::AlignCenter, isEnabled() ? QIcon::Normal : QIcon::Disabled);
    }

private:
    // Not owned. It points at the card's m_icon member, which must stay at the same address while
    // this box can paint.
    const QIcon *m_icon;
};

} // namespace

SettingCard::SettingCard(const QIcon &icon, const QString &title, const QString &content,
                         QWidget *parent)
    : QWidget(parent)
    , m_icon(icon) {
    setAttribute(Qt::WA_Hover);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);

    m_iconBox = new IconBox(&m_icon, this);
    m_title = new detail::CardText(title, ColorRole::TextPrimary, 14, this);
    m_content = new detail::CardText(content, ColorRole::TextSecondary, 12, this);
    // A hidden label takes no room in the layout, so the stretches above and below centre the
    // title alone.
    m_content->setVisible(!content.isEmpty());

    auto *texts = new QVBoxLayout;
    texts->setContentsMargins(0, 0, 0, 0);
    texts->setSpacing(2);
    texts->addStretch(1);
    texts->addWidget(m_title);
    texts->addWidget(m_content);
    texts->addStretch(1);

    m_controls = new QHBoxLayout;
    m_controls->setContentsMargins(0, 0, 0, 0);
    m_controls->setSpacing(12);

    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(kMarginX, 0, kMarginX, 0);
    row->setSpacing(0);
    row->addWidget(m_iconBox, 0, Qt::AlignVCenter);
    row->addSpacing(kMarginX);
    // The only stretch factor in the row: spare width goes to the texts and pushes the controls to
    // the right edge.
    row->addLayout(texts, 1);
    row->addSpacing(kMarginX);
    row->addLayout(m_controls);
    // Reads m_content, so it can run only after the labels exist.
    updateHeight();
}

SettingCard::~SettingCard() = default;

void SettingCard::setIcon(const QIcon &icon) {
    m_icon = icon;
    m_iconBox->update();
}

QString SettingCard::title() const {
    return m_title->text();
}

void SettingCard::setTitle(const QString &title) {
    m_title->setText(title);
}

QString SettingCard::content() const {
    return m_content->text();
}

void SettingCard::setContent(const QString &content) {
    m_content->setText(content);
    m_content->setVisible(!content.isEmpty());
    updateHeight();
}

void SettingCard::addControl(QWidget *control) {
    if (control)
        m_controls->addWidget(control, 0, Qt::AlignVCenter);
}

void SettingCard::updateHeight() {
    setFixedHeight(m_content->text().isEmpty() ? kHeightTitleOnly : kHeightWithContent);
}

QSize SettingCard::sizeHint() const {
    // updateHeight() sets minimum and maximum to the same value, so the maximum is the card's real
    // height, 50 or 70, whatever the layout would ask for.
    return {QWidget::sizeHint().width(), maximumHeight()};
}

QSize SettingCard::minimumSizeHint() const {
    return {QWidget::minimumSizeHint().width(), maximumHeight()};
}

void SettingCard::paintEvent(QPaintEvent *) {
    // An unframed card paints no background or border, while its child widgets still draw
    // themselves.
    if (!m_framed)
        return;
    const Palette &pal = fluent::palette();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
    const bool hovered = isEnabled() && underMouse();
    p.fillPath(path,
               pal.color(hovered ? ColorRole::CardBackgroundHover : ColorRole::CardBackground));
    p.setPen(QPen(pal.color(ColorRole::CardBorder), 1.0));
    p.drawPath(path);
}

} // namespace fluent

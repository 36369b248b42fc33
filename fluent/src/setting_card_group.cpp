#include "fluent/setting_card_group.h"

#include "card_text.h"

#include <QVBoxLayout>

namespace fluent {

namespace {

// Sets the group's maximum width along with its height (SetMinAndMaxSize), so the cap
// survives every layout pass.
class CappedLayout : public QVBoxLayout {
public:
    using QVBoxLayout::QVBoxLayout;

    int cap = SettingCardGroup::ReadingWidth;

    QSize maximumSize() const override {
        QSize s = QVBoxLayout::maximumSize();
        const QMargins m = contentsMargins();
        s.setWidth(qMax(minimumSize().width(), qMin(s.width(), cap - m.left() - m.right())));
        return s;
    }
};

} // namespace

SettingCardGroup::SettingCardGroup(const QString &title, QWidget *parent)
    : QWidget(parent)
    , m_title(new detail::CardText(title, ColorRole::TextPrimary, 20, this, QFont::DemiBold))
    , m_cardLayout(new QVBoxLayout) {
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);

    m_cardLayout->setContentsMargins(0, 0, 0, 0);
    m_cardLayout->setSpacing(4);

    // Lines of text spread across a wide window are hard to follow, and the controls at the
    // right would drift away from their labels: the group stops growing at a reading width.
    auto *layout = new CappedLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    // Minimum and maximum follow the cards, so the group is exactly as tall
    // as they are, with or without a layout around it.
    layout->setSizeConstraint(QLayout::SetMinAndMaxSize);
    layout->addWidget(m_title);
    layout->addLayout(m_cardLayout);
}

QString SettingCardGroup::title() const {
    return m_title->text();
}

void SettingCardGroup::setTitle(const QString &title) {
    m_title->setText(title);
}

void SettingCardGroup::addSettingCard(QWidget *card) {
    if (!card || cards().contains(card))
        return;
    m_cardLayout->addWidget(card);
}

void SettingCardGroup::addSettingCards(const QList<QWidget *> &cards) {
    for (QWidget *card : cards)
        addSettingCard(card);
}

QList<QWidget *> SettingCardGroup::cards() const {
    QList<QWidget *> result;
    for (int i = 0; i < m_cardLayout->count(); ++i) {
        if (QWidget *w = m_cardLayout->itemAt(i)->widget())
            result.append(w);
    }
    return result;
}

void SettingCardGroup::setMaximumContentWidth(int width) {
    auto *capped = static_cast<CappedLayout *>(layout());
    capped->cap = qMax(0, width);
    capped->invalidate();
}

int SettingCardGroup::maximumContentWidth() const {
    return static_cast<const CappedLayout *>(layout())->cap;
}

} // namespace fluent

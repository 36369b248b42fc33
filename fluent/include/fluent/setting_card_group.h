#pragma once

#include <QWidget>

class QVBoxLayout;

namespace fluent {

namespace detail {
class CardText;
}

// A titled group of setting cards: the title above, the cards stacked below
// with a small gap. The group's height follows its cards, also while an
// expandable card opens or closes.
class SettingCardGroup : public QWidget {
    Q_OBJECT
public:
    explicit SettingCardGroup(const QString &title, QWidget *parent = nullptr);

    QString title() const;
    void setTitle(const QString &title);

    // Adds `card` below the cards added before and makes it a child of the group.
    void addSettingCard(QWidget *card);
    void addSettingCards(const QList<QWidget *> &cards);
    QList<QWidget *> cards() const;

private:
    detail::CardText *m_title;
    QVBoxLayout *m_cardLayout;
};

} // namespace fluent

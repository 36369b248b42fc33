#pragma once

#include "fluent/fluent_export.h"

#include <QWidget>

class QVBoxLayout;

namespace fluent {

namespace detail {
class CardText;
}

// A titled group of setting cards: the title above, the cards stacked below
// with a small gap. The group's height follows its cards, also while an
// expandable card opens or closes. It grows with its page up to a comfortable
// reading width and no further: its maximum width is maximumContentWidth()
// (ReadingWidth unless set), and an ExpandLayout keeps it at the left.
class FLUENT_EXPORT SettingCardGroup : public QWidget {
    Q_OBJECT
public:
    static constexpr int ReadingWidth = 1000;

    explicit SettingCardGroup(const QString &title, QWidget *parent = nullptr);

    QString title() const;
    void setTitle(const QString &title);

    // Adds `card` below the cards added before and makes it a child of the group.
    void addSettingCard(QWidget *card);
    void addSettingCards(const QList<QWidget *> &cards);
    QList<QWidget *> cards() const;

    // Set this rather than the maximum width, which the group's layout keeps in step with it.
    void setMaximumContentWidth(int width);
    int maximumContentWidth() const;

private:
    detail::CardText *m_title;
    QVBoxLayout *m_cardLayout;
};

} // namespace fluent

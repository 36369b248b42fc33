#pragma once

#include "fluent/fluent_export.h"

#include <QIcon>
#include <QWidget>

class QHBoxLayout;

namespace fluent {

namespace detail {
class CardText;
}

// One row of a settings page: an icon in a fixed box, a title, a description
// in secondary text, and a slot at the right for the control that changes the
// setting. Drawn as a card: background, 1 px border, 6 px corner radius, a
// hover fill. Title and description are plain text.
class FLUENT_EXPORT SettingCard : public QWidget {
    Q_OBJECT
public:
    SettingCard(const QIcon &icon, const QString &title, const QString &content = QString(),
                QWidget *parent = nullptr);
    ~SettingCard() override;

    QIcon icon() const { return m_icon; }
    void setIcon(const QIcon &icon);
    QString title() const;
    void setTitle(const QString &title);
    // The description; the card is lower without one.
    QString content() const;
    void setContent(const QString &content);

    // Adds a control to the slot at the right, after those added before.
    void addControl(QWidget *control);
    // The slot's layout, for spacing or stretch between several controls.
    QHBoxLayout *controlLayout() const { return m_controls; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    friend class ExpandSettingCard;
    void updateHeight();

    QIcon m_icon;
    detail::CardText *m_title;
    detail::CardText *m_content;
    QHBoxLayout *m_controls;
    QWidget *m_iconBox;
    // An expandable card draws the frame around its header itself.
    bool m_framed = true;
};

} // namespace fluent

#pragma once

#include "fluent/fluent_export.h"

#include <QIcon>
#include <QWidget>

class QVariantAnimation;
class QVBoxLayout;

namespace fluent {

class SettingCard;

// A setting card that opens to show more below its header: the header (icon,
// title, description, whatever the card shows at the right, and a chevron)
// toggles the card when clicked; the view below it is revealed and hidden
// smoothly. The card's height follows, so a group or layout around it
// follows too. The base of the options and colour cards.
class FLUENT_EXPORT ExpandSettingCard : public QWidget {
    Q_OBJECT
public:
    ExpandSettingCard(const QIcon &icon, const QString &title, const QString &content = QString(),
                      QWidget *parent = nullptr);

    // The top row. Add what the header shows at the right with
    // addHeaderWidget(), so that it stands before the chevron.
    SettingCard *header() const { return m_header; }
    void addHeaderWidget(QWidget *widget);
    // The part shown while open; fill it through viewLayout().
    QWidget *view() const { return m_view; }
    QVBoxLayout *viewLayout() const { return m_viewLayout; }

    bool isExpanded() const { return m_expanded; }
    // Opens or closes the card, animated unless animations are off.
    void setExpanded(bool expanded);
    void toggleExpanded() { setExpanded(!m_expanded); }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

Q_SIGNALS:
    void expandedChanged(bool expanded);

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void setProgress(qreal progress);
    int viewHeight() const;
    void relayout();

    SettingCard *m_header;
    QWidget *m_chevron;
    QWidget *m_view;
    QVBoxLayout *m_viewLayout;
    QVariantAnimation *m_animation;
    bool m_expanded = false;
    // 0 = closed, 1 = open.
    qreal m_progress = 0.0;
};

} // namespace fluent

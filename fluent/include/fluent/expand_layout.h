#pragma once

#include "fluent/fluent_export.h"

#include <QLayout>
#include <QList>

namespace fluent {

// Stacks its items from the top, each at the full width (or its maximum width,
// placed by its alignment, by default at the left) and at its own height
// (height for width where the item has one, otherwise its size hint); nothing
// is stretched or squeezed. The layout's height follows its content, so a
// content widget in a resizable QScrollArea becomes scrollable when it is
// taller than the page, and a child that grows (an expanding card) pushes the
// items below it down.
class FLUENT_EXPORT ExpandLayout : public QLayout {
    Q_OBJECT
public:
    explicit ExpandLayout(QWidget *parent = nullptr);
    ~ExpandLayout() override;

    void addItem(QLayoutItem *item) override;
    QLayoutItem *itemAt(int index) const override;
    QLayoutItem *takeAt(int index) override;
    int count() const override;

    Qt::Orientations expandingDirections() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSize() const override;
    void setGeometry(const QRect &rect) override;
    void invalidate() override;

private:
    // Height of the items, spacing and margins at the layout's outer `width`.
    int contentHeight(int width) const;
    // spacing(), or the style's vertical spacing while none is set.
    int verticalGap() const;

    QList<QLayoutItem *> m_items;
    mutable int m_cachedWidth = -1;
    mutable int m_cachedHeight = 0;
};

} // namespace fluent

#pragma once

#include "fluent/fluent_export.h"

#include "fluent/smooth_scroll.h"

#include <QHeaderView>
#include <QPointer>
#include <QStyledItemDelegate>
#include <QTableView>

namespace fluent {

// The header of a TableView: semibold secondary text, a fine divider, a small
// chevron on the sorted section, a hover fill on clickable sections.
class FLUENT_EXPORT TableHeaderView : public QHeaderView {
    Q_OBJECT
public:
    explicit TableHeaderView(Qt::Orientation orientation, QWidget *parent = nullptr);

    // Logical index of the section under the mouse, or -1.
    int hoveredSection() const { return m_hover; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void paintSection(QPainter *painter, const QRect &rect, int logicalIndex) const override;
    QSize sectionSizeFromContents(int logicalIndex) const override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    bool viewportEvent(QEvent *event) override;

private:
    QFont sectionFont() const;
    void setHover(int logicalIndex);
    void updateSection(int logicalIndex);

    int m_hover = -1;
    int m_pressed = -1;
};

// Paints the cells of a TableView: fixed-height rows, 12 px padding, an
// optional 16 px icon before the text, plain text elided at the right, a
// hover fill over the whole row and a translucent accent fill with a short
// accent bar for selected rows. No focus rectangle.
class FLUENT_EXPORT TableItemDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    explicit TableItemDelegate(QObject *parent = nullptr);

    void paint(QPainter *painter, const QStyleOptionViewItem &option,
               const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;
};

// A table view in the layer's look: a card background, an optional rounded
// 1 px border whose corners clip the header and the rows, fixed row heights
// (fast with millions of rows) and smooth wheel scrolling.
class FLUENT_EXPORT TableView : public QTableView {
    Q_OBJECT
public:
    static constexpr int RowHeight = 38;

    explicit TableView(QWidget *parent = nullptr);
    ~TableView() override;

    void setBorderVisible(bool visible);
    bool isBorderVisible() const { return m_borderVisible; }

    // Corner radius of the view's outline in pixels (0 = square); it applies
    // whether or not the border line is drawn.
    void setBorderRadius(int radius);
    int borderRadius() const { return m_radius; }

    // Wheel scrolling along `orientation`; NoSmooth is Qt's plain scrolling.
    // Vertical scrolling starts as Constant, horizontal as NoSmooth.
    void setSmoothMode(SmoothMode mode, Qt::Orientation orientation = Qt::Vertical);
    SmoothMode smoothMode(Qt::Orientation orientation = Qt::Vertical) const;
    SmoothScroll *smoothScroll(Qt::Orientation orientation = Qt::Vertical) const;

    // The row under the mouse, or -1; the delegate fills it.
    int hoveredRow() const { return m_hoverRow; }

protected:
    void initViewItemOption(QStyleOptionViewItem *option) const override;
    bool event(QEvent *event) override;
    bool viewportEvent(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void scrollContentsBy(int dx, int dy) override;

private:
    void setHoveredRow(int row);
    void updateRow(int row);
    void updateCornerMasks();
    void watchScrollBarContainers();

    bool m_borderVisible = true;
    int m_radius = 8;
    int m_hoverRow = -1;
    SmoothScroll *m_vScroll = nullptr;
    SmoothScroll *m_hScroll = nullptr;
    QWidget *m_overlay = nullptr;
    QList<QPointer<QWidget>> m_containers;
};

} // namespace fluent

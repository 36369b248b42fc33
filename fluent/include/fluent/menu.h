#pragma once

#include "fluent/fluent_export.h"

#include <QList>
#include <QPointer>
#include <QRect>
#include <QWidget>

class QEventLoop;

namespace fluent {

// A context menu in the layer's look: a rounded card floating above the
// window, holding the menu's actions as rows. A row shows the action's icon
// (optional), its text and, at the right, its shortcut; a checked checkable
// action without an icon shows a check mark. Separators are thin lines;
// disabled rows are greyed and cannot be chosen; hidden actions take no row.
// Where the desktop composites windows the card casts a soft shadow;
// elsewhere the window is clipped to the card, so no corner shows black.
//
// Fill it with QWidget's addAction() overloads (text, icon, shortcut) and
// addSeparator(). exec() shows it and returns the chosen action, or null when
// it was closed without a choice; popup() shows it and returns at once. Either
// way the chosen action is triggered (QAction::triggered) and triggered() is
// emitted, after the menu has closed.
//
// Mouse: the row under the mouse lights up, a click chooses it, a click
// outside the menu closes it. Keys: Up and Down move between the rows that
// can be chosen (wrapping round), Home and End go to the first and last,
// Enter, Return and Space choose, Esc closes.
class FLUENT_EXPORT Menu : public QWidget {
    Q_OBJECT
public:
    explicit Menu(QWidget *parent = nullptr);
    ~Menu() override;

    using QWidget::addAction;
    QAction *addSeparator();
    // Removes every action; those the menu owns are deleted.
    void clear();

    // Shows the menu with its card's top-left corner at `globalPos`, flipped to
    // the other side of that point where the screen ends.
    void popup(const QPoint &globalPos);
    // popup(), then waits until the menu closes; the chosen action or null.
    QAction *exec(const QPoint &globalPos);

    // The row under the mouse or picked by the keys; null when none.
    QAction *activeAction() const { return m_active; }
    void setActiveAction(QAction *action);
    // The row showing `action`, in the menu's coordinates; empty when it shows none.
    QRect actionGeometry(QAction *action) const;
    // The action whose row holds `pos` (menu coordinates); null on none, or on a separator.
    QAction *actionAt(const QPoint &pos) const;

    QSize sizeHint() const override;

Q_SIGNALS:
    void aboutToShow();
    void aboutToHide();
    // A row was chosen; `action` has just been triggered.
    void triggered(QAction *action);

protected:
    void paintEvent(QPaintEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void actionEvent(QActionEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    struct Row {
        QAction *action;
        QRect rect;
    };
    void choose(QAction *action);
    enum class Step { First, Last, Next, Previous };
    void moveActive(Step step);
    void ensureLayout() const;
    QMargins shadowMargins() const;
    QRect cardRect() const;
    static bool selectable(const QAction *action);

    mutable QList<Row> m_rows;
    mutable QSize m_contentSize;
    mutable bool m_dirty = true;
    mutable bool m_iconColumn = false;
    bool m_pressed = false;
    QPointer<QAction> m_active;
    QPointer<QAction> m_chosen;
    QEventLoop *m_loop = nullptr;
};

} // namespace fluent

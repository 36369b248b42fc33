#pragma once

#include "fluent/fluent_export.h"

#include "fluent/theme.h"

#include <QPointer>
#include <QWidget>

#include <functional>

class QAbstractButton;
class QGraphicsOpacityEffect;
class QLabel;
class QTimer;
class QVariantAnimation;

namespace fluent {

// Where on its window a notice appears.
enum class NoticePosition { Top, Bottom, TopLeft, TopRight, BottomLeft, BottomRight };

// A short-lived notice (toast): the icon of its severity, an optional title,
// a plain-text message and a close button on a tinted, rounded card.
//
// Create notices with the static creators: they place the notice in its
// window's host for the position, which stacks the window's notices there.
// A notice closes by itself after its duration (-1: only by its close button),
// fades out, and is deleted. The duration stands still while the pointer is on
// the notice.
//
// A notice may carry one action button (addAction(), e.g. "Undo"), which
// dismisses it when pressed, and a tool tip (QWidget::setToolTip(), shown as
// plain text) for whatever the message leaves out.
//
// Its buttons are reached with Tab; the duration stands still while one of
// them has the focus, too. Assistive technology is told of a notice when it
// first shows, as an alert named by its title (or its message).
class FLUENT_EXPORT Notice : public QWidget {
    Q_OBJECT
public:
    // Shows a notice over `parent`'s window at `position` and returns it. With a
    // null parent the application's active window is used; when there is none
    // either, nothing is shown and the result is null.
    static Notice *create(Severity severity, const QString &title, const QString &text,
                          int durationMs = 2000, NoticePosition position = NoticePosition::TopRight,
                          QWidget *parent = nullptr);
    static Notice *success(const QString &title, const QString &text, int durationMs = 2000,
                           NoticePosition position = NoticePosition::TopRight,
                           QWidget *parent = nullptr);
    static Notice *warning(const QString &title, const QString &text, int durationMs = 2000,
                           NoticePosition position = NoticePosition::TopRight,
                           QWidget *parent = nullptr);
    static Notice *error(const QString &title, const QString &text, int durationMs = 2000,
                         NoticePosition position = NoticePosition::TopRight,
                         QWidget *parent = nullptr);
    static Notice *information(const QString &title, const QString &text, int durationMs = 2000,
                               NoticePosition position = NoticePosition::TopRight,
                               QWidget *parent = nullptr);

    // A notice not yet placed anywhere; the creators above are the usual way.
    Notice(Severity severity, const QString &title, const QString &text, int durationMs = 2000,
           QWidget *parent = nullptr);

    Severity severity() const { return m_severity; }
    QString title() const;
    QString text() const;
    int duration() const { return m_duration; }
    NoticePosition position() const { return m_position; }

    QLabel *titleLabel() const { return m_titleLabel; }
    QLabel *textLabel() const { return m_textLabel; }
    QAbstractButton *closeButton() const { return m_closeButton; }

    // Puts a button captioned `caption` beside the message, before the close
    // button; a second call gives the same button a new caption and callback.
    // Pressing it calls `onPressed` (when set), emits actionTriggered() and
    // dismisses the notice. Returns the button.
    QAbstractButton *addAction(const QString &caption, std::function<void()> onPressed = {});
    // The action button; null until addAction().
    QAbstractButton *actionButton() const { return m_actionButton; }

    // Fades the notice out and deletes it; closed() comes just before the deletion.
    void dismiss();
    bool isDismissing() const { return m_dismissing; }

    QSize sizeHint() const override;

Q_SIGNALS:
    void closed();
    // The action button was pressed; the notice is being dismissed.
    void actionTriggered();

protected:
    bool event(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    friend class NoticeHost;
    void finishDismiss();
    void updateHold();
    void describeAction();

    Severity m_severity;
    int m_duration;
    NoticePosition m_position = NoticePosition::TopRight;
    bool m_dismissing = false;
    bool m_timerStarted = false;
    bool m_announced = false;
    bool m_pointerOn = false;
    bool m_keyboardOn = false;  // on one of its buttons
    int m_pausedRemaining = -1; // of the duration, while held
    QLabel *m_titleLabel = nullptr;
    QLabel *m_textLabel = nullptr;
    QAbstractButton *m_closeButton = nullptr;
    QAbstractButton *m_actionButton = nullptr;
    std::function<void()> m_onAction;
    QTimer *m_timer = nullptr;
    QGraphicsOpacityEffect *m_opacity = nullptr;
    QVariantAnimation *m_fade = nullptr;
};

// Holds and stacks the notices of one window at one position, without overlap.
// A child of the window covering it, transparent to clicks outside its
// notices. Each window has at most one host per position, found or created on
// demand by forWindow().
class FLUENT_EXPORT NoticeHost : public QWidget {
    Q_OBJECT
public:
    // The host of `window` for `position`, created when the window has none yet.
    static NoticeHost *forWindow(QWidget *window, NoticePosition position);

    NoticePosition position() const { return m_position; }
    // The notices in stacking order, the first nearest the window's edge.
    QList<Notice *> notices() const;

    void addNotice(Notice *notice);

    static constexpr int Margin = 20;  // from the window's edges
    static constexpr int Spacing = 12; // between two notices

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void childEvent(QChildEvent *event) override;

private:
    friend class Notice;
    NoticeHost(QWidget *window, NoticePosition position);
    void removeNotice(Notice *notice);
    // Places every notice in its slot; `entering` (if any) slides in from the edge.
    void relayout(bool animated, Notice *entering = nullptr);
    QPoint slotPosition(const QSize &size, int offset) const;
    QPoint offstagePosition(const QSize &size, const QPoint &slot) const;
    QSize noticeSize(Notice *notice) const;
    void updateMask();

    NoticePosition m_position;
    QList<QPointer<Notice>> m_notices;
};

} // namespace fluent

#pragma once

#include "fluent/fluent_export.h"

#include <QIcon>
#include <QPointer>
#include <QRect>
#include <QWidget>

class QAbstractButton;
class QGraphicsOpacityEffect;
class QLabel;
class QTimer;
class QVariantAnimation;

namespace fluent {

// The edge of a callout that carries its tail. Bottom: the tail is on the
// bottom edge and points down at the target, so the callout stands above it.
enum class CalloutTail { Top, Bottom, Left, Right, None };

// Where a callout goes; see calloutGeometry().
struct CalloutPlacement {
    QRect rect;                           // the callout's box, tail included
    CalloutTail tail = CalloutTail::None; // the edge that carries the tail
    // Where the tail's tip lies along that edge, from the box's left (Top,
    // Bottom) or top (Left, Right) side; 0 when there is no tail.
    int tailOffset = 0;
};

// Places a box of `size` (tail included) next to `anchor`, inside `bounds`.
// The tail on `preferred` points at the anchor, with a small gap; when there is
// no room on that side the callout flips to the other side, and when neither
// side has room it takes the roomier one. The box is then moved inside `bounds`
// (its top-left corner wins when it is larger than `bounds`) and the tail kept
// pointing at the anchor's centre as far as the box's rounded corners allow.
// With CalloutTail::None the box is centred above the anchor (below when there
// is no room) and has no tail.
FLUENT_EXPORT CalloutPlacement calloutGeometry(const QRect &anchor, const QSize &size,
                                               const QRect &bounds, CalloutTail preferred);

// A small card anchored to a widget: icon, title, plain-text message, an
// optional close button, and a tail pointing at the widget. It is a child of
// the given parent and follows its target when the parent or target moves or
// resizes. It closes by itself after its duration (-1: never), or by its close
// button, and is deleted when closed.
class FLUENT_EXPORT Callout : public QWidget {
    Q_OBJECT
public:
    // Shows a callout on `target` and returns it. `parent` holds it (null: the
    // target's window); the target must lie inside it. Null when target is null.
    static Callout *create(QWidget *target, const QString &title, const QString &text,
                           const QIcon &icon = QIcon(), bool closable = true, int durationMs = -1,
                           CalloutTail tail = CalloutTail::Bottom, QWidget *parent = nullptr);

    Callout(QWidget *target, const QString &title, const QString &text, const QIcon &icon,
            bool closable, int durationMs, CalloutTail tail, QWidget *parent);

    QWidget *target() const { return m_target; }
    CalloutTail preferredTail() const { return m_preferredTail; }
    // The edge that carries the tail where the callout stands now (it may have flipped).
    CalloutTail tail() const { return m_placement.tail; }
    int duration() const { return m_duration; }

    QLabel *titleLabel() const { return m_titleLabel; }
    QLabel *textLabel() const { return m_textLabel; }
    // Null when the callout was made without a close button.
    QAbstractButton *closeButton() const { return m_closeButton; }

    // Fades the callout out and deletes it; closed() comes just before the deletion.
    void dismiss();

    // Places the callout next to its target again (done by itself on moves and resizes).
    void updatePosition();

    QSize sizeHint() const override;

    static constexpr int TailLength = 8;   // how far the tail stands out of the card
    static constexpr int ShadowMargin = 8; // room around the box for its shadow

Q_SIGNALS:
    void closed();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void finishDismiss();
    QMargins boxPadding(CalloutTail tail) const;

    QPointer<QWidget> m_target;
    CalloutTail m_preferredTail;
    CalloutPlacement m_placement;
    int m_duration;
    bool m_dismissing = false;
    bool m_positioning = false;
    QIcon m_icon;
    QLabel *m_titleLabel = nullptr;
    QLabel *m_textLabel = nullptr;
    QAbstractButton *m_closeButton = nullptr;
    QWidget *m_body = nullptr;
    QTimer *m_timer = nullptr;
    QGraphicsOpacityEffect *m_opacity = nullptr;
    QVariantAnimation *m_fade = nullptr;
};

} // namespace fluent

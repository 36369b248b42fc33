#pragma once

#include "fluent/fluent_export.h"

#include <QDialog>
#include <QPointer>

class QHBoxLayout;
class QPushButton;
class QVBoxLayout;
class QVariantAnimation;

namespace fluent {

// A modal dialog laid over its parent's window: a dimmed mask that covers the
// whole window and, centred on it, a card with a content area above a footer
// holding the button row.
//
// The dialog is a child widget of `parent->window()`, not a window of its own,
// so it works where top-level windows cannot be placed. It keeps covering the
// window when the window is resized and stays above children added to the
// window later (notices stay above it). With a null parent it falls back to a
// frameless top-level dialog that holds just the card (no mask).
//
// Run it with exec() (Accepted or Rejected), open() or show(). The confirm
// button asks validate() and accepts only when it answers true; the cancel
// button, Esc and, when allowed, a click on the mask outside the card reject.
//
// Card width: at least minimumCardWidth(), which is 400 px by default or the
// dialog's own minimumWidth() when that is larger, so `dialog->setMinimumWidth(480)` is how a
// caller makes the card at least 480 px wide.
class FLUENT_EXPORT OverlayDialog : public QDialog {
    Q_OBJECT
public:
    explicit OverlayDialog(QWidget *parent = nullptr);
    ~OverlayDialog() override;

    // The content area above the buttons; add widgets and layouts here.
    QVBoxLayout *viewLayout() const { return m_viewLayout; }
    // The button row. It holds the confirm button then the cancel button, each
    // with stretch factor 1, so the two share the row's width.
    QHBoxLayout *buttonLayout() const { return m_buttonLayout; }
    // The accent-filled confirm button, captioned okText().
    QPushButton *yesButton() const { return m_yesButton; }
    // The neutral cancel button, captioned cancelText().
    QPushButton *cancelButton() const { return m_cancelButton; }
    void hideCancelButton();

    // Whether a click on the mask outside the card rejects the dialog; off by default.
    void setClosableOnMaskClicked(bool closable);
    bool isClosableOnMaskClicked() const { return m_closableOnMask; }

    // The centred card holding content and buttons.
    QWidget *card() const { return m_card; }
    // Whether the dialog lies over a window (false: the top-level fallback).
    bool isOverlay() const { return !m_fallbackWindow; }
    int minimumCardWidth() const;

    // The confirmation hook, asked when the confirm button is clicked (also by
    // Enter, as the default button): true lets the dialog close accepted, false
    // keeps it open as it is. Override it to check the content; the default
    // answers true. accept() itself does not ask.
    virtual bool validate();

    void setVisible(bool visible) override;

protected:
    // The default lower and upper bound of the card's width (400 and 640 px).
    void setCardWidthRange(int minimum, int maximum);

    bool event(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void changeEvent(QEvent *event) override;
    bool focusNextPrevChild(bool next) override;

private:
    void onConfirm();
    void coverWindow();
    void layoutCard();
    void focusFirstInput();
    void startReveal();
    void setRevealProgress(qreal progress);
    void finishReveal();
    QRect cardTargetGeometry() const;

    QWidget *m_card = nullptr;
    QVBoxLayout *m_viewLayout = nullptr;
    QHBoxLayout *m_buttonLayout = nullptr;
    QPushButton *m_yesButton = nullptr;
    QPushButton *m_cancelButton = nullptr;
    QPointer<QWidget> m_window;          // the window covered; null in the fallback
    QPointer<QWidget> m_focusBeforeShow; // given focus back when the dialog hides
    QVariantAnimation *m_reveal = nullptr;
    qreal m_revealOffset = 0; // card offset while it rises into place
    int m_cardMinWidth = 400;
    int m_cardMaxWidth = 640;
    bool m_fallbackWindow = false;
    bool m_closableOnMask = false;
    bool m_maskPressed = false;
    QString m_okCaption; // captions last set from the translator
    QString m_cancelCaption;
};

} // namespace fluent

#pragma once

#include "fluent/fluent_export.h"

#include <QPushButton>

namespace fluent {

// A neutral push button: rounded, quiet border, hover and pressed fills.
class FLUENT_EXPORT PushButton : public QPushButton {
    Q_OBJECT
public:
    explicit PushButton(QWidget *parent = nullptr);
    explicit PushButton(const QString &text, QWidget *parent = nullptr);
    PushButton(const QIcon &icon, const QString &text, QWidget *parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    // Enter presses a focused button outside dialogs too.
    void keyPressEvent(QKeyEvent *event) override;

    // Whether the button is drawn on an accent fill right now.
    virtual bool accentFilled() const { return false; }
    virtual qreal cornerRadius() const { return 5.0; }

private:
    void init();
};

// The accent-filled button for the main action of a page or dialog.
class FLUENT_EXPORT PrimaryPushButton : public PushButton {
    Q_OBJECT
public:
    using PushButton::PushButton;

protected:
    bool accentFilled() const override { return true; }
};

// A checkable, fully rounded toggle; filled with the accent while checked.
class FLUENT_EXPORT PillPushButton : public PushButton {
    Q_OBJECT
public:
    explicit PillPushButton(QWidget *parent = nullptr);
    explicit PillPushButton(const QString &text, QWidget *parent = nullptr);
    PillPushButton(const QIcon &icon, const QString &text, QWidget *parent = nullptr);

protected:
    bool accentFilled() const override { return isChecked(); }
    qreal cornerRadius() const override { return height() / 2.0; }
};

} // namespace fluent

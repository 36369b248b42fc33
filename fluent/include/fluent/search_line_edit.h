#pragma once

#include "fluent/fluent_export.h"

#include "fluent/line_edit.h"

class QAction;
class QTimer;

namespace fluent {

// A line edit for finding things: a search glyph at its left and, at its
// right, a clear button that shows only while there is text. The caller sets
// the placeholder.
//
// Esc clears the text; when there is none, Esc goes on to the window (and so
// still closes a dialog). Clearing by the button or by Esc keeps the focus in
// the field and emits cleared().
//
// Qt's textChanged() comes on every change. searchChanged() carries the text
// to search for: once the typing has paused for searchDelay() milliseconds
// (0, the default: on every change) and at once when the field is emptied.
class FLUENT_EXPORT SearchLineEdit : public LineEdit {
    Q_OBJECT
public:
    explicit SearchLineEdit(QWidget *parent = nullptr);

    void setSearchDelay(int ms);
    int searchDelay() const;

    // The clear button's action: visible while there is text; triggering it clears.
    QAction *clearAction() const { return m_clear; }

Q_SIGNALS:
    void searchChanged(const QString &text);
    // The user emptied the field with the clear button or Esc.
    void cleared();

protected:
    bool event(QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void clearByUser();
    void onTextChanged(const QString &text);
    void retranslate();
    bool escapeClears() const;

    QAction *m_search;
    QAction *m_clear;
    QTimer *m_delay;
};

} // namespace fluent

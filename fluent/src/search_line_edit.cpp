/*
 * Adds a search glyph, a clear button and a delayed search signal to a line edit. Each text change
 * runs through onTextChanged(), which either emits searchChanged() at once or restarts a
 * single-shot timer that emits it later. The clear button and Esc share clearByUser(), so both
 * also emit cleared().
 */
#include "fluent/search_line_edit.h"

#include "fluent/icon.h"

#include <QAction>
#include <QKeyEvent>
#include <QTimer>

namespace fluent {

SearchLineEdit::SearchLineEdit(QWidget *parent)
    : LineEdit(parent)
    , m_search(addAction(icon(Icon::Search), QLineEdit::LeadingPosition))
    , m_clear(addAction(icon(Icon::Close), QLineEdit::TrailingPosition))
    , m_delay(new QTimer(this)) {
    m_clear->setVisible(false);
    m_delay->setSingleShot(true);
    m_delay->setInterval(0);
    retranslate();
    // The glyph is a hint, but a click on it should still land in the field.
    connect(m_search, &QAction::triggered, this, [this] { setFocus(Qt::MouseFocusReason); });
    connect(m_clear, &QAction::triggered, this, &SearchLineEdit::clearByUser);
    connect(this, &QLineEdit::textChanged, this, &SearchLineEdit::onTextChanged);
    // Reads the text when the timer fires, so the signal carries the latest text.
    connect(m_delay, &QTimer::timeout, this, [this] { Q_EMIT searchChanged(text()); });
}

void SearchLineEdit::setSearchDelay(int ms) {
    m_delay->setInterval(qMax(0, ms));
}

int SearchLineEdit::searchDelay() const {
    return m_delay->interval();
}

void SearchLineEdit::onTextChanged(const QString &text) {
    m_clear->setVisible(!text.isEmpty());
    if (m_delay->interval() == 0 || text.isEmpty()) {
        // An emptied field shows everything again at once: nothing to wait for.
        m_delay->stop();
        Q_EMIT searchChanged(text);
    } else {
        // Starting a running timer restarts it. With a 300 ms delay, keys at 0, 100 and 200 ms
        // give one signal, at about 500 ms.
        m_delay->start();
    }
}

void SearchLineEdit::clearByUser() {
    if (text().isEmpty())
        return;
    // Runs onTextChanged() before it returns, so searchChanged() with the empty text comes before
    // cleared().
    clear();
    setFocus(Qt::OtherFocusReason);
    Q_EMIT cleared();
}

bool SearchLineEdit::escapeClears() const {
    // When this is false, Esc stays available to the window, for example to close a dialog.
    return !text().isEmpty() && !isReadOnly() && isEnabled();
}

bool SearchLineEdit::event(QEvent *event) {
    // Esc belongs to the field while it has text, before any window shortcut sees it.
    if (event->type() == QEvent::ShortcutOverride) {
        auto *key = static_cast<QKeyEvent *>(event);
        if (key->key() == Qt::Key_Escape && key->modifiers() == Qt::NoModifier && escapeClears()) {
            // Accepting the override makes Qt send the key as a normal key press, and
            // keyPressEvent() then does the clearing.
            event->accept();
            return true;
        }
    }
    return LineEdit::event(event);
}

void SearchLineEdit::keyPressEvent(QKeyEvent *event) {
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier && escapeClears()) {
        clearByUser();
        event->accept();
        return;
    }
    LineEdit::keyPressEvent(event);
}

void SearchLineEdit::changeEvent(QEvent *event) {
    LineEdit::changeEvent(event);
    if (event->type() == QEvent::LanguageChange)
        retranslate();
}

void SearchLineEdit::retranslate() {
    m_search->setText(tr("Search"));
    m_clear->setText(tr("Clear"));
    m_clear->setToolTip(tr("Clear"));
}

} // namespace fluent

#pragma once

#include "fluent/fluent_export.h"

#include <QPlainTextEdit>

namespace fluent {

// A multi-line field for plain text in the layer's look. Use setPlainText()
// and toPlainText(): whatever it holds is shown literally, never as markup.
class FLUENT_EXPORT PlainTextEdit : public QPlainTextEdit {
    Q_OBJECT
public:
    explicit PlainTextEdit(QWidget *parent = nullptr);
    explicit PlainTextEdit(const QString &text, QWidget *parent = nullptr);

protected:
    void contextMenuEvent(QContextMenuEvent *event) override;

private:
    void init();
};

} // namespace fluent

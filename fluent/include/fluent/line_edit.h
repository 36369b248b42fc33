#pragma once

#include "fluent/fluent_export.h"

#include <QLineEdit>

namespace fluent {

// A single-line text field in the layer's look (rounded, quiet border, accent
// lower edge while focused), at least 33 px high. The look comes from the
// application style sheet, so it follows every theme change by itself.
// While read-only it has no fill but a dashed outline, never the accent edge,
// and its text is in the secondary colour; the text can still be selected and
// copied.
class FLUENT_EXPORT LineEdit : public QLineEdit {
    Q_OBJECT
public:
    explicit LineEdit(QWidget *parent = nullptr);
    explicit LineEdit(const QString &text, QWidget *parent = nullptr);

protected:
    void contextMenuEvent(QContextMenuEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void init();
};

} // namespace fluent

#pragma once

#include "fluent/fluent_export.h"

#include <QScrollArea>

namespace fluent {

// A scroll area without a frame or a background of its own: the window behind
// it shows through the area, its viewport and its content widget, in every
// theme. Scroll bars take the layer's thin look from the style sheet.
class FLUENT_EXPORT ScrollArea : public QScrollArea {
    Q_OBJECT
public:
    explicit ScrollArea(QWidget *parent = nullptr);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
};

} // namespace fluent

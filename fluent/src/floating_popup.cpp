#include "floating_popup.h"

#include <QWidget>

namespace fluent {

void makeFloatingPopup(QWidget *popup) {
    if (!popup)
        return;
    popup->setWindowFlags(popup->windowFlags() | Qt::FramelessWindowHint |
                          Qt::NoDropShadowWindowHint);
    popup->setAttribute(Qt::WA_TranslucentBackground);
}

} // namespace fluent

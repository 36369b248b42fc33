#include "common/logo_icon.h"

#include <QImageReader>
#include <QPixmap>

QIcon logo_icon() {
    // Read once: the start reads it while it waits for the fonts, before the window asks.
    static const QIcon logo = [] {
        // Read as the PNG it is: a reader left to find the format itself loads and asks every
        // image plugin first (four libraries at start), though PNG is built into Qt.
        QImageReader reader(QStringLiteral(":/logo.png"), "png");
        reader.setAutoDetectImageFormat(false);
        return QIcon(QPixmap::fromImage(reader.read()));
    }();
    return logo;
}

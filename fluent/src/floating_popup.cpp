/*
 * Gives popup windows rounded corners with or without a compositor. makeFloatingPopup() sets the
 * window up once and installs a PopupShape filter, which then acts on the popup's show, resize and
 * paint events. Each time it asks popupsAreComposited(), which prefers the override to the
 * platform's name, so a changed override takes effect with the next such event. roundedRegion()
 * serves both the mask and the paint clip, which keeps the two identical.
 */
#include "floating_popup.h"

#include "fluent/theme.h"

#include <QEvent>
#include <QGuiApplication>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QRegion>
#include <QWidget>

namespace fluent::detail {

namespace {

// Empty means no override; the static is built on first use.
std::optional<bool> &compositedOverride() {
    static std::optional<bool> value;
    return value;
}

// Keeps the popup's mask on its rounded shape and fills that shape before the
// popup paints, while no compositor can blend its corners.
class PopupShape : public QObject {
public:
    // The popup is the QObject parent, so the filter is deleted with it.
    PopupShape(QWidget *popup, qreal radius, bool ownPanel)
        : QObject(popup)
        , m_radius(radius)
        , m_ownPanel(ownPanel) {}

protected:
    bool eventFilter(QObject *watched, QEvent *event) override {
        auto *popup = static_cast<QWidget *>(watched);
        switch (event->type()) {
        case QEvent::Show:
        case QEvent::Resize:
            if (popupsAreComposited())
                popup->clearMask();
            else
                popup->setMask(roundedRegion(popup->rect(), m_radius));
            break;
        case QEvent::Paint:
            if (!popupsAreComposited()) {
                // Opaque under the antialiased edge the popup paints next; the same
                // shape as the mask, so nothing is drawn where the mask cuts away.
                QPainter p(popup);
                p.setClipRegion(roundedRegion(popup->rect(), m_radius));
                p.fillRect(popup->rect(), fluent::palette().color(ColorRole::SolidBackground));
            }
            // True swallows the paint event, so the popup's own paintEvent() does not run; false
            // lets it paint over the fill.
            return !m_ownPanel;
        default:
            break;
        }
        return false;
    }

private:
    qreal m_radius;
    bool m_ownPanel;
};

} // namespace

bool popupsAreComposited() {
    if (compositedOverride())
        return *compositedOverride();
    const QString platform = QGuiApplication::platformName();
    return platform.startsWith(QLatin1String("wayland")) || platform == QLatin1String("windows") ||
           platform == QLatin1String("cocoa");
}

void setPopupsComposited(std::optional<bool> composited) {
    compositedOverride() = composited;
}

QRegion roundedRegion(const QRect &rect, qreal radius) {
    QPainterPath path;
    path.addRoundedRect(QRectF(rect), radius, radius);
    // toPolygon() rounds the curve to whole pixels: a mask has no partial coverage, so its edge is
    // stepped.
    return QRegion(path.toFillPolygon().toPolygon());
}

void makeFloatingPopup(QWidget *popup, qreal radius, bool ownPanel) {
    if (!popup)
        return;
    popup->setWindowFlags(popup->windowFlags() | Qt::FramelessWindowHint |
                          Qt::NoDropShadowWindowHint);
    popup->setAttribute(Qt::WA_TranslucentBackground);
    popup->installEventFilter(new PopupShape(popup, radius, ownPanel));
}

void popupContextMenu(QMenu *menu, const QPoint &globalPos) {
    if (!menu)
        return;
    makeFloatingPopup(menu);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(globalPos);
}

} // namespace fluent::detail

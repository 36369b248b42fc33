#pragma once

#include "fluent/fluent_export.h"

#include <QtGlobal>

#include <optional>

class QMenu;
class QPoint;
class QRect;
class QRegion;
class QWidget;

namespace fluent::detail {

// Whether a translucent top-level window shows what lies below it. Wayland,
// Windows and macOS always composite. An X11 desktop may run without a
// compositor, and then the transparent parts of such a window come out black;
// Qt gives no public way to ask, so there (and on any other platform) the
// answer is no.
bool popupsAreComposited();
// Tests set the answer; nullopt gives the platform's back. Exported for them.
FLUENT_EXPORT void setPopupsComposited(std::optional<bool> composited);

// The pixels of `rect` rounded by `radius`, for a window's mask.
QRegion roundedRegion(const QRect &rect, qreal radius);

// Lets a popup (context menu, combo list) show the rounded corners of `radius`
// that the style sheet or its own painting gives it: no window frame or
// platform shadow, and a transparent window behind the rounded shape. Without
// a compositor the window is also clipped to the rounded shape by a mask, and
// what lies inside it is filled opaque first, so no corner can show black.
// With `ownPanel` false the window's own square panel is never painted (the
// combo list draws its frame on the view inside it). Call before the popup is
// first shown.
void makeFloatingPopup(QWidget *popup, qreal radius = 8, bool ownPanel = true);

// Shows a text field's standard context menu at `globalPos` as such a popup, which deletes
// itself once closed. A null menu shows nothing.
void popupContextMenu(QMenu *menu, const QPoint &globalPos);

} // namespace fluent::detail

#pragma once

#include "fluent/fluent_export.h"

class QWidget;

namespace fluent::detail {

// Focus rings show only when the user is working with the keyboard: focus came
// by Tab, Backtab or a shortcut, or a key was pressed since; a mouse press
// hides the ring again. Qt's own flag for this (WA_KeyboardFocusChange on the
// window) stays set after a later click and never counts shortcuts.

// Starts following how `widget` gets focus; call once, from its constructor.
void trackFocusSource(QWidget *widget);

// Whether `widget` has focus and should show that with a ring now. Exported for the tests.
FLUENT_EXPORT bool showsFocusRing(const QWidget *widget);

} // namespace fluent::detail

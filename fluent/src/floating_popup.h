#pragma once

class QWidget;

namespace fluent {

// Lets a popup (context menu, combo list) show the rounded corners the style
// sheet gives it: no window frame or platform shadow, and a transparent window
// behind the rounded shape. Call before the popup is first shown.
void makeFloatingPopup(QWidget *popup);

} // namespace fluent

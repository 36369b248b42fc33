#pragma once

class QWidget;

namespace fluent::detail {

// Screen readers see the layer's own widgets for what they are: a side bar item as a page tab
// that knows whether it is the selected one, the bar as the list of those tabs, a notice as an
// alert, a combo box's value as the label it shows. Installs the interfaces once; every such widget
// calls it from its constructor.
void useAccessibleInterfaces();

// Tells assistive technology that `widget` has just come up with something to say now.
void announce(QWidget *widget);

} // namespace fluent::detail

#pragma once

#include <functional>

class QWidget;

// Runs `work` once `widget` has painted for the first time, after the rest of that frame's
// events: for what the first frame does not need. Nothing runs if the widget goes first.
void after_first_paint(QWidget *widget, std::function<void()> work);

#pragma once

#include "fluent/fluent_export.h"

#include <QColor>
#include <QIcon>

#include <functional>

namespace fluent {

// The layer's vector icon set, drawn for it.
enum class Icon {
    Home,
    HomeFilled,
    Settings,
    Sync,
    Add,
    Delete,
    Brush,
    Palette,
    Scroll,
    Leaf,
    Edit,
    Copy,
    Export,
    Account,
    History,
    // The four notice icons, each in its conventional colour.
    Success,
    Warning,
    Error,
    Information,
    // Small glyphs the layer's own widgets use.
    Close,
    ChevronDown,
    ChevronUp,
    ChevronRight,
    Check,
    Search,
};

// An icon tinted from the current theme each time it is painted, so it stays
// right after a theme switch and is sharp at every scale factor.
// Glyph colour by mode: Normal and Active use the primary text colour, Disabled
// the disabled text colour, Selected the colour of text on an accent fill
// (primary buttons, checked pills). The notice icons keep their own colours, except on
// an accent fill that their colour does not stand out from by 3:1: there the disc takes the
// colour of text on the fill.
FLUENT_EXPORT QIcon icon(Icon which);

// The same glyph in one fixed colour, whatever the theme.
FLUENT_EXPORT QIcon icon(Icon which, const QColor &color);

// Parses every icon's SVG in the colours of the theme in force, on a pool thread, so that a
// window built meanwhile paints its icons without parsing them first. Optional: an icon not
// parsed yet is parsed where it is first drawn. Call after the theme is set.
FLUENT_EXPORT void prepareIcons();

// The same work for a caller that runs it on a thread of its own: the theme's colours are read
// when this is called, the returned work parses and may run on any one thread.
FLUENT_EXPORT std::function<void()> iconPreparation();

} // namespace fluent

#pragma once

#include "fluent/fluent_export.h"

#include <QColor>
#include <QObject>
#include <QPalette>

#include <array>
#include <cstddef>
#include <functional>

namespace fluent {

// In the order a settings page lists them.
enum class ThemeMode { Light, Dark, Auto };

// Severity of a notice, and the colours of the four notice icons.
enum class Severity { Success, Warning, Error, Information };

// Colours every widget of the layer paints with. Read them at paint time:
// a colour kept from an earlier paint goes stale when the theme changes.
enum class ColorRole {
    WindowBackground, // the window behind everything
    LayerBackground,  // the page area, a layer above the window
    LayerBorder,
    CardBackground, // cards and setting cards
    CardBackgroundHover,
    CardBorder,
    SolidBackground,    // opaque surfaces floating above the window: dialogs, menus, callouts
    SolidBackgroundAlt, // their footer (the button row of a dialog)
    ControlFill,        // buttons and text fields at rest
    ControlFillHover,
    ControlFillPressed,
    ControlFillDisabled,
    ControlFillInput, // text fields; focused fields use SolidBackground
    ControlBorder,
    ControlBorderBottom, // the slightly darker lower edge of a raised control
    ControlStrongBorder, // the lower edge of a text field, outlines of switches and radios
    SubtleFillHover,     // transparent items (navigation items, rows) under the mouse
    SubtleFillPressed,
    SubtleFillSelected,
    TextPrimary,
    TextSecondary,
    TextTertiary,
    TextDisabled,
    Divider,
    Mask,   // dims the window behind an overlay
    Shadow, // drop shadows of floating surfaces
    FocusRing,
};

// Shades of the accent colour, derived for the current mode.
enum class AccentRole {
    Fill, // primary buttons, checked pills, switches
    FillHover,
    FillPressed,
    Text,      // accent-coloured text and the selection indicator on a plain background
    OnFill,    // text and glyphs on an accent fill (white or black, whichever reads)
    Selection, // translucent accent behind selected rows
};

inline constexpr std::size_t kColorRoleCount = std::size_t(ColorRole::FocusRing) + 1;
inline constexpr std::size_t kAccentRoleCount = std::size_t(AccentRole::Selection) + 1;
inline constexpr std::size_t kSeverityCount = std::size_t(Severity::Information) + 1;

// Every colour of one mode and accent, worked out once when either changes, so that painting
// only looks colours up.
class FLUENT_EXPORT Palette {
public:
    Palette(bool dark, const QColor &accent);

    bool isDark() const { return m_dark; }
    const QColor &color(ColorRole role) const { return m_colors[std::size_t(role)]; }
    const QColor &accent(AccentRole role) const { return m_accents[std::size_t(role)]; }
    const QColor &severity(Severity s) const { return m_severity[std::size_t(s)]; } // icons
    // The tinted background of a notice of that severity.
    const QColor &severityBackground(Severity s) const {
        return m_severityBackground[std::size_t(s)];
    }

private:
    bool m_dark;
    std::array<QColor, kColorRoleCount> m_colors;
    std::array<QColor, kAccentRoleCount> m_accents;
    std::array<QColor, kSeverityCount> m_severity;
    std::array<QColor, kSeverityCount> m_severityBackground;
};

// The one theme object: mode and accent colour for the whole application.
// Changing either restyles every widget at once (standard Qt widgets included)
// and emits changed().
class FLUENT_EXPORT Theme : public QObject {
    Q_OBJECT
public:
    // Owned by the application object; created on first use.
    static Theme *instance();

    ThemeMode mode() const { return m_mode; }
    // The mode in force: Auto resolved against the system's appearance.
    bool isDark() const { return m_dark; }
    QColor accent() const { return m_accent; }

    // The colours of the mode and accent in force.
    const Palette &palette() const { return m_palette; }
    // The same as the Qt palette that standard widgets are given (the application's).
    QPalette widgetPalette() const;
    const QColor &color(ColorRole role) const { return m_palette.color(role); }
    const QColor &accentColor(AccentRole role) const { return m_palette.accent(role); }

    void setMode(ThemeMode mode);
    void setAccent(const QColor &color);
    // Both at once, restyling the application once (as at start).
    void setModeAndAccent(ThemeMode mode, const QColor &color);

    static QColor defaultAccent();

    // Whether the platform currently shows a dark appearance.
    static bool systemIsDark();
    // Replaces the platform probe (tests simulate a dark or light desktop); an
    // empty function restores it.
    static void setSystemAppearanceProbe(std::function<bool()> probe);

Q_SIGNALS:
    // Mode or accent changed and the application has been restyled.
    void changed();
    void modeChanged(fluent::ThemeMode mode);
    void accentChanged(const QColor &color);

private:
    explicit Theme(QObject *parent);
    void resolveAndApply();
    void applyToApplication();

    ThemeMode m_mode = ThemeMode::Light;
    bool m_dark = false;
    QColor m_accent;
    Palette m_palette;
};

// The palette in force, for paint code: read it at paint time, keep no copy.
FLUENT_EXPORT const Palette &palette();

// Apply a mode or an accent colour to the whole application at once.
FLUENT_EXPORT void setTheme(ThemeMode mode);
FLUENT_EXPORT void setThemeColor(const QColor &color);
// Mode and accent together: one restyle instead of two. An invalid colour keeps the accent.
FLUENT_EXPORT void setThemeAndColor(ThemeMode mode, const QColor &color);
FLUENT_EXPORT bool isDarkTheme();
FLUENT_EXPORT QColor themeColor();
// The Qt palette of the theme in force, for a window that does not take the application's.
FLUENT_EXPORT QPalette widgetPalette();

// The contrast ratio of two opaque colours by their relative luminance (WCAG 2): 1 for the
// same colour, 21 for black on white. 3 is the least for the parts of an icon to be made out.
FLUENT_EXPORT double contrastRatio(const QColor &a, const QColor &b);

} // namespace fluent

/*
 * Keeps one theme for the application, made of a mode, an accent and a table of colours derived
 * from both, and carries it over to Qt. A change rebuilds the table, then applyToApplication()
 * installs base style, palette and style sheet, drops cached pixmaps and emits changed(); the
 * signals for mode and accent follow, so their slots find the new colours in place. Automatic mode
 * asks several sources whether the desktop is dark, the last being the platform's palette, which
 * is therefore saved before it is replaced. Free functions such as setTheme() forward to the
 * single instance.
 */
#include "fluent/theme.h"

#include "style_sheet.h"

#include <QApplication>
#include <QPalette>
#include <QPixmapCache>
#include <QPointer>
#include <QStyle>
#include <QStyleFactory>
#include <QStyleHints>
#include <QWidget>

#include <cmath>

namespace fluent {

namespace {

std::function<bool()> &appearanceProbe() {
    static std::function<bool()> probe;
    return probe;
}

// The palette the platform gave the application before we replaced it; on Qt
// releases without a colour-scheme hint it is the best sign of a dark desktop.
QPalette &platformPalette() {
    static QPalette palette;
    return palette;
}
bool g_platformPaletteKept = false;

void keepPlatformPalette() {
    // Before a QGuiApplication exists there is no palette to save, so the flag stays unset and a
    // later call tries again. After the first success the copy must not be renewed: it would
    // record our own palette, and the dark test would read back our own choice.
    if (!g_platformPaletteKept && qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
        platformPalette() = QGuiApplication::palette();
        g_platformPaletteKept = true;
    }
}

// Blends each channel, alpha included: t = 0 gives a, t = 1 gives b. With t = 0.35, (0, 120, 212)
// towards white gives about (89, 167, 227).
QColor mix(const QColor &a, const QColor &b, double t) {
    return QColor::fromRgbF(float(a.redF() + (b.redF() - a.redF()) * t),
                            float(a.greenF() + (b.greenF() - a.greenF()) * t),
                            float(a.blueF() + (b.blueF() - a.blueF()) * t),
                            float(a.alphaF() + (b.alphaF() - a.alphaF()) * t));
}

// Relative luminance as WCAG defines it, from 0 for black to 1 for white. The channels are turned
// into linear light before the weighted sum.
double luminance(const QColor &c) {
    auto lin = [](double v) {
        return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * lin(c.redF()) + 0.7152 * lin(c.greenF()) + 0.0722 * lin(c.blueF());
}

QColor alpha(int r, int g, int b, int a) {
    return QColor(r, g, b, a);
}

} // namespace

Theme *Theme::instance() {
    // An application that exists at the first call becomes the parent and deletes the theme with
    // itself. QPointer then turns null, so a later call creates a new theme instead of returning a
    // dangling pointer.
    static QPointer<Theme> theme;
    if (!theme) {
        keepPlatformPalette();
        theme = new Theme(QCoreApplication::instance());
    }
    return theme;
}

// Builds a light palette without touching the application; that waits for a setter or a change of
// the system's scheme. Members are initialised in the order of their declaration, so m_accent must
// be declared ahead of m_palette, which reads it.
Theme::Theme(QObject *parent)
    : QObject(parent)
    , m_accent(defaultAccent())
    , m_palette(false, m_accent) {
    m_dark = false;
#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
    if (auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
        connect(app->styleHints(), &QStyleHints::colorSchemeChanged, this, [this] {
            if (m_mode == ThemeMode::Auto)
                resolveAndApply();
        });
    }
#endif
}

QColor Theme::defaultAccent() {
    return QColor(0x00, 0x78, 0xD4);
}

// The first source with an answer decides: the probe, Qt's colour scheme, GTK_THEME, then the
// saved platform palette. An Unknown scheme falls through. GTK_THEME can settle dark but not
// light: Adwaita:dark ends the search, while plain Adwaita goes on to the palette.
bool Theme::systemIsDark() {
    if (appearanceProbe())
        return appearanceProbe()();
#if QT_VERSION >= QT_VERSION_CHECK(6, 5, 0)
    if (qobject_cast<QGuiApplication *>(QCoreApplication::instance())) {
        const auto scheme = QGuiApplication::styleHints()->colorScheme();
        if (scheme != Qt::ColorScheme::Unknown)
            return scheme == Qt::ColorScheme::Dark;
    }
#endif
    const QByteArray gtkTheme = qgetenv("GTK_THEME");
    if (gtkTheme.endsWith(":dark") || gtkTheme.endsWith("-dark"))
        return true;
    keepPlatformPalette();
    if (!g_platformPaletteKept)
        return false;
    const QPalette &p = platformPalette();
    return p.color(QPalette::Window).lightness() < p.color(QPalette::WindowText).lightness();
}

// Just stores the probe; the theme asks it the next time automatic mode is resolved. An empty
// function removes it.
void Theme::setSystemAppearanceProbe(std::function<bool()> probe) {
    appearanceProbe() = std::move(probe);
}

void Theme::setMode(ThemeMode mode) {
    // Compared before the assignment, or the change would go unnoticed. Setting the same mode
    // again still resolves, which in automatic mode picks up a changed system, but modeChanged is
    // not emitted.
    const bool modeChangedNow = mode != m_mode;
    m_mode = mode;
    resolveAndApply();
    if (modeChangedNow)
        Q_EMIT modeChanged(mode);
}

void Theme::setAccent(const QColor &color) {
    if (!color.isValid())
        return;
    // The accent is kept opaque because the shades carry its alpha along; a translucent accent
    // would give translucent fills.
    QColor opaque = color;
    opaque.setAlpha(255);
    const bool differs = opaque != m_accent;
    m_accent = opaque;
    m_palette = Palette(m_dark, m_accent);
    applyToApplication();
    if (differs)
        Q_EMIT accentChanged(m_accent);
}

// Applies once, where setMode() followed by setAccent() would restyle the widgets and emit
// changed() twice. An invalid colour keeps the present accent while the mode still changes.
void Theme::setModeAndAccent(ThemeMode mode, const QColor &color) {
    const bool modeChangedNow = mode != m_mode;
    bool accentChangedNow = false;
    if (color.isValid()) {
        QColor opaque = color;
        opaque.setAlpha(255);
        accentChangedNow = opaque != m_accent;
        m_accent = opaque;
    }
    m_mode = mode;
    resolveAndApply();
    if (modeChangedNow)
        Q_EMIT modeChanged(mode);
    if (accentChangedNow)
        Q_EMIT accentChanged(m_accent);
}

void Theme::resolveAndApply() {
    m_dark = m_mode == ThemeMode::Dark || (m_mode == ThemeMode::Auto && systemIsDark());
    m_palette = Palette(m_dark, m_accent);
    applyToApplication();
}

namespace {

// Roles built with alpha() are translucent, so what shows depends on the surface below. There is
// no default label, which lets compilers warn of a role without a case; at run time such a role
// gets an invalid colour.
QColor roleColor(ColorRole role, bool d) {
    switch (role) {
    case ColorRole::WindowBackground:
        return d ? QColor(0x20, 0x20, 0x20) : QColor(0xF3, 0xF3, 0xF3);
    case ColorRole::LayerBackground:
        return d ? QColor(0x27, 0x27, 0x27) : QColor(0xF9, 0xF9, 0xF9);
    case ColorRole::LayerBorder:
        return d ? alpha(0, 0, 0, 40) : alpha(0, 0, 0, 18);
    case ColorRole::CardBackground:
        return d ? alpha(255, 255, 255, 13) : alpha(255, 255, 255, 179);
    case ColorRole::CardBackgroundHover:
        return d ? alpha(255, 255, 255, 21) : alpha(246, 246, 246, 128);
    case ColorRole::CardBorder:
        return d ? alpha(0, 0, 0, 48) : alpha(0, 0, 0, 15);
    case ColorRole::SolidBackground:
        return d ? QColor(0x2B, 0x2B, 0x2B) : QColor(0xFF, 0xFF, 0xFF);
    case ColorRole::SolidBackgroundAlt:
        return d ? QColor(0x20, 0x20, 0x20) : QColor(0xF3, 0xF3, 0xF3);
    case ColorRole::ControlFill:
        return d ? alpha(255, 255, 255, 15) : alpha(255, 255, 255, 179);
    case ColorRole::ControlFillHover:
        return d ? alpha(255, 255, 255, 21) : alpha(249, 249, 249, 128);
    case ColorRole::ControlFillPressed:
        return d ? alpha(255, 255, 255, 8) : alpha(249, 249, 249, 77);
    case ColorRole::ControlFillDisabled:
        return d ? alpha(255, 255, 255, 11) : alpha(249, 249, 249, 77);
    case ColorRole::ControlFillInput:
        return d ? alpha(255, 255, 255, 15) : alpha(255, 255, 255, 179);
    case ColorRole::ControlBorder:
        return d ? alpha(255, 255, 255, 18) : alpha(0, 0, 0, 19);
    case ColorRole::ControlBorderBottom:
        return d ? alpha(255, 255, 255, 10) : alpha(0, 0, 0, 41);
    case ColorRole::ControlStrongBorder:
        return d ? alpha(255, 255, 255, 139) : alpha(0, 0, 0, 114);
    case ColorRole::SubtleFillHover:
        return d ? alpha(255, 255, 255, 15) : alpha(0, 0, 0, 9);
    case ColorRole::SubtleFillPressed:
        return d ? alpha(255, 255, 255, 10) : alpha(0, 0, 0, 6);
    case ColorRole::SubtleFillSelected:
        return d ? alpha(255, 255, 255, 18) : alpha(0, 0, 0, 12);
    case ColorRole::TextPrimary:
        return d ? QColor(0xFF, 0xFF, 0xFF) : QColor(0x1A, 0x1A, 0x1A);
    case ColorRole::TextSecondary:
        return d ? QColor(0xCF, 0xCF, 0xCF) : QColor(0x5F, 0x5F, 0x5F);
    case ColorRole::TextTertiary:
        return d ? QColor(0xA0, 0xA0, 0xA0) : QColor(0x8A, 0x8A, 0x8A);
    case ColorRole::TextDisabled:
        return d ? QColor(0x78, 0x78, 0x78) : QColor(0xA0, 0xA0, 0xA0);
    case ColorRole::Divider:
        return d ? alpha(255, 255, 255, 21) : alpha(0, 0, 0, 15);
    case ColorRole::Mask:
        // Dark surfaces have little light left to take away, so the dark mask is the denser one.
        return d ? alpha(0, 0, 0, 153) : alpha(0, 0, 0, 102);
    case ColorRole::Shadow:
        return d ? alpha(0, 0, 0, 110) : alpha(0, 0, 0, 45);
    case ColorRole::FocusRing:
        return d ? QColor(0xFF, 0xFF, 0xFF) : QColor(0x1A, 0x1A, 0x1A);
    }
    return {};
}

QColor accentShade(AccentRole role, bool m_dark, const QColor &m_accent) {
    // Light mode fills with the accent itself; dark mode with a lighter shade,
    // so that the fill stands out from the dark surfaces.
    const QColor base = m_dark ? mix(m_accent, Qt::white, 0.35) : m_accent;
    // Black or white by the brightness of the fill. The default accent has a luminance of about
    // 0.18 and gets white in light mode; its lighter dark-mode shade, at about 0.35, gets black.
    const QColor onFill = luminance(base) > 0.2 ? QColor(0, 0, 0) : QColor(255, 255, 255);
    switch (role) {
    case AccentRole::Fill:
        return base;
    case AccentRole::FillHover:
        // Hover and press fade the fill towards black in dark mode and towards white in light
        // mode. The text shade below goes the other way, away from the background, to stay
        // readable.
        return mix(base, m_dark ? QColor(0, 0, 0) : QColor(255, 255, 255), 0.1);
    case AccentRole::FillPressed:
        return mix(base, m_dark ? QColor(0, 0, 0) : QColor(255, 255, 255), 0.2);
    case AccentRole::Text:
        return m_dark ? mix(m_accent, Qt::white, 0.45) : mix(m_accent, Qt::black, 0.15);
    case AccentRole::OnFill:
        return onFill;
    case AccentRole::Selection: {
        QColor c = base;
        c.setAlpha(m_dark ? 70 : 46);
        return c;
    }
    }
    return {};
}

QColor severityIcon(Severity severity, bool m_dark) {
    switch (severity) {
    case Severity::Success:
        return m_dark ? QColor(0x6C, 0xCB, 0x5F) : QColor(0x0F, 0x7B, 0x0F);
    case Severity::Warning:
        return m_dark ? QColor(0xFC, 0xE1, 0x00) : QColor(0x9D, 0x5D, 0x00);
    case Severity::Error:
        return m_dark ? QColor(0xFF, 0x99, 0xA4) : QColor(0xC4, 0x2B, 0x1C);
    case Severity::Information:
        // A blue of its own: taken from the accent, a red or green accent made it read as
        // one of the other severities.
        return m_dark ? QColor(0x6C, 0xB8, 0xF6) : QColor(0x00, 0x63, 0xB1);
    }
    return {};
}

QColor severityTint(Severity severity, bool m_dark) {
    switch (severity) {
    case Severity::Success:
        return m_dark ? QColor(0x39, 0x3D, 0x1B) : QColor(0xDF, 0xF6, 0xDD);
    case Severity::Warning:
        return m_dark ? QColor(0x43, 0x35, 0x19) : QColor(0xFF, 0xF4, 0xCE);
    case Severity::Error:
        return m_dark ? QColor(0x44, 0x27, 0x26) : QColor(0xFD, 0xE7, 0xE9);
    case Severity::Information:
        return m_dark ? QColor(0x27, 0x27, 0x27) : QColor(0xF6, 0xF6, 0xF6);
    }
    return {};
}

} // namespace

// Computes the colours up front; a change of mode or accent builds a new palette instead of
// altering this one. The casts need each enum to run from 0 without gaps and to match its count
// constant.
Palette::Palette(bool dark, const QColor &accent)
    : m_dark(dark) {
    for (std::size_t i = 0; i < kColorRoleCount; ++i)
        m_colors[i] = roleColor(ColorRole(i), dark);
    for (std::size_t i = 0; i < kAccentRoleCount; ++i)
        m_accents[i] = accentShade(AccentRole(i), dark, accent);
    for (std::size_t i = 0; i < kSeverityCount; ++i) {
        m_severity[i] = severityIcon(Severity(i), dark);
        m_severityBackground[i] = severityTint(Severity(i), dark);
    }
}

QPalette Theme::widgetPalette() const {
    // Flattens a translucent colour onto an opaque one, so the result no longer depends on what
    // lies behind. White at alpha 15 over grey 45 gives 45 + 210 * 15 / 255, about 57; black at
    // alpha 9 over white gives 246.
    const auto opaqueOver = [](const QColor &top, const QColor &below) {
        return mix(below, QColor(top.red(), top.green(), top.blue()), top.alphaF());
    };
    const QColor window = color(ColorRole::WindowBackground);
    const QColor layer = color(ColorRole::LayerBackground);
    const QColor text = color(ColorRole::TextPrimary);
    const QColor disabledText = color(ColorRole::TextDisabled);
    const QColor base = m_dark ? QColor(0x2D, 0x2D, 0x2D) : QColor(0xFF, 0xFF, 0xFF);

    QPalette p;
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        const bool disabled = group == QPalette::Disabled;
        p.setColor(group, QPalette::Window, window);
        p.setColor(group, QPalette::WindowText, disabled ? disabledText : text);
        p.setColor(group, QPalette::Base, base);
        p.setColor(group, QPalette::AlternateBase,
                   opaqueOver(color(ColorRole::SubtleFillHover), base));
        p.setColor(group, QPalette::Text, disabled ? disabledText : text);
        p.setColor(group, QPalette::PlaceholderText, color(ColorRole::TextTertiary));
        p.setColor(group, QPalette::Button, opaqueOver(color(ColorRole::ControlFill), layer));
        p.setColor(group, QPalette::ButtonText, disabled ? disabledText : text);
        p.setColor(group, QPalette::BrightText, m_dark ? QColor(Qt::white) : QColor(Qt::black));
        p.setColor(group, QPalette::ToolTipBase, color(ColorRole::SolidBackground));
        p.setColor(group, QPalette::ToolTipText, text);
        p.setColor(group, QPalette::Highlight,
                   disabled ? disabledText : accentColor(AccentRole::Fill));
        p.setColor(group, QPalette::HighlightedText, accentColor(AccentRole::OnFill));
        p.setColor(group, QPalette::Link, accentColor(AccentRole::Text));
        p.setColor(group, QPalette::LinkVisited, accentColor(AccentRole::Text));
        p.setColor(group, QPalette::Light,
                   m_dark ? QColor(0x3A, 0x3A, 0x3A) : QColor(0xFF, 0xFF, 0xFF));
        p.setColor(group, QPalette::Midlight,
                   m_dark ? QColor(0x33, 0x33, 0x33) : QColor(0xEE, 0xEE, 0xEE));
        p.setColor(group, QPalette::Mid,
                   m_dark ? QColor(0x45, 0x45, 0x45) : QColor(0xD6, 0xD6, 0xD6));
        p.setColor(group, QPalette::Dark,
                   m_dark ? QColor(0x1A, 0x1A, 0x1A) : QColor(0xB8, 0xB8, 0xB8));
        p.setColor(group, QPalette::Shadow, QColor(0, 0, 0));
    }
    return p;
}

void Theme::applyToApplication() {
    // Without a QApplication there is no widget style or sheet to set, but listeners must still
    // learn that the colours changed.
    auto *app = qobject_cast<QApplication *>(QCoreApplication::instance());
    if (!app) {
        Q_EMIT changed();
        return;
    }
    // One neutral base style on every platform; the palette and the style sheet
    // below give the standard widgets the layer's look. Once a style sheet is set, the
    // application's style is the sheet's own, wrapped around (and owning) the base style:
    // a Fusion base still in use is not installed again, which would polish every
    // widget once more at each theme change.
    static QPointer<QStyle> base;
    QStyle *current = app->style();
    if (current->name().compare(QLatin1String("fusion"), Qt::CaseInsensitive) == 0)
        base = current;
    // Fusion is installed when no base is alive, or when the current style is neither the base nor
    // the wrapper that is its parent, meaning another style has been set since. QPointer notices a
    // base that was deleted when its style was replaced.
    if (!base || (current != base && base->parent() != current)) {
        if (QStyle *fusion = QStyleFactory::create(QStringLiteral("Fusion"))) {
            base = fusion;
            QApplication::setStyle(fusion);
        }
    }

    QApplication::setPalette(widgetPalette());
    // The same sheet again would only polish every widget once more.
    const QString sheet = applicationStyleSheet(*this);
    if (sheet != app->styleSheet())
        app->setStyleSheet(sheet);

    // Pixmaps rendered for the old colours must not be reused.
    QPixmapCache::clear();
    // Emitted once palette and sheet are in place, so slots read the new values. The loop then
    // repaints the top-level windows, including those that do not listen to the signal.
    Q_EMIT changed();
    const auto windows = QApplication::topLevelWidgets();
    for (QWidget *w : windows)
        w->update();
}

void setTheme(ThemeMode mode) {
    Theme::instance()->setMode(mode);
}

void setThemeColor(const QColor &color) {
    Theme::instance()->setAccent(color);
}

void setThemeAndColor(ThemeMode mode, const QColor &color) {
    Theme::instance()->setModeAndAccent(mode, color);
}

bool isDarkTheme() {
    return Theme::instance()->isDark();
}

QColor themeColor() {
    return Theme::instance()->accent();
}

QPalette widgetPalette() {
    return Theme::instance()->widgetPalette();
}

// The WCAG contrast ratio, from 1 for equal colours to 21 for black on white (1.05 / 0.05). The
// order of the arguments does not matter, as the larger luminance goes on top.
double contrastRatio(const QColor &a, const QColor &b) {
    const double la = luminance(a);
    const double lb = luminance(b);
    return (qMax(la, lb) + 0.05) / (qMin(la, lb) + 0.05);
}

// Read this afresh at each paint, as the table does, rather than keeping colours from it: a theme
// change replaces the palette.
const Palette &palette() {
    return Theme::instance()->palette();
}

} // namespace fluent

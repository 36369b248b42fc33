/*
 * Builds one Qt style sheet from a fixed template of rules and the colours of a given theme.
 * applicationStyleSheet() looks up each colour by role, css() writes it as text, and fill() puts
 * that text in place of a named placeholder. Only the template is kept between calls. The colours
 * are fixed in the returned string, so after a theme change the sheet has to be built and applied
 * again.
 */
#include "style_sheet.h"

#include "fluent/theme.h"

namespace fluent {

namespace {

// Writes alpha as a whole number from 0 to 255, the same scale as the other channels:
// half-transparent black becomes rgba(0, 0, 0, 128). Keeping alpha matters because the roles may
// be translucent and blend with what lies behind the widget.
QString css(const QColor &c) {
    return QStringLiteral("rgba(%1, %2, %3, %4)")
        .arg(c.red())
        .arg(c.green())
        .arg(c.blue())
        .arg(c.alpha());
}

// Fills `%{name}` placeholders; keeps the rules below readable as one sheet.
QString fill(QString sheet, const QList<QPair<QLatin1String, QString>> &values) {
    // Matches the whole placeholder with its closing brace, so replacing %{input} leaves
    // %{inputHover} alone and the order of the list doesn't matter. Each pass replaces every
    // occurrence of that name. A name used in the sheet but absent from the list stays there as
    // raw text, which is not valid in a rule, so a new placeholder needs an entry below as well.
    for (const auto &[name, value] : values)
        sheet.replace(QLatin1String("%{") + name + QLatin1Char('}'), value);
    return sheet;
}

} // namespace

// Some numbers in the rules depend on each other. Focus thickens a field's bottom border from 1 to
// 2 px, and the bottom padding drops by one to match: 1 + 1 becomes 2 + 0 for line edits, 1 + 5
// becomes 2 + 4 for text edits. Change one without the other and the text jumps on focus. In
// selectors Qt writes a namespace's :: as --, hence fluent--LineEdit. Its readOnly condition is
// read when the widget is polished, so a later change of that property shows only after the style
// is polished again.
QString applicationStyleSheet(const Theme &theme) {
    // Neutral and accent colours come from two separate role enums, so each gets its own short
    // lookup; both end in css().
    const auto c = [&theme](ColorRole role) {
        return css(theme.color(role));
    };
    const auto a = [&theme](AccentRole role) {
        return css(theme.accentColor(role));
    };

    // Rules for widgets the layer does not paint itself. Order matters where
    // selectors overlap: a later rule of equal weight wins (QToolTip after QLabel).
    static const char *const sheet = R"(
QLabel { background-color: transparent; }

QToolTip {
    background-color: %{solid}; color: %{text};
    border: 1px solid %{floatBorder}; border-radius: 4px; padding: 4px 8px;
}

QLineEdit, QPlainTextEdit, QTextEdit {
    background-color: %{input};
    border: 1px solid %{border};
    border-bottom: 1px solid %{strongBorder};
    border-radius: 5px;
    selection-background-color: %{accent};
    selection-color: %{onAccent};
}
QLineEdit { padding: 0px 10px 1px 10px; }
QPlainTextEdit, QTextEdit { padding: 4px 6px 5px 6px; }
QLineEdit:hover, QPlainTextEdit:hover, QTextEdit:hover { background-color: %{inputHover}; }
QLineEdit:focus, QPlainTextEdit:focus, QTextEdit:focus {
    background-color: %{solid};
    border-bottom: 2px solid %{accent};
}
QLineEdit:focus { padding-bottom: 0px; }
QPlainTextEdit:focus, QTextEdit:focus { padding-bottom: 4px; }
QLineEdit:disabled, QPlainTextEdit:disabled, QTextEdit:disabled {
    background-color: %{inputDisabled};
    color: %{textDisabled};
    border-bottom: 1px solid %{border};
}
/* A read-only field of the layer, focused or not: no box of its own (a darker box reads as an
   input in the dark theme) but a dashed outline, and its text in the secondary colour. The
   text can still be selected. */
fluent--LineEdit[readOnly="true"], fluent--LineEdit[readOnly="true"]:hover,
fluent--LineEdit[readOnly="true"]:focus {
    background-color: transparent;
    border: 1px dashed %{readOnlyEdge};
    color: %{textSecondary};
    padding-bottom: 1px;
}
/* Line edits inside other controls take their frame from the control. */
QAbstractSpinBox QLineEdit, QComboBox QLineEdit {
    background-color: transparent; border: none; padding: 0px; border-radius: 0px;
}

QComboBox QAbstractItemView {
    background-color: %{solid}; color: %{text};
    border: 1px solid %{floatBorder}; border-radius: 8px;
    padding: 4px; outline: 0px;
    selection-background-color: %{subtleSelected}; selection-color: %{text};
}
QComboBox QAbstractItemView::item {
    min-height: 32px; padding: 0px 8px; border-radius: 4px; color: %{text};
}
QComboBox QAbstractItemView::item:hover { background-color: %{subtleHover}; }
QComboBox QAbstractItemView::item:selected { background-color: %{subtleSelected}; }

QMenu {
    background-color: %{solid}; color: %{text};
    border: 1px solid %{floatBorder}; border-radius: 8px; padding: 4px;
}
QMenu::item {
    background-color: transparent; padding: 6px 28px 6px 12px;
    border-radius: 4px; margin: 1px 0px;
}
QMenu::item:selected { background-color: %{subtleHover}; }
QMenu::item:disabled { color: %{textDisabled}; background-color: transparent; }
QMenu::separator { height: 1px; background-color: %{divider}; margin: 4px 8px; }

QScrollBar { background-color: transparent; border: none; }
QScrollBar:vertical { width: 10px; margin: 2px 0px; }
QScrollBar:horizontal { height: 10px; margin: 0px 2px; }
QScrollBar::handle { background-color: %{thumb}; border-radius: 3px; }
QScrollBar::handle:hover, QScrollBar::handle:pressed { background-color: %{thumbHover}; }
QScrollBar::handle:vertical { min-height: 28px; margin: 0px 2px; }
QScrollBar::handle:horizontal { min-width: 28px; margin: 2px 0px; }
QScrollBar::add-line, QScrollBar::sub-line {
    width: 0px; height: 0px; border: none; background-color: transparent;
}
QScrollBar::add-page, QScrollBar::sub-page { background-color: transparent; }
QAbstractScrollArea::corner { background-color: transparent; }
)";

    // The template is read as Latin-1, one byte per character, so text outside ASCII in it would
    // come out garbled. Several names share a role on purpose of use: border and floatBorder are
    // both ControlBorder, while strongBorder, readOnlyEdge and thumb are all ControlStrongBorder.
    // A rule can thus get another colour by changing its entry here, without touching the others.
    // Changing the role's colour in the theme moves them together.
    return fill(QString::fromLatin1(sheet),
                {
                    {QLatin1String("solid"), c(ColorRole::SolidBackground)},
                    {QLatin1String("text"), c(ColorRole::TextPrimary)},
                    {QLatin1String("textDisabled"), c(ColorRole::TextDisabled)},
                    {QLatin1String("floatBorder"), c(ColorRole::ControlBorder)},
                    {QLatin1String("input"), c(ColorRole::ControlFillInput)},
                    {QLatin1String("inputHover"), c(ColorRole::ControlFillHover)},
                    {QLatin1String("inputDisabled"), c(ColorRole::ControlFillDisabled)},
                    {QLatin1String("readOnlyEdge"), c(ColorRole::ControlStrongBorder)},
                    {QLatin1String("textSecondary"), c(ColorRole::TextSecondary)},
                    {QLatin1String("border"), c(ColorRole::ControlBorder)},
                    {QLatin1String("strongBorder"), c(ColorRole::ControlStrongBorder)},
                    {QLatin1String("subtleHover"), c(ColorRole::SubtleFillHover)},
                    {QLatin1String("subtleSelected"), c(ColorRole::SubtleFillSelected)},
                    {QLatin1String("divider"), c(ColorRole::Divider)},
                    {QLatin1String("thumb"), c(ColorRole::ControlStrongBorder)},
                    {QLatin1String("thumbHover"), c(ColorRole::TextSecondary)},
                    {QLatin1String("accent"), a(AccentRole::Fill)},
                    {QLatin1String("onAccent"), a(AccentRole::OnFill)},
                });
}

} // namespace fluent

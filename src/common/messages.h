#pragma once

#include <QString>

class QWidget;

// A modal one-button message over `widget`; a click on the mask closes it too. A last line
// that begins with "技术细节：" is shown apart, smaller and quieter.
void show_quick_tip(QWidget *widget, const QString &caption, const QString &text);

// Asks for confirmation when `condition` holds. True means the user declined (callers stop
// then); false means confirmed, or that nothing was asked.
bool accept_warning(QWidget *widget, bool condition,
                    const QString &caption = QStringLiteral("警告"),
                    const QString &text = QStringLiteral("你确定要继续吗？"));

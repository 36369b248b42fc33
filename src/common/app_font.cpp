/*
 * Takes the first family of a fixed list that the font database reports, and swaps it into a copy
 * of the application font, so size and weight stay as they were.
 */
#include "common/app_font.h"

#include <QApplication>
#include <QFont>
#include <QFontDatabase>

QString chinese_font_family() {
    static const char *const preferred[] = {"Noto Sans CJK SC",   "Source Han Sans SC",
                                            "Source Han Sans CN", "WenQuanYi Micro Hei",
                                            "Microsoft YaHei",    "PingFang SC"};
    const QStringList chinese = QFontDatabase::families(QFontDatabase::SimplifiedChinese);
    // The array's order decides: with both Microsoft YaHei and Noto Sans CJK SC installed, Noto is
    // returned.
    for (const char *name : preferred) {
        if (chinese.contains(QLatin1String(name))) {
            return QLatin1String(name);
        }
    }
    return chinese.isEmpty() ? QString() : chinese.first();
}

void apply_chinese_font() {
    const QString family = chinese_font_family();
    if (family.isEmpty()) {
        return;
    }
    QFont font = QApplication::font();
    font.setFamilies({family});
    QApplication::setFont(font);
}

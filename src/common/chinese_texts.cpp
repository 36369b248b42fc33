#include "common/chinese_texts.h"

#include <QCoreApplication>
#include <QLocale>

ChineseTexts::ChineseTexts()
    : translator(QLocale(QLocale::Chinese, QLocale::China)) {
    QCoreApplication::installTranslator(&translator);
    // Without Qt's own catalogue its few texts stay English; nothing else changes.
    if (fluent::loadQtBaseTranslation(qt_translator, QLocale(QLocale::Chinese, QLocale::China))) {
        QCoreApplication::installTranslator(&qt_translator);
    }
}

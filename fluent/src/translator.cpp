#include "fluent/translator.h"

#include <QCoreApplication>
#include <QLibraryInfo>

namespace fluent {

Translator::Translator(const QLocale &locale, QObject *parent)
    : QTranslator(parent) {
    // A locale without a translation leaves the translator empty, so the
    // English source texts are shown.
    (void)load(locale, QStringLiteral("fluent"), QStringLiteral("_"),
               QStringLiteral(":/fluent/i18n"));
}

bool loadQtBaseTranslation(QTranslator &translator, const QLocale &locale) {
    return translator.load(locale, QStringLiteral("qtbase"), QStringLiteral("_"),
                           QLibraryInfo::path(QLibraryInfo::TranslationsPath));
}

QString okText() {
    return QCoreApplication::translate("fluent", "OK");
}

QString cancelText() {
    return QCoreApplication::translate("fluent", "Cancel");
}

} // namespace fluent

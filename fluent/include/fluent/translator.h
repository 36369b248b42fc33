#pragma once

#include "fluent/fluent_export.h"

#include <QLocale>
#include <QTranslator>

namespace fluent {

// Translates the layer's own texts (button captions, the colour chooser, the
// setting cards) for a locale; install it into the application object.
class FLUENT_EXPORT Translator : public QTranslator {
    Q_OBJECT
public:
    explicit Translator(const QLocale &locale = QLocale(), QObject *parent = nullptr);
};

// Loads Qt's own translation of its standard texts (context menus of text
// fields and the like) for `locale` into `translator`; false when not found.
FLUENT_EXPORT bool loadQtBaseTranslation(QTranslator &translator, const QLocale &locale);

// The captions of the layer's confirm and cancel buttons, translated.
FLUENT_EXPORT QString okText();
FLUENT_EXPORT QString cancelText();

} // namespace fluent

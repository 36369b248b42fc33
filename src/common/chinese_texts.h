#pragma once

#include "fluent/translator.h"

#include <QTranslator>

// The program's texts in Simplified Chinese: the widget layer's own and Qt's (its buttons and
// standard dialogs), installed for as long as this object lives (a translator leaves the
// application when it is destroyed). Create it once the application object exists.
class ChineseTexts {
public:
    ChineseTexts();

private:
    fluent::Translator translator;
    QTranslator qt_translator;
};

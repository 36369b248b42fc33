/*
 * Checks that the compiled Chinese catalogue is embedded as a resource, that the button captions
 * follow an installed translator, and that Qt's own catalogue loads by locale. Installed
 * translators act on the whole application, so the tests install one, read texts and remove it.
 */
#include "fluent/translator.h"

#include <QCoreApplication>
#include <QFile>
#include <QtTest>

class tst_Translator : public QObject {
    Q_OBJECT
private slots:
    void embeddedTranslationIsLinkedIn();
    void captions_data();
    void captions();
    void qtBaseTranslation();
};

// The .qm is built at build time and must reach an executable that merely links
// the static library.
void tst_Translator::embeddedTranslationIsLinkedIn() {
    QVERIFY(QFile::exists(QStringLiteral(":/fluent/i18n/fluent_zh_CN.qm")));
}

void tst_Translator::captions_data() {
    QTest::addColumn<QLocale>("locale");
    // Whether the translator should hold a catalogue; for en_US it stays empty and the captions
    // are the source texts.
    QTest::addColumn<bool>("loaded");
    QTest::addColumn<QString>("ok");
    QTest::addColumn<QString>("cancel");

    QTest::newRow("zh_CN") << QLocale(QLocale::Chinese, QLocale::China) << true
                           << QStringLiteral("确定") << QStringLiteral("取消");
    QTest::newRow("en_US") << QLocale(QLocale::English, QLocale::UnitedStates) << false
                           << QStringLiteral("OK") << QStringLiteral("Cancel");
}

void tst_Translator::captions() {
    QFETCH(QLocale, locale);
    QFETCH(bool, loaded);
    QFETCH(QString, ok);
    QFETCH(QString, cancel);

    fluent::Translator translator(locale);
    QCOMPARE(!translator.isEmpty(), loaded);
    QCoreApplication::installTranslator(&translator);
    QCOMPARE(fluent::okText(), ok);
    QCOMPARE(fluent::cancelText(), cancel);
    QCoreApplication::removeTranslator(&translator);
    // With the translator gone, even the zh_CN row must read "OK" again, so captions are looked up
    // on each call.
    QCOMPARE(fluent::okText(), QStringLiteral("OK"));
}

void tst_Translator::qtBaseTranslation() {
    QTranslator translator;
    // A skip leaves the function, so the Esperanto check below doesn't run either.
    if (!fluent::loadQtBaseTranslation(translator, QLocale(QLocale::Chinese, QLocale::China)))
        QSKIP("Qt's own zh_CN translation is not installed");
    QCoreApplication::installTranslator(&translator);
    // A standard text of a text field's context menu.
    const QString paste = QCoreApplication::translate("QWidgetTextControl", "&Paste");
    // Removed before the check, because a failing QVERIFY2 returns at once.
    QCoreApplication::removeTranslator(&translator);
    QVERIFY2(paste != QStringLiteral("&Paste"), qPrintable(paste));

    QTranslator none;
    QVERIFY(!fluent::loadQtBaseTranslation(none, QLocale(QLocale::Esperanto)));
}

QTEST_MAIN(tst_Translator)
#include "tst_translator.moc"

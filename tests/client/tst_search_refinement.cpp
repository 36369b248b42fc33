// The search as typed: each query is found among the rows of one it narrows, or gets back the
// rows of one typed before. Every step must show exactly what a fresh search for the same
// query shows, through shortening, replacing, added words, white space and folding, and
// across a change put in from elsewhere between two keys.
#include "common/record_table.h"
#include "common/safety_mark.h"
#include "components/main_interface.h"

#include <QAbstractItemModelTester>
#include <QTest>

namespace {

QVariantMap record(const QString &id, const QString &name, const QString &notes = {},
                   int safe = 1) {
    return {{"ID", id},
            {"NAME", name},
            {"SAFE", safe},
            {"UPDATE_DATE", QStringLiteral("2025-10-19T12:00:00")},
            {"NOTES", notes}};
}

QVariantList fixture() {
    return {record("com.api.gateway", "API Gateway", "routes org traffic"),
            record("cn.fullwidth", "ＡＰＩ 调试工具", "说明，见下"),
            record("org.tools", "插件工具", "org 工具 集合"),
            record("de.strasse", "Straße Plugin", "ÄÖÜ äöü"), record("com.apiary", "Apiary"),
            record("cafe.composed", QStringLiteral("Caf\u00e9")),
            record("cafe.decomposed", QStringLiteral("Cafe\u0301 au lait")),
            record("x.mixed", "apI org", "GATEWAY", 0),
            // UTF-8 cannot carry a lone surrogate: this text is kept apart as it came
            record("kept.apart", QStringLiteral("ＸＹＺ api") + QChar(0xD800), "", -1)};
}

// What a search for `text` alone shows on `model`: a proxy that never searched before.
std::vector<int> fresh(ExtensionsDataTable &model, const QString &text) {
    SafeFilterProxyModel proxy;
    proxy.setSourceModel(&model);
    proxy.set_accepted_status(SAFE);
    proxy.set_search_text(text);
    return proxy.source_rows();
}

QString shown(const std::vector<int> &rows, const ExtensionsDataTable &model) {
    QStringList ids;
    for (const int row : rows)
        ids << model.index(row, 0).data().toString();
    return ids.join(", ");
}

// Types each text in turn; after each, the rows shown must be those of a fresh search.
bool typed_like_fresh(SafeFilterProxyModel &proxy, ExtensionsDataTable &model,
                      const QStringList &typed) {
    for (const QString &text : typed) {
        proxy.set_search_text(text);
        const std::vector<int> expected = fresh(model, text);
        if (proxy.source_rows() != expected) {
            qWarning("after \"%s\": %s instead of %s", qPrintable(text),
                     qPrintable(shown(proxy.source_rows(), model)),
                     qPrintable(shown(expected, model)));
            return false;
        }
    }
    return true;
}

} // namespace

class TestSearchRefinement : public QObject {
    Q_OBJECT
private slots:
    void typedLikeFresh_data();
    void typedLikeFresh();
    void acrossAPatch();
    void largeTableInParts();
};

void TestSearchRefinement::typedLikeFresh_data() {
    QTest::addColumn<QStringList>("typed");
    QTest::newRow("extend") << QStringList{"a", "ap", "api", "apia", "apiar"};
    QTest::newRow("shorten") << QStringList{"apia", "api", "ap", "a", ""};
    QTest::newRow("replace the last key") << QStringList{"api", "apix", "apig", "apia"};
    QTest::newRow("replace all") << QStringList{"gate", "org", "工具"};
    QTest::newRow("a word added") << QStringList{"api", "api ", "api o", "api org", "api org t"};
    QTest::newRow("a word taken away") << QStringList{"api org", "org", "org api", "api"};
    QTest::newRow("white space") << QStringList{" api", "api  ", "  api  org ", "api org", " "};
    QTest::newRow("full width and case")
        << QStringList{"Ａ", "ＡＰ", "ＡＰＩ", "api", "API 调", "ＡＰＩ调试"};
    QTest::newRow("mixed case") << QStringList{"GATE", "gatew", "GaTeWaY", "gateway"};
    QTest::newRow("combining mark")
        << QStringList{"caf", "cafe", QStringLiteral("cafe\u0301"), QStringLiteral("caf\u00e9"),
                       QStringLiteral("caf\u00e9 a")};
    QTest::newRow("back and forth") << QStringList{"o", "or", "org", "or", "ort", "o", "", "o"};
    QTest::newRow("chinese") << QStringList{"工", "工具", "插件工具", "工具 org", "具"};
    QTest::newRow("sharp s and umlauts") << QStringList{"stra", "straß", "ä", "äö", "ÄÖÜ"};
    QTest::newRow("text kept apart") << QStringList{"x", "xy", "ｘｙｚ", "xyz a", "xyz api"};
}

void TestSearchRefinement::typedLikeFresh() {
    QFETCH(QStringList, typed);
    ExtensionsDataTable model(fixture());
    SafeFilterProxyModel proxy;
    QAbstractItemModelTester tester(&proxy, QAbstractItemModelTester::FailureReportingMode::QtTest);
    proxy.setSourceModel(&model);
    proxy.set_accepted_status(SAFE);
    QVERIFY(typed_like_fresh(proxy, model, typed));
}

// A change from elsewhere between two keys: a row that now holds the query comes in when the
// query narrows further, a removed row stays away, and going back to a query typed before the
// change finds the change too.
void TestSearchRefinement::acrossAPatch() {
    ExtensionsDataTable model(fixture());
    SafeFilterProxyModel proxy;
    QAbstractItemModelTester tester(&proxy, QAbstractItemModelTester::FailureReportingMode::QtTest);
    proxy.setSourceModel(&model);
    proxy.set_accepted_status(SAFE);
    proxy.set_search_text("g");
    proxy.set_search_text("ga");

    QVariantMap renamed = record("de.strasse", "Gate ＡＰＩ");
    renamed.insert("REVISION", 2);
    QVariantMap added = record("new.gateway", "gateway api");
    added.insert("REVISION", 3);
    const QVariantMap removed{{"ID", "com.api.gateway"}, {"REVISION", 4}, {"deleted", true}};
    QVERIFY(model.apply_patch(patch_table(model.table_ref(), {renamed, added, removed}, 4)));

    QVERIFY(
        typed_like_fresh(proxy, model, {"ga", "gat", "gate api", "gate", "g", "ga", "gx", "gate"}));
    // The fixture does what it should: the change is under the search.
    proxy.set_search_text("gate api");
    QCOMPARE(shown(proxy.source_rows(), model), QStringLiteral("de.strasse, x.mixed, new.gateway"));
}

// A table large enough to be searched in parts, on threads: the rows found, in list order, are
// those a plain case-blind look at each record finds, fresh and refined alike.
void TestSearchRefinement::largeTableInParts() {
    const QStringList words{"alpha", "Beta", "gamma", "DELTA", "omega", "Alphabet"};
    QVariantList records;
    constexpr int rows = 150000;
    for (int i = 0; i < rows; ++i) {
        const QString name = words[i % 6] + QLatin1Char(' ') + words[(i / 6) % 6];
        records.append(record(QStringLiteral("id.%1").arg(i), name,
                              i % 7 == 0 ? QStringLiteral("mega note") : QString()));
    }
    ExtensionsDataTable model(records);
    SafeFilterProxyModel proxy;
    proxy.setSourceModel(&model);
    proxy.set_accepted_status(SAFE);
    for (const QString &text :
         QStringList{"a", "al", "alp", "alphab", "alp", "mega", "mega o", "ta", "beta delta"}) {
        proxy.set_search_text(text);
        std::vector<int> expected;
        const QStringList typed = text.split(u' ', Qt::SkipEmptyParts);
        for (int i = 0; i < rows; ++i) {
            const QVariantMap r = records[i].toMap();
            const QString texts =
                r["ID"].toString() + u'\n' + r["NAME"].toString() + u'\n' + r["NOTES"].toString();
            if (std::all_of(typed.begin(), typed.end(), [&texts](const QString &w) {
                    return texts.contains(w, Qt::CaseInsensitive);
                }))
                expected.push_back(i);
        }
        QVERIFY2(!expected.empty(), qPrintable(text));
        QVERIFY2(proxy.source_rows() == expected,
                 qPrintable(QStringLiteral("after \"%1\": %2 rows instead of %3")
                                .arg(text)
                                .arg(proxy.source_rows().size())
                                .arg(expected.size())));
    }
}

QTEST_MAIN(TestSearchRefinement)
#include "tst_search_refinement.moc"

// libcurl loaded at the first request instead of at start. Built twice: as the program links
// it, where requests go through the loaded library, and with a library name that does not
// exist (LIBRARY_MISSING), where every request ends in its own typed failure instead of a
// crash. (The test peer's OpenSSL calls go through the loader too, as everything in a program
// that links it: so the missing case has no peer, only a port nobody listens on.)
#include "common/api_worker.h"
#include "curl_loader/curl_loader.h"
#include "test_peer.h"
#include "test_pki.h"

#include <QProcess>
#include <QSignalSpy>
#include <QTest>

using testsupport::Reply;
using testsupport::test_pki;
using testsupport::TestPeer;

#ifndef LIBRARY_MISSING
namespace {

ApiWorker::Options options_for(const TestPeer &peer) {
    ApiWorker::Options options;
    options.base_url = QString::fromStdString(peer.origin()) + "/api/v1/ext";
    options.extra_ca_pem = QByteArray::fromStdString(test_pki().ca_cert_pem);
    return options;
}

} // namespace
#endif

class TestCurlLoader : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
#ifdef LIBRARY_MISSING
    void missingLibraryEndsEachRequest();
#else
    void requestsGoThroughTheLoadedLibrary();
    void programNeedsNeitherLibcurlNorOpenSsl();
#endif
};

void TestCurlLoader::initTestCase() {
#ifdef LIBRARY_MISSING
    curl_loader::use_library("libbrenmoor-absent-curl.so.4");
#endif
}

#ifdef LIBRARY_MISSING

void TestCurlLoader::missingLibraryEndsEachRequest() {
    ApiWorker::Options options;
    options.base_url =
        QStringLiteral("https://127.0.0.1:%1/api/v1/ext").arg(testsupport::unused_port());
    ApiWorker worker(options);
    QSignalSpy failures(&worker, &ApiWorker::failed);
    QSignalSpy errors(&worker, &ApiWorker::error);
    QSignalSpy lists(&worker, &ApiWorker::queryAllTableFinished);
    worker.do_query_all();
    worker.do_add_one({{"ID", "a"}, {"NAME", "n"}, {"SAFE", 1}, {"NOTES", ""}});

    QCOMPARE(lists.count(), 0);
    QCOMPARE(failures.count(), 2);
    QCOMPARE(errors.count(), 2);
    for (int i = 0; i < 2; ++i) {
        const auto failure = failures.at(i).at(0).value<ApiFailure>();
        QCOMPARE(failure.kind, ApiFailure::Kind::Transport);
        QCOMPARE(failure.transport, TransportError::Kind::LibraryMissing);
        const QString text = errors.at(i).at(0).toString();
        QVERIFY2(text.startsWith(QStringLiteral("无法加载网络库 libcurl")), qPrintable(text));
        // The loader's own words name the library it looked for.
        QVERIFY2(text.contains(QStringLiteral("libbrenmoor-absent-curl.so.4")), qPrintable(text));
    }
    QVERIFY(!curl_loader::loaded());
}

#else

void TestCurlLoader::requestsGoThroughTheLoadedLibrary() {
    TestPeer peer;
    peer.push_reply(Reply::json(200, R"([{"ID":"a","NAME":"n","SAFE":1,"NOTES":""}])"));
    peer.push_reply(Reply::json(404, R"({"detail":"没有这个条目"})"));
    ApiWorker worker(options_for(peer));
    QSignalSpy lists(&worker, &ApiWorker::queryAllTableFinished);
    QSignalSpy failures(&worker, &ApiWorker::failed);
    worker.do_query_all();
    worker.do_delete_one(QStringLiteral("b"));

    QCOMPARE(lists.count(), 1);
    QCOMPARE(lists.at(0).at(0).value<RecordTableRef>()->size(), 1);
    QCOMPARE(failures.count(), 1);
    const auto failure = failures.at(0).at(0).value<ApiFailure>();
    QVERIFY(failure.is_status(404));
    QCOMPARE(failure.detail, QStringLiteral("没有这个条目"));
    QCOMPARE(peer.request_count(), std::size_t(2));
    QVERIFY(curl_loader::loaded());
    // The global set-up ran at the load, on whichever thread came first.
    QVERIFY(curl_loader::global_init_thread_safe());
}

// The start-up cut itself: the program does not load libcurl or OpenSSL before its window.
void TestCurlLoader::programNeedsNeitherLibcurlNorOpenSsl() {
    QProcess readelf;
    readelf.start(QStringLiteral("readelf"), {QStringLiteral("-d"), QStringLiteral(BRENMOOR_EXE)});
    QVERIFY(readelf.waitForFinished(30000));
    QCOMPARE(readelf.exitCode(), 0);
    const QByteArray needed = readelf.readAllStandardOutput();
    QVERIFY2(needed.contains("libQt6Widgets"), needed.constData());
    for (const char *library : {"libcurl", "libssl", "libcrypto"})
        QVERIFY2(!needed.contains(library), library);
}

#endif

QTEST_GUILESS_MAIN(TestCurlLoader)
#include "tst_curl_loader.moc"

#pragma once

// The main() of a test whose peers run on this machine and are reached through libcurl:
// BRENMOOR_TEST_MAIN(TestClass) with a QApplication, BRENMOOR_TEST_GUILESS_MAIN(TestClass)
// with a QCoreApplication.

#include <QByteArray>
#include <QtTest>

#include <curl/curl.h>

namespace testsupport {

template <typename Application, typename Test> int run_test(int argc, char *argv[]) {
    // libcurl's global set-up belongs before any thread starts, its clean-up after the last.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // Every peer is local, whatever proxy the environment names.
    qputenv("no_proxy", "*");
    int status = 0;
    {
        Application app(argc, argv);
        Test test;
        status = QTest::qExec(&test, argc, argv);
    }
    curl_global_cleanup();
    return status;
}

} // namespace testsupport

#define BRENMOOR_TEST_MAIN(Test)                                                                   \
    int main(int argc, char *argv[]) {                                                             \
        return testsupport::run_test<QApplication, Test>(argc, argv);                              \
    }

#define BRENMOOR_TEST_GUILESS_MAIN(Test)                                                           \
    int main(int argc, char *argv[]) {                                                             \
        return testsupport::run_test<QCoreApplication, Test>(argc, argv);                          \
    }

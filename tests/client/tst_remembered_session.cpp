// The remembered sign-in in a real Secret Service: a keyring of the test's own (run by
// tests/support/with_keyring), never the user's.

#include "account_peer.h"
#include "common/remembered_session.h"
#include "test_main.h"

#include "fluent/motion.h"
#include "fluent/theme.h"

#include <QCheckBox>
#include <QSignalSpy>
#include <QtTest>

using namespace accounttest;

namespace {

// What a fresh RememberedSession finds for `service`.
QByteArray remembered(const QString &service) {
    RememberedSession keyring(service);
    QSignalSpy loaded(&keyring, &RememberedSession::loaded);
    keyring.load();
    // A timeout or a false flag gives a marker text instead of an empty array, because empty is
    // what callers compare against for "nothing kept"; a keyring that cannot be read must not pass
    // for one without an entry.
    if (!loaded.wait(kTimeout) || !loaded[0][1].toBool()) {
        qWarning() << "no keyring:" << (loaded.isEmpty() ? QVariant() : loaded[0][2]);
        return "<no keyring>";
    }
    return loaded[0][0].toByteArray();
}

} // namespace

// Each check reads back through remembered(), which makes its own RememberedSession, so the bytes
// compared come from the keyring and not from the object that saved them.
class TestRememberedSession : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        // When this fails, Qt Test skips the test functions, so none runs without a session bus.
        QVERIFY2(qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS"),
                 "run through tests/support/with_keyring");
        fluent::motion::setEnabled(false);
        fluent::setTheme(fluent::ThemeMode::Light);
    }

    void round_trip() {
        const QString service = QStringLiteral("https://round.trip/api/v1/ext");
        QCOMPARE(remembered(service), QByteArray());
        RememberedSession keyring(service);
        QSignalSpy saved(&keyring, &RememberedSession::saved);
        // The line break at the end is part of the check: the bytes must come back untrimmed.
        keyring.save("cookie line\n");
        QVERIFY(saved.wait(kTimeout));
        QCOMPARE(saved[0][0].toBool(), true);
        QCOMPARE(remembered(service), QByteArray("cookie line\n"));
        // Entries are kept per service address, so a save for one must leave another empty.
        QCOMPARE(remembered(QStringLiteral("https://other/api/v1/ext")), QByteArray());
        QSignalSpy forgotten(&keyring, &RememberedSession::forgotten);
        keyring.forget();
        QVERIFY(forgotten.wait(kTimeout));
        QCOMPARE(remembered(service), QByteArray());
    }

    // Signed in with 记住登录: the next start needs no sign-in, and signing out forgets it.
    // The password is kept nowhere.
    void window_remembers_the_session() {
        TestPeer peer;
        Service service(peer, true);
        service.accounts["li"] = {"correct horse", "editor"};
        service.records["a"] = {"甲", 1, {}, 5};
        // Must equal the address the window saves under, or the wait for the cookie below runs
        // out.
        const QString entry = QString::fromStdString(peer.origin()) + "/api/v1/ext";
        {
            auto window = std::make_unique<MainWindow>(QStringLiteral("t"), 1000, 760,
                                                       options_for(peer), nullptr, true);
            // Set up before show(), since the sign-in dialog comes up during the start and has to
            // be answered from the event loop.
            windowtest::when_shown<SignInDialog>(window.get(), [](SignInDialog *dialog) {
                QVERIFY(dialog->chk_remember->isEnabled());
                dialog->lne_user->setText("li");
                dialog->lne_password->setText("correct horse");
                dialog->chk_remember->setChecked(true);
                dialog->yesButton()->click();
            });
            window->show();
            QTRY_COMPARE_WITH_TIMEOUT(window->main_interface->ext_model->rowCount(), 1, kTimeout);
            // Saving may end after the list has arrived, so each try reads the keyring afresh. The
            // window then goes out of scope, leaving the keyring as the next window's source for
            // the session.
            QTRY_VERIFY_WITH_TIMEOUT(remembered(entry).contains("brenmoor_session"), kTimeout);
        }
        const QByteArray kept = remembered(entry);
        QVERIFY(!kept.contains("correct horse"));

        // The count so far is the index of the next request: after 3 requests (0 to 2),
        // requests()[3] is the new window's first.
        const std::size_t before = peer.request_count();
        auto again = std::make_unique<MainWindow>(QStringLiteral("t"), 1000, 760, options_for(peer),
                                                  nullptr, true);
        again->show();
        QTRY_COMPARE_WITH_TIMEOUT(again->main_interface->ext_model->rowCount(), 1, kTimeout);
        QVERIFY(windowtest::shown<SignInDialog>(again.get()).isEmpty());
        const RecordedRequest first = peer.requests()[before];
        QCOMPARE(first.target, base + "/query_all");
        // rfind from position 0 tests for a prefix: the very first request already carries the
        // session, with no refusal before it.
        QVERIFY(first.header("Cookie").rfind("brenmoor_session=", 0) == 0);
        QTRY_VERIFY(again->account_item != nullptr);

        // Signing out can bring the sign-in dialog up again; rejecting it keeps a new session from
        // being saved before the keyring is checked.
        windowtest::when_shown<SignInDialog>(again.get(),
                                             [](SignInDialog *dialog) { dialog->reject(); });
        again->sign_out();
        QTRY_COMPARE_WITH_TIMEOUT(remembered(entry), QByteArray(), kTimeout);
        QTRY_VERIFY(again->account_item == nullptr);
    }
};

BRENMOOR_TEST_MAIN(TestRememberedSession)
#include "tst_remembered_session.moc"

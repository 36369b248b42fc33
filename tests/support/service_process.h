#pragma once

// The reference service's real executable, run by a test on this machine's loopback.

#include "test_pki.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <sys/prctl.h>

#include <csignal>

namespace testsupport {

// The run's test certificates for the service's --cert and --key, written below `folder`: the
// folder they are in.
inline QString write_service_pki(const QString &folder) {
    return QString::fromStdString(write_test_pki((folder + "/pki").toStdString()));
}

// Starts `exe` with `args` (which ask for port 0) and waits for the line that says where it
// listens: its port, or 0 when it did not come up; what it printed goes to `printed`. Its
// standard error goes to the file `log`. Should the test die without cleaning up, the service
// goes with it.
inline int start_service(QProcess &process, const QString &exe, const QStringList &args,
                         const QString &log, QByteArray *printed = nullptr) {
    process.setProgram(exe);
    process.setArguments(args);
    process.setStandardErrorFile(log);
    process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    process.start();
    if (!process.waitForStarted(10000)) {
        return 0;
    }
    QByteArray out;
    QElapsedTimer timer;
    timer.start();
    while (!out.contains('\n') && timer.elapsed() < 15000 && process.state() == QProcess::Running) {
        process.waitForReadyRead(200);
        out += process.readAllStandardOutput();
    }
    if (printed) {
        *printed = out;
    }
    const auto match =
        QRegularExpression(R"(^listening on https://127\.0\.0\.1:(\d+)\n)").match(out);
    return match.hasMatch() ? match.captured(1).toInt() : 0;
}

} // namespace testsupport

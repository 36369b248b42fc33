/*
 * Keeps one keyring entry through QtKeychain jobs. Each method builds a job for the same service
 * and key, connects to its finished signal before starting it, and turns the outcome into a signal
 * of this class. A finished job deletes itself by default, so nothing here does.
 */
#include "common/remembered_session.h"

#include <qt6keychain/keychain.h>

namespace {

const QString key = QStringLiteral("session");

// Expects a failed job: NoError would land in the default case and read as an unavailable keyring.
QString why_not(const QKeychain::Job *job) {
    switch (job->error()) {
    case QKeychain::NoBackendAvailable:
    case QKeychain::NotImplemented:
        return QStringLiteral("未找到系统密钥环，无法记住登录。");
    case QKeychain::AccessDenied:
    case QKeychain::AccessDeniedByUser:
        return QStringLiteral("系统密钥环拒绝了访问，无法记住登录。");
    default:
        return QStringLiteral("系统密钥环不可用，无法记住登录。");
    }
}

} // namespace

RememberedSession::RememberedSession(const QString &service, QObject *parent)
    : QObject(parent)
    , service(service) {}

void RememberedSession::load() {
    auto *job = new QKeychain::ReadPasswordJob(service, this);
    job->setKey(key);
    connect(job, &QKeychain::Job::finished, this, [this](QKeychain::Job *done) {
        const auto *read = static_cast<QKeychain::ReadPasswordJob *>(done);
        if (read->error() == QKeychain::NoError) {
            emit loaded(read->binaryData(), true, {});
        } else if (read->error() == QKeychain::EntryNotFound) {
            // Nothing stored, as before the first save: the keyring did answer, so it still counts
            // as available.
            emit loaded({}, true, {});
        } else {
            emit loaded({}, false, why_not(read));
        }
    });
    job->start();
}

void RememberedSession::save(const QByteArray &cookies) {
    auto *job = new QKeychain::WritePasswordJob(service, this);
    job->setKey(key);
    job->setBinaryData(cookies);
    connect(job, &QKeychain::Job::finished, this, [this](QKeychain::Job *done) {
        emit saved(done->error() == QKeychain::NoError,
                   done->error() == QKeychain::NoError ? QString() : why_not(done));
    });
    job->start();
}

void RememberedSession::forget() {
    auto *job = new QKeychain::DeletePasswordJob(service, this);
    job->setKey(key);
    // Success and failure both end in forgotten(), since the job's error is not read.
    connect(job, &QKeychain::Job::finished, this, [this](QKeychain::Job *) { emit forgotten(); });
    job->start();
}

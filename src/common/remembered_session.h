#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

// A sign-in kept between runs: the session's cookies (never a password) in the system keyring
// through the Secret Service, never in a file. Every call is asynchronous and ends in one
// signal; with no keyring the load says so, and the window then offers no remembering.
class RememberedSession : public QObject {
    Q_OBJECT
public:
    // `service` names the entry (the service's address, so that builds for different services
    // keep their sign-ins apart).
    explicit RememberedSession(const QString &service, QObject *parent = nullptr);

    void load();
    void save(const QByteArray &cookies);
    void forget();

signals:
    // `cookies` empty when nothing is remembered; `available` false when there is no keyring
    // to ask, with `why` in words for the user.
    void loaded(QByteArray cookies, bool available, QString why);
    void saved(bool ok, QString why);
    void forgotten();

private:
    const QString service;
};

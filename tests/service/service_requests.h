#pragma once

// What the service tests build requests and read answers with: those that feed the request
// handler in process, and the one that drives the real executable over HTTPS.

#include "api.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QtTest>

#include <functional>
#include <string>

namespace servicetest {

struct Answer {
    int status = -1; // -1: no HTTP answer at all
    QByteArray body;
    QByteArray content_type; // empty in process: the front sets it
    QByteArray allow;

    QJsonDocument json() const { return QJsonDocument::fromJson(body); }
};

// The request handler's reply as the tests read an answer.
inline QByteArray reply_body(const brenmoor::service::Reply &r) {
    return QByteArray::fromStdString(r.body_text());
}

// A request straight to the handler, without HTTP.
inline Answer call(brenmoor::service::Api &api, const std::string &method,
                   const std::string &target, const QByteArray &body = {}) {
    const brenmoor::service::Reply r =
        api.handle(method, target, std::string_view(body.data(), std::size_t(body.size())));
    Answer a;
    a.status = r.status;
    a.body = reply_body(r);
    a.allow = QByteArray::fromStdString(r.allow);
    return a;
}

using Send = std::function<Answer(const std::string &method, const std::string &target,
                                  const QByteArray &body)>;

// A test's rows, or every test's when given as initTestCase_data(): one on each store.
inline void both_stores() {
    QTest::addColumn<bool>("postgresql"); // read through the tag by init()
    QTest::newRow("sqlite") << false;
    QTest::newRow("postgresql") << true;
}

// A record as the client sends it; a null ID leaves "ID" out (an update body).
inline QJsonObject entry(const QString &id, const QString &name, int safe, const QString &notes) {
    QJsonObject o{{"NAME", name}, {"SAFE", safe}, {"NOTES", notes}};
    if (!id.isNull()) {
        o.insert("ID", id);
    }
    return o;
}

inline QByteArray body_of(const QJsonObject &o) {
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

// The list of a query_all answer; anything else gives a list that equals no real one.
inline QJsonArray list_of(int status, const QByteArray &body) {
    const QJsonDocument doc = QJsonDocument::fromJson(body);
    if (status != 200 || !doc.isArray()) {
        qWarning() << "query_all:" << status << body.left(200);
        return {QJsonValue("query_all failed")};
    }
    return doc.array();
}

// The text of a failure's {"detail": "<text>"}, or a marker that matches no detail.
inline QString detail_in(const QByteArray &body) {
    const QJsonDocument doc = QJsonDocument::fromJson(body);
    if (!doc.isObject() || doc.object().size() != 1 || !doc.object().value("detail").isString()) {
        return "<no JSON detail: " + QString::fromUtf8(body.left(200)) + ">";
    }
    return doc.object().value("detail").toString();
}

// A table of requests and the failure each must get.
inline void add_request_columns() {
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("detail");
}

inline void request_row(const char *name, const QByteArray &method, const QByteArray &target,
                        const QByteArray &body, int status, const QString &detail) {
    QTest::newRow(name) << method << target << body << status << detail;
}

// Sends the current row's request through `send`, with the record "existing" in the register:
// the status and detail must be the row's, a 405 must name in Allow the method to use, and
// the register must be as it was. The answer is left in `answer`, if given, for checks of the
// caller's.
inline void check_failure_row(const Send &send, Answer *answer = nullptr) {
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, target);
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    QFETCH(QString, detail);

    const std::string api = "/api/v1/ext";
    const QByteArray existing = body_of(entry("existing", "原名", 1, "原说明"));
    QCOMPARE(send("POST", api + "/add_one", existing).status, 201);
    const auto list = [&] {
        const Answer a = send("GET", api + "/query_all", {});
        return list_of(a.status, a.body);
    };
    const QJsonArray before = list();

    const Answer a = send(method.toStdString(), target.toStdString(), body);
    QCOMPARE(a.status, status);
    QCOMPARE(detail_in(a.body), detail);
    QCOMPARE(a.allow.isEmpty(), status != 405);
    if (status == 405) {
        QVERIFY(detail.endsWith("应使用 " + QString::fromLatin1(a.allow)));
    }
    QCOMPARE(list(), before); // a failure changes nothing
    if (answer) {
        *answer = a;
    }
}

} // namespace servicetest

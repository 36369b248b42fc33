#pragma once

// Helpers for tests that drive the real main window against an in-process HTTPS peer:
// a small register served by the peer, and ways to act on the modal overlays the window opens.

#include "components/main_interface.h"
#include "components/main_window.h"

#include "fluent/message_box.h"
#include "fluent/push_button.h"
#include "fluent/table_view.h"
#include "test_peer.h"
#include "test_pki.h"

#include <QAbstractItemModel>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <QtTest>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace windowtest {

// Options that point a worker at `peer`, trusting the test CA.
inline ApiWorker::Options options_for(const testsupport::TestPeer &peer) {
    ApiWorker::Options options;
    options.base_url = QString::fromStdString(peer.origin()) + QStringLiteral("/api/v1/ext");
    options.extra_ca_pem = QByteArray::fromStdString(testsupport::test_pki().ca_cert_pem);
    return options;
}

inline QVariantMap record(const QString &id, const QString &name, int safe,
                          const QString &date = QStringLiteral("2025-10-19T12:00:00"),
                          const QString &notes = QString()) {
    return {{"ID", id}, {"NAME", name}, {"SAFE", safe}, {"UPDATE_DATE", date}, {"NOTES", notes}};
}

// A register the peer serves: GET query_all answers the current records; pushed replies
// (TestPeer::push_reply) take precedence. Changes are recorded by the peer, not applied.
class FakeRegister {
public:
    explicit FakeRegister(testsupport::TestPeer &peer) {
        peer.set_handler([this](const testsupport::RecordedRequest &request) {
            std::lock_guard lock(mutex);
            if (request.method == "GET") {
                return testsupport::Reply::json(200, list_json.toStdString());
            }
            return testsupport::Reply::json(200, R"({"ok":true})");
        });
    }

    void set_records(const QVariantList &records) {
        std::lock_guard lock(mutex);
        list_json = QJsonDocument(QJsonArray::fromVariantList(records)).toJson();
    }

private:
    std::mutex mutex;
    QByteArray list_json = "[]";
};

// Calls `act` with the first visible overlay of type T inside `window` as soon as one is
// shown, from the event loop that runs it (the modal loop included).
template <class T> void when_shown(QWidget *window, std::function<void(T *)> act) {
    auto *timer = new QTimer(window);
    timer->setInterval(5);
    QObject::connect(timer, &QTimer::timeout, window, [window, timer, act] {
        const auto found = window->findChildren<T *>();
        for (T *overlay : found) {
            if (overlay->isVisible()) {
                timer->stop();
                timer->deleteLater();
                act(overlay);
                return;
            }
        }
    });
    timer->start();
}

// The title and text of the next message box shown in `window`, which is then confirmed.
struct SeenBox {
    QString title;
    QString text;
};
inline void confirm_next_box(QWidget *window, SeenBox &seen) {
    when_shown<fluent::MessageBox>(window, [&seen](fluent::MessageBox *box) {
        seen.title = box->titleLabel()->text();
        seen.text = box->contentLabel()->text();
        box->yesButton()->click();
    });
}

// The visible overlays of type T inside `window`.
template <class T> QList<T *> shown(QWidget *window) {
    QList<T *> result;
    for (T *overlay : window->findChildren<T *>()) {
        if (overlay->isVisible()) {
            result.append(overlay);
        }
    }
    return result;
}

// The index in `column` of the row whose record (under Qt::UserRole) has this ID; an invalid
// index when no row has it.
inline QModelIndex index_of(const QAbstractItemModel *model, const QString &id, int column) {
    for (int row = 0; row < model->rowCount(); ++row) {
        const QModelIndex cell = model->index(row, column);
        if (cell.data(Qt::UserRole).toMap().value(QStringLiteral("ID")).toString() == id) {
            return cell;
        }
    }
    return {};
}

// The requests the peer has seen with this method and path prefix.
inline int count_requests(const testsupport::TestPeer &peer, const std::string &method,
                          const std::string &target_prefix = "/api/v1/ext/") {
    int n = 0;
    for (const auto &r : peer.requests()) {
        if (r.method == method && r.target.rfind(target_prefix, 0) == 0) {
            ++n;
        }
    }
    return n;
}

// A window against a peer that serves `records`, with the first query answered.
struct Scene {
    static constexpr int kTimeout = 15000;

    testsupport::TestPeer peer;
    FakeRegister reg{peer};
    std::unique_ptr<MainWindow> window;

    explicit Scene(const QVariantList &records) {
        reg.set_records(records);
        window = std::make_unique<MainWindow>(QStringLiteral("插件Brenmoor 1.0.0"), 1000, 760,
                                              options_for(peer));
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        QTRY_COMPARE_WITH_TIMEOUT(page()->ext_model->rowCount(), int(records.size()), kTimeout);
        QTRY_VERIFY(!page()->is_busy());
    }

    MainInterface *page() const { return window->main_interface; }

    // A barrier: the worker serves requests in order, so once a refresh handed over now has
    // been answered, every request handed over before it has been too.
    void all_requests_served() {
        page()->pbn_refresh->click();
        QVERIFY(page()->is_busy());
        QTRY_VERIFY_WITH_TIMEOUT(!page()->is_busy(), kTimeout);
    }

    // The view's index of the row whose record has `id`, in `column`.
    QModelIndex index_of(const QString &id, int column) const {
        return windowtest::index_of(page()->tbv_m->model(), id, column);
    }

    void double_click(const QModelIndex &index) const {
        auto *view = page()->tbv_m;
        view->scrollTo(index);
        const QPoint at = view->visualRect(index).center();
        // A real double-click: press and release, then the second press as a double-click.
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, at);
        QTest::mouseDClick(view->viewport(), Qt::LeftButton, {}, at);
    }

    std::vector<testsupport::RecordedRequest> changes() const {
        std::vector<testsupport::RecordedRequest> result;
        for (const auto &r : peer.requests()) {
            if (r.method != "GET") {
                result.push_back(r);
            }
        }
        return result;
    }
};

} // namespace windowtest

#include "components/main_window.h"

#include "common/config.h"
#include "common/list_columns.h"
#include "common/protocol.h"
#include "common/utils.h"
#include "components/ext_dialog.h"
#include "components/main_interface.h"
#include "components/settings_interface.h"

#include "fluent/icon.h"
#include "fluent/notice.h"
#include "fluent/push_button.h"
#include "fluent/table_view.h"
#include "fluent/theme.h"

#include <QCloseEvent>
#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QItemSelectionModel>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QThread>

QPoint centered_position(const QSize &available, const QSize &window) {
    // Sizes are never negative, so integer division rounds down here.
    return {available.width() / 2 - window.width() / 2,
            available.height() / 2 - window.height() / 2};
}

MainWindow::MainWindow(const QString &title, int width, int height,
                       ApiWorker::Options worker_options, Config *settings) {
    Config &store = settings != nullptr ? *settings : cfg();
    setWindowTitle(title);
    setWindowIcon(QIcon(QStringLiteral(":/logo.png")));
    resize(width, height);
    const QList<QScreen *> screens = QGuiApplication::screens();
    if (!screens.isEmpty()) {
        move(centered_position(screens.first()->availableGeometry().size(), size()));
    }

    fluent::setTheme(store.theme());
    fluent::setThemeColor(store.themeColor.color());

    main_interface = new MainInterface({}, this);
    settings_interface = new SettingsInterface(QStringLiteral("settings"), this, &store);
    addPage(main_interface, fluent::icon(fluent::Icon::Home), QStringLiteral("主页"),
            fluent::NavigationPosition::Top, fluent::icon(fluent::Icon::HomeFilled));
    addPage(settings_interface, fluent::icon(fluent::Icon::Settings), QStringLiteral("设置"),
            fluent::NavigationPosition::Bottom);
    // Read once: a later change on the settings page waits for the next start.
    setSwitchAnimationEnabled(store.switch_animation.value().toBool());

    thread = std::make_unique<QThread>();
    worker = std::make_unique<ApiWorker>(std::move(worker_options));
    worker->moveToThread(thread.get());

    // The list arrives as the table the page shows, read on the worker thread.
    connect(worker.get(), &ApiWorker::queryAllTableFinished, main_interface->ext_model,
            &ExtensionsDataTable::update_table);
    connect(worker.get(), &ApiWorker::queryAllTableFinished, this, [this] { request_answered(); });
    connect(worker.get(), &ApiWorker::addOneFinished, this, &MainWindow::handle_operation_finished);
    connect(worker.get(), &ApiWorker::updateOneFinished, this,
            &MainWindow::handle_operation_finished);
    connect(worker.get(), &ApiWorker::deleteOneFinished, this,
            &MainWindow::handle_operation_finished);
    connect(worker.get(), &ApiWorker::error, this, &MainWindow::handle_error);

    thread->start();

    connect(main_interface->pbn_refresh, &QPushButton::clicked, this, &MainWindow::request_query);
    connect(main_interface->pbn_add, &QPushButton::clicked, this, &MainWindow::on_add);
    connect(main_interface->pbn_delete, &QPushButton::clicked, this, &MainWindow::on_delete);
    connect(main_interface->tbv_m, &QAbstractItemView::doubleClicked, this, &MainWindow::on_edit);

    request_query();
}

MainWindow::~MainWindow() {
    if (!closing) {
        closing = true;
        stop_worker();
    }
}

template <typename Call> void MainWindow::hand_over(Request request, Call call) {
    if (closing) {
        return;
    }
    pending.enqueue(std::move(request));
    main_interface->set_busy(true);
    QMetaObject::invokeMethod(worker.get(), std::move(call), Qt::QueuedConnection);
}

void MainWindow::request_query() {
    hand_over({}, [w = worker.get()] { w->do_query_all(); });
}

// Each request ends in exactly one answer, and answers come in the order of the requests.
MainWindow::Request MainWindow::request_answered() {
    Request answered = pending.isEmpty() ? Request() : pending.dequeue();
    main_interface->set_busy(!pending.isEmpty());
    return answered;
}

void MainWindow::handle_operation_finished(const QVariantMap &) {
    request_answered();
    if (closing) {
        return;
    }
    fluent::Notice::success(QString(), QStringLiteral("操作已成功完成。"), 2000,
                            fluent::NoticePosition::BottomRight, this);
    request_query();
}

void MainWindow::handle_error(const QString &error_message) {
    const Request failed = request_answered();
    if (closing) {
        return;
    }
    show_quick_tip(this, QStringLiteral("API 错误"),
                   QStringLiteral("与服务器通信时发生错误:\n") + error_message);
    // What the user typed comes back in the editor, to correct and send again or to cancel.
    if (closing) {
        return;
    }
    if (failed.kind == Request::Kind::Add) {
        run_editor(std::nullopt, &failed.input);
    } else if (failed.kind == Request::Kind::Update) {
        run_editor(failed.record, &failed.input);
    }
}

void MainWindow::run_editor(const std::optional<QVariantMap> &record, const QVariantMap *input) {
    // Dialogs live on the heap and are watched: the window may close while one runs.
    QPointer<ExtensionDialog> dialog = new ExtensionDialog(record, this);
    if (input != nullptr) {
        dialog->restore_input(*input);
    }
    const bool accepted = dialog->exec() == QDialog::Accepted && dialog;
    if (!accepted) {
        delete dialog;
        return;
    }
    if (record) {
        const QString item_id = record->value(field::ID).toString();
        const QVariantMap payload = dialog->get_update_payload();
        delete dialog;
        hand_over({Request::Kind::Update, payload, *record},
                  [w = worker.get(), item_id, payload] { w->do_update_one(item_id, payload); });
    } else {
        const QVariantMap extension = dialog->get_data();
        delete dialog;
        hand_over({Request::Kind::Add, extension, {}},
                  [w = worker.get(), extension] { w->do_add_one(extension); });
    }
}

void MainWindow::on_add() {
    run_editor(std::nullopt, nullptr);
}

void MainWindow::on_edit(const QModelIndex &index) {
    // A copy: a reload while the dialog is open changes neither it nor the ID sent.
    run_editor(index.data(Qt::UserRole).toMap(), nullptr);
}

void MainWindow::on_delete() {
    QList<QVariantMap> selected;
    const QModelIndexList indexes = main_interface->tbv_m->selectionModel()->selectedIndexes();
    for (const QModelIndex &index : indexes) {
        if (index.column() == id_column) { // one index per selected row
            selected.append(index.data(Qt::UserRole).toMap());
        }
    }
    if (selected.isEmpty()) {
        show_quick_tip(this, QStringLiteral("警告"), QStringLiteral("你没有选中任何插件。"));
        return;
    }
    const QVariantMap record = selected.first();
    const QString question =
        QStringLiteral("你确定要删除插件【%1】吗？").arg(record.value(field::NAME).toString());
    if (accept_warning(this, true, QStringLiteral("警告"), question)) {
        return;
    }
    const QString item_id = record.value(field::ID).toString();
    hand_over({Request::Kind::Delete, {}, record},
              [w = worker.get(), item_id] { w->do_delete_one(item_id); });
}

void MainWindow::stop_worker() {
    // The thread leaves its loop only after the requests handed over before the close, so a
    // change the user confirmed still reaches the service.
    QMetaObject::invokeMethod(
        worker.get(), [t = thread.get()] { t->quit(); }, Qt::QueuedConnection);
    if (!thread->wait(QDeadlineTimer(close_grace_ms))) {
        // Too long: end the request under way and those behind it. Aborting takes effect
        // within about a second, so this wait is short too.
        worker->abort();
        thread->wait();
    }
}

void MainWindow::closeEvent(QCloseEvent *event) {
    if (!closing) {
        closing = true;
        stop_worker();
    }
    NavigationWindow::closeEvent(event);
}

#include "components/main_window.h"

#include "common/config.h"
#include "common/csv_export.h"
#include "common/list_columns.h"
#include "common/protocol.h"
#include "common/utils.h"
#include "components/ext_dialog.h"
#include "components/main_interface.h"
#include "components/settings_interface.h"

#include "fluent/icon.h"
#include "fluent/menu.h"
#include "fluent/notice.h"
#include "fluent/push_button.h"
#include "fluent/search_line_edit.h"
#include "fluent/table_view.h"
#include "fluent/theme.h"
#include "fluent/tool_button.h"

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QDate>
#include <QDeadlineTimer>
#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QItemSelectionModel>
#include <QPointer>
#include <QPushButton>
#include <QSaveFile>
#include <QScreen>
#include <QShortcut>
#include <QStackedWidget>
#include <QStandardPaths>
#include <QThread>
#include <QThreadPool>
#include <QVBoxLayout>

#include <algorithm>

QPoint centered_position(const QSize &available, const QSize &window) {
    // Sizes are never negative, so integer division rounds down here.
    return {available.width() / 2 - window.width() / 2,
            available.height() / 2 - window.height() / 2};
}

QRect start_geometry(const QRect &available, const QSize &window) {
    if (window.width() <= available.width() && window.height() <= available.height()) {
        return {centered_position(available.size(), window), window};
    }
    // Centred, a window larger than the area would put its title bar off the screen.
    return {available.topLeft(), window.boundedTo(available.size())};
}

MainWindow::MainWindow(const QString &title, int width, int height,
                       ApiWorker::Options worker_options, Config *settings) {
    store = settings != nullptr ? settings : &cfg();
    setWindowTitle(title);
    setWindowIcon(QIcon(QStringLiteral(":/logo.png")));
    resize(width, height);
    const QList<QScreen *> screens = QGuiApplication::screens();
    if (!screens.isEmpty()) {
        const QRect placed = start_geometry(screens.first()->availableGeometry(), size());
        resize(placed.size());
        move(placed.topLeft());
    }

    fluent::setTheme(store->theme());
    fluent::setThemeColor(store->themeColor.color());

    main_interface = new MainInterface({}, this, store);
    settings_holder = new QWidget(this);
    settings_holder->setObjectName(QStringLiteral("settings"));
    auto *holder_layout = new QVBoxLayout(settings_holder);
    holder_layout->setContentsMargins(0, 0, 0, 0);
    addPage(main_interface, fluent::icon(fluent::Icon::Home), QStringLiteral("主页"),
            fluent::NavigationPosition::Top, fluent::icon(fluent::Icon::HomeFilled));
    addPage(settings_holder, fluent::icon(fluent::Icon::Settings), QStringLiteral("设置"),
            fluent::NavigationPosition::Bottom);
    // Built when its place becomes current, before the switch takes its picture.
    connect(stackedWidget(), &QStackedWidget::currentChanged, this, [this] {
        if (stackedWidget()->currentWidget() == settings_holder) {
            settings_page();
        }
    });
    // Read once: a later change on the settings page waits for the next start.
    setSwitchAnimationEnabled(store->switch_animation.value().toBool());

    thread = std::make_unique<QThread>();
    worker = std::make_unique<ApiWorker>(std::move(worker_options));
    worker->moveToThread(thread.get());

    // The list arrives as the table the page shows, read on the worker thread.
    connect(worker.get(), &ApiWorker::queryAllTableFinished, main_interface->ext_model,
            &ExtensionsDataTable::update_table);
    connect(worker.get(), &ApiWorker::queryAllTableFinished, this, [this] { request_answered(); });
    // A list that has not changed since the last replaces no rows: selection and scroll stay.
    connect(worker.get(), &ApiWorker::queryAllUnchanged, this, [this] { request_answered(); });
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
    connect(main_interface->pbn_export, &QAbstractButton::clicked, this, &MainWindow::on_export);
    main_interface->tbv_m->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(main_interface->tbv_m, &QWidget::customContextMenuRequested, this,
            &MainWindow::show_row_menu);
    install_shortcuts();

    request_query();
}

SettingsInterface *MainWindow::settings_page() {
    if (settings_interface == nullptr) {
        settings_interface =
            new SettingsInterface(QStringLiteral("settings"), settings_holder, store);
        settings_holder->layout()->addWidget(settings_interface);
    }
    return settings_interface;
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
    const Request done = request_answered();
    if (closing) {
        return;
    }
    if (done.kind == Request::Kind::Delete) {
        offer_undo(done.record);
    } else {
        fluent::Notice::success(QString(), QStringLiteral("操作已成功完成。"), 2000,
                                fluent::NoticePosition::BottomRight, this);
    }
    request_query();
}

void MainWindow::offer_undo(const QVariantMap &deleted) {
    fluent::Notice *notice =
        fluent::Notice::success(QString(), QStringLiteral("操作已成功完成。"), 8000,
                                fluent::NoticePosition::BottomRight, this);
    if (notice == nullptr) {
        return;
    }
    notice->setToolTip(QStringLiteral("撤销会按删除时的 ID、名称、安全状态和备注重新添加这个插件；"
                                      "更新日期将是服务器的新时间。"));
    // The record as it was deleted, sent back through the ordinary add.
    QVariant mark = deleted.value(field::SAFE);
    if (const auto known = safe_mark(mark)) {
        mark = *known;
    }
    const QVariantMap input{{field::ID, deleted.value(field::ID).toString()},
                            {field::NAME, deleted.value(field::NAME).toString()},
                            {field::SAFE, mark},
                            {field::NOTES, deleted.value(field::NOTES).toString()}};
    notice->addAction(QStringLiteral("撤销"), [this, input] {
        hand_over({Request::Kind::Add, input, {}},
                  [w = worker.get(), input] { w->do_add_one(input); });
    });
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

void MainWindow::on_export() {
    if (closing) {
        return;
    }
    const QString suggested =
        QDir(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation))
            .filePath(QStringLiteral("插件列表-%1.csv")
                          .arg(QDate::currentDate().toString(QStringLiteral("yyyyMMdd"))));
    const QString path =
        choose_export_path
            ? choose_export_path(suggested)
            : QFileDialog::getSaveFileName(this, QStringLiteral("导出为 CSV"), suggested,
                                           QStringLiteral("CSV 文件 (*.csv)"));
    if (path.isEmpty()) {
        return;
    }
    // The table never changes and the row order is a copy, so the file is written off the GUI
    // thread while the list stays usable.
    const RecordTableRef table = main_interface->ext_model->table_ref();
    std::vector<int> rows = main_interface->fil_model->source_rows();
    const QStringList headings = main_interface->ext_model->headers;
    QPointer<MainWindow> self(this);
    QThreadPool::globalInstance()->start([self, table, rows = std::move(rows), headings, path] {
        const QByteArray bytes = csv_of(*table, rows, headings);
        QSaveFile file(path);
        QString failure;
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() ||
            !file.commit()) {
            failure = file.errorString();
        }
        QMetaObject::invokeMethod(
            qApp,
            [self, path, count = int(rows.size()), failure] {
                if (self) {
                    self->export_finished(path, count, failure);
                }
            },
            Qt::QueuedConnection);
    });
}

void MainWindow::export_finished(const QString &path, int rows, const QString &failure) {
    if (closing) {
        return;
    }
    if (failure.isEmpty()) {
        fluent::Notice::success(
            QString(),
            QStringLiteral("已导出 %1 个插件到 %2。").arg(rows).arg(QFileInfo(path).fileName()),
            4000, fluent::NoticePosition::BottomRight, this);
        return;
    }
    show_quick_tip(
        this, QStringLiteral("导出失败"),
        QStringLiteral("无法写入文件 %1:\n%2").arg(QDir::toNativeSeparators(path), failure));
}

// --- The keyboard and the row menu ------------------------------------------------------------

void MainWindow::install_shortcuts() {
    using Slot = void (MainWindow::*)();
    const auto add = [this](const QKeySequence &keys, QWidget *scope, Slot slot) {
        auto *shortcut = new QShortcut(keys, scope);
        // On the table only where a key means something else elsewhere (Delete in a field).
        shortcut->setContext(scope == this ? Qt::WindowShortcut : Qt::WidgetWithChildrenShortcut);
        connect(shortcut, &QShortcut::activated, this, [this, slot] {
            if (!shortcuts_blocked()) {
                (this->*slot)();
            }
        });
    };
    QWidget *table = main_interface->tbv_m;
    add(QKeySequence(Qt::Key_F5), this, &MainWindow::request_query);
    add(QKeySequence(Qt::CTRL | Qt::Key_R), this, &MainWindow::request_query);
    add(QKeySequence(Qt::CTRL | Qt::Key_N), this, &MainWindow::on_add);
    add(QKeySequence(Qt::CTRL | Qt::Key_F), this, &MainWindow::focus_search);
    add(QKeySequence(Qt::Key_Delete), table, &MainWindow::on_delete);
    add(QKeySequence(Qt::Key_Return), table, &MainWindow::edit_selected);
    add(QKeySequence(Qt::Key_Enter), table, &MainWindow::edit_selected);
    add(QKeySequence(Qt::Key_F2), table, &MainWindow::edit_selected);

    main_interface->pbn_refresh->setToolTip(QStringLiteral("刷新列表 (F5 或 Ctrl+R)"));
    main_interface->pbn_add->setToolTip(QStringLiteral("添加插件 (Ctrl+N)"));
    main_interface->pbn_delete->setToolTip(QStringLiteral("删除选中的插件 (Delete)"));
    main_interface->lne_search->setToolTip(QStringLiteral("搜索 (Ctrl+F)，Esc 清除"));
    main_interface->pbn_export->setToolTip(QStringLiteral("导出为 CSV…"));
}

// While a dialog, a message box, a menu or another overlay is open, the keys are its own.
bool MainWindow::shortcuts_blocked() const {
    if (closing || QApplication::activeModalWidget() != nullptr ||
        QApplication::activePopupWidget() != nullptr) {
        return true;
    }
    const auto any_visible = [](const auto &widgets) {
        return std::any_of(widgets.begin(), widgets.end(),
                           [](const QWidget *w) { return w->isVisible(); });
    };
    return any_visible(findChildren<QDialog *>()) || any_visible(findChildren<fluent::Menu *>());
}

void MainWindow::focus_search() {
    switchTo(main_interface);
    main_interface->lne_search->setFocus(Qt::ShortcutFocusReason);
    main_interface->lne_search->selectAll();
}

QModelIndex MainWindow::selected_row() const {
    const QModelIndexList indexes = main_interface->tbv_m->selectionModel()->selectedIndexes();
    for (const QModelIndex &index : indexes) {
        if (index.column() == id_column) {
            return index;
        }
    }
    return {};
}

void MainWindow::edit_selected() {
    const QModelIndex index = selected_row();
    if (index.isValid()) {
        on_edit(index);
    }
}

void MainWindow::show_row_menu(const QPoint &pos) {
    auto *view = main_interface->tbv_m;
    const QModelIndex index = view->indexAt(pos);
    if (index.isValid()) {
        view->selectRow(index.row()); // the menu acts on the row under the mouse
    }
    const QVariantMap record = index.data(Qt::UserRole).toMap();
    QPointer<fluent::Menu> menu = new fluent::Menu(this);
    QAction *edit = menu->addAction(fluent::icon(fluent::Icon::Edit), QStringLiteral("编辑"));
    edit->setShortcut(QKeySequence(Qt::Key_F2));
    QAction *remove = menu->addAction(fluent::icon(fluent::Icon::Delete), QStringLiteral("删除"));
    remove->setShortcut(QKeySequence(Qt::Key_Delete));
    menu->addSeparator();
    QAction *copy_id = menu->addAction(fluent::icon(fluent::Icon::Copy), QStringLiteral("复制 ID"));
    QAction *copy_name =
        menu->addAction(fluent::icon(fluent::Icon::Copy), QStringLiteral("复制名称"));
    menu->addSeparator();
    QAction *save =
        menu->addAction(fluent::icon(fluent::Icon::Export), QStringLiteral("导出为 CSV…"));
    for (QAction *row_action : {edit, remove, copy_id, copy_name}) {
        row_action->setShortcutContext(Qt::WidgetShortcut); // shown, not bound
        row_action->setEnabled(index.isValid());
    }
    QAction *chosen = menu->exec(view->viewport()->mapToGlobal(pos));
    delete menu;
    if (chosen == edit) {
        on_edit(index);
    } else if (chosen == remove) {
        on_delete();
    } else if (chosen == copy_id) {
        QGuiApplication::clipboard()->setText(record.value(field::ID).toString());
    } else if (chosen == copy_name) {
        QGuiApplication::clipboard()->setText(record.value(field::NAME).toString());
    } else if (chosen == save) {
        on_export();
    }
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

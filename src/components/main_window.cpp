/*
 * Ties the list page, the settings page, the dialogs and the service together. The user's actions
 * become requests to a controller, whose signals bring the answers back to the handlers here; the
 * worker and the change feed live on threads of their own and are reached by queued calls. After
 * an add or an update the entry's ID waits in focus_after_reload until the reload selects it. Many
 * handlers run a dialog in a nested event loop, during which the window may close, so they watch
 * the dialog and check closing() before they go on. The threads are stopped once, when the window
 * closes or else when it is destroyed.
 */
#include "components/main_window.h"

#include "common/app_state.h"
#include "common/change_feed.h"
#include "common/config.h"
#include "common/csv_export.h"
#include "common/list_columns.h"
#include "common/logo_icon.h"
#include "common/protocol.h"
#include "common/remembered_session.h"
#include "common/start_trace.h"
#include "common/utils.h"
#include "components/conflict_dialog.h"
#include "components/ext_dialog.h"
#include "components/first_paint.h"
#include "components/history_dialog.h"
#include "components/main_interface.h"
#include "components/settings_interface.h"
#include "components/sign_in_dialog.h"

#include "fluent/icon.h"
#include "fluent/menu.h"
#include "fluent/message_box.h"
#include "fluent/navigation_window.h"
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
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>
#include <utility>

// Halves each size before subtracting: an area 1001 wide and a window 500 wide give 500 - 250 =
// 250. A window larger than the area gives a negative position, which is why start_geometry()
// checks the size first.
QPoint centered_position(const QSize &available, const QSize &window) {
    // Sizes are never negative, so integer division rounds down here.
    return {available.width() / 2 - window.width() / 2,
            available.height() / 2 - window.height() / 2};
}

// The result pairs a position for move(), which places the outer frame, with a size for resize(),
// which leaves the frame out. A window that does not fit goes to the area's corner and is cut to
// what the frame leaves. With an area of 1000 by 700 and a frame of 8 at the sides and bottom and
// 30 on top, that is at most 984 by 662.
QRect start_geometry(const QRect &available, const QSize &window, const QMargins &frame) {
    const QSize framed = window.grownBy(frame);
    if (framed.width() <= available.width() && framed.height() <= available.height()) {
        return {centered_position(available.size(), window), window};
    }
    // Centred, a window larger than the area would put its title bar off the screen.
    return {available.topLeft(), window.boundedTo(available.size().shrunkBy(frame))};
}

namespace {

// What the sign-in dialog says about a failed sign-in.
QString sign_in_failure_text(const ApiFailure &failure) {
    if (failure.is_status(401)) {
        return QStringLiteral("账号或密码错误。");
    }
    if (failure.is_status(429)) {
        // Set by the conversion: a header that is missing or not a whole number leaves it false,
        // and the text then names no waiting time.
        bool known = false;
        const qint64 seconds = failure.retry_after.toLongLong(&known);
        return known ? QStringLiteral("登录尝试过多，请在 %1后重试。").arg(wait_in_words(seconds))
                     : QStringLiteral("登录尝试过多，请稍后重试。");
    }
    return error_text(failure);
}

} // namespace

// The order matters here. Settings come first because the state file's place and the theme depend
// on them; the pages come before the signals that use them; and the threads start after the
// controller's signals are connected, so that no answer goes unheard. Without `settings` the
// shared cfg() is used.
MainWindow::MainWindow(const QString &title, int width, int height,
                       ApiWorker::Options worker_options, Config *settings, bool remember_sign_in) {
    store = settings != nullptr ? settings : &cfg();
    state = std::make_unique<AppState>(AppState::file_beside(store->filePath()));
    setWindowTitle(title);
    setWindowIcon(logo_icon());
    resize(width, height);
    const QList<QScreen *> screens = QGuiApplication::screens();
    if (!screens.isEmpty()) {
        // The frame's size is not known before the window is shown, so no margins are passed here.
        // showEvent() fits the window again with the real ones.
        const QRect placed = start_geometry(screens.first()->availableGeometry(), size());
        resize(placed.size());
        move(placed.topLeft());
    }

    fluent::setThemeAndColor(store->theme(), store->themeColor.color());
    start_step("window: theme");

    main_interface = new MainInterface({}, this, store);
    start_step("window: list page");
    // An empty page that holds the settings' place in the navigation. settings_page() fills it
    // through its layout at the first visit, which keeps that work out of the start.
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
    start_step("window: navigation");

    ChangeFeed::Options feed_options;
    // Copies the session part of the worker's options, so that both connections behave alike.
    // Whatever the feed needs from worker_options must be read before they are moved into the
    // worker below.
    static_cast<HttpSession::Options &>(feed_options) = worker_options;
    feed_options.base_url = worker_options.base_url;
    // The service may hold a feed request open for wait_seconds without sending anything, and that
    // must not count as a stall. With wait_seconds at 25 the limit is at least 40 seconds, or the
    // worker's own if that is longer.
    feed_options.stall_timeout =
        std::max(worker_options.stall_timeout,
                 std::chrono::milliseconds(std::chrono::seconds(feed_options.wait_seconds + 15)));
    thread = std::make_unique<QThread>();
    worker = std::make_unique<ApiWorker>(std::move(worker_options));
    // Made without a parent, since a QObject that has one cannot change threads. From here on work
    // is handed to it by queued calls.
    worker->moveToThread(thread.get());
    feed_thread = std::make_unique<QThread>();
    feed = std::make_unique<ChangeFeed>(std::move(feed_options));
    feed->moveToThread(feed_thread.get());

    // Changes made elsewhere come in as patches of the list shown; one for a list that a
    // reload has replaced meanwhile is dropped (the feed follows the new list from its start).
    connect(feed.get(), &ChangeFeed::patched, this, [this](const TablePatch &patch) {
        // The worker is told of the new revision and table when the patch was really applied, so
        // its idea of the shown list matches the model's. Both values are captured as copies
        // because the call runs later, on the worker's thread.
        if (main_interface->ext_model->apply_patch(patch)) {
            QMetaObject::invokeMethod(
                worker.get(),
                [w = worker.get(), revision = patch.revision, table = patch.table] {
                    w->set_list_revision(revision);
                    w->set_shown_table(table);
                },
                Qt::QueuedConnection);
        }
    });
    connect(feed.get(), &ChangeFeed::lost, this, &MainWindow::request_query);
    // Kept until follow_list() takes it for the list that came with it, so it has to arrive before
    // that list's listRead.
    connect(worker.get(), &ApiWorker::listRevision, this,
            [this](qlonglong revision) { list_revision = revision; });

    // Every answer comes through the controller, paired with its request; the window shows.
    controller = std::make_unique<RequestController>(worker.get());
    connect(controller.get(), &RequestController::busyChanged, main_interface,
            &MainInterface::set_busy);
    connect(controller.get(), &RequestController::featuresChanged, this,
            &MainWindow::apply_features);
    connect(controller.get(), &RequestController::listRead, this, &MainWindow::on_list_read);
    // A list that has not changed since the last replaces no rows: selection and scroll stay.
    // The change feed may have brought an edit in before its own reload: that reload is then
    // answered "unchanged", and the edited entry is selected all the same.
    connect(controller.get(), &RequestController::listUnchanged, this, [this] {
        if (!focus_after_reload.isEmpty()) {
            select_entry(std::exchange(focus_after_reload, QString()));
        }
    });
    connect(controller.get(), &RequestController::changed, this, &MainWindow::on_changed);
    connect(controller.get(), &RequestController::failed, this, &MainWindow::on_failed);
    connect(controller.get(), &RequestController::editorWanted, this,
            [this](const std::optional<ExtensionRecord> &shown, const ExtensionRecord &input) {
                run_editor(shown, &input);
            });
    connect(controller.get(), &RequestController::conflict, this, &MainWindow::on_conflict);
    connect(controller.get(), &RequestController::deletedMeanwhile, this,
            &MainWindow::offer_add_again);
    connect(controller.get(), &RequestController::signInWanted, this, [this] {
        // Comes first because ask_sign_in() does not return until its dialog ends; the window
        // behind the dialog should already show that nobody is signed in.
        apply_account({});
        ask_sign_in();
    });
    connect(controller.get(), &RequestController::signInFailed, this,
            [this](const ApiFailure &failure) {
                // The user may have closed the dialog before the answer came; there is then
                // nowhere to show the failure.
                if (sign_in_dialog) {
                    sign_in_dialog->show_failure(sign_in_failure_text(failure));
                }
            });
    connect(controller.get(), &RequestController::signedIn, this, &MainWindow::on_signed_in);
    connect(controller.get(), &RequestController::signedOut, this, [this] {
        tell_feed([f = feed.get()] { f->use_cookies({}); });
        apply_account({});
    });
    connect(controller.get(), &RequestController::sessionKnown, this, &MainWindow::apply_account);
    connect(controller.get(), &RequestController::historyRead, this,
            [this](const QString &id, const QVariantMap &page) {
                // A page may arrive after its dialog was closed, or after the history of another
                // entry was opened. The ID check keeps such a page out of the wrong table.
                if (history_dialog && id == history_id) {
                    history_dialog->add_page(page);
                }
            });
    connect(controller.get(), &RequestController::historyFailed, this,
            [this](const ApiFailure &failure) {
                if (history_dialog) {
                    history_dialog->show_error(error_text(failure));
                } else {
                    handle_error(error_text(failure));
                }
            });

    thread->start();
    feed_thread->start();
    start_step("window: worker threads");

    connect(main_interface->pbn_refresh, &QPushButton::clicked, this, &MainWindow::request_query);
    connect(main_interface->pbn_add, &QPushButton::clicked, this, &MainWindow::on_add);
    connect(main_interface->pbn_delete, &QPushButton::clicked, this, &MainWindow::on_delete);
    connect(main_interface->tbv_m, &QAbstractItemView::doubleClicked, this, &MainWindow::on_edit);
    connect(main_interface->pbn_export, &QAbstractButton::clicked, this, &MainWindow::on_export);
    main_interface->tbv_m->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(main_interface->tbv_m, &QWidget::customContextMenuRequested, this,
            &MainWindow::show_row_menu);
    install_shortcuts();

    if (!remember_sign_in) {
        request_query();
        return;
    }
    // A remembered sign-in goes back into the session before the first request. A keyring
    // that waits for the user to unlock it must not hold the list back, though: after a short
    // while the list is asked for anyway, and a session that comes later is used from then on.
    remembered = new RememberedSession(worker->base_url, this); // const: safe to read here
    connect(remembered, &RememberedSession::loaded, this,
            [this](const QByteArray &cookies, bool available, const QString &why) {
                // Kept for ask_sign_in(), which passes both values to the dialog to say whether a
                // sign-in can be remembered.
                keyring_available = available;
                if (!available) {
                    keyring_why = why;
                }
                if (!cookies.isEmpty()) {
                    // Posted before the query below, so that the session is on its way to the
                    // worker ahead of the request that needs it.
                    QMetaObject::invokeMethod(
                        worker.get(), [w = worker.get(), cookies] { w->restore_session(cookies); },
                        Qt::QueuedConnection);
                    tell_feed([f = feed.get(), cookies] { f->use_cookies(cookies); });
                }
                // Asks for the list in two cases: nothing has been asked yet, or the timer below
                // already asked without a session and one has now come. A late answer without
                // cookies changes nothing and asks for nothing.
                if (!first_query_sent || !cookies.isEmpty()) {
                    first_query_sent = true;
                    request_query();
                }
            });
    QTimer::singleShot(keyring_patience_ms, this, [this] {
        if (!first_query_sent) {
            first_query_sent = true;
            request_query();
        }
    });
    // Asked once the first frame is on screen: the keyring's library and its D-Bus set-up would
    // otherwise come before it.
    after_first_paint(this, [this] { remembered->load(); });
}

// Builds the page at the first call and returns the same one afterwards; the holder's layout then
// sizes it.
SettingsInterface *MainWindow::settings_page() {
    if (settings_interface == nullptr) {
        settings_interface =
            new SettingsInterface(QStringLiteral("settings"), settings_holder, store);
        settings_holder->layout()->addWidget(settings_interface);
    }
    return settings_interface;
}

// A window that was closed has stopped its threads already. One destroyed without a close does it
// here, because a QThread must not be destroyed while it runs.
MainWindow::~MainWindow() {
    if (!closing()) {
        stop_worker();
    }
}

void MainWindow::request_query() {
    controller->query();
}

// The model takes the table first, since both the feed and the search for the entry work on the
// table it then holds. The exchange empties focus_after_reload, so a later reload leaves the
// user's selection alone.
void MainWindow::on_list_read(const RecordTableRef &table) {
    main_interface->ext_model->update_table(table);
    follow_list();
    if (!focus_after_reload.isEmpty()) {
        select_entry(std::exchange(focus_after_reload, QString()));
    }
}

// The reload after the change is already on its way.
void MainWindow::on_changed(const Request &done, const QVariantMap &result) {
    using Kind = RequestController::Kind;
    // A new entry is known by the ID the user entered. An updated one is found by the ID of the
    // record the edit began with.
    if (done.kind == Kind::Add) {
        focus_after_reload = done.input.id;
    } else if (done.kind == Kind::Update) {
        focus_after_reload = done.record.id;
    }
    // A delete gets a notice with an undo button. An add that was itself such an undo gets its own
    // words, and the rest share the plain success notice.
    if (done.kind == Kind::Delete) {
        offer_undo(done.record);
    } else if (done.undo) {
        fluent::Notice::success(QString(), QStringLiteral("已撤销删除，插件已重新添加。"), 2000,
                                fluent::NoticePosition::BottomRight, this);
    } else {
        handle_operation_finished(result);
    }
}

// Says that a change went through; the controller has handed the reload over.
void MainWindow::handle_operation_finished(const QVariantMap &) {
    fluent::Notice::success(QString(), QStringLiteral("操作已成功完成。"), 2000,
                            fluent::NoticePosition::BottomRight, this);
}

// The record is captured by value, so the undo still has all its fields after the reload has taken
// the row out of the list. The notice stays for 8 seconds instead of the usual 2, to leave time
// for the button.
void MainWindow::offer_undo(const ExtensionRecord &deleted) {
    fluent::Notice *notice =
        fluent::Notice::success(QString(), QStringLiteral("操作已成功完成。"), 8000,
                                fluent::NoticePosition::BottomRight, this);
    if (notice == nullptr) {
        return;
    }
    notice->setToolTip(QStringLiteral("撤销会按删除时的 ID、名称、安全状态和备注重新添加这个插件；"
                                      "更新日期将是服务器的新时间。"));
    notice->addAction(QStringLiteral("撤销"), [this, deleted] {
        // Asked when the button is pressed, not when the notice appears: another account may have
        // signed in meanwhile.
        if (!refuse_when_read_only()) {
            controller->undo_delete(deleted);
        }
    });
}

// The text is made here, at the edge, from the failure's value.
void MainWindow::on_failed(const Request &failed, const ApiFailure &failure) {
    // A reload that follows a change can fail although the change went through. Showing that as a
    // plain error would invite the user to repeat the change, so the message reports both results.
    if (failed.kind == RequestController::Kind::Query && failed.after_change) {
        // The change stands; only the list shown is behind.
        const QString done = failed.undo ? QStringLiteral("已撤销删除，插件已重新添加")
                                         : QStringLiteral("操作已成功完成");
        show_quick_tip(this, QStringLiteral("刷新列表失败"),
                       done +
                           QStringLiteral("，但随后刷新列表时出错，列表可能不是最新的。"
                                          "请稍后按 F5 刷新。\n") +
                           error_text(failure));
        return;
    }
    handle_error(error_text(failure));
}

void MainWindow::handle_error(const QString &error_message) {
    show_quick_tip(this, QStringLiteral("API 错误"),
                   QStringLiteral("与服务器通信时发生错误:\n") + error_message);
}

// Without a record the result is sent as an add, with one as an update of it. `input`, when given,
// puts back what the user had typed before. The call blocks until the dialog ends, so a caller may
// pass the address of a local.
void MainWindow::run_editor(const std::optional<ExtensionRecord> &record,
                            const ExtensionRecord *input) {
    // Dialogs live on the heap and are watched: the window may close while one runs.
    QPointer<ExtensionDialog> dialog =
        new ExtensionDialog(record ? std::optional(record->to_map()) : std::nullopt, this);
    if (input != nullptr) {
        dialog->restore_input(*input);
    }
    // The pointer is tested after exec() returns, because closing the window may have destroyed
    // the dialog during the call. Deleting through a pointer that has become null does nothing.
    const bool accepted = dialog->exec() == QDialog::Accepted && dialog;
    if (!accepted) {
        delete dialog;
        return;
    }
    // Read before the dialog is deleted, since the form's fields go with it.
    const ExtensionRecord entered = dialog->input();
    delete dialog;
    if (record) {
        controller->update(*record, entered);
    } else {
        controller->add(entered);
    }
}

void MainWindow::on_add() {
    if (refuse_when_read_only()) {
        return;
    }
    run_editor(std::nullopt, nullptr);
}

void MainWindow::on_edit(const QModelIndex &index) {
    if (refuse_when_read_only()) {
        return;
    }
    // A copy: a reload while the dialog is open changes neither it nor the ID sent.
    run_editor(ExtensionRecord::from_map(index.data(Qt::UserRole).toMap()), nullptr);
}

void MainWindow::on_delete() {
    if (refuse_when_read_only()) {
        return;
    }
    QList<QVariantMap> selected;
    // A selected row gives one index for each of its columns, hence the filter on the ID column
    // below.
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
    // The table allows a single selected row, so the first is the one. The record is copied before
    // the question is asked; a reload while the box is open cannot change which entry is deleted.
    const ExtensionRecord record = ExtensionRecord::from_map(selected.first());
    const QString question = QStringLiteral("你确定要删除插件【%1】吗？").arg(record.name);
    // A true result leaves without deleting; a false one goes on to the removal.
    if (accept_warning(this, true, QStringLiteral("警告"), question)) {
        return;
    }
    controller->remove(record);
}

namespace {

// Where the save dialog opens: the folder of the last export while it is still there, else
// the Documents folder, else home; never the program's working folder.
QString export_folder(const QString &last) {
    for (const QString &folder :
         {last, QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation)}) {
        // Covers a location the platform does not provide, which comes as an empty string, and a
        // folder that has been deleted since the last export.
        if (!folder.isEmpty() && QFileInfo(folder).isDir()) {
            return folder;
        }
    }
    return QDir::homePath();
}

} // namespace

QString MainWindow::ask_export_path(const QString &suggested) {
    // On the heap and watched: the window may close while the dialog runs.
    QPointer<QFileDialog> dialog = new QFileDialog(this, QStringLiteral("导出为 CSV"), suggested,
                                                   QStringLiteral("CSV 文件 (*.csv)"));
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    // Added when the user types a name without a suffix: "list" is saved as "list.csv".
    dialog->setDefaultSuffix(QStringLiteral("csv"));
    // Qt's own dialog (where the platform has none) wears the theme, set on it so that its
    // views and buttons follow it too, whatever palettes a platform theme gives their classes.
    // A native dialog keeps the platform's look.
    dialog->setPalette(fluent::widgetPalette());
    const bool accepted = dialog->exec() == QDialog::Accepted && dialog;
    // An empty path stands for both a cancelled dialog and one that vanished with the window, so
    // on_export() needs one test for the two.
    const QString path = accepted ? dialog->selectedFiles().value(0) : QString();
    delete dialog;
    return path;
}

void MainWindow::on_export() {
    if (closing()) {
        return;
    }
    const QString suggested =
        QDir(export_folder(state->last_export_folder()))
            .filePath(QStringLiteral("插件列表-%1.csv")
                          .arg(QDate::currentDate().toString(QStringLiteral("yyyyMMdd"))));
    // When choose_export_path is set it answers in place of the dialog, with the same meaning: an
    // empty path cancels the export.
    const QString path =
        choose_export_path ? choose_export_path(suggested) : ask_export_path(suggested);
    if (path.isEmpty()) {
        return;
    }
    // The table never changes and the row order is a copy, so the file is written off the GUI
    // thread while the list stays usable.
    const RecordTableRef table = main_interface->ext_model->table_ref();
    // Row numbers of the source table as the proxy presents them, so the file follows the filter
    // in force when the export began.
    std::vector<int> rows = main_interface->fil_model->source_rows();
    const QStringList headings = main_interface->ext_model->headers;
    // Made on the GUI thread and merely carried along by the job. It is tested back on the GUI
    // thread, where the window cannot be destroyed between the test and the call.
    QPointer<MainWindow> self(this);
    // The job works on its own copies and touches neither the window nor the models, which belong
    // to the GUI thread.
    QThreadPool::globalInstance()->start([self, table, rows = std::move(rows), headings, path] {
        const QByteArray bytes = csv_of(*table, rows, headings);
        QSaveFile file(path);
        QString failure;
        // QSaveFile writes to a temporary file and puts it in place at commit(), so a failure at
        // any of the three steps leaves an existing file as it was. A short write counts as a
        // failure too.
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() ||
            !file.commit()) {
            failure = file.errorString();
        }
        // Posted to the application object, which outlasts the window; the window itself may be
        // gone by the time the file is written.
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
    if (closing()) {
        return;
    }
    if (failure.isEmpty()) {
        // Remembered after a successful export, so a folder that could not be written to is not
        // offered next time.
        state->set_last_export_folder(QFileInfo(path).absolutePath());
        fluent::Notice::success(
            QString(),
            QStringLiteral("已导出 %1 个插件到 %2。").arg(rows).arg(QFileInfo(path).fileName()),
            4000, fluent::NoticePosition::BottomRight, this);
        return;
    }
    // The system's reason is often in English: it goes on the box's quieter technical line.
    show_quick_tip(this, QStringLiteral("导出失败"),
                   QStringLiteral("无法写入文件 %1。\n").arg(QDir::toNativeSeparators(path)) +
                       technical_heading + failure);
}

// --- Accounts, revisions and history, on a service that offers them --------------------------

bool MainWindow::offers(std::string_view feature) const {
    return controller->offers(feature);
}

// With nobody signed in the map is empty, the role reads as an empty string, and the result is
// false: a service without accounts can be edited.
bool MainWindow::read_only() const {
    return signed_in_account.value(QStringLiteral("role")).toString() == QStringLiteral("reader");
}

// Returns true, after telling the user, when the action must not go on. The handlers ask it
// themselves because shortcuts and double clicks reach them without passing through the disabled
// buttons.
bool MainWindow::refuse_when_read_only() {
    if (!read_only()) {
        return false;
    }
    fluent::Notice::information(QString(), QStringLiteral("当前账号只能查看"), 2500,
                                fluent::NoticePosition::BottomRight, this);
    return true;
}

void MainWindow::apply_features(const QStringList &) {
    // A feed started for an earlier list would go on asking a service that does not offer changes,
    // so it is stopped here and not left to the next reload.
    if (!offers(protocol::feature::changes)) {
        tell_feed([f = feed.get()] { f->stop(); });
    }
    if (!offers(protocol::feature::accounts)) {
        apply_account({});
    }
}

// Brings the buttons, their tooltips and the side bar in line with `info`; an empty map means
// nobody is signed in. It may be called again with the same account, because the side bar's item
// is added when missing and otherwise just updated.
void MainWindow::apply_account(const QVariantMap &info) {
    signed_in_account = info;
    const bool viewer = read_only();
    const QString only_view = QStringLiteral("当前账号只能查看");
    main_interface->pbn_add->setEnabled(!viewer);
    main_interface->pbn_delete->setEnabled(!viewer);
    main_interface->pbn_add->setToolTip(viewer ? only_view : QStringLiteral("添加插件 (Ctrl+N)"));
    main_interface->pbn_delete->setToolTip(viewer ? only_view
                                                  : QStringLiteral("删除选中的插件 (Delete)"));
    const QString user = info.value(QStringLiteral("user")).toString();
    // A user name alone is not enough: with "open" set in the answer, the account is not shown as
    // signed in.
    const bool signed_in = !user.isEmpty() && !info.value(QStringLiteral("open")).toBool();
    // The side bar names the account only while someone is signed in; a service without
    // accounts leaves the bar as it always was.
    if (!signed_in && account_item != nullptr) {
        navigationBar()->removeItem(account_item);
        // Deferred because the signal that leads here can arrive while the item's own click
        // handler is still running its menu.
        account_item->deleteLater();
        account_item = nullptr;
    }
    if (signed_in && account_item == nullptr) {
        add_account_item();
    }
    if (signed_in) {
        const QString role = info.value(QStringLiteral("role")).toString();
        const QString role_text = role == QStringLiteral("admin")    ? QStringLiteral("管理员")
                                  : role == QStringLiteral("editor") ? QStringLiteral("编辑")
                                                                     : QStringLiteral("只读");
        // The account menu takes its first line from this tooltip, so a change of wording here
        // shows there as well.
        account_item->setToolTip(QStringLiteral("%1（%2）").arg(user, role_text));
        account_item->setAccessibleDescription(account_item->toolTip());
    }
}

void MainWindow::add_account_item() {
    account_item = new fluent::NavigationItem(fluent::icon(fluent::Icon::Account),
                                              QStringLiteral("账号"), QIcon(), this);
    account_item->setObjectName(QStringLiteral("account"));
    account_item->setAccessibleName(QStringLiteral("账号"));
    navigationBar()->addItem(account_item, fluent::NavigationPosition::Bottom);
    connect(account_item, &QAbstractButton::clicked, this, [this] {
        QPointer<fluent::Menu> menu = new fluent::Menu(this);
        QAction *who = menu->addAction(account_item->toolTip());
        // The first line tells who is signed in and cannot be chosen.
        who->setEnabled(false);
        menu->addSeparator();
        QAction *out = menu->addAction(QStringLiteral("退出登录"));
        QAction *chosen = menu->exec(account_item->mapToGlobal(QPoint(account_item->width(), 0)));
        // The actions are deleted along with the menu. The comparison below uses their addresses
        // and must not look inside them. A dismissed menu returns null, which matches no action.
        delete menu;
        if (chosen == out) {
            sign_out();
        }
    });
}

// Runs one dialog for as many requests as wait for a sign-in. The member sign_in_dialog lets the
// success and failure handlers reach the dialog while exec() is running, and stops a second one
// from opening.
void MainWindow::ask_sign_in() {
    if (sign_in_dialog) {
        return; // already asking: the request waits with the others
    }
    QPointer<SignInDialog> dialog = new SignInDialog(this);
    sign_in_dialog = dialog;
    dialog->set_remember_available(keyring_available, keyring_why);
    // Hands the attempt to the controller and returns at once. The dialog stays open meanwhile, so
    // a wrong password is reported in it and the user can try again.
    dialog->submit = [this](const QString &user, const QString &password, bool remember) {
        controller->sign_in(user, password, remember);
    };
    const bool accepted = dialog->exec() == QDialog::Accepted && dialog;
    delete dialog;
    // Reported for a cancelled dialog as well as an accepted one, because the controller holds
    // requests that wait for the outcome.
    controller->sign_in_ended(accepted);
}

void MainWindow::on_signed_in(const QVariantMap &account, const QByteArray &cookies,
                              bool remember) {
    apply_account(account);
    // `remembered` is null when the window was made without remembering sign-ins; the user's wish
    // then has nowhere to go.
    if (remember && remembered != nullptr) {
        remembered->save(cookies);
    }
    tell_feed([f = feed.get(), cookies] { f->use_cookies(cookies); });
    // Told last, when the window and the feed already have the new account.
    if (sign_in_dialog) {
        sign_in_dialog->signed_in();
    }
}

void MainWindow::sign_out() {
    // Comes before the request, so the stored session is given up whatever the service answers.
    if (remembered != nullptr) {
        remembered->forget();
    }
    controller->sign_out();
}

void MainWindow::on_conflict(const Request &failed, const QVariantMap &current) {
    if (failed.kind == RequestController::Kind::Update) {
        resolve_update_conflict(failed, current);
    } else {
        resolve_delete_conflict(failed, current);
    }
}

// `current` is the entry as the service has it now, and failed.input is what the user wanted to
// save. The dialog sets the two side by side, and its choice decides which of them goes on.
void MainWindow::resolve_update_conflict(const Request &failed, const QVariantMap &current) {
    QPointer<ConflictDialog> dialog = new ConflictDialog(failed.input.update_payload(), current,
                                                         ConflictDialog::Mode::Update, this);
    dialog->exec();
    // A dialog that vanished leaves no choice to read, so a value is filled in; if the window is
    // closing, the check below returns before it is used.
    const ConflictDialog::Choice choice =
        dialog ? dialog->choice() : ConflictDialog::Choice::BackToEditor;
    delete dialog;
    if (closing()) {
        return;
    }
    const ExtensionRecord theirs = ExtensionRecord::from_map(current);
    switch (choice) {
    case ConflictDialog::Choice::Overwrite:
        controller->update(theirs, failed.input); // against the revision now there
        break;
    case ConflictDialog::Choice::TakeTheirs:
        // Nothing is sent: the reload brings the other version in, and this ID makes it the
        // selected row.
        focus_after_reload = theirs.id;
        request_query();
        break;
    default:
        // Asked for before the editor opens, since run_editor() blocks until the user is done; the
        // list can refresh behind it. The editor starts from the service's version, so the next
        // save is checked against that one, and shows the user's own input on top.
        request_query();
        run_editor(theirs, &failed.input);
        break;
    }
}

void MainWindow::resolve_delete_conflict(const Request &failed, const QVariantMap &current) {
    QPointer<ConflictDialog> dialog =
        new ConflictDialog(failed.record.to_map(), current, ConflictDialog::Mode::Delete, this);
    dialog->exec();
    // Any other answer, or a dialog that is gone, counts as no. The entry is then kept and the
    // list is reloaded to show its present state.
    const bool again = dialog && dialog->choice() == ConflictDialog::Choice::DeleteAnyway;
    delete dialog;
    if (closing()) {
        return;
    }
    if (again) {
        // Built from `current` and not from the failed request, whose outdated record is what led
        // to the conflict.
        controller->remove(ExtensionRecord::from_map(current));
    } else {
        request_query();
    }
}

void MainWindow::offer_add_again(const Request &failed) {
    QPointer<fluent::MessageBox> box = new fluent::MessageBox(
        QStringLiteral("此插件已被删除"),
        QStringLiteral("你编辑期间，其他人删除了这个插件。可以用你的修改重新添加它。"), this);
    box->yesButton()->setText(QStringLiteral("重新添加"));
    const bool again = box->exec() == QDialog::Accepted && box;
    delete box;
    if (closing()) {
        return;
    }
    // The deleted entry is still in the list shown, so the reload is wanted whichever answer was
    // given, and before the editor blocks.
    request_query();
    if (again) {
        ExtensionRecord input = failed.input;
        // The new entry takes the ID of the one that was deleted. The rest is the user's edit, and
        // passing no record to run_editor() makes it an add.
        input.id = failed.record.id;
        run_editor(std::nullopt, &input);
    }
}

void MainWindow::on_history() {
    const QModelIndex index = selected_row();
    if (!index.isValid() || !offers(protocol::feature::history)) {
        return;
    }
    const ExtensionRecord record = ExtensionRecord::from_map(index.data(Qt::UserRole).toMap());
    // A member and not a local, because answers arrive through the constructor's handlers, which
    // compare their ID with this one.
    history_id = record.id;
    QPointer<HistoryDialog> dialog = new HistoryDialog(history_id, record.name, this);
    history_dialog = dialog;
    connect(dialog, &HistoryDialog::more_wanted, this,
            [this](qlonglong before) { controller->history(history_id, before); });
    QVariantMap restore;
    // Capturing a local by reference holds here because the dialog, the sender, is deleted before
    // this function returns.
    connect(dialog, &HistoryDialog::restore_requested, this,
            [&restore](const QVariantMap &values) { restore = values; });
    // Asked for before exec(); the answer is delivered by the event loop that exec() runs, when
    // history_dialog is already set.
    controller->history(history_id);
    dialog->exec();
    delete dialog;
    // An empty map means the dialog was closed without a choice. The role is checked last, so the
    // notice for viewers appears when there was something to put back and not at each close.
    if (closing() || restore.isEmpty() || refuse_when_read_only()) {
        return;
    }
    // An ordinary update with the old values, against the revision the list shows.
    controller->update(record, ExtensionRecord::from_map(restore));
}

// Searches the source table, so an entry that the filter hides is found too. It then has no row in
// the proxy, and the selection is left as it is. The same goes for an ID that is not in the table.
void MainWindow::select_entry(const QString &id) {
    const RecordTable &table = main_interface->ext_model->table();
    const QByteArray utf8 = id.toUtf8();
    // Points into `utf8`, which must live as long as the loop.
    const std::string_view wanted(utf8.constData(), std::size_t(utf8.size()));
    for (int row = 0; row < table.size(); ++row) {
        // Compared as stored, with no record built: a million rows take milliseconds.
        const std::optional<std::string_view> text = table.utf8_text(row, id_column);
        // A cell that offers no UTF-8 view is compared through its display text instead, which is
        // slower but gives the same answer.
        const bool same = text ? *text == wanted : table.display(row, id_column).toString() == id;
        if (!same) {
            continue;
        }
        // The table shows the proxy's rows. With a filter or a sort, source row 5 may be the
        // table's row 0, so the index must be mapped before the view gets it.
        const QModelIndex shown = main_interface->fil_model->mapFromSource(
            main_interface->ext_model->index(row, id_column));
        if (shown.isValid()) {
            main_interface->tbv_m->selectRow(shown.row());
            main_interface->tbv_m->scrollTo(shown);
        }
        return;
    }
}

// --- The keyboard and the row menu ------------------------------------------------------------

void MainWindow::install_shortcuts() {
    using Slot = void (MainWindow::*)();
    // Binds a key to a slot within a scope, either the whole window or the table. Whether the key
    // is blocked is asked at each press, not when it is bound.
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
    // Qt has separate keys for the main Return and the keypad's Enter, so both are bound.
    add(QKeySequence(Qt::Key_Enter), table, &MainWindow::edit_selected);
    add(QKeySequence(Qt::Key_F2), table, &MainWindow::edit_selected);
    add(QKeySequence(Qt::CTRL | Qt::Key_H), this, &MainWindow::on_history);

    // apply_account() sets the tooltips of the add and delete buttons again with the same words,
    // so a changed key or text must be changed in both places.
    main_interface->pbn_refresh->setToolTip(QStringLiteral("刷新列表 (F5 或 Ctrl+R)"));
    main_interface->pbn_add->setToolTip(QStringLiteral("添加插件 (Ctrl+N)"));
    main_interface->pbn_delete->setToolTip(QStringLiteral("删除选中的插件 (Delete)"));
    main_interface->lne_search->setToolTip(QStringLiteral("搜索 (Ctrl+F)，Esc 清除"));
    main_interface->pbn_export->setToolTip(QStringLiteral("导出为 CSV…"));
}

// While a dialog, a message box, a menu or another overlay is open, the keys are its own.
bool MainWindow::shortcuts_blocked() const {
    if (closing() || QApplication::activeModalWidget() != nullptr ||
        QApplication::activePopupWidget() != nullptr) {
        return true;
    }
    // Overlays drawn inside the window may be neither the active modal widget nor the active
    // popup, so they are looked for among the window's children. A hidden one does not block the
    // keys.
    const auto any_visible = [](const auto &widgets) {
        return std::any_of(widgets.begin(), widgets.end(),
                           [](const QWidget *w) { return w->isVisible(); });
    };
    return any_visible(findChildren<QDialog *>()) || any_visible(findChildren<fluent::Menu *>());
}

void MainWindow::focus_search() {
    // A field on a page that is not shown cannot take the focus, so the list page comes first.
    // Selecting the old text lets the next key replace it.
    switchTo(main_interface);
    main_interface->lne_search->setFocus(Qt::ShortcutFocusReason);
    main_interface->lne_search->selectAll();
}

// The index belongs to the proxy model, as the view's indexes do, and stands in the ID column. It
// is invalid when no row is selected.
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
    // on_delete() and on_history() read the selection and not this index, so selecting the row
    // makes them act on the entry the menu was opened for.
    if (index.isValid()) {
        view->selectRow(index.row()); // the menu acts on the row under the mouse
    }
    // Copied before the menu runs, so the copy commands give the ID and name of the row that was
    // clicked even if the list is reloaded while the menu is open.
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
    // Stays null when the service offers no history. A dismissed menu returns null as well, so the
    // last branch below tests `chosen` for null first; without that, dismissing the menu would
    // count as choosing the history.
    QAction *history = nullptr;
    if (offers(protocol::feature::history)) {
        history = menu->addAction(fluent::icon(fluent::Icon::History), QStringLiteral("历史记录…"));
        history->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_H));
    }
    for (QAction *row_action : {edit, remove, copy_id, copy_name, history}) {
        if (row_action != nullptr) {
            // The window's own shortcuts already bind these keys. A second binding in reach would
            // make them ambiguous, and Qt then fires neither as activated.
            row_action->setShortcutContext(Qt::WidgetShortcut); // shown, not bound
            // Off the rows the export is all that remains to choose, as it concerns the whole
            // list.
            row_action->setEnabled(index.isValid());
        }
    }
    // Comes after the loop above, which would otherwise enable these two again for a valid row.
    if (read_only()) {
        for (QAction *change : {edit, remove}) {
            change->setEnabled(false);
            change->setToolTip(QStringLiteral("当前账号只能查看"));
        }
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
    } else if (chosen != nullptr && chosen == history) {
        on_history();
    }
}

template <typename Call> void MainWindow::tell_feed(Call call) {
    // Called straight from this thread, unlike the call itself, which is queued and runs later on
    // the feed's thread. Callers therefore capture values and the feed's pointer, never references
    // to their own locals.
    feed->interrupt(); // the request it holds open would keep the call waiting
    QMetaObject::invokeMethod(feed.get(), std::move(call), Qt::QueuedConnection);
}

void MainWindow::follow_list() {
    // Taken once, with -1 left behind. If the next list arrives without a revision, the feed is
    // stopped and does not follow the new list from an old number.
    const qint64 revision = std::exchange(list_revision, -1);
    if (!offers(protocol::feature::changes) || revision < 0) {
        tell_feed([f = feed.get()] { f->stop(); });
        return;
    }
    // The table and the revision go over together, because the patches the feed builds start from
    // exactly this pair.
    tell_feed([f = feed.get(), table = main_interface->ext_model->table_ref(), revision] {
        f->follow(table, revision);
    });
}

// Callers check closing() first, so this runs once. The feed's stop and quit are posted before the
// worker is shut down, so the feed's thread can wind down during the worker's grace period. The
// wait comes last; after it the feed's thread is finished and its objects can be destroyed.
void MainWindow::stop_worker() {
    tell_feed([f = feed.get(), t = feed_thread.get()] {
        f->stop();
        t->quit();
    });
    controller->shut_down(thread.get(), close_grace_ms);
    feed_thread->wait();
}

void MainWindow::showEvent(QShowEvent *event) {
    NavigationWindow::showEvent(event);
    // The fit is made at the first show alone; after that the window stays where the user puts it.
    if (std::exchange(frame_fitted, true)) {
        return;
    }
    // Put off until the event loop runs again, because the frame's real size is known once the
    // window is on screen.
    QTimer::singleShot(0, this, [this] {
        const QScreen *on = screen();
        // The system sets the size of a maximized or full-screen window, and a resize here would
        // work against it.
        if (on == nullptr || isMaximized() || isFullScreen()) {
            return;
        }
        const QRect area = on->availableGeometry();
        const QRect framed = frameGeometry();
        if (area.contains(framed)) {
            return;
        }
        const QRect inner = geometry();
        // The frame is the gap between the outer and inner rectangles on each side: an outer left
        // edge at 100 and an inner one at 108 give a left margin of 8.
        const QMargins frame(inner.left() - framed.left(), inner.top() - framed.top(),
                             framed.right() - inner.right(), framed.bottom() - inner.bottom());
        const QRect placed = start_geometry(area, size(), frame);
        // The minimum size wins over the fit: with a minimum width of 900 and room for 800, the
        // window stays 900 wide and reaches beyond the area.
        resize(placed.size().expandedTo(minimumSize()));
        move(placed.topLeft());
    });
}

void MainWindow::closeEvent(QCloseEvent *event) {
    // A window can receive more than one close event; the threads are stopped at the first.
    if (!closing()) {
        stop_worker();
    }
    NavigationWindow::closeEvent(event);
}

#pragma once

#include "common/api_worker.h"
#include "common/request_controller.h"

#include "fluent/navigation_window.h"

#include <QMargins>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QSize>

#include <functional>
#include <memory>
#include <optional>

class AppState;
class ChangeFeed;
class Config;
class HistoryDialog;
class MainInterface;
class QThread;
class RememberedSession;
class SettingsInterface;
class SignInDialog;

namespace fluent {
class NavigationItem;
}

// Where a window of size `window` goes on a first screen whose available area has size
// `available`: centred by integer halves. The area's own position is not taken into account,
// and a window larger than the area gets a negative coordinate.
QPoint centered_position(const QSize &available, const QSize &window);

// Where the window goes at start, and how large it is: centred as above when it fits the
// available area with its frame (the title bar and borders, `frame` around the window's own
// area); otherwise shrunk so that the framed window fills that area, and placed at its
// top-left corner, so that the title bar is always within reach. The place is the frame's
// top-left corner, as QWidget::move() takes it; the size is the window's own.
QRect start_geometry(const QRect &available, const QSize &window, const QMargins &frame = {});

// The one window: the extension list page, the settings page, the worker thread and the
// ApiWorker on it. Theme, accent colour and page-switch animation come from the settings store
// while it is built; the pages get the same store. Requests and their answers go through
// `controller`; the window shows what it says and runs the dialogs.
class MainWindow : public fluent::NavigationWindow {
    Q_OBJECT
public:
    // `worker_options` points the worker elsewhere than the built-in service (tests);
    // `settings` is the store the window and its pages read (cfg() when none is given);
    // `remember_sign_in` lets a sign-in be kept in the system keyring (off in tests, which
    // must not touch the user's keyring).
    MainWindow(const QString &title, int width, int height,
               ApiWorker::Options worker_options = ApiWorker::Options(), Config *settings = nullptr,
               bool remember_sign_in = false);
    ~MainWindow() override;

    MainInterface *main_interface = nullptr;
    // The settings page is built on its first visit (the first frame does not show it):
    // until then `settings_interface` is null and its place in the navigation is
    // `settings_holder`. settings_page() builds it when needed.
    SettingsInterface *settings_interface = nullptr;
    QWidget *settings_holder = nullptr;
    SettingsInterface *settings_page();
    // Declared in this order so that the worker goes before its thread.
    std::unique_ptr<QThread> thread;
    std::unique_ptr<ApiWorker> worker;
    // Every request goes through it: order, busy count, retries, undo, the closing guard.
    std::unique_ptr<RequestController> controller;
    // Keeps the list current on a service that offers its changes, on a thread of its own.
    std::unique_ptr<QThread> feed_thread;
    std::unique_ptr<ChangeFeed> feed;

    // Where "导出为 CSV…" writes: asked of the user by a save dialog unless replaced (tests).
    // An empty answer cancels. `suggested` is a file name in the folder the dialog opens in:
    // the last export's, else Documents, else home.
    std::function<QString(const QString &suggested)> choose_export_path;

    // Requests handed over and not yet answered.
    int pending_requests() const { return controller->pending_requests(); }

    // How long closing waits for the requests handed over before the one under way is
    // aborted.
    static constexpr int close_grace_ms = 3000;

    // Who is signed in, as the service said ("user", "role", "open"); empty when unknown or
    // when the service has no accounts.
    const QVariantMap &account() const { return signed_in_account; }
    // Signed in as a reader: adding, editing and deleting are off everywhere.
    bool read_only() const;
    // The side bar's account entry, there only while someone is signed in.
    fluent::NavigationItem *account_item = nullptr;

public slots:
    // The notice of a change that went through (the controller hands the reload over).
    void handle_operation_finished(const QVariantMap &result);
    // The message of a failed request, worded by error_text().
    void handle_error(const QString &error_message);

    // The record commands: add through the editor, edit the double-clicked row, delete the
    // selected row after a confirmation. Each hands at most one request to the worker.
    void on_add();
    void on_edit(const QModelIndex &index);
    void on_delete();
    // Writes the rows as shown (filter, search and sort applied) to a CSV file.
    void on_export();
    // The selected entry's history, on a service that keeps one.
    void on_history();
    void sign_out();

protected:
    void closeEvent(QCloseEvent *event) override;
    // Once shown, the frame is known: a framed window that sticks out of the screen's
    // available area is fitted into it.
    void showEvent(QShowEvent *event) override;

private:
    using Request = RequestController::Request;

    void request_query();
    // The controller's answers, shown.
    void on_list_read(const RecordTableRef &table);
    void on_changed(const Request &done, const QVariantMap &result);
    void on_failed(const Request &failed, const ApiFailure &failure);
    void on_conflict(const Request &failed, const QVariantMap &current);
    void on_signed_in(const QVariantMap &account, const QByteArray &cookies, bool remember);
    // Runs the editor, on `record` (edit) or none (add), with `input` put back when given,
    // and hands over the request that an accepted dialog asks for.
    void run_editor(const std::optional<ExtensionRecord> &record, const ExtensionRecord *input);
    bool closing() const { return controller->closing(); }
    void stop_worker();
    // The keyboard and the row menu.
    void install_shortcuts();
    void focus_search();
    bool shortcuts_blocked() const;
    void edit_selected();
    void show_row_menu(const QPoint &pos);
    QModelIndex selected_row() const;
    // After a delete: the notice that offers to add the record back.
    void offer_undo(const ExtensionRecord &deleted);
    void export_finished(const QString &path, int rows, const QString &failure);
    QString ask_export_path(const QString &suggested);
    // Beside the settings file (in memory only when the store has no file): the folder of the
    // last export.
    std::unique_ptr<AppState> state;
    void ask_sign_in();
    void resolve_update_conflict(const Request &failed, const QVariantMap &current);
    void resolve_delete_conflict(const Request &failed, const QVariantMap &current);
    void offer_add_again(const Request &failed);
    void apply_account(const QVariantMap &info);
    void add_account_item();
    void apply_features(const QStringList &features);
    bool offers(std::string_view feature) const;
    // After a reload: the entry just added, edited or restored is selected and in view.
    void select_entry(const QString &id);
    bool refuse_when_read_only();
    // The feed follows the list just read, or nothing on a service without changes.
    void follow_list();
    template <typename Call> void tell_feed(Call call);

    QVariantMap signed_in_account;
    QPointer<SignInDialog> sign_in_dialog;
    QPointer<HistoryDialog> history_dialog;
    QString history_id;
    QString focus_after_reload;              // the ID to select when the next list arrives
    RememberedSession *remembered = nullptr; // null: sign-ins are not kept
    bool keyring_available = false;
    bool first_query_sent = false;
    bool frame_fitted = false; // the first show has checked the framed window against the screen
    qint64 list_revision = -1; // of the list arriving now, on a service that keeps revisions
    // How long the first list waits for the keyring's answer.
    static constexpr int keyring_patience_ms = 2000;
    QString keyring_why = QStringLiteral("未找到系统密钥环，无法记住登录。");
    Config *store = nullptr; // the settings the window and its pages read
};

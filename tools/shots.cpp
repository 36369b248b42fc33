// Renders the client's pages, dialogs and boxes in both themes, offscreen, against an
// in-process peer with a small register, to be looked at (scripts/screenshots).
// Usage: brenmoor-shots OUTPUT_FOLDER

#include "common/app_font.h"
#include "common/chinese_texts.h"
#include "common/config.h"
#include "components/conflict_dialog.h"
#include "components/ext_dialog.h"
#include "components/history_dialog.h"
#include "components/main_interface.h"
#include "components/settings_interface.h"
#include "components/sign_in_dialog.h"
#include "window_fixture.h"

#include "fluent/color_setting_card.h"
#include "fluent/combo_box.h"
#include "fluent/line_edit.h"
#include "fluent/menu.h"
#include "fluent/message_box.h"
#include "fluent/motion.h"
#include "fluent/navigation_window.h"
#include "fluent/notice.h"
#include "fluent/options_setting_card.h"
#include "fluent/push_button.h"
#include "fluent/search_line_edit.h"
#include "fluent/switch_setting_card.h"
#include "fluent/table_view.h"
#include "fluent/theme.h"
#include "fluent/toggle_switch.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QHelpEvent>
#include <QPainter>
#include <QPushButton>
#include <QTimer>
#include <QToolTip>

#include <curl/curl.h>

#include <cstdio>
#include <functional>

namespace {

// Runs the event loop until `done` holds; false after 15 s.
bool wait_until(const std::function<bool()> &done) {
    QElapsedTimer timer;
    timer.start();
    // The condition is tested before any events are processed, so one that already holds returns
    // at once.
    while (!done()) {
        if (timer.elapsed() > 15000) {
            return false;
        }
        // Returns when nothing is pending or after about 20 ms, so the time limit is still checked
        // while events keep pouring in.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// Lets pending layouts and paints happen before a picture is taken.
void settle() {
    // One round can post events for the next, as when a layout change asks for a repaint, so a
    // single pass would not be enough.
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::processEvents();
    }
}

// Covers the marks 1, 0, -1 and -2, with and without notes. main() looks up com.vestrel.pdf-export
// by its ID and expects one of its searches to match a single entry, so changes here must keep
// both true.
QVariantList sample_register() {
    using windowtest::record;
    return {
        record("com.vestrel.pdf-export", "PDF 导出", 1, "2025-10-19T12:00:00",
               "由内部团队维护，已签名。"),
        record("org.example.clipboard-sync", "剪贴板同步", 0, "2025-09-02T08:30:00",
               "等待第二次审核"),
        record("net.unknown.miner", "系统加速器", -1, "2025-08-15T23:10:00",
               "含挖矿代码，已拒绝。"),
        record("io.github.markdown-preview", "Markdown Preview", 1, "2025-07-30T14:45:00"),
        record("cn.demo.weather", "天气小组件", -2, "2025-06-11T03:05:00"),
        record("com.acme.password-vault", "密码保险箱", 0, "2025-05-20T18:20:00",
               "依赖已过期的加密库"),
        record("org.tools.screenshot", "截图工具", 1, "2025-04-02T09:00:00"),
        record("dev.sample.theme-pack", "主题包 2", -2, "2025-03-09T07:00:00"),
    };
}

// The user's edit and the service's current record of the conflict views: every field differs
// but the name, and the notes run over several lines.
QVariantMap conflict_mine(bool update) {
    // A delete carries the whole record as the user last saw it, while an update carries just the
    // three editable fields.
    if (!update) {
        return windowtest::record("com.vestrel.pdf-export", "PDF 导出", 1, "2025-10-19T12:00:00",
                                  "由内部团队维护，已签名。");
    }
    return {{"NAME", "PDF 导出"},
            {"SAFE", 1},
            {"NOTES", "由内部团队维护，已签名。\n第二次审核通过（2025-10-20）。"}};
}

QVariantMap conflict_theirs() {
    // The last line of the notes contains markup, so the picture reveals whether the dialog shows
    // it as plain text.
    QVariantMap theirs = windowtest::record(
        "com.vestrel.pdf-export", "PDF 导出", -1, "2025-10-21T09:15:00Z",
        "签名证书已被吊销，暂停使用。\n等待维护者重新签名后再审核。\n<b>不是标记</b>");
    // Added by hand because windowtest::record() makes no REVISION field.
    theirs.insert("REVISION", 8);
    return theirs;
}

// A first page of an entry's history, newest first: an update of each kind, a delete and
// the add, with more to come.
QVariantMap history_page() {
    // Four successive states of one entry. Besides the date, v2 changes the name, v3 the mark from
    // 0 to 1 and the notes, and v4 the mark from 1 to -1 and the notes.
    const QVariantMap v1 =
        windowtest::record("com.vestrel.pdf-export", "PDF Export", 0, "2025-03-01T10:00:00Z", "");
    const QVariantMap v2 =
        windowtest::record("com.vestrel.pdf-export", "PDF 导出", 0, "2025-04-02T11:00:00Z", "");
    const QVariantMap v3 =
        windowtest::record("com.vestrel.pdf-export", "PDF 导出", 1, "2025-07-15T16:30:00Z",
                           "由内部团队维护，已签名。\n第二次审核通过。");
    const QVariantMap v4 = windowtest::record("com.vestrel.pdf-export", "PDF 导出", -1,
                                              "2025-10-19T12:00:00Z", "签名证书已被吊销");
    // An invalid QVariant stands for a missing side: an add has no state before it and a delete
    // has none after it.
    auto entry = [](int seq, const char *time, const char *account, const char *operation,
                    const QVariant &before, const QVariant &after) {
        return QVariantMap{{"seq", seq},         {"time", time},
                           {"account", account}, {"operation", operation},
                           {"before", before},   {"after", after}};
    };
    // Sequence numbers fall from 41 to 3. The entry deleted at 36 comes back at 37 with the same
    // state, v3, so the chain of versions stays consistent.
    const QVariantList items{
        entry(41, "2025-10-19T12:00:00Z", "li.wei", "update", v3, v4),
        entry(37, "2025-09-01T08:00:00Z", "admin", "add", QVariant(), v3),
        entry(36, "2025-08-31T22:10:00Z", "zhang.min", "delete", v3, QVariant()),
        entry(30, "2025-07-15T16:30:00Z", "li.wei", "update", v2, v3),
        entry(12, "2025-04-02T11:00:00Z", "zhang.min", "update", v1, v2),
        entry(3, "2025-03-01T10:00:00Z", "admin", "add", QVariant(), v1),
    };
    // The value of "next" equals the seq of the oldest item on this page, so keep the two in step
    // when items change.
    return {{"items", items}, {"more", true}, {"next", 3}};
}

// Writes pictures into one folder. The theme is part of the file name, so the dark pass does not
// overwrite the light one.
class Shots {
public:
    explicit Shots(const QString &folder)
        : out(folder) {}

    // The window as the screen shows it: with the pop-ups (menus, tool tips) open over it.
    bool save(QWidget *window, const QString &name, bool dark) {
        // Taken first: pop-ups may close while events are let through.
        QList<std::pair<QPoint, QPixmap>> popups;
        // Grabbing a window paints only that window and its children. Menus and tool tips are
        // top-level windows of their own, so they are grabbed separately and drawn on top
        // afterwards.
        for (QWidget *top : QApplication::topLevelWidgets()) {
            const Qt::WindowType type = top->windowType();
            if (top != window && top->isVisible() && (type == Qt::Popup || type == Qt::ToolTip)) {
                // Stored relative to the window: a menu at (300, 200) over a window at (100, 50)
                // is drawn at (200, 150).
                popups.append({top->pos() - window->pos(), top->grab()});
            }
        }
        settle();
        const QString path = out.filePath(
            name + (dark ? QStringLiteral("-dark.png") : QStringLiteral("-light.png")));
        QPixmap picture = window->grab();
        QPainter painter(&picture);
        for (const auto &[at, pixmap] : popups) {
            painter.drawPixmap(at, pixmap);
        }
        // The painter must let go of the pixmap before it is saved.
        painter.end();
        // The format follows from the .png suffix. The result is false when the file cannot be
        // written, for instance because the folder is missing.
        const bool ok = picture.save(path);
        std::printf("%s %s\n", ok ? "wrote" : "could not write", qPrintable(path));
        return ok;
    }

private:
    QDir out;
};

} // namespace

int main(int argc, char *argv[]) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: brenmoor-shots OUTPUT_FOLDER\n");
        return 2;
    }
    // Called while the process still has a single thread, before the peer or a window can start
    // others.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    qputenv("no_proxy", "*");
    int status = 0;
    {
        // The enclosing block destroys the application, the peer and the windows before
        // curl_global_cleanup() runs.
        QApplication app(argc, argv);
        apply_chinese_font();
        const ChineseTexts texts;
        // Without animations each picture shows a finished state, not one caught halfway.
        fluent::motion::setEnabled(false);
        QDir().mkpath(QString::fromLocal8Bit(argv[1]));
        Shots shots(QString::fromLocal8Bit(argv[1]));

        testsupport::TestPeer peer;
        windowtest::FakeRegister reg(peer);
        const QVariantList records = sample_register();
        reg.set_records(records);

        // Each theme gets a fresh configuration and window, but the peer and its register are
        // shared, so a pass must leave the register as it found it.
        for (const bool dark : {false, true}) {
            Config store; // defaults, no file
            // The theme is stored before the window is built, since the window receives this
            // configuration in its constructor.
            store.set(&store.themeMode,
                      int(dark ? fluent::ThemeMode::Dark : fluent::ThemeMode::Light));
            MainWindow window(QStringLiteral("插件Brenmoor 1.0.0"), 1000, 760,
                              windowtest::options_for(peer), &store);
            window.resize(1000, 760); // the offscreen screen is smaller than a desktop's
            window.show();
            MainInterface *page = window.main_interface;
            // The later steps look up entries in the list, so a list that never loads ends the run
            // with status 1 instead of going on to the next theme.
            if (!wait_until([&] {
                    return page->ext_model->rowCount() == records.size() && !page->is_busy();
                })) {
                std::fprintf(stderr, "the list did not load\n");
                status = 1;
                break;
            }
            // Holds whether all pictures of this theme were written. Further on, save() stands to
            // the left of &&, so one failure does not skip the pictures after it.
            bool ok = shots.save(&window, QStringLiteral("list"), dark);

            // The editor over the window, with the callout of a refused name.
            windowtest::when_shown<ExtensionDialog>(&window, [&](ExtensionDialog *dialog) {
                dialog->lne_id->setText(QStringLiteral("com.example.new-plugin"));
                // Only the ID has been filled in, which leaves the name for validation to refuse.
                dialog->validate();
                ok = shots.save(&window, QStringLiteral("editor"), dark) && ok;
                dialog->reject();
            });
            // The callback above has to be registered first: the overlay is modal, so the code
            // that takes its picture and closes it must run from inside its event loop.
            page->pbn_add->click();

            // The error box of a failed request.
            windowtest::when_shown<fluent::MessageBox>(&window, [&](fluent::MessageBox *box) {
                ok = shots.save(&window, QStringLiteral("error"), dark) && ok;
                box->yesButton()->click();
            });
            // The message is handed over directly; no request has to fail for this picture.
            window.handle_error(
                QStringLiteral("API 错误 (状态 409): 插件 ID 已存在：com.vestrel.pdf-export"));

            // The editor of an existing entry: the ID read-only.
            windowtest::when_shown<ExtensionDialog>(&window, [&](ExtensionDialog *dialog) {
                ok = shots.save(&window, QStringLiteral("editor-edit"), dark) && ok;
                dialog->reject();
            });
            window.on_edit(windowtest::index_of(page->tbv_m->model(),
                                                QStringLiteral("com.vestrel.pdf-export"), 1));

            // A search narrows the list; the count below says how far.
            page->lne_search->setText(QStringLiteral("同步 org"));
            // Of the eight entries only org.example.clipboard-sync, named 剪贴板同步, contains both
            // words. The filtered model shrinks to 1 row while ext_model keeps all eight.
            wait_until([&] { return page->fil_model->rowCount() == 1; });
            ok = shots.save(&window, QStringLiteral("search"), dark) && ok;
            page->lne_search->setText(QStringLiteral("没有这样的插件"));
            wait_until([&] { return page->fil_model->rowCount() == 0; });
            ok = shots.save(&window, QStringLiteral("no-match"), dark) && ok;
            page->lne_search->clear();
            // The full list has to be back before the next steps look up a row and use its
            // position.
            wait_until([&] { return page->fil_model->rowCount() == records.size(); });

            // The row menu, and the whole text of a cut-off cell.
            const QModelIndex notes = windowtest::index_of(
                page->tbv_m->model(), QStringLiteral("com.vestrel.pdf-export"), 4);
            // The point is in viewport coordinates and serves both the context menu and the tool
            // tip.
            const QPoint at = page->tbv_m->visualRect(notes).center();
            // Queued before the signal is emitted, so that it fires while the menu is open. It
            // also closes the menu, which would otherwise stay up.
            QTimer::singleShot(0, &window, [&] {
                ok = shots.save(&window, QStringLiteral("menu"), dark) && ok;
                for (QWidget *top : QApplication::topLevelWidgets()) {
                    if (auto *menu = qobject_cast<fluent::Menu *>(top); menu && menu->isVisible()) {
                        menu->close();
                    }
                }
            });
            emit page->tbv_m->customContextMenuRequested(at);
            // No pointer rests over the cell in an offscreen run, so the tool tip event is made by
            // hand, with both the local and the global position.
            QHelpEvent tip(QEvent::ToolTip, at, page->tbv_m->viewport()->mapToGlobal(at));
            QApplication::sendEvent(page->tbv_m->viewport(), &tip);
            ok = shots.save(&window, QStringLiteral("tooltip"), dark) && ok;
            // save() draws every visible tool tip over the window, so one left open would turn up
            // in later pictures.
            QToolTip::hideText();

            // A delete, and the notice that offers to undo it.
            page->tbv_m->selectRow(notes.row());
            windowtest::when_shown<fluent::MessageBox>(
                &window, [](fluent::MessageBox *box) { box->yesButton()->click(); });
            // Takes no index and acts on the row selected above. The peer answers that the change
            // succeeded but does not apply it, so the register still holds the entry.
            window.on_delete();
            // The notice appears only after the peer has answered, so the picture has to wait for
            // it.
            wait_until([&] { return !window.findChildren<fluent::Notice *>().isEmpty(); });
            ok = shots.save(&window, QStringLiteral("undo"), dark) && ok;
            for (auto *notice : window.findChildren<fluent::Notice *>()) {
                notice->dismiss();
            }
            // Notices are children of the window and would be painted into the next pictures if
            // they were still there.
            wait_until([&] { return window.findChildren<fluent::Notice *>().isEmpty(); });

            // An empty register.
            reg.set_records({});
            // The window does not see a change in the register until it queries again, hence the
            // click.
            page->pbn_refresh->click();
            wait_until([&] { return page->ext_model->rowCount() == 0 && !page->is_busy(); });
            ok = shots.save(&window, QStringLiteral("empty"), dark) && ok;
            // The editor opened further down and the pass for the next theme both need the full
            // register again.
            reg.set_records(records);
            page->pbn_refresh->click();
            wait_until(
                [&] { return page->ext_model->rowCount() == records.size() && !page->is_busy(); });

            // A red accent: the information mark keeps its own blue.
            const QColor accent = fluent::themeColor();
            fluent::setThemeColor(QColor(0xC4, 0x2B, 0x1C));
            ok = shots.save(&window, QStringLiteral("list-red-accent"), dark) && ok;
            // The accent is not a setting of this window, so the old colour is put back for the
            // pictures that follow.
            fluent::setThemeColor(accent);

            // The editor's mark list open over the dialog.
            windowtest::when_shown<ExtensionDialog>(&window, [&](ExtensionDialog *dialog) {
                // The open list is drawn into the picture if it is a pop-up window of its own, and
                // it is closed before the dialog that owns it.
                dialog->safe_combo->showPopup();
                ok = shots.save(&window, QStringLiteral("editor-combo"), dark) && ok;
                dialog->safe_combo->hidePopup();
                dialog->reject();
            });
            window.on_edit(windowtest::index_of(page->tbv_m->model(),
                                                QStringLiteral("com.vestrel.pdf-export"), 1));

            // The sign-in a service with accounts asks for, after a wrong password.
            windowtest::when_shown<SignInDialog>(&window, [&](SignInDialog *dialog) {
                dialog->lne_user->setText(QStringLiteral("li.wei"));
                dialog->lne_password->setText(QStringLiteral("password"));
                // The failure is set directly on the dialog; nothing is sent to the peer.
                dialog->show_failure(QStringLiteral("账号或密码错误。"));
                ok = shots.save(&window, QStringLiteral("sign-in"), dark) && ok;
                dialog->reject();
            });
            {
                SignInDialog dialog(&window);
                dialog.set_remember_available(true, {});
                // Blocks until the callback above rejects the dialog. The block around it destroys
                // the dialog before another one is opened.
                dialog.exec();
            }

            // An edit that met someone else's, and a delete that did.
            for (const auto mode : {ConflictDialog::Mode::Update, ConflictDialog::Mode::Delete}) {
                const bool update = mode == ConflictDialog::Mode::Update;
                windowtest::when_shown<ConflictDialog>(&window, [&](ConflictDialog *dialog) {
                    ok = shots.save(&window,
                                    update ? QStringLiteral("conflict-update")
                                           : QStringLiteral("conflict-delete"),
                                    dark) &&
                         ok;
                    dialog->reject();
                });
                // The window must be the parent, because when_shown() searches only among the
                // window's children.
                ConflictDialog dialog(conflict_mine(update), conflict_theirs(), mode, &window);
                dialog.exec();
            }

            // An entry's history with an older version selected, then one whose page failed.
            windowtest::when_shown<HistoryDialog>(&window, [&](HistoryDialog *dialog) {
                // Rows count from zero: in the order of history_page(), row 3 is the update with
                // seq 30, which turned v2 into v3.
                dialog->tbv_history->selectRow(3);
                ok = shots.save(&window, QStringLiteral("history"), dark) && ok;
                dialog->reject();
            });
            {
                HistoryDialog dialog(QStringLiteral("com.vestrel.pdf-export"),
                                     QStringLiteral("PDF 导出"), &window);
                // The page is handed over before the dialog opens, so the callback finds rows to
                // select.
                dialog.add_page(history_page());
                dialog.exec();
            }
            windowtest::when_shown<HistoryDialog>(&window, [&](HistoryDialog *dialog) {
                // This dialog was given no page, so the picture shows the error without any
                // history entries.
                dialog->show_error(
                    QStringLiteral("API 错误 (状态 503): 服务暂时不可用，请稍后再试"));
                ok = shots.save(&window, QStringLiteral("history-error"), dark) && ok;
                dialog->reject();
            });
            {
                HistoryDialog dialog(QStringLiteral("cn.demo.weather"),
                                     QStringLiteral("天气小组件"), &window);
                dialog.exec();
            }

            // The settings page with its cards open, on a wide window.
            window.navigationItem(window.settings_holder)->click();
            window.settings_interface->theme_card->setExpanded(true);
            window.settings_interface->theme_color_card->setExpanded(true);
            window.settings_interface->smooth_mode_card->setExpanded(true);
            ok = shots.save(&window, QStringLiteral("settings"), dark) && ok;
            // A switch clicked shows no focus ring; focus that came by Tab does.
            fluent::ToggleSwitch *toggle =
                window.settings_interface->switch_animation_card->toggleSwitch();
            QTest::mouseClick(toggle, Qt::LeftButton);
            ok = shots.save(&window, QStringLiteral("switch-clicked"), dark) && ok;
            // The second click undoes the first, so the keyboard picture shows the switch in the
            // position it started from.
            QTest::mouseClick(toggle, Qt::LeftButton);
            // The clicks left the focus on the switch. Shift+Tab moves it away and Tab brings it
            // back, so it now arrives by keyboard; focusWidget() is asked anew for each key
            // because the focus has moved in between.
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab, Qt::ShiftModifier);
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            ok = shots.save(&window, QStringLiteral("switch-keyboard"), dark) && ok;
            // Comes last because nothing restores the size; the next theme starts with a window of
            // its own.
            window.resize(1600, 760);
            ok = shots.save(&window, QStringLiteral("settings-wide"), dark) && ok;
            // A picture that could not be written makes the exit status 1, but the other theme is
            // still rendered.
            if (!ok) {
                status = 1;
            }
        }
    }
    curl_global_cleanup();
    return status;
}

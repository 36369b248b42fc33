#pragma once

#include "fluent/overlay_dialog.h"

#include <functional>

class QCheckBox;
class QLabel;

namespace fluent {
class LineEdit;
}

// Asks for an account and its password when the service wants a sign-in. Confirming does
// not close it: it hands the input to `submit`, and stays open, busy, until the window calls
// signed_in() (it closes) or show_failure() (it says why and lets the user try again).
class SignInDialog : public fluent::OverlayDialog {
    Q_OBJECT
public:
    explicit SignInDialog(QWidget *parent = nullptr);

    std::function<void(const QString &user, const QString &password, bool remember)> submit;

    // Whether the sign-in can be remembered; when not, the box is disabled and says why.
    void set_remember_available(bool available, const QString &why);

    bool validate() override;
    void signed_in();
    void show_failure(const QString &text);
    bool is_busy() const { return busy; }

    fluent::LineEdit *lne_user = nullptr;
    fluent::LineEdit *lne_password = nullptr;
    QCheckBox *chk_remember = nullptr;
    QLabel *lbl_status = nullptr;

private:
    void set_busy(bool on);

    bool busy = false;
};

// The wait of a slowed-down sign-in in words: "30 秒", "2 分钟", "1 小时 5 分钟".
QString wait_in_words(qint64 seconds);

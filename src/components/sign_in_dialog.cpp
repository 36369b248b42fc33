/*
 * Builds the sign-in form and moves it between waiting for input and busy. validate() checks the
 * fields, locks them and passes the input to `submit`; the answer comes back through signed_in()
 * or show_failure(), which both unlock the form. A separate function puts a wait in seconds into
 * words.
 */
#include "components/sign_in_dialog.h"

#include "fluent/line_edit.h"

#include <QAccessible>
#include <QCheckBox>
#include <QFormLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

SignInDialog::SignInDialog(QWidget *parent)
    : fluent::OverlayDialog(parent) {
    setMinimumWidth(420);
    auto *title = new QLabel(QStringLiteral("登录"), this);
    QFont big = title->font();
    big.setPointSizeF(big.pointSizeF() * 1.3);
    big.setBold(true);
    title->setFont(big);
    auto *hint = new QLabel(QStringLiteral("此服务需要登录后才能使用。"), this);
    hint->setWordWrap(true);

    lne_user = new fluent::LineEdit(this);
    lne_user->setAccessibleName(QStringLiteral("账号"));
    lne_password = new fluent::LineEdit(this);
    lne_password->setEchoMode(QLineEdit::Password);
    lne_password->setAccessibleName(QStringLiteral("密码"));
    chk_remember = new QCheckBox(QStringLiteral("记住登录"), this);
    chk_remember->setAccessibleName(QStringLiteral("记住登录"));
    chk_remember->setToolTip(QStringLiteral("在系统密钥环中保存本次登录（不保存密码）"));

    lbl_status = new QLabel(this);
    lbl_status->setTextFormat(Qt::PlainText); // the service's words, never markup
    lbl_status->setWordWrap(true);
    // Its text is what a screen reader should say, so that stays its name.
    lbl_status->setAccessibleDescription(QStringLiteral("登录状态"));
    lbl_status->hide();

    auto *form = new QFormLayout;
    form->addRow(QStringLiteral("账号:"), lne_user);
    form->addRow(QStringLiteral("密码:"), lne_password);
    form->addRow(QString(), chk_remember);

    viewLayout()->addWidget(title);
    viewLayout()->addWidget(hint);
    viewLayout()->addLayout(form);
    viewLayout()->addWidget(lbl_status);
    yesButton()->setText(QStringLiteral("登录"));
}

void SignInDialog::set_remember_available(bool available, const QString &why) {
    chk_remember->setEnabled(available);
    if (!available) {
        // Unchecked as well as disabled, since validate() passes on the box's state whether or not
        // it can be clicked.
        chk_remember->setChecked(false);
        chk_remember->setToolTip(why);
    }
}

bool SignInDialog::validate() {
    // A second confirmation while an answer is due must not submit again.
    if (busy) {
        return false;
    }
    if (lne_user->text().trimmed().isEmpty()) {
        show_failure(QStringLiteral("请输入账号。"));
        // After show_failure(), which puts the focus on the password.
        lne_user->setFocus();
        return false;
    }
    if (lne_password->text().isEmpty()) {
        show_failure(QStringLiteral("请输入密码。"));
        lne_password->setFocus();
        return false;
    }
    // Busy before `submit` runs: should the answer come within that call, its set_busy(false) must
    // be the last word.
    set_busy(true);
    lbl_status->setText(QStringLiteral("正在登录…"));
    lbl_status->show();
    if (submit) {
        submit(lne_user->text(), lne_password->text(), chk_remember->isChecked());
    }
    return false; // closed by signed_in()
}

void SignInDialog::signed_in() {
    set_busy(false);
    lne_password->clear(); // not kept a moment longer than needed
    accept();
}

// The fields are enabled first because a disabled one cannot take the focus. The old password is
// selected, so typing replaces it.
void SignInDialog::show_failure(const QString &text) {
    set_busy(false);
    lbl_status->setText(text);
    lbl_status->show();
    lne_password->selectAll();
    lne_password->setFocus();
    // Focus lands on the password, so the reason would go unheard without this.
    QAccessibleEvent alert(lbl_status, QAccessible::Alert);
    QAccessible::updateAccessibility(&alert);
}

void SignInDialog::set_busy(bool on) {
    busy = on;
    lne_user->setEnabled(!on);
    lne_password->setEnabled(!on);
    yesButton()->setEnabled(!on);
}

// Under a minute the seconds are kept, with 0 raised to 1. Above that, minutes are rounded up, so
// the wait is not understated: 61 gives 2 minutes, 3541 gives 60 and so "1 小时", and 3900 gives 65,
// "1 小时 5 分钟".
QString wait_in_words(qint64 seconds) {
    if (seconds < 60) {
        return QStringLiteral("%1 秒").arg(std::max<qint64>(seconds, 1));
    }
    const qint64 minutes = (seconds + 59) / 60;
    if (minutes < 60) {
        return QStringLiteral("%1 分钟").arg(minutes);
    }
    const qint64 rest = minutes % 60;
    return rest == 0 ? QStringLiteral("%1 小时").arg(minutes / 60)
                     : QStringLiteral("%1 小时 %2 分钟").arg(minutes / 60).arg(rest);
}

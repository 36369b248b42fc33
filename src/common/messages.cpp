#include "common/messages.h"

#include "common/api_errors.h"

#include "fluent/message_box.h"

#include <QHBoxLayout>
#include <QPointer>
#include <QPushButton>

void show_quick_tip(QWidget *widget, const QString &caption, const QString &text) {
    // On the heap and watched: the window that owns the box may go away while it runs.
    // The library's words in English go below, smaller: the box reads as Chinese first.
    const ShownMessage shown = split_technical(text);
    QPointer<fluent::MessageBox> box = new fluent::MessageBox(caption, shown.text, widget);
    box->setDetailText(shown.technical);
    box->hideCancelButton();
    // The confirm button keeps its own width at the right end of the row.
    box->buttonLayout()->insertStretch(0, 1);
    box->buttonLayout()->setStretch(1, 0);
    box->yesButton()->setMinimumWidth(100);
    box->setClosableOnMaskClicked(true);
    box->exec();
    delete box;
}

bool accept_warning(QWidget *widget, bool condition, const QString &caption, const QString &text) {
    if (!condition) {
        return false;
    }
    QPointer<fluent::MessageBox> box = new fluent::MessageBox(caption, text, widget);
    box->setClosableOnMaskClicked(false);
    const bool confirmed = box->exec() == QDialog::Accepted;
    delete box;
    return !confirmed;
}

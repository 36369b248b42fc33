#include "render.h"

#include "gallery_window.h"

#include "fluent/callout.h"
#include "fluent/combo_box.h"
#include "fluent/menu.h"
#include "fluent/notice.h"
#include "fluent/overlay_dialog.h"
#include "fluent/table_view.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QDir>
#include <QHelpEvent>
#include <QImage>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QTextStream>
#include <QToolTip>

namespace gallery {

namespace {

// Layouts, polishing and deferred deletions are all posted events.
void settle() {
    for (int i = 0; i < 4; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }
}

// A grab of one colour only means nothing was painted.
bool isBlank(const QImage &image) {
    if (image.isNull())
        return true;
    const QImage rgb = image.convertToFormat(QImage::Format_RGB32);
    const QRgb first = rgb.pixel(0, 0);
    for (int y = 0; y < rgb.height(); ++y) {
        const auto *line = reinterpret_cast<const QRgb *>(rgb.constScanLine(y));
        for (int x = 0; x < rgb.width(); ++x)
            if (line[x] != first)
                return false;
    }
    return true;
}

// Moves the mouse over `row` of the table, so the still shows its hover fill.
void hoverRow(fluent::TableView *table, int row) {
    QWidget *viewport = table->viewport();
    const QPointF pos(viewport->width() / 2.0, table->rowViewportPosition(row) + 4.0);
    QMouseEvent move(QEvent::MouseMove, pos, viewport->mapToGlobal(pos), Qt::NoButton, Qt::NoButton,
                     Qt::NoModifier);
    QCoreApplication::sendEvent(viewport, &move);
}

// The window with `popup` (a window of its own, which a grab of the main window
// leaves out) painted in where it shows; a null image when it is not shown.
QImage grabWithPopup(QWidget &window, QWidget *popup) {
    settle();
    QImage image;
    if (popup && popup->isVisible() && popup != &window) {
        image = window.grab().toImage();
        QPainter p(&image);
        p.drawPixmap(window.mapFromGlobal(popup->mapToGlobal(QPoint(0, 0))), popup->grab());
    }
    return image;
}

// The window with the combo box's list open.
QImage grabWithOpenList(QWidget &window, fluent::ComboBox *combo) {
    combo->showPopup();
    const QImage image = grabWithPopup(window, combo->view()->window());
    combo->hidePopup();
    settle();
    return image;
}

// The window with the table's context menu open over the fourth row, its second row lit.
QImage grabWithMenu(GalleryWindow &window) {
    fluent::TableView *table = window.tableView();
    const QPoint at = table->viewport()->mapToGlobal(
        QPoint(table->viewport()->width() / 3, table->rowViewportPosition(3) + 10));
    QPointer<fluent::Menu> menu = window.showMenu(at);
    settle();
    if (!menu)
        return {};
    menu->setActiveAction(menu->actions().value(1));
    const QImage image = grabWithPopup(window, menu);
    menu->close();
    settle();
    return image;
}

// The window with the tip of `notice` showing beside it.
QImage grabWithToolTip(QWidget &window, QWidget *notice) {
    const QPoint pos(notice->width() / 3, notice->height() / 2);
    QHelpEvent help(QEvent::ToolTip, pos, notice->mapToGlobal(pos));
    QCoreApplication::sendEvent(notice, &help);
    settle();
    QWidget *tip = nullptr;
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if (w->inherits("QTipLabel") && w->isVisible())
            tip = w;
    }
    const QImage image = grabWithPopup(window, tip);
    QToolTip::hideText();
    settle();
    return image;
}

} // namespace

bool renderGallery(GalleryWindow &window, Config &config, const QString &dir) {
    QTextStream out(stdout);
    if (!QDir().mkpath(dir)) {
        qCritical("fluent-gallery: cannot create %s", qUtf8Printable(dir));
        return false;
    }
    window.resize(1100, 780);
    window.show();
    window.activateWindow();
    settle();

    bool ok = true;
    QString theme;
    const auto save = [&](const QString &shot, const QImage &image) {
        const QString path =
            QDir(dir).filePath(QStringLiteral("gallery-%1-%2.png").arg(theme, shot));
        if (isBlank(image)) {
            qCritical("fluent-gallery: %s: nothing was drawn", qUtf8Printable(path));
            ok = false;
        } else if (!image.save(path, "PNG")) {
            qCritical("fluent-gallery: cannot write %s", qUtf8Printable(path));
            ok = false;
        } else {
            out << path << Qt::endl;
        }
    };
    const auto grab = [&window] {
        settle();
        return window.grab().toImage();
    };

    const std::pair<fluent::ThemeMode, const char *> themes[] = {
        {fluent::ThemeMode::Light, "light"}, {fluent::ThemeMode::Dark, "dark"}};
    for (const auto &[mode, name] : themes) {
        theme = QLatin1String(name);
        config.set(&config.themeMode, int(mode));

        for (QWidget *page : window.pages()) {
            window.switchTo(page);
            if (page->isAncestorOf(window.focusField()))
                window.focusField()->setFocus(Qt::OtherFocusReason);
            if (page->isAncestorOf(window.keyboardFocusTarget())) {
                // Focus arriving by Tab, as a user would bring it; a widget that kept focus
                // from an earlier still would get no focus-in.
                window.keyboardFocusTarget()->clearFocus();
                window.keyboardFocusTarget()->setFocus(Qt::TabFocusReason);
            }
            if (page->isAncestorOf(window.tableView()))
                hoverRow(window.tableView(), 3);
            save(page->objectName(), grab());
            if (page->isAncestorOf(window.comboBox()))
                save(QStringLiteral("combobox"), grabWithOpenList(window, window.comboBox()));
            if (page == window.tablePage())
                save(QStringLiteral("menu"), grabWithMenu(window));
        }

        // The information mark keeps its own blue under an accent of another hue.
        const QColor accent = config.themeColor.color();
        config.set(&config.themeColor, QColor(0xC4, 0x2B, 0x1C));
        window.switchTo(window.tablePage());
        save(QStringLiteral("table-red-accent"), grab());
        config.set(&config.themeColor, accent);

        // On a wide window the setting cards stop at a reading width.
        window.resize(1700, 780);
        window.switchTo(window.settingsPage());
        save(QStringLiteral("settings-wide"), grab());
        window.resize(1100, 780);

        window.switchTo(window.overlaysPage());
        // The custom dialog is confirmed while empty, so that it shows its hook refusing.
        const struct {
            const char *shot;
            fluent::OverlayDialog *(GalleryWindow::*open)();
            bool confirm;
        } dialogs[] = {{"messagebox", &GalleryWindow::openMessageBox, false},
                       {"dialog", &GalleryWindow::openDialog, true},
                       {"colorchooser", &GalleryWindow::openColorChooser, false}};
        for (const auto &d : dialogs) {
            fluent::OverlayDialog *dialog = (window.*d.open)();
            if (d.confirm)
                dialog->yesButton()->click();
            save(QLatin1String(d.shot), dialog->isVisible() ? grab() : QImage());
            dialog->reject();
        }

        const QList<fluent::Notice *> notices = window.showNotices(-1);
        fluent::Callout *callout = window.showCallout(-1);
        save(QStringLiteral("notices"), grab());
        save(QStringLiteral("notice-tooltip"), grabWithToolTip(window, notices.last()));
        for (fluent::Notice *notice : notices)
            notice->dismiss();
        callout->dismiss();
        settle();
    }
    return ok;
}

} // namespace gallery

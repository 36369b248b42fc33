#include "render.h"

#include "gallery_window.h"

#include "fluent/callout.h"
#include "fluent/combo_box.h"
#include "fluent/notice.h"
#include "fluent/overlay_dialog.h"
#include "fluent/table_view.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QDir>
#include <QImage>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QTextStream>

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

// The window with the combo box's list open, painted in where it shows (the
// list is a window of its own, which a grab of the main window leaves out);
// a null image when the list did not open.
QImage grabWithOpenList(QWidget &window, fluent::ComboBox *combo) {
    combo->showPopup();
    settle();
    QImage image;
    QWidget *popup = combo->view()->window();
    if (popup->isVisible() && popup != &window) {
        image = window.grab().toImage();
        QPainter p(&image);
        p.drawPixmap(window.mapFromGlobal(popup->mapToGlobal(QPoint(0, 0))), popup->grab());
    }
    combo->hidePopup();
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
            if (page->isAncestorOf(window.tableView()))
                hoverRow(window.tableView(), 3);
            save(page->objectName(), grab());
            if (page->isAncestorOf(window.comboBox()))
                save(QStringLiteral("combobox"), grabWithOpenList(window, window.comboBox()));
        }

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
        for (fluent::Notice *notice : notices)
            notice->dismiss();
        callout->dismiss();
        settle();
    }
    return ok;
}

} // namespace gallery

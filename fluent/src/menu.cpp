/*
 * Lays out, paints and runs a popup menu from the widget's own list of actions. Changes to
 * actions, font or style only mark the layout dirty; sizing, hit testing, key navigation and
 * painting rebuild it when they next need it. Row rectangles are relative to the card, which lies
 * inside the window with room for a shadow where windows are composited. Mouse and keys share one
 * active action, and choosing it closes the menu before triggering it. exec() adds a local event
 * loop to popup(), which hiding the menu ends.
 */
#include "fluent/menu.h"

#include "fluent/icon.h"
#include "fluent/theme.h"

#include "floating_popup.h"
#include "overlay_layer.h"

#include <QAction>
#include <QActionEvent>
#include <QEventLoop>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>

namespace fluent {

namespace {

constexpr qreal kRadius = 8;
constexpr int kShadow = 14; // room around the card for its shadow, where windows are composited
constexpr int kPad = 4;     // between the card's edge and its rows
constexpr int kRowHeight = 32;
constexpr int kRowPadX = 12;
constexpr int kIconSize = 16;
constexpr int kIconGap = 12;
constexpr int kShortcutGap = 32;
constexpr int kSeparatorHeight = 9;
constexpr int kMinCardWidth = 160;

// The text without its mnemonic marks ("&Copy" reads "Copy", "&&" stays one "&").
QString plainText(const QString &text) {
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        // Skips the mark and copies whatever follows it unchecked, so "Save && E&xit" becomes
        // "Save & Exit". A mark at the very end has nothing to follow it and is dropped.
        if (text[i] == QLatin1Char('&') && i + 1 < text.size())
            ++i;
        else if (text[i] == QLatin1Char('&'))
            continue;
        out.append(text[i]);
    }
    return out;
}

// Text and shortcut of a row. Qt's own menus take "text\tshortcut" too (the
// standard menus of text fields are built so), so a tab splits them.
std::pair<QString, QString> rowTexts(const QAction *action) {
    const QString text = action->text();
    const qsizetype tab = text.indexOf(QLatin1Char('\t'));
    // A shortcut written after the tab wins over the action's own and is kept as it stands:
    // "Paste\tCtrl+V" gives "Paste" and "Ctrl+V".
    if (tab >= 0)
        return {plainText(text.left(tab)), text.mid(tab + 1)};
    return {plainText(text), action->shortcut().toString(QKeySequence::NativeText)};
}

} // namespace

Menu::Menu(QWidget *parent)
    : QWidget(parent, Qt::Popup) {
    // Without tracking, moves arrive only while a button is held, and rows would not light up
    // under the pointer.
    setMouseTracking(true);
    // The radius must be the one paintEvent() draws the card with, since the mask is cut from it.
    detail::makeFloatingPopup(this, kRadius, true);
}

Menu::~Menu() {
    // hideEvent() of this class can no longer run once the destructor is done, so a waiting exec()
    // is released here. It then finds its QPointer null and touches no member.
    if (m_loop)
        m_loop->quit();
}

QAction *Menu::addSeparator() {
    auto *action = new QAction(this);
    action->setSeparator(true);
    addAction(action);
    return action;
}

void Menu::clear() {
    const QList<QAction *> list = actions();
    for (QAction *action : list) {
        removeAction(action);
        // Only actions the menu owns, such as its separators, are deleted; others may belong to
        // another widget and are just taken out.
        if (action->parent() == this)
            delete action;
    }
}

bool Menu::selectable(const QAction *action) {
    return action && action->isVisible() && !action->isSeparator() && action->isEnabled();
}

QMargins Menu::shadowMargins() const {
    // 14 at the sides, 10 above and 18 below. Without a compositor there are no margins, so the
    // card fills the window and meets its mask.
    return detail::popupsAreComposited() ? QMargins(kShadow, kShadow - 4, kShadow, kShadow + 4)
                                         : QMargins();
}

QRect Menu::cardRect() const {
    return rect().marginsRemoved(shadowMargins());
}

// Two passes: all rows share one width, so every visible text is measured before the first
// rectangle is placed.
void Menu::ensureLayout() const {
    if (!m_dirty)
        return;
    m_dirty = false;
    m_rows.clear();
    const QFontMetrics fm(font());
    // A large font makes the rows taller: 24 high gives 36 instead of 32.
    const int rowHeight = qMax(kRowHeight, fm.height() + 12);
    bool iconColumn = false;
    int textWidth = 0;
    int shortcutWidth = 0;
    const QList<QAction *> list = actions();
    for (QAction *action : list) {
        if (!action->isVisible())
            continue;
        if (!action->isSeparator()) {
            const auto [text, shortcut] = rowTexts(action);
            textWidth = qMax(textWidth, fm.horizontalAdvance(text));
            if (!shortcut.isEmpty())
                shortcutWidth = qMax(shortcutWidth, fm.horizontalAdvance(shortcut));
            // One icon or checkable action reserves the column in every row, which keeps the texts
            // aligned.
            iconColumn = iconColumn || !action->icon().isNull() || action->isCheckable();
        }
    }
    int width = 2 * kRowPadX + textWidth;
    if (iconColumn)
        width += kIconSize + kIconGap;
    if (shortcutWidth > 0)
        width += kShortcutGap + shortcutWidth;
    // The minimum is meant for the card, so the padding comes off it: rows are at least 152 wide.
    // With icons, a text of 100 and a shortcut of 40 give 24 + 100 + 28 + 72 = 224, and a card of
    // 232.
    width = qMax(kMinCardWidth - 2 * kPad, width);

    int y = kPad;
    for (QAction *action : list) {
        if (!action->isVisible())
            continue;
        const int h = action->isSeparator() ? kSeparatorHeight : rowHeight;
        m_rows.append({action, QRect(kPad, y, width, h)});
        y += h;
    }
    // y already includes the top padding: two rows around a separator end at 4 + 32 + 9 + 32 = 77,
    // so the card is 81 high.
    m_contentSize = QSize(width + 2 * kPad, y + kPad);
    m_iconColumn = iconColumn;
}

QSize Menu::sizeHint() const {
    ensureLayout();
    const QMargins m = shadowMargins();
    return m_contentSize.grownBy(m);
}

// The result is in window coordinates, and empty for an action that is hidden or not in the menu.
QRect Menu::actionGeometry(QAction *action) const {
    ensureLayout();
    const QPoint origin = cardRect().topLeft();
    for (const Row &row : m_rows) {
        if (row.action == action)
            return row.rect.translated(origin);
    }
    return {};
}

QAction *Menu::actionAt(const QPoint &pos) const {
    ensureLayout();
    const QPoint local = pos - cardRect().topLeft();
    for (const Row &row : m_rows) {
        // Disabled rows are returned too, so callers have to test with selectable().
        if (row.rect.contains(local))
            return row.action->isSeparator() ? nullptr : row.action;
    }
    return nullptr;
}

void Menu::setActiveAction(QAction *action) {
    if (action && !actions().contains(action))
        action = nullptr;
    if (m_active == action)
        return;
    m_active = action;
    update();
}

void Menu::popup(const QPoint &globalPos) {
    // Emitted before anything is measured, so a slot can still fill the menu; the layout marked
    // dirty next then takes in its changes.
    Q_EMIT aboutToShow();
    m_dirty = true;
    m_chosen = nullptr;
    m_active = nullptr;
    m_pressed = false;
    const QSize size = sizeHint();
    const QMargins m = shadowMargins();
    // The card's corner goes to the pointer, not the window's; the shadow margins are added back
    // around it at the end.
    QRect card(globalPos, size.shrunkBy(m));

    QScreen *screen = QGuiApplication::screenAt(globalPos);
    if (!screen)
        screen = parentWidget() ? parentWidget()->screen() : QGuiApplication::primaryScreen();
    if (screen) {
        const QRect bounds = screen->availableGeometry();
        // Open towards where there is room, then keep the whole card on the screen.
        if (card.right() > bounds.right())
            card.moveRight(globalPos.x());
        // A card 200 high opened at y 1000 on a screen ending at 1039 would reach 1199, so it
        // flips up to span 801 to 1000.
        if (card.bottom() > bounds.bottom())
            card.moveBottom(globalPos.y());
        // For a card wider than the screen the upper limit would fall below the lower one; qMax()
        // prevents that, and the left edge stays visible.
        card.moveLeft(qBound(bounds.left(), card.left(),
                             qMax(bounds.left(), bounds.right() - card.width() + 1)));
        card.moveTop(qBound(bounds.top(), card.top(),
                            qMax(bounds.top(), bounds.bottom() - card.height() + 1)));
    }
    setGeometry(card.marginsAdded(m));
    show();
    raise();
}

QAction *Menu::exec(const QPoint &globalPos) {
    popup(globalPos);
    // If the menu is hidden again already, its hideEvent() has passed and nothing would be left to
    // end the loop.
    if (!isVisible())
        return nullptr;
    QEventLoop loop;
    m_loop = &loop;
    // The menu can be deleted while the loop runs; after that not even m_loop may be touched.
    QPointer<Menu> self(this);
    loop.exec();
    if (!self)
        return nullptr;
    m_loop = nullptr;
    return m_chosen;
}

void Menu::choose(QAction *action) {
    if (!selectable(action))
        return;
    // Stored before close(), because hiding ends the loop and exec() returns this value.
    m_chosen = action;
    QPointer<Menu> self(this);
    close();
    if (!action)
        return;
    action->activate(QAction::Trigger);
    // Slots of the action may have deleted the menu, so self is tested before any member is read.
    // If one opened the menu again, popup() has cleared m_chosen and nothing is emitted.
    if (self && m_chosen)
        Q_EMIT triggered(m_chosen);
}

void Menu::moveActive(Step step) {
    ensureLayout();
    QList<QAction *> candidates;
    for (const Row &row : std::as_const(m_rows)) {
        if (selectable(row.action))
            candidates.append(row.action);
    }
    if (candidates.isEmpty())
        return;
    const qsizetype last = candidates.size() - 1;
    // -1 stands for no active action, or one that cannot be chosen: Next then starts at the first
    // row and Previous at the last. Both wrap, so with three candidates Next goes from 2 to 0.
    const qsizetype at = m_active ? candidates.indexOf(m_active.data()) : -1;
    qsizetype next = 0;
    switch (step) {
    case Step::First:
        next = 0;
        break;
    case Step::Last:
        next = last;
        break;
    case Step::Next:
        next = at < 0 || at == last ? 0 : at + 1;
        break;
    case Step::Previous:
        next = at <= 0 ? last : at - 1;
        break;
    }
    setActiveAction(candidates.at(next));
}

void Menu::paintEvent(QPaintEvent *) {
    ensureLayout();
    const Palette &pal = fluent::palette();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);

    const QRect card = cardRect();
    if (detail::popupsAreComposited())
        detail::paintSoftShadow(p, card, kRadius, pal.color(ColorRole::Shadow), kShadow - 2, 2);
    QPainterPath path;
    // Inset by half a pixel so that the border, one pixel wide and centred on the path, covers
    // whole pixels inside the card.
    path.addRoundedRect(QRectF(card).adjusted(0.5, 0.5, -0.5, -0.5), kRadius, kRadius);
    p.fillPath(path, pal.color(ColorRole::SolidBackground));
    p.setPen(QPen(pal.color(ColorRole::ControlBorder), 1));
    p.drawPath(path);

    const QFontMetrics fm(font());
    p.setFont(font());
    for (const Row &row : std::as_const(m_rows)) {
        const QRect r = row.rect.translated(card.topLeft());
        QAction *action = row.action;
        if (action->isSeparator()) {
            p.setPen(QPen(pal.color(ColorRole::Divider), 1));
            // The half puts the line in the middle of a pixel row: a separator from 36 to 44 is
            // drawn at 40.5, with four rows above and below.
            const qreal y = r.center().y() + 0.5;
            p.drawLine(QPointF(card.left() + 1, y), QPointF(card.right(), y));
            continue;
        }
        const bool enabled = action->isEnabled();
        if (enabled && action == m_active) {
            QPainterPath hot;
            hot.addRoundedRect(QRectF(r), 4, 4);
            p.fillPath(hot, pal.color(ColorRole::SubtleFillHover));
        }
        int x = r.left() + kRowPadX;
        if (m_iconColumn) {
            // QRect::center() rounds down for an even height, hence the 1: a row from 4 to 35 has
            // its centre at 19 and the icon from 12 to 27, with 8 free on both sides.
            const QRect iconRect(x, r.center().y() - kIconSize / 2 + 1, kIconSize, kIconSize);
            const QIcon::Mode mode = enabled ? QIcon::Normal : QIcon::Disabled;
            // An action with its own icon passes its checked state on to that icon; the check mark
            // appears only where there is none.
            if (!action->icon().isNull())
                action->icon().paint(&p, iconRect, Qt::AlignCenter, mode,
                                     action->isChecked() ? QIcon::On : QIcon::Off);
            else if (action->isCheckable() && action->isChecked())
                icon(Icon::Check).paint(&p, iconRect, Qt::AlignCenter, mode);
            x += kIconSize + kIconGap;
        }
        const auto [text, shortcut] = rowTexts(action);
        // right() is the last pixel inside the row, so the width needs the 1 added.
        const QRect textRect(x, r.top(), r.right() - kRowPadX - x + 1, r.height());
        p.setPen(pal.color(enabled ? ColorRole::TextPrimary : ColorRole::TextDisabled));
        p.drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                   fm.elidedText(text, Qt::ElideRight, textRect.width()));
        if (!shortcut.isEmpty()) {
            p.setPen(pal.color(enabled ? ColorRole::TextSecondary : ColorRole::TextDisabled));
            p.drawText(textRect, Qt::AlignRight | Qt::AlignVCenter | Qt::TextSingleLine, shortcut);
        }
    }
}

void Menu::mouseMoveEvent(QMouseEvent *event) {
    QAction *action = actionAt(event->position().toPoint());
    // Moving onto a separator or a disabled row clears the highlight instead of leaving it on the
    // previous row.
    setActiveAction(selectable(action) ? action : nullptr);
}

void Menu::mousePressEvent(QMouseEvent *event) {
    // A press on the shadow margin counts as outside as well.
    if (!cardRect().contains(event->position().toPoint())) {
        // Outside the card (Qt hands a popup the clicks made anywhere): close.
        close();
        return;
    }
    m_pressed = true;
    event->accept();
}

void Menu::mouseReleaseEvent(QMouseEvent *event) {
    // Only a press made in the menu counts: the release of the click that
    // opened it must not choose the row that happens to lie under the pointer.
    if (!m_pressed || event->button() != Qt::LeftButton)
        return;
    m_pressed = false;
    // The row under the release counts, so the pointer may be dragged to another row after the
    // press.
    QAction *action = actionAt(event->position().toPoint());
    if (selectable(action))
        choose(action);
}

void Menu::leaveEvent(QEvent *event) {
    setActiveAction(nullptr);
    QWidget::leaveEvent(event);
}

void Menu::keyPressEvent(QKeyEvent *event) {
    switch (event->key()) {
    case Qt::Key_Down:
        moveActive(Step::Next);
        break;
    case Qt::Key_Up:
        moveActive(Step::Previous);
        break;
    case Qt::Key_Home:
    case Qt::Key_PageUp:
        moveActive(Step::First);
        break;
    case Qt::Key_End:
    case Qt::Key_PageDown:
        moveActive(Step::Last);
        break;
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
        if (selectable(m_active))
            choose(m_active);
        break;
    case Qt::Key_Escape:
        close();
        break;
    default:
        QWidget::keyPressEvent(event);
        return;
    }
    event->accept();
}

void Menu::hideEvent(QHideEvent *event) {
    QWidget::hideEvent(event);
    // m_chosen is left alone here, as choose() and exec() still read it after the menu has closed.
    m_active = nullptr;
    m_pressed = false;
    Q_EMIT aboutToHide();
    if (m_loop)
        m_loop->quit();
}

void Menu::actionEvent(QActionEvent *event) {
    QWidget::actionEvent(event);
    if (event->type() == QEvent::ActionRemoved && event->action() == m_active)
        m_active = nullptr;
    // The rows still list a removed action until they are rebuilt, so every change has to mark
    // them dirty.
    m_dirty = true;
    if (isVisible()) {
        // sizeHint() rebuilds the rows at once; an open menu keeps its top left corner and changes
        // size from there.
        resize(sizeHint());
        update();
    }
}

void Menu::changeEvent(QEvent *event) {
    QWidget::changeEvent(event);
    switch (event->type()) {
    case QEvent::FontChange:
    case QEvent::StyleChange:
    case QEvent::LanguageChange:
        m_dirty = true;
        update();
        break;
    default:
        break;
    }
}

} // namespace fluent

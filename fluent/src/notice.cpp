/*
 * Shows short messages that slide in at an edge or corner of a window, stack up there and close by
 * timer, button or call. Notice::create finds or makes the NoticeHost for the window and position,
 * and the host parents, places and shows the notice. The first showing starts the timer; dismiss
 * fades the notice out, and its closed signal makes the host drop it and close the gap. The host
 * covers the whole window but masks itself down to its notices, so clicks elsewhere reach the
 * window. Fade-in and fade-out share one opacity effect.
 */
#include "fluent/notice.h"

#include "accessible.h"
#include "fluent/icon.h"
#include "fluent/motion.h"
#include "fluent/push_button.h"
#include "fluent/tool_button.h"
#include "overlay_layer.h"

#include <QApplication>
#include <QChildEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QTextDocument>
#include <QTimer>
#include <QToolTip>
#include <QVBoxLayout>

namespace fluent {

namespace {

constexpr int kRadius = 6;
constexpr int kIconSize = 16;
constexpr int kPadLeft = 16;
constexpr int kPadTop = 12;
constexpr int kMaxTextWidth = 320;
constexpr int kMinWidth = 240;
constexpr int kSlideDistance = 40;
constexpr char kMoveName[] = "noticeMove";
constexpr char kFadeInName[] = "noticeFadeIn";

Icon severityIcon(Severity severity) {
    switch (severity) {
    case Severity::Success:
        return Icon::Success;
    case Severity::Warning:
        return Icon::Warning;
    case Severity::Error:
        return Icon::Error;
    case Severity::Information:
        break;
    }
    return Icon::Information;
}

bool isLeft(NoticePosition p) {
    return p == NoticePosition::TopLeft || p == NoticePosition::BottomLeft;
}
bool isRight(NoticePosition p) {
    return p == NoticePosition::TopRight || p == NoticePosition::BottomRight;
}
bool isTop(NoticePosition p) {
    return p == NoticePosition::Top || p == NoticePosition::TopLeft ||
           p == NoticePosition::TopRight;
}

// Measures the text unwrapped, broken only at its own line ends, and adds 2 spare pixels; an empty
// text gives 2.
int longestLine(const QString &text, const QFont &font) {
    const QFontMetrics fm(font);
    int width = 0;
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (const QString &line : lines)
        width = qMax(width, fm.horizontalAdvance(line));
    return width + 2;
}

} // namespace

// ---------------------------------------------------------------------------
// Notice

Notice::Notice(Severity severity, const QString &title, const QString &text, int durationMs,
               QWidget *parent)
    : QWidget(parent)
    , m_severity(severity)
    , m_duration(durationMs < 0 ? -1 : durationMs) {
    setAttribute(Qt::WA_NoMousePropagation);
    detail::useAccessibleInterfaces();

    m_titleLabel = new QLabel(title, this);
    m_titleLabel->setObjectName(QStringLiteral("titleLabel"));
    m_titleLabel->setTextFormat(Qt::PlainText);
    m_titleLabel->setWordWrap(true);
    QFont titleFont = m_titleLabel->font();
    titleFont.setWeight(QFont::DemiBold);
    m_titleLabel->setFont(titleFont);
    // An empty title takes no room at all.
    m_titleLabel->setVisible(!title.isEmpty());

    m_textLabel = new QLabel(text, this);
    m_textLabel->setObjectName(QStringLiteral("textLabel"));
    m_textLabel->setTextFormat(Qt::PlainText);
    m_textLabel->setWordWrap(true);
    m_textLabel->setVisible(!text.isEmpty());

    auto *close = new TransparentToolButton(icon(Icon::Close), this);
    close->setObjectName(QStringLiteral("closeButton"));
    close->setIconSize(QSize(12, 12));
    close->setFixedSize(28, 28);
    // Reached by Tab (a notice without a duration closes by this button only), but a click
    // leaves the focus where it was.
    close->setFocusPolicy(Qt::TabFocus);
    close->setAccessibleName(tr("Close"));
    close->installEventFilter(this);
    m_closeButton = close;
    connect(close, &QAbstractButton::clicked, this, &Notice::dismiss);

    m_titleLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    m_textLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // The first line of text, the icon and the close button share one centre line.
    const int firstLine = QFontMetrics(title.isEmpty() ? m_textLabel->font() : titleFont).height();
    auto *texts = new QVBoxLayout;
    // With a button 28 high and a first line of 18, the text starts 5 lower than the button and
    // their centres meet. A line taller than the button gets 0.
    texts->setContentsMargins(0, qMax(0, (close->height() - firstLine) / 2), 0, 0);
    texts->setSpacing(2);
    texts->addWidget(m_titleLabel);
    texts->addWidget(m_textLabel);

    // The icon is painted in the left margin, beside the first line.
    auto *row = new QHBoxLayout(this);
    // The left margin is 16 + 16 + 12 = 44: padding, icon and a gap before the text.
    row->setContentsMargins(kPadLeft + kIconSize + 12, kPadTop, 8, kPadTop);
    row->setSpacing(8);
    row->addLayout(texts, 1);
    row->addWidget(close, 0, Qt::AlignTop);
    row->setAlignment(close, Qt::AlignTop);

    m_timer = new QTimer(this);
    m_timer->setSingleShot(true);
    connect(m_timer, &QTimer::timeout, this, &Notice::dismiss);
}

// Returns null when there is neither a parent nor an active window. The notice belongs to its host
// and deletes itself after closing, so a caller that keeps the pointer should guard it.
Notice *Notice::create(Severity severity, const QString &title, const QString &text, int durationMs,
                       NoticePosition position, QWidget *parent) {
    QWidget *window = parent ? parent->window() : QApplication::activeWindow();
    if (!window) {
        qWarning("fluent::Notice: no window to show the notice in");
        return nullptr;
    }
    auto *notice = new Notice(severity, title, text, durationMs);
    notice->m_position = position;
    NoticeHost::forWindow(window, position)->addNotice(notice);
    return notice;
}

Notice *Notice::success(const QString &title, const QString &text, int durationMs,
                        NoticePosition position, QWidget *parent) {
    return create(Severity::Success, title, text, durationMs, position, parent);
}

Notice *Notice::warning(const QString &title, const QString &text, int durationMs,
                        NoticePosition position, QWidget *parent) {
    return create(Severity::Warning, title, text, durationMs, position, parent);
}

Notice *Notice::error(const QString &title, const QString &text, int durationMs,
                      NoticePosition position, QWidget *parent) {
    return create(Severity::Error, title, text, durationMs, position, parent);
}

Notice *Notice::information(const QString &title, const QString &text, int durationMs,
                            NoticePosition position, QWidget *parent) {
    return create(Severity::Information, title, text, durationMs, position, parent);
}

QString Notice::title() const {
    return m_titleLabel->text();
}

QString Notice::text() const {
    return m_textLabel->text();
}

// A notice has one action: a second call replaces the caption and callback and returns the same
// button. Adding the button to a placed notice ends a running slide, because relayout(false) puts
// it straight into its slot.
QAbstractButton *Notice::addAction(const QString &caption, std::function<void()> onPressed) {
    m_onAction = std::move(onPressed);
    if (m_actionButton) {
        m_actionButton->setText(caption);
        m_actionButton->updateGeometry();
        return m_actionButton;
    }
    auto *button = new PushButton(caption, this);
    button->setObjectName(QStringLiteral("actionButton"));
    button->installEventFilter(this);
    // As tall as the close button, so the row keeps its centre line.
    button->setFixedHeight(m_closeButton->height());
    m_actionButton = button;
    describeAction();
    auto *row = static_cast<QBoxLayout *>(layout());
    row->insertWidget(row->indexOf(m_closeButton), button, 0, Qt::AlignTop);
    setTabOrder(button, m_closeButton); // as they stand
    connect(button, &QAbstractButton::clicked, this, [this] {
        if (m_dismissing)
            return;
        // The callback or a slot of actionTriggered may delete the notice, so this is checked
        // after each before a member is used.
        const QPointer<Notice> self(this);
        if (m_onAction)
            m_onAction();
        if (!self)
            return;
        Q_EMIT actionTriggered();
        if (self)
            dismiss();
    });
    // Placed already: make room for the button.
    if (auto *host = qobject_cast<NoticeHost *>(parentWidget()))
        host->relayout(false);
    return button;
}

bool Notice::event(QEvent *event) {
    // The tip is shown as the plain text it was given, never as markup.
    if (event->type() == QEvent::ToolTip && !toolTip().isEmpty()) {
        const auto *help = static_cast<QHelpEvent *>(event);
        // Text that Qt could take for markup is escaped first. Returning true keeps QWidget from
        // showing the tip its own way.
        const QString tip = toolTip();
        QToolTip::showText(help->globalPos(),
                           Qt::mightBeRichText(tip) ? Qt::convertFromPlainText(tip) : tip, this,
                           rect(), toolTipDuration());
        return true;
    }
    if (event->type() == QEvent::ToolTipChange)
        describeAction();
    if (event->type() == QEvent::Enter || event->type() == QEvent::Leave) {
        m_pointerOn = event->type() == QEvent::Enter;
        updateHold();
    }
    return QWidget::event(event);
}

bool Notice::eventFilter(QObject *watched, QEvent *event) {
    if ((watched == m_closeButton || watched == m_actionButton) &&
        (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)) {
        // Asks both buttons instead of going by the event type, so the hold lasts while the focus
        // passes from one to the other.
        m_keyboardOn = m_closeButton->hasFocus() || (m_actionButton && m_actionButton->hasFocus());
        updateHold();
    }
    return QWidget::eventFilter(watched, event);
}

// Heard on its own, the caption needs the tip or the message to say what it acts on.
void Notice::describeAction() {
    if (!m_actionButton)
        return;
    QString about = toolTip();
    if (about.isEmpty())
        about = text().isEmpty() ? title() : text();
    m_actionButton->setAccessibleDescription(about);
}

// Time stands still while the pointer rests on the notice or the keyboard is on one of its
// buttons, so that neither its action nor its text goes away while the user reaches for it or
// reads it.
void Notice::updateHold() {
    const bool hold = m_pointerOn || m_keyboardOn;
    // m_pausedRemaining is -1 unless time is held. If the pointer arrives 2000 ms into 5000, 3000
    // are kept and started again when it leaves. A second reason to hold finds the timer stopped
    // and changes nothing.
    if (hold && m_timer->isActive()) {
        m_pausedRemaining = m_timer->remainingTime();
        m_timer->stop();
    } else if (!hold && m_pausedRemaining >= 0) {
        if (!m_dismissing)
            m_timer->start(m_pausedRemaining);
        m_pausedRemaining = -1;
    }
}

// The widest line sets the width, up to 320; beyond that the labels wrap. With a text of 200 and a
// close button hint of 28 it is 44 + 200 + 8 + 28 + 8 = 288, and never less than 240. The height
// follows from the width.
QSize Notice::sizeHint() const {
    const QMargins m = layout()->contentsMargins();
    const int textWidth = qMin(kMaxTextWidth, qMax(longestLine(title(), m_titleLabel->font()),
                                                   longestLine(text(), m_textLabel->font())));
    int buttons = m_closeButton->sizeHint().width();
    if (m_actionButton)
        buttons += m_actionButton->sizeHint().width() + layout()->spacing();
    const int width =
        qMax(kMinWidth, m.left() + textWidth + layout()->spacing() + buttons + m.right());
    return QSize(width, layout()->totalHeightForWidth(width));
}

// The constructor turns a negative duration into -1, which does not start the timer. Showing the
// notice again neither restarts the time nor announces it twice.
void Notice::showEvent(QShowEvent *event) {
    QWidget::showEvent(event);
    // The duration runs from the first time the notice is seen.
    if (!m_timerStarted && m_duration >= 0 && !m_dismissing) {
        m_timerStarted = true;
        m_timer->start(m_duration);
        // The pointer or the focus may be here already, and then the fresh timer is paused at
        // once.
        updateHold();
    }
    if (!m_announced) {
        m_announced = true;
        detail::announce(this);
    }
}

// Shared by the close button, the timer and the action. The flag is set before anything else, so
// later calls return at once and a running fade is not restarted.
void Notice::dismiss() {
    if (m_dismissing)
        return;
    m_dismissing = true;
    m_timer->stop();
    const int ms = motion::duration(motion::Normal);
    // Without a fade, closed is sent before dismiss returns.
    if (ms <= 0 || !isVisible()) {
        finishDismiss();
        return;
    }
    // Fading out takes over from a fade-in still running.
    if (auto *fadeIn =
            findChild<QPropertyAnimation *>(QLatin1String(kFadeInName), Qt::FindDirectChildrenOnly))
        fadeIn->stop();
    // An effect left by an unfinished fade-in is reused. After a complete fade-in it has been
    // removed, so a new one is made; the widget owns it.
    if (!m_opacity) {
        m_opacity = new QGraphicsOpacityEffect(this);
        setGraphicsEffect(m_opacity);
    }
    if (m_fade)
        m_fade->stop();
    m_fade = new QVariantAnimation(this);
    // A notice dismissed when 0.4 faded in goes from 0.4 to 0 without a jump.
    m_fade->setStartValue(m_opacity->opacity());
    m_fade->setEndValue(0.0);
    m_fade->setDuration(ms);
    connect(m_fade, &QVariantAnimation::valueChanged, this, [this](const QVariant &v) {
        if (m_opacity)
            m_opacity->setOpacity(v.toReal());
    });
    connect(m_fade, &QVariantAnimation::finished, this, &Notice::finishDismiss);
    m_fade->start();
}

// closed goes out while the notice is still alive, so listeners can use it. This can run inside a
// signal of the notice's own child, the timer or the fade, hence deleteLater instead of a direct
// delete.
void Notice::finishDismiss() {
    hide();
    emit closed();
    deleteLater();
}

void Notice::paintEvent(QPaintEvent *) {
    const Palette &pal = fluent::palette();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), kRadius, kRadius);
    p.fillPath(path, pal.severityBackground(m_severity));
    p.setPen(QPen(pal.color(ColorRole::ControlBorder), 1));
    p.drawPath(path);

    // Level with the close button, and so with the first line of text.
    const int top = m_closeButton->y() + (m_closeButton->height() - kIconSize) / 2;
    // With the button at y 12 and 28 high, the icon starts at 12 + 6 = 18.
    icon(severityIcon(m_severity)).paint(&p, QRect(kPadLeft, top, kIconSize, kIconSize));
}

void Notice::changeEvent(QEvent *event) {
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange)
        update();
    QWidget::changeEvent(event);
}

// ---------------------------------------------------------------------------
// NoticeHost

NoticeHost *NoticeHost::forWindow(QWidget *window, NoticePosition position) {
    if (!window)
        return nullptr;
    // Each position in a window has its own host, made on first use. The window's children serve
    // as the register, so hosts go away with their window.
    const auto hosts = window->findChildren<NoticeHost *>(QString(), Qt::FindDirectChildrenOnly);
    for (NoticeHost *host : hosts) {
        if (host->position() == position)
            return host;
    }
    return new NoticeHost(window, position);
}

NoticeHost::NoticeHost(QWidget *window, NoticePosition position)
    : QWidget(window)
    , m_position(position) {
    setObjectName(QStringLiteral("noticeHost"));
    detail::setOverlayLayer(this, detail::OverlayLayer::Notice);
    setGeometry(window->rect());
    window->installEventFilter(this);
    hide();
}

QList<Notice *> NoticeHost::notices() const {
    QList<Notice *> result;
    for (const QPointer<Notice> &n : m_notices) {
        if (n)
            result.append(n);
    }
    return result;
}

// The notice is parented, hidden and listed before relayout puts it at its starting point, and
// shown only after that. Being last in the list, it takes the slot farthest from the edge. A
// notice already listed is ignored.
void NoticeHost::addNotice(Notice *notice) {
    if (!notice || m_notices.contains(notice))
        return;
    notice->setParent(this);
    // Hidden until it is in its place: shown with the host, it would first sit at the corner.
    notice->hide();
    notice->m_position = m_position;
    m_notices.append(notice);
    connect(notice, &Notice::closed, this, [this, notice] { removeNotice(notice); });
    show();
    raise();
    detail::restackOverlays(parentWidget());
    relayout(true, notice);
    notice->show();
}

void NoticeHost::childEvent(QChildEvent *event) {
    // A notice deleted without being dismissed leaves a gap to close.
    if (event->type() == QEvent::ChildRemoved && m_notices.contains(nullptr)) {
        // The QPointer is already null when ChildRemoved arrives. A dismissed notice has left the
        // list by then, so it causes no second relayout.
        m_notices.removeAll(nullptr);
        relayout(true);
    }
    QWidget::childEvent(event);
}

void NoticeHost::removeNotice(Notice *notice) {
    m_notices.removeAll(notice);
    m_notices.removeAll(nullptr);
    relayout(true);
}

// In a window too narrow for the hint the width is cut, though not below 120, and the height is
// worked out again because the text wraps into more lines.
QSize NoticeHost::noticeSize(Notice *notice) const {
    const int maxWidth = qMax(120, width() - 2 * Margin);
    QSize size = notice->sizeHint();
    if (size.width() > maxWidth)
        size = QSize(maxWidth, notice->layout()->totalHeightForWidth(maxWidth));
    return size;
}

// offset is the height taken by notices nearer the edge. Top positions count down from the upper
// edge, the others up from the lower: in a host 600 high, offset 60 and height 50 give y = 490 -
// Margin.
QPoint NoticeHost::slotPosition(const QSize &size, int offset) const {
    int x = (width() - size.width()) / 2;
    if (isLeft(m_position))
        x = Margin;
    else if (isRight(m_position))
        x = width() - Margin - size.width();
    const int y = isTop(m_position) ? Margin + offset : height() - Margin - offset - size.height();
    return QPoint(x, y);
}

// Side positions start from their own side, half the width plus 40 away: 190 for a notice 300
// wide. Centred ones start 40 above or below their slot.
QPoint NoticeHost::offstagePosition(const QSize &size, const QPoint &slot) const {
    if (isRight(m_position))
        return slot + QPoint(size.width() / 2 + kSlideDistance, 0);
    if (isLeft(m_position))
        return slot - QPoint(size.width() / 2 + kSlideDistance, 0);
    return slot + QPoint(0, isTop(m_position) ? -kSlideDistance : kSlideDistance);
}

// Walks the list in order and gives each notice its size and slot. entering names the one that
// slides in from offstage; the others start from where they are, so a change during a slide
// redirects them.
void NoticeHost::relayout(bool animated, Notice *entering) {
    const int ms = animated ? motion::duration(motion::Slow) : 0;
    int offset = 0;
    for (const QPointer<Notice> &notice : std::as_const(m_notices)) {
        // A notice fading out keeps its place until it is gone.
        if (!notice)
            continue;
        const QSize size = noticeSize(notice);
        const QPoint target = slotPosition(size, offset);
        offset += size.height() + Spacing;
        notice->resize(size);

        // Each notice keeps one move animation as its child for reuse. It is stopped before the
        // notice is moved directly, or its next step would pull the notice back.
        auto *move = notice->findChild<QPropertyAnimation *>(QLatin1String(kMoveName),
                                                             Qt::FindDirectChildrenOnly);
        if (move)
            move->stop();
        if (ms <= 0) {
            notice->move(target);
            continue;
        }
        if (!move) {
            move = new QPropertyAnimation(notice, "pos", notice);
            move->setObjectName(QLatin1String(kMoveName));
            move->setEasingCurve(QEasingCurve::OutCubic);
            // The mask must follow each step, or the moving notice would be cut off at its old
            // outline.
            connect(move, &QVariantAnimation::valueChanged, this, &NoticeHost::updateMask);
        }
        const QPoint from = notice == entering ? offstagePosition(size, target) : notice->pos();
        if (from == target) {
            notice->move(target);
            continue;
        }
        if (notice == entering) {
            // Slide and fade in together.
            auto *effect = new QGraphicsOpacityEffect(notice);
            notice->setGraphicsEffect(effect);
            notice->m_opacity = effect;
            auto *fade = new QPropertyAnimation(effect, "opacity", notice);
            fade->setObjectName(QLatin1String(kFadeInName));
            fade->setStartValue(0.0);
            fade->setEndValue(1.0);
            fade->setDuration(ms);
            // Removing the effect deletes it, so m_opacity is cleared too. A notice being
            // dismissed keeps the effect, since its fade-out is using it.
            connect(fade, &QVariantAnimation::finished, notice, [n = notice.data()] {
                if (!n->isDismissing()) {
                    n->setGraphicsEffect(nullptr);
                    n->m_opacity = nullptr;
                }
            });
            // Deleted once it ends or dismiss stops it, so no pointer is kept and dismiss looks it
            // up by name.
            fade->start(QAbstractAnimation::DeleteWhenStopped);
        }
        notice->move(from);
        move->setStartValue(from);
        move->setEndValue(target);
        move->setDuration(ms);
        move->start();
    }
    updateMask();
}

// A mask limits both painting and mouse input, so the region has to be the union of the notices as
// they stand now.
void NoticeHost::updateMask() {
    QRegion region;
    for (const QPointer<Notice> &notice : std::as_const(m_notices)) {
        if (notice)
            region += notice->geometry();
    }
    if (region.isEmpty()) {
        // An empty mask would mean no mask, and the host would swallow every click.
        hide();
        return;
    }
    setMask(region);
    // An empty region may have hidden the host earlier. It comes back when there is something to
    // show, but not before its window is visible.
    if (isHidden() && parentWidget() && parentWidget()->isVisible())
        show();
}

bool NoticeHost::eventFilter(QObject *watched, QEvent *event) {
    if (watched == parentWidget()) {
        switch (event->type()) {
        case QEvent::Resize:
            // No layout sizes the host, so it follows the window here. Placing without animation
            // keeps the notices at their edge during the resize.
            setGeometry(parentWidget()->rect());
            relayout(false);
            break;
        // A new child is stacked above its siblings, so the overlays must be put in order again.
        case QEvent::ChildAdded:
            detail::restackOverlays(parentWidget());
            break;
        default:
            break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace fluent

#include "fluent/message_box.h"

#include "fluent/theme.h"

#include <QLabel>
#include <QResizeEvent>
#include <QScrollArea>
#include <QVBoxLayout>

namespace fluent {

namespace {

constexpr int kMaxTextWidth = 480;

int naturalWidth(const QLabel *label) {
    const QFontMetrics fm(label->font());
    int width = 0;
    const QStringList lines = label->text().split(QLatin1Char('\n'));
    for (const QString &line : lines)
        width = qMax(width, fm.horizontalAdvance(line));
    return width + 2;
}

// Holds the body and the detail below it. It asks for the height of the whole
// text, so the card grows with it until the window stops it; from there on the
// texts scroll, and the buttons stay in reach.
class BodyArea : public QScrollArea {
public:
    BodyArea(QLabel *title, QLabel *content, QLabel *detail, QWidget *parent)
        : QScrollArea(parent)
        , m_title(title)
        , m_content(content)
        , m_detail(detail)
        , m_body(new QWidget) {
        auto *layout = new QVBoxLayout(m_body);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(8);
        layout->addWidget(content);
        layout->addWidget(detail);
        setFrameShape(QFrame::NoFrame);
        setWidgetResizable(true);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        setWidget(m_body);
        viewport()->setAutoFillBackground(false);
        m_body->setAutoFillBackground(false);
        QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
    }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override {
        return m_body->heightForWidth(width) + 2 * frameWidth();
    }
    QSize sizeHint() const override {
        // As wide as the longest of the texts wants, up to a readable measure.
        int width = qMax(naturalWidth(m_title), naturalWidth(m_content));
        if (!m_detail->isHidden())
            width = qMax(width, naturalWidth(m_detail));
        width = qMin(kMaxTextWidth, width);
        return QSize(width, heightForWidth(width));
    }
    QSize minimumSizeHint() const override {
        return QSize(80, qMin(heightForWidth(kMaxTextWidth), 3 * fontMetrics().height()));
    }

protected:
    bool event(QEvent *event) override {
        // Decide from the full width, before the scroll bars are laid out: a bar
        // shown once narrows the text, makes it taller and so keeps itself shown.
        if (event->type() == QEvent::Resize) {
            const QSize size = static_cast<QResizeEvent *>(event)->size();
            const int frame = 2 * frameWidth();
            const bool fits = m_body->heightForWidth(size.width() - frame) <= size.height() - frame;
            setVerticalScrollBarPolicy(fits ? Qt::ScrollBarAlwaysOff : Qt::ScrollBarAsNeeded);
        }
        return QScrollArea::event(event);
    }

private:
    QLabel *m_title;
    QLabel *m_content;
    QLabel *m_detail;
    QWidget *m_body;
};

// Text in the theme's secondary colour, set again whenever the theme changes.
class QuietLabel : public QLabel {
public:
    explicit QuietLabel(QWidget *parent = nullptr)
        : QLabel(parent) {
        QFont f = font();
        if (f.pointSizeF() > 0)
            f.setPointSizeF(f.pointSizeF() * 0.88);
        else
            f.setPixelSize(qMax(1, qRound(f.pixelSize() * 0.88)));
        setFont(f);
        applyColor();
        connect(Theme::instance(), &Theme::changed, this, &QuietLabel::applyColor);
    }

private:
    void applyColor() {
        QPalette p = palette();
        p.setColor(QPalette::WindowText, fluent::palette().color(ColorRole::TextSecondary));
        setPalette(p);
    }
};

} // namespace

MessageBox::MessageBox(const QString &title, const QString &content, QWidget *parent)
    : OverlayDialog(parent) {
    setCardWidthRange(400, kMaxTextWidth + 50);

    m_titleLabel = new QLabel(title, this);
    m_titleLabel->setObjectName(QStringLiteral("titleLabel"));
    m_titleLabel->setTextFormat(Qt::PlainText);
    m_titleLabel->setWordWrap(true);
    QFont titleFont = m_titleLabel->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.45);
    titleFont.setWeight(QFont::DemiBold);
    m_titleLabel->setFont(titleFont);
    // Only the body sets the card's width; the title wraps within it.
    m_titleLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    m_titleLabel->setVisible(!title.isEmpty());

    m_contentLabel = new QLabel(content);
    m_contentLabel->setObjectName(QStringLiteral("contentLabel"));
    m_contentLabel->setTextFormat(Qt::PlainText);
    m_contentLabel->setWordWrap(true);
    m_contentLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    m_contentLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);

    m_detailLabel = new QuietLabel;
    m_detailLabel->setObjectName(QStringLiteral("detailLabel"));
    m_detailLabel->setTextFormat(Qt::PlainText);
    m_detailLabel->setWordWrap(true);
    m_detailLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    m_detailLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_detailLabel->hide();

    auto *body = new BodyArea(m_titleLabel, m_contentLabel, m_detailLabel, this);
    viewLayout()->addWidget(m_titleLabel);
    viewLayout()->addWidget(body, 1);
}

void MessageBox::setDetailText(const QString &text) {
    m_detailLabel->setText(text);
    m_detailLabel->setHidden(text.isEmpty());
}

} // namespace fluent

#include "fluent/icon.h"

#include "fluent/theme.h"

#include <QCoreApplication>
#include <QFile>
#include <QHash>
#include <QIconEngine>
#include <QImage>
#include <QPainter>
#include <QPixmapCache>
#include <QSet>
#include <QSvgRenderer>
#include <QThreadPool>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace fluent {

namespace {

QString fileName(Icon which) {
    switch (which) {
    case Icon::Home:
        return QStringLiteral("home");
    case Icon::HomeFilled:
        return QStringLiteral("home_filled");
    case Icon::Settings:
        return QStringLiteral("settings");
    case Icon::Sync:
        return QStringLiteral("sync");
    case Icon::Add:
        return QStringLiteral("add");
    case Icon::Delete:
        return QStringLiteral("delete");
    case Icon::Brush:
        return QStringLiteral("brush");
    case Icon::Palette:
        return QStringLiteral("palette");
    case Icon::Scroll:
        return QStringLiteral("scroll");
    case Icon::Leaf:
        return QStringLiteral("leaf");
    case Icon::Edit:
        return QStringLiteral("edit");
    case Icon::Copy:
        return QStringLiteral("copy");
    case Icon::Export:
        return QStringLiteral("export");
    case Icon::Account:
        return QStringLiteral("account");
    case Icon::History:
        return QStringLiteral("history");
    case Icon::Success:
        return QStringLiteral("success");
    case Icon::Warning:
        return QStringLiteral("warning");
    case Icon::Error:
        return QStringLiteral("error");
    case Icon::Information:
        return QStringLiteral("information");
    case Icon::Close:
        return QStringLiteral("close");
    case Icon::ChevronDown:
        return QStringLiteral("chevron_down");
    case Icon::ChevronUp:
        return QStringLiteral("chevron_up");
    case Icon::ChevronRight:
        return QStringLiteral("chevron_right");
    case Icon::Check:
        return QStringLiteral("check");
    case Icon::Search:
        return QStringLiteral("search");
    }
    return {};
}

std::optional<Severity> severityOf(Icon which) {
    switch (which) {
    case Icon::Success:
        return Severity::Success;
    case Icon::Warning:
        return Severity::Warning;
    case Icon::Error:
        return Severity::Error;
    case Icon::Information:
        return Severity::Information;
    default:
        return std::nullopt;
    }
}

// Black or white, whichever reads better on `fill`.
QColor contrastOn(const QColor &fill) {
    return qGray(fill.rgb()) > 150 ? QColor(Qt::black) : QColor(Qt::white);
}

// Whether `color` can be made out on the accent fill in each of its states (at rest, hovered,
// pressed): a contrast of 3:1 at least.
bool standsOutOnAccentFill(const QColor &color, const Palette &pal) {
    for (const AccentRole fill :
         {AccentRole::Fill, AccentRole::FillHover, AccentRole::FillPressed}) {
        if (contrastRatio(color, pal.accent(fill)) < 3.0)
            return false;
    }
    return true;
}

// The colours one rendering uses: `main` replaces currentColor, `glyph` the
// glyph of a notice icon (written #FFFFFF in its file), `ring` an optional
// outline around a notice disc, so that it stands out on an accent fill.
struct Colors {
    QColor main;
    QColor glyph;
    QColor ring;
};

QString opaqueName(const QColor &c) {
    return c.name(QColor::HexRgb);
}

// The icon's SVG with its colours written in; empty if the file is missing.
QByteArray colouredSvg(Icon which, const QColor &main, const QColor &glyph) {
    QFile file(QStringLiteral(":/fluent/icons/%1.svg").arg(fileName(which)));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QString svg = QString::fromUtf8(file.readAll());
    svg.replace(QLatin1String("currentColor"), opaqueName(main));
    if (glyph.isValid())
        svg.replace(QLatin1String("#FFFFFF"), opaqueName(glyph));
    return svg.toUtf8();
}

QString parsedKey(Icon which, const QColor &main, const QColor &glyph) {
    return QStringLiteral("%1:%2:%3")
        .arg(int(which))
        .arg(opaqueName(main), glyph.isValid() ? opaqueName(glyph) : QString());
}

// Parsed icons by icon and colours: a new size, scale or state of an icon drawn before is
// drawn without parsing its SVG again. prepareIcons() fills it from a pool thread at start;
// a renderer is only ever used by one thread at a time (parsed there, drawn here).
class ParsedIcons {
public:
    static ParsedIcons &instance() {
        static ParsedIcons parsed;
        return parsed;
    }

    std::shared_ptr<QSvgRenderer> find(const QString &key) {
        const std::lock_guard lock(m_mutex);
        return m_renderers.value(key);
    }

    void insert(const QString &key, std::shared_ptr<QSvgRenderer> renderer) {
        const std::lock_guard lock(m_mutex);
        // Each accent tried on a settings page leaves its renderers: keep the number bounded.
        if (m_renderers.size() >= 256)
            m_renderers.clear();
        m_renderers.insert(key, std::move(renderer));
    }

private:
    std::mutex m_mutex;
    QHash<QString, std::shared_ptr<QSvgRenderer>> m_renderers;
};

// Null for a missing file; a file that does not parse draws nothing, as it always did.
std::shared_ptr<QSvgRenderer> parse(const QByteArray &svg) {
    if (svg.isEmpty())
        return {};
    auto renderer = std::make_shared<QSvgRenderer>(svg);
    // Parsed on a pool thread, drawn on the GUI thread.
    if (QCoreApplication *app = QCoreApplication::instance())
        renderer->moveToThread(app->thread());
    return renderer;
}

std::shared_ptr<QSvgRenderer> parsedIcon(Icon which, const QColor &main, const QColor &glyph) {
    const QString key = parsedKey(which, main, glyph);
    ParsedIcons &parsed = ParsedIcons::instance();
    if (std::shared_ptr<QSvgRenderer> renderer = parsed.find(key))
        return renderer;
    std::shared_ptr<QSvgRenderer> renderer = parse(colouredSvg(which, main, glyph));
    if (renderer)
        parsed.insert(key, renderer);
    return renderer;
}

// Icons tinted when painted: the theme is read each time, so a switch of mode
// or accent needs no rebuilt icons. Rendered pixmaps are cached by every colour
// that went into them, so a stale entry can never be hit.
class SvgIconEngine : public QIconEngine {
public:
    SvgIconEngine(Icon which, std::optional<QColor> fixed)
        : m_icon(which)
        , m_fixed(std::move(fixed)) {}

    QIconEngine *clone() const override { return new SvgIconEngine(m_icon, m_fixed); }

    QString key() const override { return QStringLiteral("fluent-svg"); }

    QSize actualSize(const QSize &size, QIcon::Mode, QIcon::State) override {
        // Square glyphs: the largest square that fits.
        const int side = qMin(size.width(), size.height());
        return QSize(side, side);
    }

    void paint(QPainter *painter, const QRect &rect, QIcon::Mode mode, QIcon::State) override {
        if (rect.isEmpty())
            return;
        const qreal dpr = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
        const QSize side = actualSize(rect.size(), mode, QIcon::Off);
        const QPixmap pm = render(side, dpr, mode);
        const QRect target(rect.x() + (rect.width() - side.width()) / 2,
                           rect.y() + (rect.height() - side.height()) / 2, side.width(),
                           side.height());
        painter->drawPixmap(target, pm);
    }

    QPixmap pixmap(const QSize &size, QIcon::Mode mode, QIcon::State state) override {
        return scaledPixmap(size, mode, state, 1.0);
    }

    QPixmap scaledPixmap(const QSize &size, QIcon::Mode mode, QIcon::State state,
                         qreal scale) override {
        const QSize side = actualSize(size, mode, state);
#if QT_VERSION >= QT_VERSION_CHECK(6, 8, 0)
        // `size` is in device-independent pixels.
        return render(side, scale, mode);
#else
        // `size` is already in device pixels.
        return render(side / scale, scale, mode, side);
#endif
    }

    Colors colors(QIcon::Mode mode) const {
        const Palette &pal = fluent::palette();
        Colors c;
        const std::optional<Severity> severity = severityOf(m_icon);
        if (m_fixed) {
            c.main = *m_fixed;
            if (mode == QIcon::Disabled)
                c.main.setAlphaF(c.main.alphaF() * 0.4f);
        } else if (severity) {
            c.main = mode == QIcon::Disabled ? pal.color(ColorRole::TextDisabled)
                                             : pal.severity(*severity);
        } else {
            switch (mode) {
            case QIcon::Disabled:
                c.main = pal.color(ColorRole::TextDisabled);
                break;
            case QIcon::Selected:
                c.main = pal.accent(AccentRole::OnFill);
                break;
            default:
                c.main = pal.color(ColorRole::TextPrimary);
                break;
            }
        }
        if (severity) {
            // White on the deep light-theme colours, black on the bright dark-theme ones.
            c.glyph = m_fixed ? contrastOn(*m_fixed)
                              : (pal.isDark() ? QColor(Qt::black) : QColor(Qt::white));
            if (mode == QIcon::Selected && !m_fixed) {
                if (standsOutOnAccentFill(c.main, pal)) {
                    c.ring = pal.accent(AccentRole::OnFill);
                } else {
                    // The mark's own colour all but vanishes on this accent (a green check on
                    // a green fill): the disc takes the colour of text on the fill, and the
                    // glyph is cut out of it in the fill's colour.
                    c.main = pal.accent(AccentRole::OnFill);
                    c.glyph = pal.accent(AccentRole::Fill);
                }
            }
        }
        return c;
    }

private:
    // `device` overrides the rounded product of `logical` and `dpr` where the
    // caller already knows the exact pixel size.
    QPixmap render(const QSize &logical, qreal dpr, QIcon::Mode mode,
                   QSize device = QSize()) const {
        if (device.isEmpty())
            device = QSize(qRound(logical.width() * dpr), qRound(logical.height() * dpr));
        if (device.isEmpty())
            return {};
        const Colors c = colors(mode);
        const QString cacheKey =
            QStringLiteral("fluent-icon:%1:%2x%3:%4:%5:%6:%7:%8")
                .arg(int(m_icon))
                .arg(device.width())
                .arg(device.height())
                .arg(dpr)
                .arg(c.main.name(QColor::HexArgb), c.glyph.name(QColor::HexArgb),
                     c.ring.isValid() ? c.ring.name(QColor::HexArgb) : QString())
                .arg(int(mode));
        QPixmap pm;
        if (QPixmapCache::find(cacheKey, &pm))
            return pm;

        const std::shared_ptr<QSvgRenderer> renderer = parsedIcon(m_icon, c.main, c.glyph);
        if (!renderer)
            return {};
        QImage image(device, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        {
            QPainter p(&image);
            p.setRenderHint(QPainter::Antialiasing);
            p.setRenderHint(QPainter::SmoothPixmapTransform);
            const QRectF box(QPointF(0, 0), QSizeF(device));
            if (c.ring.isValid()) {
                // A thin outline keeps the disc apart from an accent fill of a similar hue.
                const qreal unit = device.width() / 20.0;
                p.setPen(Qt::NoPen);
                p.setBrush(c.ring);
                p.drawEllipse(box.center(), 9.0 * unit, 9.0 * unit);
            }
            renderer->render(&p, box);
            if (c.main.alpha() < 255) {
                // Fade the finished glyph as a whole; translucent strokes would
                // show darker joins where they overlap.
                p.setCompositionMode(QPainter::CompositionMode_DestinationIn);
                p.fillRect(box, QColor(0, 0, 0, c.main.alpha()));
            }
        }
        image.setDevicePixelRatio(dpr);
        pm = QPixmap::fromImage(std::move(image));
        QPixmapCache::insert(cacheKey, pm);
        return pm;
    }

    Icon m_icon;
    std::optional<QColor> m_fixed;
};

} // namespace

std::function<void()> iconPreparation() {
    struct Job {
        Icon which;
        QColor main;
        QColor glyph;
    };
    std::vector<Job> jobs;
    QSet<QString> keys;
    // The colours are the theme's, read here: the other thread only parses.
    for (int i = 0; i <= int(Icon::Search); ++i) {
        const SvgIconEngine engine(Icon(i), std::nullopt);
        for (const QIcon::Mode mode : {QIcon::Normal, QIcon::Disabled, QIcon::Selected}) {
            const Colors c = engine.colors(mode);
            const QString key = parsedKey(Icon(i), c.main, c.glyph);
            if (!keys.contains(key) && !ParsedIcons::instance().find(key)) {
                keys.insert(key);
                jobs.push_back({Icon(i), c.main, c.glyph});
            }
        }
    }
    return [jobs = std::move(jobs)] {
        for (const Job &job : jobs) {
            if (std::shared_ptr<QSvgRenderer> renderer =
                    parse(colouredSvg(job.which, job.main, job.glyph)))
                ParsedIcons::instance().insert(parsedKey(job.which, job.main, job.glyph),
                                               std::move(renderer));
        }
    };
}

void prepareIcons() {
    QThreadPool::globalInstance()->start(iconPreparation());
}

QIcon icon(Icon which) {
    return QIcon(new SvgIconEngine(which, std::nullopt));
}

QIcon icon(Icon which, const QColor &color) {
    return QIcon(
        new SvgIconEngine(which, color.isValid() ? std::optional<QColor>(color) : std::nullopt));
}

} // namespace fluent

/*
 * Renders the icon set into images and examines the pixels: glyph colour per theme and icon mode,
 * sharpness at several device pixel ratios, and the contrast of the notice marks on backgrounds
 * and accent fills. A typical test sets the global theme and accent, takes an icon with
 * fluent::icon(), draws it through render() and then samples single pixels or asks inkOf() for the
 * main colour. Theme and accent are application-wide, so init() restores them before each test and
 * data row. The fixed sample points refer to 40 px renderings and have to move with the drawings.
 */
#include "fluent/icon.h"
#include "fluent/theme.h"

#include <QHash>
#include <QImage>
#include <QPainter>
#include <QPixmapCache>
#include <QThreadPool>
#include <QtTest>

#include <cmath>

using fluent::Icon;
using fluent::Theme;

Q_DECLARE_METATYPE(Icon)
Q_DECLARE_METATYPE(fluent::Severity)

namespace {

// The most frequent fully opaque colour: the glyph's ink, free of antialiasing.
QColor inkOf(const QImage &image) {
    // Pixels are counted in ARGB32, which is not premultiplied, so the values compare directly
    // with theme colours. Edge pixels of partial alpha are skipped.
    QHash<QRgb, int> counts;
    const QImage img = image.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < img.height(); ++y) {
        for (int x = 0; x < img.width(); ++x) {
            const QRgb px = img.pixel(x, y);
            if (qAlpha(px) == 255)
                ++counts[px];
        }
    }
    QRgb best = 0;
    int bestCount = 0;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        if (it.value() > bestCount) {
            best = it.key();
            bestCount = it.value();
        }
    }
    // With no opaque pixel the result is an invalid colour, not black, so a blank rendering cannot
    // pass where black ink is expected.
    return bestCount ? QColor::fromRgba(best) : QColor();
}

int inkedPixels(const QImage &image) {
    int n = 0;
    const QImage img = image.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x)
            n += qAlpha(img.pixel(x, y)) > 0;
    return n;
}

// The ratio is fixed at 1.0, so the image does not depend on the screen, and sample points such as
// (20, 7) stay valid.
QImage render(const QIcon &icon, int side, QIcon::Mode mode = QIcon::Normal) {
    return icon.pixmap(QSize(side, side), 1.0, mode).toImage();
}

// The contrast ratio of two opaque colours by relative luminance, as WCAG 2 defines it.
double contrast(const QColor &a, const QColor &b) {
    // Each channel runs from 0 to 1 and is made linear before weighting; the weights sum to 1, so
    // white has luminance 1 and black 0.
    const auto luminance = [](const QColor &c) {
        const auto lin = [](double v) {
            return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * lin(c.redF()) + 0.7152 * lin(c.greenF()) + 0.0722 * lin(c.blueF());
    };
    const double la = luminance(a);
    const double lb = luminance(b);
    // The larger luminance goes on top, so the order of the arguments does not matter. White
    // against black gives 1.05 / 0.05 = 21, equal colours give 1.
    return (qMax(la, lb) + 0.05) / (qMin(la, lb) + 0.05);
}

} // namespace

class tst_Icon : public QObject {
    Q_OBJECT
private slots:
    void init();
    void rendersAtEveryScale_data();
    void rendersAtEveryScale();
    void glyphColourFollowsThemeAndMode();
    void iconsParsedAheadDrawAsParsedHere();
    void noticeIcons_data();
    void noticeIcons();
    void fixedColourIgnoresTheme();
    void informationKeepsItsBlue_data();
    void informationKeepsItsBlue();
    void noticeIconsStandOutOnAccentFills_data();
    void noticeIconsStandOutOnAccentFills();
};

// Runs before each test and each data row. Restoring here instead of at the end of a test also
// covers a failed check, which returns early and skips the rest.
void tst_Icon::init() {
    fluent::setTheme(fluent::ThemeMode::Light);
    fluent::setThemeColor(Theme::defaultAccent());
}

void tst_Icon::rendersAtEveryScale_data() {
    QTest::addColumn<Icon>("which");
    // The loop relies on consecutive enum values from Home to Search; an icon placed outside that
    // span gets no row.
    for (int i = int(Icon::Home); i <= int(Icon::Search); ++i)
        QTest::addRow("icon %d", i) << Icon(i);
}

void tst_Icon::rendersAtEveryScale() {
    QFETCH(Icon, which);
    const QIcon icon = fluent::icon(which);
    QVERIFY(!icon.isNull());

    for (const qreal dpr : {1.0, 1.25, 2.0}) {
        // A 16 px request gives 16, 20 and 32 device pixels at the three ratios. The 5 % floor
        // below then means more than 12, 20 and 51 inked pixels, which a blank or nearly blank
        // drawing misses.
        const QPixmap pm = icon.pixmap(QSize(16, 16), dpr);
        QCOMPARE(pm.size(), QSize(qRound(16 * dpr), qRound(16 * dpr)));
        QCOMPARE(pm.devicePixelRatio(), dpr);
        const int inked = inkedPixels(pm.toImage());
        QVERIFY2(inked > pm.width() * pm.height() / 20, qPrintable(QString::number(inked)));
        QVERIFY(inked < pm.width() * pm.height()); // a glyph, not a filled square

        // Painted onto a high-density surface the glyph is drawn at device
        // resolution, not scaled up from a 16 px rendering.
        QImage surface(pm.size(), QImage::Format_ARGB32_Premultiplied);
        // With the ratio set, the painter works in logical units, so a 16 by 16 rectangle covers
        // the whole surface, which is 20 by 20 pixels at 1.25.
        surface.setDevicePixelRatio(dpr);
        surface.fill(Qt::transparent);
        {
            QPainter p(&surface);
            icon.paint(&p, QRect(0, 0, 16, 16));
        }
        QCOMPARE(surface.convertToFormat(QImage::Format_ARGB32),
                 pm.toImage().convertToFormat(QImage::Format_ARGB32));
    }
}

void tst_Icon::glyphColourFollowsThemeAndMode() {
    const QIcon home = fluent::icon(Icon::Home);
    Theme *theme = Theme::instance();

    QCOMPARE(inkOf(render(home, 40)), theme->color(fluent::ColorRole::TextPrimary));
    QCOMPARE(inkOf(render(home, 40, QIcon::Disabled)),
             theme->color(fluent::ColorRole::TextDisabled));
    QCOMPARE(inkOf(render(home, 40, QIcon::Selected)),
             theme->accentColor(fluent::AccentRole::OnFill));

    // The same QIcon object, rendered again at the same size after a switch:
    // nothing rendered for the light theme may be reused.
    const QColor lightInk = inkOf(render(home, 40));
    fluent::setTheme(fluent::ThemeMode::Dark);
    const QColor darkInk = inkOf(render(home, 40));
    QCOMPARE(darkInk, theme->color(fluent::ColorRole::TextPrimary));
    QVERIFY(darkInk != lightInk);

    // A light accent needs dark glyphs on its fill, a deep one light glyphs.
    fluent::setThemeColor(QColor(0xFF, 0xE0, 0x70));
    QCOMPARE(inkOf(render(home, 40, QIcon::Selected)), QColor(Qt::black));
    fluent::setThemeColor(QColor(0x40, 0x10, 0x60));
    fluent::setTheme(fluent::ThemeMode::Light);
    QCOMPARE(inkOf(render(home, 40, QIcon::Selected)), QColor(Qt::white));
}

void tst_Icon::iconsParsedAheadDrawAsParsedHere() {
    const QIcon home = fluent::icon(Icon::Home);
    const QIcon success = fluent::icon(Icon::Success);
    // Clearing Qt's pixmap cache drops renderings kept there, so the later comparisons test
    // drawing and not a stored pixmap. The list mixes a plain glyph and a notice mark in several
    // modes and sizes.
    const auto draw = [&] {
        QPixmapCache::clear();
        return QList<QImage>{render(home, 40), render(home, 24, QIcon::Selected),
                             render(success, 40, QIcon::Selected),
                             render(success, 16, QIcon::Disabled)};
    };

    // Parsed on the pool in the light theme; the switch to dark comes while it may still run.
    fluent::prepareIcons();
    fluent::setTheme(fluent::ThemeMode::Dark);
    fluent::setThemeColor(QColor(0x10, 0x89, 0x3E));
    // The second call comes with a new theme and accent in force, so nothing prepared for the
    // light theme may show in the drawing that follows.
    fluent::prepareIcons();
    const QList<QImage> first = draw();
    QCOMPARE(inkOf(first[0]), Theme::instance()->color(fluent::ColorRole::TextPrimary));
    QCOMPARE(inkOf(first[1]), Theme::instance()->accentColor(fluent::AccentRole::OnFill));

    // Whichever thread parsed them, the same pixels.
    QThreadPool::globalInstance()->waitForDone();
    // After waitForDone() the pool has finished, so this draw can use what it parsed, while the
    // first one may have come too early for that.
    QCOMPARE(draw(), first);
    fluent::setTheme(fluent::ThemeMode::Light);
    fluent::setThemeColor(Theme::defaultAccent());
    const QList<QImage> light = draw();
    QCOMPARE(inkOf(light[0]), Theme::instance()->color(fluent::ColorRole::TextPrimary));
    QVERIFY(light != first);
}

void tst_Icon::noticeIcons_data() {
    QTest::addColumn<Icon>("which");
    QTest::addColumn<fluent::Severity>("severity");
    QTest::addColumn<bool>("dark");
    QTest::addColumn<QPoint>("onGlyph"); // a pixel of the glyph in a 40 px rendering

    // Each point lies inside the solid part of its glyph, away from antialiased edges, because
    // noticeIcons() compares its colour exactly.
    const struct {
        const char *name;
        Icon icon;
        fluent::Severity severity;
        QPoint glyph;
    } rows[] = {
        {"success", Icon::Success, fluent::Severity::Success, QPoint(15, 22)},
        {"warning", Icon::Warning, fluent::Severity::Warning, QPoint(19, 16)},
        {"error", Icon::Error, fluent::Severity::Error, QPoint(19, 19)},
        {"information", Icon::Information, fluent::Severity::Information, QPoint(19, 23)},
    };
    for (const auto &row : rows) {
        for (const bool dark : {false, true}) {
            QTest::addRow("%s %s", row.name, dark ? "dark" : "light")
                << row.icon << row.severity << dark << row.glyph;
        }
    }
}

void tst_Icon::noticeIcons() {
    QFETCH(Icon, which);
    QFETCH(fluent::Severity, severity);
    QFETCH(bool, dark);
    QFETCH(QPoint, onGlyph);

    fluent::setTheme(dark ? fluent::ThemeMode::Dark : fluent::ThemeMode::Light);
    const QImage image = render(fluent::icon(which), 40).convertToFormat(QImage::Format_ARGB32);
    // Compared by name: theme colours may be stored in another QColor format.
    const QColor disc = image.pixelColor(20, 7);
    // The sample at (20, 7) lies near the top centre, on the disc and clear of the glyph.
    QCOMPARE(disc.name(QColor::HexArgb),
             fluent::palette().severity(severity).name(QColor::HexArgb));
    QCOMPARE(image.pixelColor(onGlyph), dark ? QColor(Qt::black) : QColor(Qt::white));
    QCOMPARE(qAlpha(image.pixel(1, 1)), 0); // a disc, not a square
}

void tst_Icon::fixedColourIgnoresTheme() {
    const QColor red(200, 30, 30);
    const QIcon add = fluent::icon(Icon::Add, red);
    QCOMPARE(inkOf(render(add, 40)), red);
    fluent::setTheme(fluent::ThemeMode::Dark);
    QCOMPARE(inkOf(render(add, 40)), red);
    // A second fixed colour of the same glyph and size is not served from the first.
    QCOMPARE(inkOf(render(fluent::icon(Icon::Add, Qt::blue), 40)), QColor(Qt::blue));
}

void tst_Icon::informationKeepsItsBlue_data() {
    QTest::addColumn<bool>("dark");
    QTest::newRow("light") << false;
    QTest::newRow("dark") << true;
}

// The mark drawn with it must not pass for another one under a red or green
// accent, and must read on the window in both modes.
void tst_Icon::informationKeepsItsBlue() {
    QFETCH(bool, dark);
    fluent::setTheme(dark ? fluent::ThemeMode::Dark : fluent::ThemeMode::Light);
    const auto disc = [] {
        return render(fluent::icon(Icon::Information), 40)
            .convertToFormat(QImage::Format_ARGB32)
            .pixelColor(20, 7);
    };
    const QColor withDefault = disc();
    for (const QColor accent : {QColor(0xC4, 0x2B, 0x1C), QColor(0x10, 0x7C, 0x10)}) {
        fluent::setThemeColor(accent);
        QCOMPARE(disc().name(), withDefault.name());
    }
    // Hue is in degrees, with pure blue at 240, so 195 to 225 is the side towards cyan. A grey
    // disc has hue -1 and fails as well.
    QVERIFY2(withDefault.hslHue() >= 195 && withDefault.hslHue() <= 225,
             qPrintable(withDefault.name()));

    const auto luminance = [](const QColor &c) {
        const auto lin = [](double v) {
            return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * lin(c.redF()) + 0.7152 * lin(c.greenF()) + 0.0722 * lin(c.blueF());
    };
    const double a = luminance(withDefault);
    const double b = luminance(fluent::palette().color(fluent::ColorRole::WindowBackground));
    const double contrast = (qMax(a, b) + 0.05) / (qMin(a, b) + 0.05);
    // 4.5:1 is the WCAG minimum for normal text, stricter than the 3:1 asked for on accent fills.
    QVERIFY2(contrast >= 4.5, qPrintable(QString::number(contrast)));
}

void tst_Icon::noticeIconsStandOutOnAccentFills_data() {
    QTest::addColumn<Icon>("which");
    QTest::addColumn<QPoint>("onGlyph"); // a pixel of the glyph in a 40 px rendering
    QTest::addColumn<bool>("dark");
    QTest::addColumn<QColor>("accent");

    const struct {
        const char *name;
        Icon icon;
        QPoint glyph;
    } icons[] = {
        {"success", Icon::Success, QPoint(15, 22)},
        {"warning", Icon::Warning, QPoint(19, 16)},
        {"error", Icon::Error, QPoint(19, 19)},
        {"information", Icon::Information, QPoint(19, 23)},
    };
    // Near white and near black test the ends of the scale, grey the middle: #808080 has a
    // luminance of about 0.216, so white reaches about 3.9:1 on it and black about 5.3:1. Eleven
    // accents, four marks and two modes make 88 rows.
    const struct {
        const char *name;
        QColor color;
    } accents[] = {
        {"green", QColor(0x10, 0x7C, 0x10)},      {"light green", QColor(0x6C, 0xCB, 0x5F)},
        {"yellow", QColor(0xFF, 0xD7, 0x00)},     {"orange", QColor(0xF7, 0x63, 0x0C)},
        {"red", QColor(0xC4, 0x2B, 0x1C)},        {"dark blue", QColor(0x00, 0x20, 0x60)},
        {"sky blue", QColor(0x6C, 0xB8, 0xF6)},   {"grey", QColor(0x80, 0x80, 0x80)},
        {"near white", QColor(0xF2, 0xF2, 0xF2)}, {"near black", QColor(0x11, 0x11, 0x11)},
        {"default", Theme::defaultAccent()},
    };
    for (const auto &accent : accents) {
        for (const auto &icon : icons) {
            for (const bool dark : {false, true}) {
                QTest::addRow("%s on %s, %s", icon.name, accent.name, dark ? "dark" : "light")
                    << icon.icon << icon.glyph << dark << accent.color;
            }
        }
    }
}

// On a checked pill or a primary button (the Selected mode) a mark stays visible whatever the
// accent: its disc stands out from the fill in each of the fill's states, and its glyph from
// the disc, both by 3:1 at least, as drawn.
void tst_Icon::noticeIconsStandOutOnAccentFills() {
    QFETCH(Icon, which);
    QFETCH(QPoint, onGlyph);
    QFETCH(bool, dark);
    QFETCH(QColor, accent);

    fluent::setTheme(dark ? fluent::ThemeMode::Dark : fluent::ThemeMode::Light);
    fluent::setThemeColor(accent);
    // Drawn once and laid over all three fills, since the pixmap does not know whether a button is
    // hovered or pressed; one disc colour has to stand out from each state.
    const QImage icon = render(fluent::icon(which), 40, QIcon::Selected);
    for (const auto role : {fluent::AccentRole::Fill, fluent::AccentRole::FillHover,
                            fluent::AccentRole::FillPressed}) {
        const QColor fill = fluent::palette().accent(role);
        QImage drawn(icon.size(), QImage::Format_ARGB32);
        drawn.fill(fill);
        // The temporary painter ends with this statement, so the pixels are ready to read. Drawing
        // blends translucent parts with the fill, and the checks see the mix.
        QPainter(&drawn).drawImage(0, 0, icon);
        const QColor disc = drawn.pixelColor(20, 7);
        const QColor glyph = drawn.pixelColor(onGlyph);
        const double discOnFill = contrast(disc, fill);
        const double glyphOnDisc = contrast(glyph, disc);
        QVERIFY2(discOnFill >= 3.0, qPrintable(QStringLiteral("disc %1 on fill %2: %3")
                                                   .arg(disc.name(), fill.name())
                                                   .arg(discOnFill)));
        QVERIFY2(glyphOnDisc >= 3.0, qPrintable(QStringLiteral("glyph %1 on disc %2: %3")
                                                    .arg(glyph.name(), disc.name())
                                                    .arg(glyphOnDisc)));
    }
}

// QPixmap needs a GUI application, hence QTEST_MAIN rather than the guiless variant.
QTEST_MAIN(tst_Icon)
#include "tst_icon.moc"

/*
 * Tests wheel scrolling on two levels: the function that splits a distance into steps per frame,
 * and the SmoothScroll object that turns wheel events into moves of a scroll bar. Tests of the
 * object attach one to an Area, then hand events to handleWheel, where the return value tells
 * whether it took the event, or send them to the viewport as Qt would. A started run is mostly
 * played by calling advance, so the results don't depend on the clock; one test leaves the run to
 * the event loop. Expected distances are counted in notches, whose size rests on the single step
 * Area sets.
 */
#include "fluent/motion.h"
#include "fluent/smooth_scroll.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QWheelEvent>

#include <algorithm>
#include <climits>
#include <memory>
#include <numeric>

using fluent::SmoothMode;
using fluent::SmoothScroll;

// Lets the mode be a column of the data tables below. The macro has to stand at global scope,
// outside any namespace.
Q_DECLARE_METATYPE(fluent::SmoothMode)

namespace {

// A scroll area whose vertical bar has a fixed range, so distances are exact.
struct Area {
    // The horizontal bar gets a range as well. With an empty range it could not move, and a check
    // that it stayed at 0 would prove nothing.
    Area() {
        area.resize(200, 200);
        for (QScrollBar *bar : {area.verticalScrollBar(), area.horizontalScrollBar()}) {
            bar->setRange(0, 10000);
            bar->setSingleStep(20);
            bar->setPageStep(200);
        }
    }
    QAbstractScrollArea area;
    QScrollBar *bar() { return area.verticalScrollBar(); }
};

// Pixels that one notch of 120 angle units must move: lines per notch times the single step. The
// 20 has to match setSingleStep in Area. The line count is asked of the application because it is
// a setting; with 3 lines a notch is 60 pixels.
int notch() {
    return QApplication::wheelScrollLines() * 20;
}

// A negative y angle scrolls down, towards larger bar values. The default null pixel delta stands
// for a plain wheel, which reports angles alone. The returned pointer owns the event, so in a call
// such as handleWheel(makeWheel(...).get()) the event lives until the whole statement is done.
std::unique_ptr<QWheelEvent> makeWheel(QPoint angle, QPoint pixels = {},
                                       Qt::KeyboardModifiers modifiers = Qt::NoModifier,
                                       Qt::ScrollPhase phase = Qt::NoScrollPhase) {
    return std::make_unique<QWheelEvent>(QPointF(50, 50), QPointF(50, 50), pixels, angle,
                                         Qt::NoButton, modifiers, phase, false);
}

// Plays a run to its end without waiting for frames. The limit of 1000 steps keeps a run that does
// not stop from hanging the test; the comparison after the call then fails instead.
void drain(SmoothScroll &scroll) {
    for (int guard = 0; scroll.isRunning() && guard < 1000; ++guard)
        scroll.advance();
}

} // namespace

class tst_SmoothScroll : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls this before each test function and each data row. It is needed because
    // animationsOffScrollAtOnce leaves the switch off, and the switch outlives the test.
    void init() { fluent::motion::setEnabled(true); }

    void steps_data();
    void steps();
    void singleStep();

    void wheel_data();
    void wheel();
    void notchesAddUpToOneTarget();
    void timerRunsToTheTarget();
    void targetStaysInRange();
    void noSmoothLeavesEventToQt();
    void animationsOffScrollAtOnce();
};

void tst_SmoothScroll::steps_data() {
    QTest::addColumn<SmoothMode>("mode");
    QTest::addColumn<int>("delta");
    QTest::addColumn<int>("frames");

    const std::pair<const char *, SmoothMode> modes[] = {{"constant", SmoothMode::Constant},
                                                         {"linear", SmoothMode::Linear},
                                                         {"quadratic", SmoothMode::Quadratic},
                                                         {"cosine", SmoothMode::Cosine}};
    // The list covers zero, distances smaller than the frame count, both signs, values that don't
    // divide evenly, and the ends of int, where adding or negating in 32 bits would overflow.
    const int deltas[] = {0, 1, -1, 7, -23, 120, -120, 361, -1000, 100003, INT_MAX, INT_MIN};
    for (const auto &[name, mode] : modes) {
        for (int delta : deltas) {
            // Frame counts below 2 are a case of their own, in singleStep. The shape checks in
            // steps() look for 24, so that number must stay in this list.
            for (int frames : {2, 5, 24}) {
                QTest::addRow("%s %d over %d", name, delta, frames) << mode << delta << frames;
            }
        }
    }
}

// Every mode spreads exactly the delta, in the direction of the delta, in the
// mode's shape.
void tst_SmoothScroll::steps() {
    QFETCH(SmoothMode, mode);
    QFETCH(int, delta);
    QFETCH(int, frames);

    const QList<int> steps = fluent::smoothScrollSteps(delta, frames, mode);
    QCOMPARE(steps.size(), frames);
    // Summed in 64 bits, so that steps overshooting INT_MAX show up as a wrong sum and don't
    // overflow the check itself.
    const qint64 sum = std::accumulate(steps.begin(), steps.end(), qint64(0));
    QCOMPARE(sum, qint64(delta));

    QList<qint64> size;
    for (int s : steps) {
        // Zero steps are allowed in both directions: a delta of 1 over 24 frames must leave 23
        // frames without a move.
        QVERIFY2(delta >= 0 ? s >= 0 : s <= 0, "a step against the direction");
        // Widened before abs, because the positive value of INT_MIN does not fit an int.
        size.append(std::abs(qint64(s)));
    }
    switch (mode) {
    case SmoothMode::Constant: {
        const auto [lo, hi] = std::minmax_element(size.begin(), size.end());
        // Whole pixels can't always be shared out evenly. 7 over 5 frames has to be two steps of 2
        // and three of 1, in whatever order.
        QVERIFY(*hi - *lo <= 1);
        break;
    }
    case SmoothMode::Linear:
    case SmoothMode::Quadratic:
        // Read from the back, the sizes must not fall. Equal neighbours pass, which small deltas
        // spread over many frames need.
        QVERIFY(std::is_sorted(size.rbegin(), size.rend())); // falling
        break;
    case SmoothMode::Cosine: {
        // max_element gives the first of equal peaks. The rising check runs up to and including
        // it, the falling check from it to the end, so a flat top passes.
        const auto peak = std::max_element(size.begin(), size.end());
        QVERIFY(std::is_sorted(size.begin(), peak + 1));               // rising...
        QVERIFY(std::is_sorted(std::make_reverse_iterator(size.end()), // ...then falling
                               std::make_reverse_iterator(peak)));
        break;
    }
    // No row uses this mode; singleStep covers it. The case keeps the switch complete.
    case SmoothMode::NoSmooth:
        break;
    }

    // Shapes tell apart once there are pixels enough to show them.
    if (std::abs(qint64(delta)) >= 1000 && frames == 24) {
        const qint64 first = size.first(), last = size.last();
        const qint64 middle = size[frames / 2];
        switch (mode) {
        case SmoothMode::Linear:
            // Linear: the first step is frames times the last.
            QVERIFY(first > 20 * last);
            // With weights falling from 24 to 1, index 12 has weight 12, half the first. 1000
            // pixels give about 80 at first and 40 there. The margin of a tenth plus 2 takes up
            // rounding.
            QVERIFY(std::abs(2 * middle - first) <= first / 10 + 2);
            break;
        case SmoothMode::Quadratic:
            // Ease-out: half-way the step is a quarter of the first.
            QVERIFY(std::abs(4 * middle - first) <= first / 10 + 4);
            break;
        case SmoothMode::Cosine:
            QVERIFY(middle > 5 * first);
            QVERIFY(middle > 5 * last);
            break;
        default:
            break;
        }
    }
}

// With smoothing off, one frame or no frames there is nothing to spread, so the whole distance
// must come back as a single step. Zero frames must not lose it.
void tst_SmoothScroll::singleStep() {
    QCOMPARE(fluent::smoothScrollSteps(-120, 24, SmoothMode::NoSmooth), QList<int>{-120});
    QCOMPARE(fluent::smoothScrollSteps(120, 1, SmoothMode::Cosine), QList<int>{120});
    QCOMPARE(fluent::smoothScrollSteps(120, 0, SmoothMode::Linear), QList<int>{120});
}

// Positive distances mean down. Rows with consumed false expect no move, because wheel() calls
// handleWheel directly and Qt's own scrolling never gets the event.
void tst_SmoothScroll::wheel_data() {
    QTest::addColumn<SmoothMode>("mode");
    QTest::addColumn<QPoint>("angle");
    QTest::addColumn<QPoint>("pixels");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<int>("phase");
    QTest::addColumn<bool>("consumed");
    QTest::addColumn<int>("atOnce"); // moved by the event itself
    QTest::addColumn<int>("atEnd");  // moved once the run is over

    const int n = notch();
    const int none = Qt::NoModifier, noPhase = Qt::NoScrollPhase;
    QTest::newRow("notch down is animated")
        << SmoothMode::Linear << QPoint(0, -120) << QPoint() << none << noPhase << true << 0 << n;
    QTest::newRow("hi-res half notch") << SmoothMode::Cosine << QPoint(0, -60) << QPoint() << none
                                       << noPhase << true << 0 << n / 2;
    // Pixel deltas count one to one, with the sign turned: -37 moves the bar by +37, whatever the
    // notch size. Nothing is left to animate, so both distances are equal.
    QTest::newRow("touchpad pixels scroll at once")
        << SmoothMode::Linear << QPoint(0, -37) << QPoint(0, -37) << none << noPhase << true << 37
        << 37;
    // A scroll phase alone is enough to skip the animation, but the distance still comes from the
    // angle: 120 units, one notch.
    QTest::newRow("scroll phase without pixels at once")
        << SmoothMode::Quadratic << QPoint(0, -120) << QPoint() << none << int(Qt::ScrollUpdate)
        << true << n << n;
    QTest::newRow("shift is left to Qt") << SmoothMode::Linear << QPoint(0, -120) << QPoint()
                                         << int(Qt::ShiftModifier) << noPhase << false << 0 << 0;
    QTest::newRow("control is left to Qt")
        << SmoothMode::Linear << QPoint(0, -120) << QPoint() << int(Qt::ControlModifier) << noPhase
        << false << 0 << 0;
    QTest::newRow("sideways is left to Qt")
        << SmoothMode::Linear << QPoint(-120, 0) << QPoint() << none << noPhase << false << 0 << 0;
    // The event also holds 2 pixels of downward movement, but it is not split: the larger sideways
    // part sends the whole event to Qt.
    QTest::newRow("sideways pixels are left to Qt")
        << SmoothMode::Constant << QPoint(-40, -2) << QPoint(-40, -2) << none << noPhase << false
        << 0 << 0;
    QTest::newRow("no smoothing is left to Qt") << SmoothMode::NoSmooth << QPoint(0, -120)
                                                << QPoint() << none << noPhase << false << 0 << 0;
}

void tst_SmoothScroll::wheel() {
    QFETCH(SmoothMode, mode);
    QFETCH(QPoint, angle);
    QFETCH(QPoint, pixels);
    QFETCH(int, modifiers);
    QFETCH(int, phase);
    QFETCH(bool, consumed);
    QFETCH(int, atOnce);
    QFETCH(int, atEnd);

    Area a;
    // Starting at 500 leaves room both ways, so clamping at an end can't change the distances.
    a.bar()->setValue(500);
    SmoothScroll scroll(&a.area);
    scroll.setMode(mode);
    auto event = makeWheel(angle, pixels, Qt::KeyboardModifiers(modifiers), Qt::ScrollPhase(phase));
    QCOMPARE(scroll.handleWheel(event.get()), consumed);
    // Read before any advance, so it shows just what the event itself moved. After drain the rest
    // of the run is added.
    QCOMPARE(a.bar()->value(), 500 + atOnce);
    drain(scroll);
    QCOMPARE(a.bar()->value(), 500 + atEnd);
    QCOMPARE(a.area.horizontalScrollBar()->value(), 0);
}

// A second notch during a run adds to what is left of it: one run, one target,
// no pixel lost or added.
void tst_SmoothScroll::notchesAddUpToOneTarget() {
    Area a;
    SmoothScroll scroll(&a.area);
    scroll.setMode(SmoothMode::Quadratic);

    // Sent to the viewport and not passed to handleWheel, so this also proves that the helper
    // picks up the area's events by itself.
    QApplication::sendEvent(a.area.viewport(), makeWheel(QPoint(0, -120)).get());
    QVERIFY(scroll.isRunning());
    QCOMPARE(scroll.remaining(), notch());
    for (int i = 0; i < 3; ++i)
        scroll.advance();
    const int moved = a.bar()->value();
    QVERIFY(moved > 0 && moved < notch());

    QApplication::sendEvent(a.area.viewport(), makeWheel(QPoint(0, -120)).get());
    // With a notch of 60 and, say, 25 pixels moved, 35 are left and the second notch makes it 95,
    // which is 2 * 60 - 25.
    QCOMPARE(scroll.remaining(), 2 * notch() - moved);
    drain(scroll);
    QCOMPARE(a.bar()->value(), 2 * notch());

    // Back up while going down: the run heads for the sum of both.
    QApplication::sendEvent(a.area.viewport(), makeWheel(QPoint(0, -240)).get());
    scroll.advance();
    QApplication::sendEvent(a.area.viewport(), makeWheel(QPoint(0, 120)).get());
    drain(scroll);
    // The bar stood at two notches; two more down and one up end at three.
    QCOMPARE(a.bar()->value(), 3 * notch());
}

void tst_SmoothScroll::timerRunsToTheTarget() {
    Area a;
    SmoothScroll scroll(&a.area);
    scroll.setMode(SmoothMode::Cosine);
    QSignalSpy moves(a.bar(), &QScrollBar::valueChanged);
    QApplication::sendEvent(a.area.viewport(), makeWheel(QPoint(0, -360)).get());
    // This wait runs the event loop, so here the helper's own timer drives the run. The bar
    // signals changes of value alone, so frames that move nothing don't add to the count below.
    QTRY_VERIFY(!scroll.isRunning());
    QCOMPARE(a.bar()->value(), 3 * notch());
    QVERIFY2(moves.count() > 5, "the run was not spread over frames");
}

// Targets are clamped to the bar's range, so a run that hit an end does not
// swallow the next notch the other way; at an end the event goes on to Qt.
void tst_SmoothScroll::targetStaysInRange() {
    Area a;
    a.bar()->setValue(a.bar()->maximum() - 10);
    SmoothScroll scroll(&a.area);
    scroll.setMode(SmoothMode::Linear);
    QVERIFY(scroll.handleWheel(makeWheel(QPoint(0, -360)).get()));
    // The notches ask for far more than the 10 pixels of room, and the rest is dropped when the
    // target is set, not when the bar reaches its end.
    QCOMPARE(scroll.remaining(), 10);
    drain(scroll);
    QCOMPARE(a.bar()->value(), a.bar()->maximum());

    QVERIFY(!scroll.handleWheel(makeWheel(QPoint(0, -120)).get()));
    QVERIFY(scroll.handleWheel(makeWheel(QPoint(0, 120)).get()));
    drain(scroll);
    QCOMPARE(a.bar()->value(), a.bar()->maximum() - notch());
}

// NoSmooth scrolls exactly as an area without the helper.
void tst_SmoothScroll::noSmoothLeavesEventToQt() {
    Area plain, watched;
    SmoothScroll scroll(&watched.area);
    scroll.setMode(SmoothMode::NoSmooth);
    // Parts of a notch are included because Qt has to deal with their fractions too. The angles
    // add up to -100, a net move down, so the check that the plain area moved keeps the comparison
    // from passing as 0 against 0.
    for (const QPoint angle : {QPoint(0, -120), QPoint(0, -40), QPoint(0, 60)}) {
        QApplication::sendEvent(plain.area.viewport(), makeWheel(angle).get());
        QApplication::sendEvent(watched.area.viewport(), makeWheel(angle).get());
    }
    QVERIFY(plain.bar()->value() > 0);
    QCOMPARE(watched.bar()->value(), plain.bar()->value());
    QVERIFY(!scroll.isRunning());
}

// With animations off the helper still takes the event, unlike in NoSmooth mode, but moves the
// whole notch within handleWheel and starts no run.
void tst_SmoothScroll::animationsOffScrollAtOnce() {
    fluent::motion::setEnabled(false);
    Area a;
    SmoothScroll scroll(&a.area);
    scroll.setMode(SmoothMode::Cosine);
    QVERIFY(scroll.handleWheel(makeWheel(QPoint(0, -120)).get()));
    QVERIFY(!scroll.isRunning());
    QCOMPARE(a.bar()->value(), notch());
}

QTEST_MAIN(tst_SmoothScroll)
#include "tst_smooth_scroll.moc"

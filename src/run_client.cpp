#include "run_client.h"

#include "common/app_font.h"
#include "common/chinese_texts.h"
#include "common/config.h"
#include "common/logo_icon.h"
#include "components/first_paint.h"
#include "components/main_window.h"
#include "fluent/icon.h"
#include "fluent/theme.h"

#include <QApplication>

#include <fontconfig/fontconfig.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <functional>

namespace {

// The start allocates a few MB (the libraries' tables, FreeType's faces, the window's backing
// store), and the kernel hands out each fresh page with a fault on the thread that first
// touches it. The heap is grown by that much at once and its pages are made present from a
// helper thread, so that the GUI thread finds them ready; after the first frame the
// allocator's own settings come back.
constexpr std::size_t kStartHeap = 8u << 20;

void *grow_heap_for_start() {
    char *const before = static_cast<char *>(sbrk(0));
    mallopt(M_MMAP_THRESHOLD, 4 << 20); // the backing store too, from the ready heap
    mallopt(M_TOP_PAD, int(kStartHeap));
    // The heap must not shrink under the helper that touches it: no trim until it is done.
    mallopt(M_TRIM_THRESHOLD, INT_MAX);
    // More than the top chunk holds, so that the heap grows by the pad now (volatile: a
    // malloc freed at once would be left out by the compiler).
    void *volatile block = malloc(256 << 10);
    free(block);
    return before;
}

// Each page is written once, by an atomic add of zero: the GUI thread may already have put
// its own data there, which a locked add leaves as it is. A write fault takes only the lock
// of the heap's own mapping, where asking the kernel to populate the range holds the whole
// address space's lock, which the GUI thread's own mappings (plugins, fonts) then wait for.
// A thread sanitizer would report each such add beside the GUI thread's own writes.
#if defined(__SANITIZE_THREAD__)
constexpr bool kTouchHeap = false;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kTouchHeap = false;
#else
constexpr bool kTouchHeap = true;
#endif
#else
constexpr bool kTouchHeap = true;
#endif

void touch_heap(void *from, void *to, const std::atomic<bool> &stop) {
    if (!kTouchHeap)
        return;
    const auto page = std::uintptr_t(sysconf(_SC_PAGESIZE));
    const auto begin = (std::uintptr_t(from) + page - 1) & ~(page - 1);
    const auto end = std::uintptr_t(to) & ~(page - 1);
    for (auto at = begin; at < end && !stop.load(std::memory_order_relaxed); at += page)
        __atomic_fetch_add(reinterpret_cast<char *>(at), char(0), __ATOMIC_RELAXED);
}

// glibc's defaults (fixed from here on: its sliding mmap threshold stays off once set, so that
// a large block freed later is still given back at once); the unused rest of the start's heap
// goes back to the system.
void restore_allocator() {
    mallopt(M_MMAP_THRESHOLD, 128 << 10);
    mallopt(M_TOP_PAD, 128 << 10);
    mallopt(M_TRIM_THRESHOLD, 128 << 10);
    malloc_trim(0);
}

// The start's helpers run beside the GUI thread, never on its core: a new thread is often put
// on the core of the thread that made it, and a GUI thread that finds a helper on its own core
// waits out the helper's time slice (1–3 ms) before the scheduler moves either of them, while
// other cores stand idle. Each helper is started on the cores the process may use but the
// GUI thread's present one (when there are others), and given them all back once the GUI
// thread waits for it or no longer needs the core to itself.
class Beside {
public:
    Beside() {
        CPU_ZERO(&m_all);
        CPU_ZERO(&m_others);
        const int here = sched_getcpu();
        if (here < 0 || sched_getaffinity(0, sizeof m_all, &m_all) != 0 || CPU_COUNT(&m_all) < 2)
            return;
        m_others = m_all;
        CPU_CLR(here, &m_others);
        m_apart = true;
    }

    // Runs `run(arg)` on a new thread, on the cores beside.
    bool start(pthread_t *thread, void *(*run)(void *), void *arg) const {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        if (m_apart)
            pthread_attr_setaffinity_np(&attr, sizeof m_others, &m_others);
        const bool started = pthread_create(thread, &attr, run, arg) == 0;
        pthread_attr_destroy(&attr);
        return started;
    }

    // More than one core beside the GUI thread's: helpers started there need not share one.
    bool roomy() const { return m_apart && CPU_COUNT(&m_others) > 1; }

    void give_back(pthread_t thread) const {
        if (m_apart)
            pthread_setaffinity_np(thread, sizeof m_all, &m_all);
    }

private:
    cpu_set_t m_all;
    cpu_set_t m_others;
    bool m_apart = false;
};

// The helper that makes the start's heap present. It runs beside the GUI thread and only when
// a core has nothing else to do (glibc starts no thread idle, so it lowers itself). It stops
// at the first frame (what it has not touched by then is not needed early) and only then
// gives the allocator its settings back and trims, itself, so that the heap never shrinks
// while it still touches it.
class HeapHelper {
public:
    // With a single core beside the GUI thread's, the helper waits for `first` there (it slows
    // fontconfig's set-up to half its speed when both share the core).
    HeapHelper(const Beside &beside, const std::atomic<bool> &first)
        : m_beside(beside)
        , m_first(beside.roomy() ? nullptr : &first)
        , m_from(grow_heap_for_start())
        , m_to(sbrk(0)) {
        m_started = beside.start(&m_thread, &HeapHelper::run, this);
    }
    HeapHelper(const HeapHelper &) = delete;
    HeapHelper &operator=(const HeapHelper &) = delete;
    ~HeapHelper() {
        first_frame(); // a start that ends before its first frame
        if (m_started)
            pthread_join(m_thread, nullptr);
    }

    void first_frame() {
        if (m_frame.exchange(true))
            return;
        if (m_started) {
            m_beside.give_back(m_thread);
            m_frame.notify_one();
        } else
            restore_allocator();
    }

private:
    static void *run(void *self) {
        auto *const helper = static_cast<HeapHelper *>(self);
        const sched_param none{};
        pthread_setschedparam(pthread_self(), SCHED_IDLE, &none);
        if (helper->m_first)
            helper->m_first->wait(false);
        touch_heap(helper->m_from, helper->m_to, helper->m_frame);
        helper->m_frame.wait(false);
        restore_allocator();
        return nullptr;
    }

    const Beside &m_beside;
    const std::atomic<bool> *const m_first;
    void *const m_from;
    void *const m_to;
    std::atomic<bool> m_frame{false};
    pthread_t m_thread{};
    bool m_started = false;
};

} // namespace

int run_client(int argc, char **argv, const ClientHooks &hooks) {
    set_start_step_sink(hooks.step);
    start_step("main");
    const Beside beside;
    // Fontconfig reads and parses its whole configuration (dozens of XML files, a few ms)
    // before the first font can be looked up; that runs beside the settings, the
    // application object and the theme, which need no font.
    static std::atomic<bool> fontconfig_ready{false};
    HeapHelper heap(beside, fontconfig_ready);
    pthread_t fontconfig{};
    const bool fontconfig_started = beside.start(
        &fontconfig,
        [](void *) -> void * {
            FcInit();
            start_step("fontconfig set up (its thread)");
            fontconfig_ready = true;
            fontconfig_ready.notify_all();
            return nullptr;
        },
        nullptr);
    if (!fontconfig_started) {
        fontconfig_ready = true;
        fontconfig_ready.notify_all();
    }

    // The settings are read before anything is built from them. A file that cannot be used
    // leaves its items at their defaults; a folder that cannot be written only means that
    // changes last for this run (the settings page says so when one fails to save).
    Config config;
    load_installed_settings(config);
    start_step("settings read");

    QApplication app(argc, argv);
    QApplication::setOrganizationName(ORG_NAME);
    QApplication::setApplicationName(APP_NAME);
    if (hooks.application_built)
        hooks.application_built(app);
    start_step("application object");
    const ChineseTexts texts;
    start_step("translators");
    fluent::setThemeAndColor(config.theme(), config.themeColor.color());
    start_step("theme");
    logo_icon(); // needs no font: read while fontconfig may still be setting up
    // Joined before Qt first asks fontconfig for a font, which then finds it set up.
    if (fontconfig_started) {
        beside.give_back(fontconfig);
        pthread_join(fontconfig, nullptr);
    }
    start_step("fontconfig joined");
    // The icons parsed beside the GUI thread while the window is built (Qt's pool thread would
    // be started wherever the scheduler puts it), once fontconfig no longer needs the core.
    std::function<void()> icons = fluent::iconPreparation();
    pthread_t icon_thread{};
    const bool icons_started = beside.start(
        &icon_thread,
        [](void *work) -> void * {
            (*static_cast<std::function<void()> *>(work))();
            return nullptr;
        },
        &icons);
    if (!icons_started)
        fluent::prepareIcons();
    apply_chinese_font();
    start_step("font");

    ApiWorker::Options options;
    if (!hooks.base_url.isEmpty())
        options.base_url = hooks.base_url;
    MainWindow window(QStringLiteral("插件Brenmoor ") + VERSION, 1000, 760, std::move(options),
                      nullptr, /*remember_sign_in=*/true);
    start_step("window built");
    window.show();
    start_step("shown");
    after_first_paint(&window, [&heap] { heap.first_frame(); });
    const int result = QApplication::exec();
    if (icons_started)
        pthread_join(icon_thread, nullptr);
    return result;
}

#include "run_client.h"

#include "common/app_font.h"
#include "common/chinese_texts.h"
#include "common/config.h"
#include "components/first_paint.h"
#include "components/main_window.h"
#include "fluent/icon.h"
#include "fluent/theme.h"

#include <QApplication>

#include <fontconfig/fontconfig.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>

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
    mallopt(M_TRIM_THRESHOLD, int(2 * kStartHeap));
    // More than the top chunk holds, so that the heap grows by the pad now (volatile: a
    // malloc freed at once would be left out by the compiler).
    void *volatile block = malloc(256 << 10);
    free(block);
    return before;
}

void populate_heap(void *from, const std::atomic<bool> &stop) {
    const auto page = std::uintptr_t(sysconf(_SC_PAGESIZE));
    const auto begin = (std::uintptr_t(from) + page - 1) & ~(page - 1);
    const auto end = std::uintptr_t(sbrk(0)) & ~(page - 1);
    // In small steps: each holds the address space's lock, which the GUI thread's own
    // mappings (plugins, fonts) wait for.
    constexpr std::uintptr_t kStep = 32u << 10;
    for (auto at = begin; at < end && !stop.load(std::memory_order_relaxed); at += kStep)
        madvise(reinterpret_cast<void *>(at), std::min(kStep, end - at), MADV_POPULATE_WRITE);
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

} // namespace

int run_client(int argc, char **argv, const ClientHooks &hooks) {
    set_start_step_sink(hooks.step);
    start_step("main");
    void *const heap = grow_heap_for_start();
    std::atomic<bool> stop_populating{false};
    std::thread populate([heap, &stop_populating] {
        // Only on a core that has nothing else to do: a new thread otherwise takes the GUI
        // thread's own core at once when the machine is busy, and the GUI thread waits.
        const sched_param idle{};
        pthread_setschedparam(pthread_self(), SCHED_IDLE, &idle);
        populate_heap(heap, stop_populating);
    });
    // Fontconfig reads and parses its whole configuration (dozens of XML files, a few ms)
    // before the first font can be looked up; that runs beside the settings, the
    // application object and the theme, which need no font.
    std::thread fontconfig([] { FcInit(); });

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
    fluent::prepareIcons();
    start_step("theme");
    // Joined before Qt first asks fontconfig for a font, which then finds it set up.
    fontconfig.join();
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
    after_first_paint(&window, [&stop_populating] {
        stop_populating = true; // what it has not made present by now is not needed early
        restore_allocator();
    });
    const int result = QApplication::exec();
    populate.join();
    return result;
}

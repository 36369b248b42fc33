/*
 * Holds a list of records in columns: a row's texts lie end to end in one byte pool, found through
 * 32-bit offsets, while marks, flags and shown times stand in arrays indexed by row. Rows enter
 * through a builder, either copied in, shared from an earlier table's pools, or noted as positions
 * in a received body that is later compacted into the pool. Finishing turns the builder's table
 * into a shared const one and has dense integer sort keys worked out for the text columns, some of
 * them in the background. An atomic state per column lets one thread compute a key while others
 * wait for it. A batch of changes yields a new table whose unchanged rows go on using the old
 * one's bytes.
 */
#include "common/record_table.h"

#include "common/new_york_time.h"
#include "common/protocol.h"
#include "common/safety_mark.h"

#include <QHash>
#include <QStringEncoder>
#include <QThreadPool>
#include <QtEndian>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <new>
#include <span>
#include <thread>

#ifdef __linux__
#include <sys/mman.h>
#endif

namespace {

// The table stores a mark as its index in SAFE, not as its value; -1 stands for a value that is
// not among them.
int mark_slot(qint64 mark) {
    for (int i = 0; i < int(SAFE.size()); ++i) {
        if (SAFE[i] == mark)
            return i;
    }
    return -1;
}

// Where each mark's label stands among the labels, as text order puts them.
const std::array<std::uint32_t, 4> &label_keys() {
    static const std::array<std::uint32_t, 4> keys = [] {
        std::array<std::uint32_t, 4> k{};
        // A label's key is the number of labels that sort before it, so the first gets 0, the last
        // of four different ones 3, and equal labels would share a key. mark_key() puts rows
        // without a mark after these.
        for (int i = 0; i < 4; ++i) {
            const QString label = SAFE_MAP.value(SAFE[i]);
            for (int j = 0; j < 4; ++j) {
                k[std::size_t(i)] += SAFE_MAP.value(SAFE[j]).compare(label) < 0 ? 1 : 0;
            }
        }
        return k;
    }();
    return keys;
}

// Eight bytes of UTF-8 from `depth` on, as a big-endian number that orders as UTF-16 code
// units do: only the lead bytes of U+E000..U+FFFF (0xEE, 0xEF) sort differently, above the
// surrogate pairs (0xF0..0xF4), so they are moved to 0xFE, 0xFF, which UTF-8 never uses.
inline std::uint64_t prefix_key(std::string_view s, std::size_t depth) {
    std::uint64_t x = 0;
    // `depth` must not exceed the text's size, as the subtraction is unsigned. A text with fewer
    // than 8 bytes left is padded with zeros, which makes "a" and "a" followed by a zero byte
    // equal here; the entry's `tail` tells them apart.
    if (s.size() - depth >= 8) {
        x = qFromBigEndian<quint64>(s.data() + depth);
    } else {
        unsigned char buf[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        std::memcpy(buf, s.data() + depth, s.size() - depth);
        x = qFromBigEndian<quint64>(buf);
    }
    // The XOR turns 0xEE into 0 and 0xEF into 1, and the mask drops that last bit, so exactly
    // those two bytes become 0 in `t`. Below, `zero` holds 0x80 at those places; shifted by 3 it
    // adds 0x10, taking 0xEE to 0xFE and 0xEF to 0xFF with no carry into the next byte.
    const std::uint64_t t = (x ^ 0xEEEEEEEEEEEEEEEEull) & 0xFEFEFEFEFEFEFEFEull;
    const std::uint64_t low7 = 0x7F7F7F7F7F7F7F7Full;
    const std::uint64_t zero = ~(((t & low7) + low7) | t | low7); // 0x80 where t's byte is 0
    return x + (zero >> 3);
}

} // namespace

// One text while it is sorted. Keeping the 32 bytes beside the index lets the sort compare without
// following a pointer to the text.
struct RankEntry {
    std::uint64_t key[4]; // 32 bytes from the depth on
    std::uint32_t tail;   // bytes left from the depth, 33 standing for "more than 32"
    std::uint32_t item;
};

// Working memory of the key computation, taken once for all columns: fresh pages are what
// costs most here.
struct RankScratch {
    // `texts` and `rows_with` run side by side: entry i is a text and the row it came from.
    // `rank_of` is indexed by the same i, not by row or by sorted place.
    BigVector<std::string_view> texts;
    BigVector<std::uint32_t> rows_with;
    BigVector<std::uint32_t> rank_of;
    BigVector<RankEntry> entries;
    BigVector<std::uint8_t> starts_group;
    bool two_threads = false; // a large sort split over a helper thread
    // Memory the process holds already and no longer needs, for the entries when it is
    // large enough: fresh pages cost more than the sort on a virtual machine.
    char *spare = nullptr;
    std::size_t spare_bytes = 0;
};

namespace {

// Dense ranks of texts by UTF-16 code unit order: sorts 32 bytes at a time (most-significant
// first), going deeper only where texts share those bytes. The first pass reads the texts in
// the order they are stored; most lists need no other.
void rank_texts(RankScratch &scratch, std::uint32_t &distinct) {
    using Entry = RankEntry;
    // The result is `rank_of`, with equal texts sharing a rank and no rank left out, and
    // `distinct`, the number of ranks. For "b", "a", "b" the sorted order is a, b, b, groups start
    // at places 0 and 1, `rank_of` becomes 1, 0, 1 and `distinct` is 2.
    const auto &texts = scratch.texts;
    auto &rank_of = scratch.rank_of;
    const std::size_t n = texts.size();
    std::span<Entry> entries;
    // The spare memory begins wherever the pool's bytes end, so the address is first rounded up to
    // what an Entry needs; the bytes skipped that way count against the room in the test below.
    const auto aligned =
        scratch.spare ? (reinterpret_cast<std::uintptr_t>(scratch.spare) + (alignof(Entry) - 1)) &
                            ~(alignof(Entry) - 1)
                      : 0;
    if (scratch.spare &&
        aligned + n * sizeof(Entry) <=
            reinterpret_cast<std::uintptr_t>(scratch.spare) + scratch.spare_bytes) {
        entries = {reinterpret_cast<Entry *>(aligned), n};
    } else {
        scratch.entries.resize(n);
        entries = scratch.entries;
    }
    for (std::size_t i = 0; i < n; ++i) {
        entries[i].item = std::uint32_t(i);
    }
    // Indexed by sorted place: 1 where a text differs from the one before it. Ranges still waiting
    // only reorder entries within themselves, so marks set at their edges stay right.
    auto &starts_group = scratch.starts_group;
    starts_group.assign(n, 0);
    struct Range {
        std::size_t begin, end, depth;
    };
    // Ranges whose texts agree in their first `depth` bytes and are not yet told apart. A stack of
    // them replaces recursion, so long shared prefixes cannot exhaust the call stack; the order
    // they are taken in does not matter, as they do not overlap.
    std::vector<Range> todo;
    if (n > 0) {
        todo.push_back({0, n, 0});
    }
    constexpr std::size_t kStep = 32;
    constexpr std::uint32_t kMore = kStep + 1;
    const auto less = [](const Entry &a, const Entry &b) {
        for (int i = 0; i < 4; ++i) {
            if (a.key[i] != b.key[i])
                return a.key[i] < b.key[i];
        }
        // With equal bytes the shorter text comes first. The tail also separates a text that ends
        // within these 32 bytes from one that goes on, whatever the zero padding looks like.
        return a.tail < b.tail;
    };
    const auto same = [](const Entry &a, const Entry &b) {
        return a.key[0] == b.key[0] && a.key[1] == b.key[1] && a.key[2] == b.key[2] &&
               a.key[3] == b.key[3] && a.tail == b.tail;
    };
    const auto fill = [&](std::size_t from, std::size_t to, std::size_t depth) {
        for (std::size_t i = from; i < to; ++i) {
            Entry &e = entries[i];
            const std::string_view s = texts[e.item];
            // Does not go below 0: a range is pushed at a greater depth only when its texts have
            // more than 32 bytes left. A key word that starts at or past the end is 0 without
            // being read, which keeps prefix_key() within its precondition.
            const std::size_t left = s.size() - depth;
            for (std::size_t k = 0; k < 4; ++k) {
                e.key[k] = left <= 8 * k ? 0 : prefix_key(s, depth + 8 * k);
            }
            e.tail = std::uint32_t(std::min<std::size_t>(left, kMore));
        }
    };
    // Both halves at once where that pays; a helper that cannot start leaves it to this one.
    const auto in_two = [&](std::size_t size, const auto &first, const auto &second) {
        std::thread helper;
        if (scratch.two_threads && size >= (std::size_t(1) << 16)) {
            try {
                helper = std::thread(first);
            } catch (...) {
            }
        }
        // Not joinable means the range was below 65536 entries, two threads were not asked for, or
        // the thread could not start; the first half is then done here before the second.
        if (!helper.joinable()) {
            first();
        }
        second();
        if (helper.joinable()) {
            helper.join();
        }
    };
    while (!todo.empty()) {
        const Range r = todo.back();
        todo.pop_back();
        starts_group[r.begin] = 1;
        const std::size_t half = r.begin + (r.end - r.begin) / 2;
        in_two(
            r.end - r.begin, [&] { fill(r.begin, half, r.depth); },
            [&] { fill(half, r.end, r.depth); });
        // Texts that open with the same 32 bytes are common, such as addresses under one prefix.
        // This check passes over them without a sort and goes straight to the next depth.
        bool all_same = true;
        for (std::size_t i = r.begin + 1; i < r.end && all_same; ++i) {
            all_same = same(entries[i], entries[r.begin]);
        }
        if (all_same) {
            // A tail of 33 says that the texts go on, so they are not known to be equal yet. Any
            // smaller tail means that they ended together and are equal, and the range stays one
            // group. A single entry needs no further look either.
            if (entries[r.begin].tail == kMore && r.end - r.begin > 1) {
                todo.push_back({r.begin, r.end, r.depth + kStep});
            }
            continue;
        }
        const auto first = entries.begin() + std::ptrdiff_t(r.begin);
        const auto last = entries.begin() + std::ptrdiff_t(r.end);
        auto middle = last;
        if (scratch.two_threads && r.end - r.begin >= (std::size_t(1) << 16)) {
            // Split at the median of a sample: equal entries all land on one side, so the
            // two sorted sides are the whole range sorted.
            std::array<Entry, 63> sample;
            for (std::size_t i = 0; i < sample.size(); ++i) {
                sample[i] = entries[r.begin + (r.end - r.begin) * i / sample.size()];
            }
            // The sample is 63 entries taken at even distances, and place 31 is its middle.
            // Entries less than the pivot go left, the pivot's equals go right, so both sides can
            // be sorted at once without touching each other.
            std::nth_element(sample.begin(), sample.begin() + 31, sample.end(), less);
            const Entry pivot = sample[31];
            middle = std::partition(first, last, [&](const Entry &e) { return less(e, pivot); });
        }
        in_two(
            r.end - r.begin, [&] { std::sort(first, middle, less); },
            [&] { std::sort(middle, last, less); });
        std::size_t run = r.begin;
        // Runs to `r.end` inclusive: the extra step has no entry to compare and closes the last
        // run.
        for (std::size_t i = r.begin + 1; i <= r.end; ++i) {
            if (i < r.end && same(entries[i], entries[run])) {
                continue;
            }
            starts_group[run] = 1;
            // Entries of this run are equal so far but longer than what was read, so the run goes
            // back to be ordered by its next 32 bytes. The group mark set above stays valid, since
            // the run's first place is a boundary in any case.
            if (entries[run].tail == kMore && i - run > 1) {
                todo.push_back({run, i, r.depth + kStep});
            }
            run = i;
        }
    }
    // The first place opens rank 0 whether marked or not; from there each mark raises the rank by
    // one.
    rank_of.assign(n, 0);
    std::uint32_t rank = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0 && starts_group[i]) {
            ++rank;
        }
        rank_of[entries[i].item] = rank;
    }
    distinct = n == 0 ? 0 : rank + 1;
}

// Dense ranks of texts compared as QString does; for the rare lists that hold a text UTF-8
// cannot carry (a lone surrogate).
template <typename Ranks>
void rank_strings(const std::vector<QString> &texts, Ranks &rank_of, std::uint32_t &distinct) {
    // Sorts indices rather than the strings, so that `rank_of` can be written by the text's place
    // in `texts`. The meaning of the results is the same as in rank_texts(), which lets key_slot()
    // use either.
    std::vector<std::uint32_t> order(texts.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        order[i] = std::uint32_t(i);
    }
    std::sort(order.begin(), order.end(),
              [&](std::uint32_t a, std::uint32_t b) { return texts[a].compare(texts[b]) < 0; });
    rank_of.assign(texts.size(), 0);
    std::uint32_t rank = 0;
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (i > 0 && texts[order[i - 1]] != texts[order[i]]) {
            ++rank;
        }
        rank_of[order[i]] = rank;
    }
    distinct = order.empty() ? 0 : rank + 1;
}

} // namespace

// --- Big buffers ------------------------------------------------------------------------------

namespace {
constexpr std::size_t kHugePage = std::size_t(2) << 20;
}

namespace {

constexpr std::size_t kPage = 4096;

// Rounded up to whole huge pages from a megabyte on: at most half a huge page is wasted, and
// the kernel backs the rest with huge pages.
std::size_t big_size(std::size_t bytes) {
    // 0 says that the size is below 1 MiB and the caller should use another kind of memory. 1 MiB
    // becomes 2 MiB and 3 MiB becomes 4 MiB. big_free() repeats this sum, so both must stay in
    // step.
    return bytes >= kHugePage / 2 ? (bytes + kHugePage - 1) & ~(kHugePage - 1) : 0;
}

// From 64 KiB on, whole pages of their own: the columns of a slice of the answer, freed once
// merged, would otherwise stay in the heap as free memory the process still holds.
std::size_t page_size(std::size_t bytes) {
    // 0 means that the size is left to malloc. 65537 bytes become 69632, which is 17 pages.
    return bytes >= 16 * kPage ? (bytes + kPage - 1) & ~(kPage - 1) : 0;
}

} // namespace

void *big_allocate(std::size_t bytes) {
#ifdef __linux__
    if (const std::size_t size = big_size(bytes)) {
        // mmap promises alignment to a page, not to a huge page, so 2 MiB more than needed is
        // mapped and both ends are cut off. With 4 MiB wanted and a mapping from 5 to 11 MiB, the
        // block is 6 to 10 MiB, and 5 to 6 and 10 to 11 are unmapped.
        void *raw = mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (raw == MAP_FAILED) {
            throw std::bad_alloc();
        }
        const auto start = reinterpret_cast<std::uintptr_t>(raw);
        const std::uintptr_t aligned = (start + kHugePage - 1) & ~std::uintptr_t(kHugePage - 1);
        if (aligned > start) {
            munmap(raw, aligned - start);
        }
        const std::uintptr_t end = start + size + kHugePage;
        if (end > aligned + size) {
            munmap(reinterpret_cast<void *>(aligned + size), end - (aligned + size));
        }
        // A request to the kernel and no more: if it is refused, the memory works with ordinary
        // pages, which is why the result is not looked at.
        madvise(reinterpret_cast<void *>(aligned), size, MADV_HUGEPAGE);
        return reinterpret_cast<void *>(aligned);
    }
    if (const std::size_t size = page_size(bytes)) {
        return page_allocate(size);
    }
#endif
    // malloc(0) may return null, which would read as a failed allocation, so one byte is asked
    // for.
    void *p = std::malloc(bytes == 0 ? 1 : bytes);
    if (!p) {
        throw std::bad_alloc();
    }
    return p;
}

// Whole pages straight from the kernel on Linux, the heap elsewhere. `bytes` must not be 0 on
// Linux, where an empty mapping is refused and would end in bad_alloc.
void *page_allocate(std::size_t bytes) {
#ifdef __linux__
    void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        throw std::bad_alloc();
    }
    return p;
#else
    if (void *p = std::malloc(bytes == 0 ? 1 : bytes)) {
        return p;
    }
    throw std::bad_alloc();
#endif
}

// Takes the length that was given to page_allocate(), since munmap needs it; the heap needs no
// length.
void page_free(void *p, std::size_t bytes) {
#ifdef __linux__
    munmap(p, bytes);
#else
    (void)bytes;
    std::free(p);
#endif
}

void big_free(void *p, std::size_t bytes) {
#ifdef __linux__
    // The kind of memory is not recorded anywhere but worked out again from `bytes`, so the caller
    // must pass the very number it gave to big_allocate(). Another number could unmap too much or
    // hand mapped pages to free().
    if (const std::size_t size = big_size(bytes) ? big_size(bytes) : page_size(bytes)) {
        munmap(p, size);
        return;
    }
#endif
    std::free(p);
}

// --- Members and slots --------------------------------------------------------------------

const QString &revision_key() {
    return field::REVISION;
}

// `slot` runs from 0 to kSafeSlot and is not checked. The strings are made on the first call and
// then shared, so records built from the table refer to the same key data instead of a new string
// per member.
const QString &member_key(int slot) {
    // One shared key string each.
    static const std::array<QString, kSafeSlot + 1> keys = [] {
        std::array<QString, kSafeSlot + 1> k;
        for (int slot = 0; slot < kSafeSlot; ++slot) {
            k[std::size_t(slot)] =
                protocol_text(list_columns[std::size_t(column_of_text_slot(slot))].member);
        }
        k[kSafeSlot] = field::SAFE;
        return k;
    }();
    return keys[std::size_t(slot)];
}

// The inverse of member_key(). The mark is asked for first because it has no text slot and would
// not be found through the text columns; -1 is a member the table has no column for.
int member_slot(std::string_view key) {
    if (key == protocol::member::safe) {
        return kSafeSlot;
    }
    const int column = column_of(key);
    return column >= 0 ? text_slot_of(column) : -1;
}

// --- RecordTable ------------------------------------------------------------------------------

const std::shared_ptr<const RecordTable> &RecordTable::empty() {
    // Built on the first call and handed to everyone who needs a table without rows, so a
    // RecordTableRef need not be null to mean "nothing yet".
    static const std::shared_ptr<const RecordTable> none = RecordTableBuilder().finish();
    return none;
}

// The upper bits of a row's flags say where its texts are: 0 is the table's own `bytes`, and n is
// `shared_pools[n - 1]`, bytes taken over from an earlier table.
const char *RecordTable::pool_data(std::uint16_t f) const {
    const unsigned pool = unsigned(f) >> kPoolShift;
    return pool == 0 ? bytes.constData() : shared_pools[pool - 1].constData();
}

// A text ends where the next begins, so one start per row is enough. With a start of 10 and ends
// of 13, 13 and 20, slot 0 is 10 to 13, slot 1 is empty and slot 2 is 13 to 20. An absent text
// looks like an empty one here; the row's flag bit tells the difference.
std::string_view RecordTable::text(int row, int slot) const {
    const std::size_t r = std::size_t(row);
    const std::size_t i = r * kTexts + std::size_t(slot);
    const std::uint32_t begin = slot == 0 ? starts[r] : ends[i - 1];
    return {pool_data(flags[r]) + begin, std::size_t(ends[i] - begin)};
}

// The row's texts as one run of bytes, which works because they stand end to end in a single pool.
// Copying and comparing whole rows rest on this.
std::string_view RecordTable::row_texts(int row) const {
    const std::size_t r = std::size_t(row);
    const std::uint32_t begin = starts[r];
    return {pool_data(flags[r]) + begin, std::size_t(ends[r * kTexts + kTexts - 1] - begin)};
}

// Compares texts only, not marks, revisions or extras. Presence bits come first, since an absent
// text and an empty one have the same length; then the lengths, so that "ab", "c" is not taken for
// "a", "bc"; the bytes come last.
bool RecordTable::same_texts(int row, const RecordTable &other, int other_row) const {
    constexpr auto has = std::uint16_t((1u << kTexts) - 1);
    if ((flags[std::size_t(row)] & has) != (other.flags[std::size_t(other_row)] & has)) {
        return false;
    }
    const std::size_t a = std::size_t(row) * kTexts;
    const std::size_t b = std::size_t(other_row) * kTexts;
    const std::uint32_t a_start = starts[std::size_t(row)];
    const std::uint32_t b_start = other.starts[std::size_t(other_row)];
    for (int slot = 0; slot < kTexts; ++slot) {
        // Ends are measured from the row's own start, as the two rows may lie at different places
        // in their pools.
        if (ends[a + std::size_t(slot)] - a_start != other.ends[b + std::size_t(slot)] - b_start) {
            return false;
        }
    }
    return row_texts(row) == other.row_texts(other_row);
}

// No value means that the column holds no text slot, the member was absent, or it was something
// UTF-8 cannot carry and is found among the extras. A present but empty text comes back as an
// empty view.
std::optional<std::string_view> RecordTable::utf8_text(int row, int column) const {
    const int slot = column >= 0 && column < list_column_count ? text_slot_of(column) : -1;
    if (slot < 0 || !(flags[std::size_t(row)] & (1u << slot))) {
        return std::nullopt;
    }
    return text(row, slot);
}

QString RecordTable::text_string(int row, int slot) const {
    const std::string_view t = text(row, slot);
    return QString::fromUtf8(t.data(), qsizetype(t.size()));
}

// Binary search works because extras are added in row order and append() keeps that order. The
// flag spares the search for rows that have none.
const RecordTable::Extra *RecordTable::extra(int row) const {
    if (!(flags[std::size_t(row)] & HasExtras)) {
        return nullptr;
    }
    const auto it = std::lower_bound(extras.begin(), extras.end(), row,
                                     [](const Extra &e, int r) { return e.row < r; });
    return it != extras.end() && it->row == row ? &*it : nullptr;
}

// What a cell shows; an invalid QVariant is an empty cell. key_slot() builds keys from this same
// function when a column holds odd texts, so a change to what is shown must be matched by the
// keys.
QVariant RecordTable::display(int row, int column) const {
    const std::uint16_t f = flags[std::size_t(row)];
    if (column == mark_column) {
        const int mark = marks[std::size_t(row)];
        return mark >= 0 ? QVariant(SAFE_MAP.value(SAFE[mark])) : QVariant();
    }
    if (column == time_column && (f & DateShown)) {
        // format() fills the string's 19 characters in place, which is why they need not be
        // initialised first.
        QString shown_text(19, Qt::Uninitialized);
        nytime::format(shown[std::size_t(row)], reinterpret_cast<char16_t *>(shown_text.data()));
        return shown_text;
    }
    if (column < 0 || column >= list_column_count) {
        return {};
    }
    const int slot = text_slot_of(column);
    if (slot < 0) {
        return {};
    }
    if (f & (1u << slot)) {
        return text_string(row, slot);
    }
    // A text that UTF-8 cannot carry is kept as it came.
    if (const Extra *e = extra(row)) {
        const QVariant value = e->members.value(member_key(slot));
        if (value.typeId() == QMetaType::QString) {
            return value;
        }
    }
    return {};
}

// The flag has to be tested before the array is read: while no row has a revision, `revisions` is
// empty rather than filled with zeros.
std::optional<qint64> RecordTable::revision(int row) const {
    if (!(flags[std::size_t(row)] & HasRevision)) {
        return std::nullopt;
    }
    return revisions[std::size_t(row)];
}

// Puts the record together again from its columns. Extras go in first, then the members that have
// columns, so the result has the members and value types the row was read with.
QVariantMap RecordTable::record(int row) const {
    const std::uint16_t f = flags[std::size_t(row)];
    QVariantMap map;
    if (const Extra *e = extra(row)) {
        map = e->members;
    }
    if (f & HasRevision) {
        map.insert(revision_key(), qlonglong(revisions[std::size_t(row)]));
    }
    for (int slot = 0; slot < kTexts; ++slot) {
        if (f & (1u << slot)) {
            map.insert(member_key(slot), text_string(row, slot));
        }
    }
    // Set only when the mark came as a number with a known value. A mark read from any other kind
    // of value is still among the extras in its first form and must not be replaced by a number
    // here.
    if (f & SafeInt) {
        const int mark = SAFE[marks[std::size_t(row)]];
        map.insert(member_key(kSafeSlot),
                   (f & SafeInt32) ? QVariant(mark) : QVariant(qlonglong(mark)));
    }
    return map;
}

QVariantList RecordTable::to_variant_list() const {
    QVariantList list;
    list.reserve(rows);
    for (int row = 0; row < rows; ++row) {
        const Extra *e = extra(row);
        // An element that was no map has no record to rebuild and is returned as it was.
        list.append(e && e->element.isValid() ? e->element : QVariant(record(row)));
    }
    return list;
}

// 4 is above every label's key of 0 to 3, so rows without a mark come last in ascending order.
std::uint32_t RecordTable::mark_key(int row) const {
    const int mark = marks[std::size_t(row)];
    return mark >= 0 ? label_keys()[std::size_t(mark)] : 4;
}

std::uint32_t RecordTable::key_limit(int column) const {
    if (column != mark_column) {
        const int slot = text_slot_of(column);
        // The acquire load pairs with the release store in build_key(): once it reads KeysReady,
        // the limit and the keys written by another thread can be read too. `column` must be the
        // mark column or one with a text slot.
        if (key_state[std::size_t(slot)].load(std::memory_order_acquire) != KeysReady) {
            build_key(slot);
        }
    }
    return limits[column];
}

void RecordTable::build_key(int slot, RankScratch *scratch) const {
    auto &state = key_state[std::size_t(slot)];
    std::uint8_t expected = KeysNone;
    // One thread at most moves the state from KeysNone to KeysBuilding, and that thread alone
    // writes the slot's keys. The others fall through to the wait below, which ends at once if the
    // keys are ready.
    if (state.compare_exchange_strong(expected, KeysBuilding, std::memory_order_acq_rel)) {
        try {
            RankScratch own;
            RecordTableBuilder::key_slot(*this, slot, scratch ? *scratch : own);
        } catch (...) {
            {
                // The state changes under the mutex although it is atomic. Without that, a waiter
                // could test the state, miss the notification that follows, and then sleep with
                // nobody left to wake it.
                const std::lock_guard lock(key_mutex);
                state.store(KeysNone, std::memory_order_release);
            }
            key_done.notify_all();
            throw;
        }
        {
            const std::lock_guard lock(key_mutex);
            state.store(KeysReady, std::memory_order_release);
        }
        key_done.notify_all();
        return;
    }
    // Another thread is at it (the background, mostly): its result is what this one needs.
    std::unique_lock lock(key_mutex);
    key_done.wait(lock, [&] { return state.load(std::memory_order_acquire) != KeysBuilding; });
    if (state.load(std::memory_order_acquire) != KeysReady) {
        // Released first because the call may take the same mutex again, and a std::mutex must not
        // be locked twice by one thread.
        lock.unlock();
        build_key(slot, scratch); // it failed there; this thread tries itself
    }
}

// Makes the keys of the text columns ready before returning, waiting for those that another thread
// is working on.
void RecordTable::build_keys() const {
    for (int slot = 0; slot < kTexts; ++slot) {
        if (key_state[std::size_t(slot)].load(std::memory_order_acquire) != KeysReady) {
            build_key(slot);
        }
    }
}

std::shared_ptr<const RecordTable> RecordTable::from_variants(const QVariantList &records) {
    RecordTableBuilder builder;
    // 256 bytes a record is a guess that saves regrowth; longer texts still fit.
    builder.reserve(std::size_t(records.size()) * 256, std::size_t(records.size()));
    std::array<std::string, kSafeSlot> utf8;
    for (const QVariant &value : records) {
        RecordTableBuilder::Row row;
        // `utf8` is overwritten by the next record, so the row has to be added before another one
        // is read. Its strings keep their storage between records.
        RecordTableBuilder::read_row(value, row, utf8);
        if (!builder.add(row)) {
            break; // beyond 4 GiB of text: never from a list that fits in memory as variants
        }
    }
    return builder.finish();
}

void RecordTableBuilder::read_row(const QVariant &value, Row &row,
                                  std::array<std::string, text_slot_count> &utf8) {
    // Anything but a QVariantMap is kept whole, so that to_variant_list() can give it back. The
    // row still exists and holds whatever toMap() can make of the value.
    if (value.typeId() != QMetaType::QVariantMap) {
        row.element = value;
    }
    QStringEncoder encoder(QStringEncoder::Utf8);
    const QVariantMap map = value.toMap();
    for (auto it = map.cbegin(); it != map.cend(); ++it) {
        const QString &key = it.key();
        const QVariant &v = it.value();
        int slot = -1;
        // Looks through the text slots and then the mark's; m equals the slot when the key
        // matches, and the loop ends with the first match.
        for (int m = 0; m <= kSafeSlot && slot < 0; ++m) {
            slot = key == member_key(m) ? m : -1;
        }
        if (slot >= 0 && slot < kSafeSlot && v.typeId() == QMetaType::QString) {
            const QString &s = *static_cast<const QString *>(v.constData());
            // A text with a lone surrogate would be altered by the conversion. It fails this test,
            // drops out of the chain and lands in `others` unchanged.
            if (QStringView(s).isValidUtf16()) {
                std::string &out = utf8[std::size_t(slot)];
                // requiredSpace() gives an upper bound, so the buffer is made that large, written,
                // and cut back to the bytes really used.
                out.resize(std::size_t(encoder.requiredSpace(s.size())));
                char *end = encoder.appendToBuffer(out.data(), s);
                out.resize(std::size_t(end - out.data()));
                row.texts[slot] = out;
                row.has_text[slot] = true;
                continue;
            }
        } else if (slot == kSafeSlot &&
                   (v.typeId() == QMetaType::Int || v.typeId() == QMetaType::LongLong) &&
                   mark_slot(v.toLongLong()) >= 0) {
            row.has_safe = true;
            // Whether the number was an int or a qlonglong is remembered so that record() can
            // return the same type.
            row.safe_int32 = v.typeId() == QMetaType::Int;
            row.safe = int(v.toLongLong());
            continue;
        } else if (key == revision_key() && v.typeId() == QMetaType::LongLong &&
                   v.toLongLong() >= 0) {
            row.has_revision = true;
            row.revision = v.toLongLong();
            continue;
        }
        // Reached by whatever has no column or not quite the expected type: unknown members,
        // numbers in place of texts, unknown marks, a negative revision or one held as an int.
        // They keep their value and type.
        row.others.insert(key, v);
    }
}

// --- RecordTableBuilder ---------------------------------------------------------------------

RecordTableBuilder::RecordTableBuilder()
    : table(std::make_shared<RecordTable>()) {}

// Room only, no rows. The text part is held to what 32-bit offsets can reach, so a guess that is
// too high does not ask for memory add() could not use.
void RecordTableBuilder::reserve(std::size_t text_bytes, std::size_t rows) {
    table->bytes.reserve(
        qsizetype(std::min<std::size_t>(text_bytes, std::numeric_limits<std::uint32_t>::max())));
    table->starts.reserve(rows);
    table->ends.reserve(rows * RecordTable::kTexts);
    table->marks.reserve(rows);
    table->flags.reserve(rows);
    table->shown.reserve(rows);
}

void RecordTableBuilder::clear() {
    RecordTable &t = *table;
    t.rows = 0;
    // resize(0) keeps the allocated bytes for the next rows, where QByteArray::clear() would give
    // them up.
    t.bytes.resize(0);
    t.starts.clear();
    t.ends.clear();
    t.marks.clear();
    t.flags.clear();
    t.shown.clear();
    t.revisions.clear();
    t.extras.clear();
}

bool RecordTableBuilder::add(const Row &row) {
    RecordTable &t = *table;
    // The size is summed before anything is written, so a row that does not fit leaves the table
    // as it was and the caller can still finish it. The limit comes from the 32-bit offsets and
    // from the int row number.
    std::size_t total = t.bytes.size();
    for (int slot = 0; slot < RecordTable::kTexts; ++slot) {
        total += row.has_text[slot] ? row.texts[slot].size() : 0;
    }
    if (total > std::numeric_limits<std::uint32_t>::max() ||
        t.rows == std::numeric_limits<int>::max()) {
        return false;
    }
    std::uint16_t f = 0;
    t.starts.push_back(std::uint32_t(t.bytes.size()));
    for (int slot = 0; slot < RecordTable::kTexts; ++slot) {
        if (row.has_text[slot]) {
            t.bytes.append(row.texts[slot].data(), qsizetype(row.texts[slot].size()));
            f |= std::uint16_t(1u << slot);
        }
        // Absent texts get an end as well, equal to the previous one. text() counts on exactly
        // kTexts ends per row.
        t.ends.push_back(std::uint32_t(t.bytes.size()));
    }
    finish_row(row, f);
    return true;
}

// Adds a row without copying its texts: `at` says where each stands in the body, and adopt_body()
// fills in starts and ends later. Slots without a text get an empty entry, so a row's positions
// can be found by multiplication.
bool RecordTableBuilder::add_in_body(const Row &row, const BodyText *at) {
    RecordTable &t = *table;
    if (t.rows == std::numeric_limits<int>::max()) {
        return false;
    }
    std::uint16_t f = 0;
    for (int slot = 0; slot < RecordTable::kTexts; ++slot) {
        if (row.has_text[slot]) {
            f |= std::uint16_t(1u << slot);
            body_texts.push_back(at[slot]);
        } else {
            body_texts.push_back({});
        }
    }
    finish_row(row, f);
    return true;
}

// The part that add() and add_in_body() have in common: everything but the texts. It also advances
// the row count, so it must come last for a row.
void RecordTableBuilder::finish_row(const Row &row, std::uint16_t f) {
    RecordTable &t = *table;
    int mark = -1;
    if (row.has_safe && mark_slot(row.safe) >= 0) {
        mark = mark_slot(row.safe);
        f |= RecordTable::SafeInt;
        if (row.safe_int32) {
            f |= RecordTable::SafeInt32;
        }
    } else if (const auto it = row.others.constFind(member_key(kSafeSlot));
               it != row.others.cend()) {
        // A mark that was not a plain known number may still be readable from the value kept in
        // `others`. It then has a slot for showing and sorting, but SafeInt stays unset and
        // record() takes the value from the extras.
        if (const auto m = safe_mark(*it)) {
            mark = mark_slot(*m);
        }
    }
    qint64 shown = 0;
    if (time_slot >= 0 && row.has_text[time_slot]) {
        const std::string_view time = row.texts[time_slot];
        // The time is parsed once, here, and kept as seconds for showing and sorting. A text that
        // cannot be read leaves DateShown unset, and the cell shows it as it came.
        if (const auto s =
                nytime::shown_seconds(QByteArrayView(time.data(), qsizetype(time.size())))) {
            shown = *s;
            f |= RecordTable::DateShown;
        }
    }
    if (!row.others.isEmpty() || row.element.isValid()) {
        f |= RecordTable::HasExtras;
        t.extras.push_back({t.rows, row.others, row.element});
    }
    // `revisions` is either empty or has one entry per row. If the first two rows have none and
    // the third has 7, it grows to two zeros here and then to 0, 0, 7; later rows without one get
    // an entry too, and the flag tells which entries count.
    if (row.has_revision) {
        f |= RecordTable::HasRevision;
        t.revisions.resize(std::size_t(t.rows)); // the rows before any had one
    }
    if (row.has_revision || !t.revisions.empty()) {
        t.revisions.push_back(row.revision);
    }
    t.marks.push_back(std::int8_t(mark));
    t.flags.push_back(f);
    t.shown.push_back(shown);
    ++t.rows;
}

// Joins parts whose rows were added with add_in_body(), in the order given. Starts, ends and text
// bytes are not merged, as adopt_body() works them out from the positions. The later builders are
// spent afterwards.
void RecordTableBuilder::append(std::vector<RecordTableBuilder> &&later) {
    RecordTable &t = *table;
    std::size_t rows = std::size_t(t.rows);
    bool revisions = !t.revisions.empty();
    for (const RecordTableBuilder &l : later) {
        rows += std::size_t(l.table->rows);
        revisions = revisions || !l.table->revisions.empty();
    }
    t.marks.reserve(rows);
    t.flags.reserve(rows);
    t.shown.reserve(rows);
    // If any part has revisions, the joined column needs an entry for each row, so the rows
    // already here are padded with zeros first.
    if (revisions) {
        t.revisions.reserve(rows);
        t.revisions.resize(std::size_t(t.rows));
    }
    for (RecordTableBuilder &part : later) {
        RecordTable &l = *part.table;
        if (revisions) {
            t.revisions.insert(t.revisions.end(), l.revisions.begin(), l.revisions.end());
            // Pads a part that had no revisions at all; for one that had them the size is already
            // right.
            t.revisions.resize(std::size_t(t.rows + l.rows));
        }
        for (RecordTable::Extra &e : l.extras) {
            // Row numbers in a part count from its own first row. Adding the rows already here
            // makes them right for the whole table and keeps the extras sorted for extra().
            e.row += t.rows;
            t.extras.push_back(std::move(e));
        }
        t.marks.insert(t.marks.end(), l.marks.begin(), l.marks.end());
        t.flags.insert(t.flags.end(), l.flags.begin(), l.flags.end());
        t.shown.insert(t.shown.end(), l.shown.begin(), l.shown.end());
        // Moved whole instead of joined: position arrays are large, and adopt_body() can read them
        // one after the other. One entry goes in for each part, even an empty one, so the order of
        // parts is kept.
        later_body_texts.push_back(std::move(part.body_texts));
        t.rows += l.rows;
        part.table.reset(); // its columns go now, not with the last part
    }
    later.clear();
}

std::shared_ptr<const RecordTable> RecordTableBuilder::adopt_body(QByteArray body,
                                                                  Unescape unescape, Keys keys) {
    RecordTable &t = *table;
    constexpr int k = RecordTable::kTexts;
    t.starts.resize(std::size_t(t.rows));
    t.ends.resize(std::size_t(t.rows) * k);
    // data() would copy the bytes if someone else held the body as well, so callers should hand it
    // over by move. From here the body is both the source of the texts and the pool they are
    // packed into.
    char *const base = body.data();
    std::size_t written = 0;
    std::string scratch;
    std::size_t part = 0;     // 0: body_texts, then the later ones
    std::size_t part_row = 0; // the row's place in its part
    for (std::size_t r = 0; r < std::size_t(t.rows); ++r, ++part_row) {
        BigVector<BodyText> *texts = part == 0 ? &body_texts : &later_body_texts[part - 1];
        // A loop rather than a test, because a part may have no rows at all and is then stepped
        // over.
        while (part_row * k >= texts->size()) {
            *texts = {}; // read: let go
            ++part;
            part_row = 0;
            texts = &later_body_texts[part - 1];
        }
        const BodyText *at = texts->data() + part_row * k;
        const std::uint16_t f = t.flags[r];
        t.starts[r] = std::uint32_t(written);
        // Texts in slot order that stand in the answer in that order too (as the service
        // writes its members) move down one after the other: each lands at or before where
        // it stood, past every text still to be read.
        bool in_order = true;
        std::size_t after = written;
        for (int slot = 0; slot < k && in_order; ++slot) {
            if (f & (1u << slot)) {
                // Starting from `written`, each text must begin no earlier than the one before it
                // ended. With 10 bytes written and texts at 20 (5 bytes) and 40 (3 bytes), they
                // move to 10 and 15, and nothing unread is overwritten.
                in_order = at[slot].offset >= after;
                after = std::size_t(at[slot].offset) + at[slot].size;
            }
        }
        if (in_order) {
            for (int slot = 0; slot < k; ++slot) {
                if (f & (1u << slot)) {
                    const BodyText &a = at[slot];
                    if (a.escaped) {
                        written += unescape(base + a.offset, base + written);
                    } else {
                        // memmove, since a text that moves by less than its own length overlaps
                        // itself.
                        std::memmove(base + written, base + a.offset, a.size);
                        written += a.size;
                    }
                }
                t.ends[r * k + std::size_t(slot)] = std::uint32_t(written);
            }
            continue;
        }
        // Another order: the row's texts are gathered first.
        scratch.clear();
        std::uint32_t row_ends[k];
        for (int slot = 0; slot < k; ++slot) {
            if (f & (1u << slot)) {
                const BodyText &a = at[slot];
                const std::size_t at_end = scratch.size();
                // Makes room for the text as it stands in the body, then cuts back to what was
                // written, which is less when escapes were resolved.
                scratch.resize(at_end + a.size);
                const std::size_t n =
                    a.escaped ? unescape(base + a.offset, scratch.data() + at_end)
                              : (std::memcpy(scratch.data() + at_end, base + a.offset, a.size),
                                 std::size_t(a.size));
                scratch.resize(at_end + n);
            }
            row_ends[slot] = std::uint32_t(written + scratch.size());
        }
        std::memmove(base + written, scratch.data(), scratch.size());
        written += scratch.size();
        for (int slot = 0; slot < k; ++slot) {
            t.ends[r * k + std::size_t(slot)] = row_ends[slot];
        }
    }
    body_texts = {};
    later_body_texts.clear();
    // What the texts no longer need goes back (the answer is ours alone by now), after the
    // default sort's keys have used it.
    t.bytes = std::move(body);
    // Shortens the length but keeps the allocation. The room behind the texts is what finish()
    // lends to the sort of the default column before it is released.
    t.bytes.truncate(qsizetype(written));
    return finish(keys);
}

// Texts and other columns from the same row.
bool RecordTableBuilder::add_copy(const RecordTable &from, int row) {
    return add_copy(from, row, from, row);
}

// Takes over the earlier table's bytes by reference count, not by copy. Its own bytes become the
// first shared pool and its shared ones each move up by one, so the last has no place here and
// rows in it are copied. Must be called before the rows are added.
void RecordTableBuilder::share_pools_of(const RecordTable &earlier) {
    RecordTable &t = *table;
    sharing = &earlier;
    t.shared_pools[0] = earlier.bytes;
    for (int i = 1; i < RecordTable::kSharedPools; ++i) {
        t.shared_pools[std::size_t(i)] = earlier.shared_pools[std::size_t(i - 1)];
    }
}

bool RecordTableBuilder::add_copy(const RecordTable &from, int row, const RecordTable &texts,
                                  int texts_row) {
    // Takes mark, flags, extras, revision and time from `from` and the text bytes from `texts`, so
    // the two rows must have equal texts, as EarlierRows::find() makes sure. Returns false before
    // changing anything if the row does not fit.
    RecordTable &t = *table;
    if (t.rows == std::numeric_limits<int>::max()) {
        return false;
    }
    constexpr int k = RecordTable::kTexts;
    const std::size_t r = std::size_t(row);
    const std::size_t tr = std::size_t(texts_row);
    const std::uint32_t begin = texts.starts[tr];
    const unsigned held_in = unsigned(texts.flags[tr]) >> RecordTable::kPoolShift;
    std::uint16_t pool = 0;
    // The bytes are reachable through a shared pool, so offsets are taken as they are and only the
    // pool number changes: a row in pool 2 there is in pool 3 here. The last pool of the earlier
    // table fails the test and its rows are copied below.
    if (&texts == sharing && held_in < unsigned(RecordTable::kSharedPools)) {
        pool = std::uint16_t((held_in + 1) << RecordTable::kPoolShift);
        t.starts.push_back(begin);
        t.ends.insert(t.ends.end(), texts.ends.begin() + std::ptrdiff_t(tr * k),
                      texts.ends.begin() + std::ptrdiff_t(tr * k + k));
    } else {
        const std::string_view run = texts.row_texts(texts_row);
        const std::size_t start = std::size_t(t.bytes.size());
        if (start + run.size() > std::numeric_limits<std::uint32_t>::max()) {
            return false;
        }
        t.bytes.append(run.data(), qsizetype(run.size()));
        t.starts.push_back(std::uint32_t(start));
        for (int slot = 0; slot < k; ++slot) {
            // Offsets are moved with the bytes. A row from 100 with ends at 104 and 110, copied to
            // 30, gets ends at 34 and 40.
            t.ends.push_back(
                std::uint32_t(start + (texts.ends[tr * k + std::size_t(slot)] - begin)));
        }
    }
    // The old pool number means nothing in this table and is replaced; the other flags still hold.
    const std::uint16_t f = std::uint16_t((from.flags[r] & ~RecordTable::kPoolBits) | pool);
    if (f & RecordTable::HasExtras) {
        const RecordTable::Extra *e = from.extra(row);
        t.extras.push_back({t.rows, e->members, e->element});
    }
    if (f & RecordTable::HasRevision) {
        t.revisions.resize(std::size_t(t.rows));
    }
    if ((f & RecordTable::HasRevision) || !t.revisions.empty()) {
        t.revisions.push_back((f & RecordTable::HasRevision) ? from.revisions[r] : 0);
    }
    t.marks.push_back(from.marks[r]);
    t.flags.push_back(f);
    t.shown.push_back(from.shown[r]);
    ++t.rows;
    return true;
}

bool RecordTableBuilder::append_rows(const RecordTableBuilder &rows, EarlierRows *earlier) {
    return append_rows(*rows.table, earlier);
}

bool RecordTableBuilder::append_rows(const RecordTable &rows, EarlierRows *earlier) {
    for (int r = 0; r < rows.rows; ++r) {
        // A row whose texts the earlier table also has points there, while its mark, revision and
        // extras come from the new row. Without `earlier` each row is copied. On false, the rows
        // before the one that did not fit remain added.
        const int held = earlier ? earlier->find(rows, r) : -1;
        if (!(held >= 0 ? add_copy(rows, r, earlier->table(), held) : add_copy(rows, r))) {
            return false;
        }
    }
    return true;
}

EarlierRows::EarlierRows(RecordTableRef earlier)
    : earlier(std::move(earlier)) {}

// Gives the row of the earlier table with the same texts, or -1. `next` follows the last match, so
// lists in the same order are compared row against row and need no lookup.
int EarlierRows::find(const RecordTable &table, int row) {
    const RecordTable &old = *earlier;
    if (next < old.size() && old.same_texts(next, table, row)) {
        return next++;
    }
    const auto id = table.utf8_text(row, id_column);
    if (!id || old.size() == 0) {
        return -1;
    }
    const int found = by_id(*id);
    // The same ID does not mean the same texts: a record that was edited is found here but has to
    // be copied.
    if (found < 0 || !old.same_texts(found, table, row)) {
        return -1;
    }
    // Comparison goes on behind the match. With A, B, C before and A, C now, C is found by its ID,
    // and rows after it are again met in step.
    next = found + 1;
    return found;
}

// A hash table with open addressing over the earlier table's IDs. A slot holds the row number plus
// one, so that 0 can mean free; the texts themselves stay in the table.
int EarlierRows::by_id(std::string_view id) {
    const RecordTable &old = *earlier;
    const auto hash = [](std::string_view s) {
        return std::hash<std::string_view>{}(s);
    };
    if (id_slots.empty()) {
        // Built on the first row out of order only: a Refresh of an unchanged list needs none.
        id_slots.assign(std::bit_ceil(std::size_t(old.size()) * 2), 0);
        // The size is a power of two, so the mask replaces a division. It is at least twice the
        // row count: 3 rows get 8 slots. At least half of them stay free, which is what ends the
        // searches below.
        const std::size_t mask = id_slots.size() - 1;
        for (int r = 0; r < old.size(); ++r) {
            const auto text = old.utf8_text(r, id_column);
            if (!text) {
                continue;
            }
            std::size_t i = hash(*text) & mask;
            // Moves on past slots taken by other IDs and stops at a free one or at an equal ID,
            // which then keeps its first row.
            while (id_slots[i] != 0 && old.utf8_text(int(id_slots[i] - 1), id_column) != text) {
                i = (i + 1) & mask;
            }
            if (id_slots[i] == 0) {
                id_slots[i] = std::uint32_t(r + 1); // the first of equal IDs
            }
        }
    }
    const std::size_t mask = id_slots.size() - 1;
    for (std::size_t i = hash(id) & mask; id_slots[i] != 0; i = (i + 1) & mask) {
        if (old.utf8_text(int(id_slots[i] - 1), id_column) == id) {
            return int(id_slots[i] - 1);
        }
    }
    return -1;
}

// A pool the table holds for few of its rows would keep much more than they need alive once
// the earlier tables are gone: those rows' texts are copied instead, and a pool no row uses is
// let go.
void RecordTableBuilder::let_go_of_thin_pools() {
    RecordTable &t = *table;
    // Rows are complete by now, so nothing more is shared.
    sharing = nullptr;
    std::array<std::size_t, RecordTable::kSharedPools> used{};
    bool any = false;
    for (const QByteArray &pool : t.shared_pools) {
        any = any || !pool.isNull();
    }
    if (!any) {
        return;
    }
    constexpr int k = RecordTable::kTexts;
    for (std::size_t r = 0; r < std::size_t(t.rows); ++r) {
        if (const unsigned pool = unsigned(t.flags[r]) >> RecordTable::kPoolShift) {
            // Counts the bytes that rows use in each shared pool. Rows in the table's own bytes
            // have pool number 0 and are passed over.
            used[pool - 1] += t.ends[r * k + k - 1] - t.starts[r];
        }
    }
    std::array<bool, RecordTable::kSharedPools> thin{};
    bool copy = false;
    for (std::size_t i = 0; i < thin.size(); ++i) {
        // Thin is less than half in use. Of a 10 MB pool, 4 MB in use are copied and the pool
        // goes, while with 6 MB it stays. An unused pool is thin without a copy, and an empty
        // place among the pools is not thin, as 0 is not less than 0.
        thin[i] = used[i] * 2 < std::size_t(t.shared_pools[i].size());
        copy = copy || (thin[i] && used[i] > 0);
    }
    if (copy) {
        for (std::size_t r = 0; r < std::size_t(t.rows); ++r) {
            const unsigned pool = unsigned(t.flags[r]) >> RecordTable::kPoolShift;
            if (pool == 0 || !thin[pool - 1]) {
                continue;
            }
            // Has to come before starts and flags change, since row_texts() finds the bytes
            // through them.
            const std::string_view run = t.row_texts(int(r));
            const std::uint32_t begin = t.starts[r];
            const auto start = std::uint32_t(t.bytes.size());
            // Within 4 GiB: these texts are fewer than half a pool that fit.
            t.bytes.append(run.data(), qsizetype(run.size()));
            t.starts[r] = start;
            for (int slot = 0; slot < k; ++slot) {
                // Unsigned arithmetic wraps and still comes out right when the new place is lower:
                // from 1000 to 200, an end at 1010 becomes 210.
                t.ends[r * k + std::size_t(slot)] += start - begin;
            }
            t.flags[r] &= std::uint16_t(~RecordTable::kPoolBits);
        }
    }
    // Last, because the copies above read from these pools.
    for (std::size_t i = 0; i < thin.size(); ++i) {
        if (thin[i]) {
            t.shared_pools[i] = QByteArray();
        }
    }
}

// Rows by their time, in two counting passes of 16 bits when the times span less than 2^32
// seconds (136 years), as they do in any register; by comparison otherwise.
template <typename Timed> void sort_by_time(BigVector<Timed> &timed) {
    if (timed.size() < 2) {
        return;
    }
    const auto [low, high] =
        std::minmax_element(timed.begin(), timed.end(),
                            [](const Timed &a, const Timed &b) { return a.shown < b.shown; });
    // Times are counted from the earliest, so those before 1970 need no special case and the
    // differences fit the two 16-bit digits.
    const qint64 base = low->shown;
    if (quint64(high->shown - base) > 0xFFFFFFFFull) {
        std::stable_sort(timed.begin(), timed.end(),
                         [](const Timed &a, const Timed &b) { return a.shown < b.shown; });
        return;
    }
    BigVector<Timed> other(timed.size());
    // One more than the 65536 digits, because each digit is counted one place further on.
    std::vector<std::uint32_t> count(65537);
    // The low half first, then the high half. Each pass keeps the order of equal digits, so after
    // the second pass times with the same high half are still ordered by their low half.
    for (const int shift : {0, 16}) {
        std::fill(count.begin(), count.end(), 0);
        for (const Timed &e : timed) {
            ++count[((quint64(e.shown - base) >> shift) & 0xFFFF) + 1];
        }
        // Running sums turn the counts into the first place for each digit. For digits 2, 0, 2 the
        // 0 starts at place 0 and the 2s at place 1; each placing then moves its digit's place on
        // by one.
        for (std::size_t i = 1; i < count.size(); ++i) {
            count[i] += count[i - 1];
        }
        for (const Timed &e : timed) {
            other[count[(quint64(e.shown - base) >> shift) & 0xFFFF]++] = e;
        }
        timed.swap(other);
    }
}

// The keys of one text column (slot), in `t.keys`.
void RecordTableBuilder::key_slot(const RecordTable &t, int slot, RankScratch &scratch) {
    // Each row gets a number that orders as its cell does: equal cells share one, and rows without
    // a text get the highest, `distinct`, so the limit is one more. Writes fields of a const
    // table, which is allowed because build_key() lets one thread at a time work on a slot.
    const std::size_t n = std::size_t(t.rows);
    const bool odd_texts = t.odd_texts[std::size_t(slot)];
    auto &keys = t.slot_keys[std::size_t(slot)];
    keys.assign(n, 0);
    scratch.texts.reserve(n);
    scratch.rows_with.reserve(n);
    {
        const auto has = std::uint16_t(1u << slot);
        auto &rows_with = scratch.rows_with;
        auto &rank_of = scratch.rank_of;
        rows_with.clear();
        std::uint32_t distinct = 0;
        const bool date = slot == time_slot;

        if (date && !odd_texts) {
            // Times shown: their wall-clock seconds order as the texts do. Texts shown as they
            // came are few, and merged in by comparing what both show.
            struct Timed {
                qint64 shown;
                std::uint32_t row;
            };
            BigVector<Timed> timed;
            timed.reserve(n);
            std::vector<std::uint32_t> raw_rows;
            for (std::uint32_t r = 0; r < n; ++r) {
                if (t.flags[r] & RecordTable::DateShown) {
                    timed.push_back({t.shown[r], r});
                } else if (t.flags[r] & has) {
                    raw_rows.push_back(r);
                }
            }
            sort_by_time(timed);
            std::vector<QString> raw;
            raw.reserve(raw_rows.size());
            for (const std::uint32_t r : raw_rows) {
                raw.push_back(t.text_string(int(r), slot));
            }
            std::vector<std::uint32_t> raw_rank;
            std::uint32_t raw_distinct = 0;
            rank_strings(raw, raw_rank, raw_distinct);
            // The raw texts in order, one per rank.
            std::vector<QString> raw_sorted(raw_distinct);
            for (std::size_t i = 0; i < raw.size(); ++i) {
                raw_sorted[raw_rank[i]] = raw[i];
            }
            std::vector<std::uint32_t> raw_final(raw_distinct);
            std::uint32_t next = 0; // next key to hand out
            std::size_t ri = 0;
            QString shown_text(19, Qt::Uninitialized);
            // Walks groups of equal times and lets the raw texts that sort before each group take
            // their keys first. Two rows at one time, a raw text and a later time get 0, 0, 1 and
            // 2; an empty cell gets 3 and the limit is 4.
            for (std::size_t i = 0; i < timed.size();) {
                std::size_t j = i;
                while (j < timed.size() && timed[j].shown == timed[i].shown) {
                    ++j;
                }
                if (ri < raw_sorted.size()) {
                    // Formatted only while raw texts are left to compare with, which for a list of
                    // readable times means not at all.
                    nytime::format(timed[i].shown, reinterpret_cast<char16_t *>(shown_text.data()));
                    while (ri < raw_sorted.size() && raw_sorted[ri].compare(shown_text) < 0) {
                        raw_final[ri++] = next++;
                    }
                    // A text that came unreadable may still read as a shown one (a year the
                    // conversion leaves): equal texts, equal keys.
                    if (ri < raw_sorted.size() && raw_sorted[ri] == shown_text) {
                        // Takes the group's key without moving `next` on; the group itself does
                        // that below.
                        raw_final[ri++] = next;
                    }
                }
                for (std::size_t k = i; k < j; ++k) {
                    keys[timed[k].row] = next;
                }
                ++next;
                i = j;
            }
            // Raw texts that sort after the last time shown, or all of them if there was none.
            while (ri < raw_sorted.size()) {
                raw_final[ri++] = next++;
            }
            for (std::size_t i = 0; i < raw_rows.size(); ++i) {
                keys[raw_rows[i]] = raw_final[raw_rank[i]];
            }
            distinct = next;
            for (std::uint32_t r = 0; r < n; ++r) {
                if (!(t.flags[r] & has)) {
                    keys[r] = distinct;
                }
            }
            t.limits[time_column] = distinct + 1;
            return;
        }

        if (!odd_texts && !date) {
            auto &texts = scratch.texts;
            texts.clear();
            // The common case: the stored UTF-8 is ranked as it is, without making strings. The
            // views point into the pools, so those must not move until the ranks are done.
            for (std::uint32_t r = 0; r < n; ++r) {
                if (t.flags[r] & has) {
                    rows_with.push_back(r);
                    texts.push_back(t.text(int(r), slot));
                }
            }
            rank_texts(scratch, distinct);
        } else {
            // What each cell shows, as QString compares it.
            std::vector<QString> texts;
            const int column = column_of_text_slot(slot);
            for (std::uint32_t r = 0; r < n; ++r) {
                // Reached when the column holds a text that UTF-8 cannot carry. Asking display()
                // brings in that text from the extras and, in the time column, the formatted
                // times.
                const QVariant shown_value = t.display(int(r), column);
                if (shown_value.isValid()) {
                    rows_with.push_back(r);
                    texts.push_back(shown_value.toString());
                }
            }
            rank_strings(texts, rank_of, distinct);
        }
        for (std::uint32_t r = 0; r < n; ++r) {
            keys[r] = distinct; // empty cells last
        }
        for (std::size_t i = 0; i < rows_with.size(); ++i) {
            keys[rows_with[i]] = rank_of[i];
        }
        // One more than the highest key, counting the one for empty cells even if there are none.
        t.limits[column_of_text_slot(slot)] = distinct + 1;
    }
}

std::shared_ptr<const RecordTable> RecordTableBuilder::finish(Keys keys) {
    RecordTable &t = *table;
    // Comes before any key is computed, because it moves texts, and key_slot() keeps views of them
    // while it works.
    let_go_of_thin_pools();

    // Texts that UTF-8 cannot carry, by slot (their rows hold them among the extras).
    for (const RecordTable::Extra &e : t.extras) {
        // Needed before the first key: key_slot() chooses its way by these marks, and a missed one
        // would treat the cell as empty when sorting.
        for (int slot = 0; slot < RecordTable::kTexts; ++slot) {
            if (e.members.value(member_key(slot)).typeId() == QMetaType::QString) {
                t.odd_texts[std::size_t(slot)] = true;
            }
        }
    }
    // Four label keys and the 4 that mark_key() gives to rows without a mark. This column has no
    // keys to build.
    t.limits[mark_column] = 5;
    // The builder gives its table away here and cannot be used again. From this point rows and
    // texts are fixed.
    std::shared_ptr<const RecordTable> done = std::move(table);
    if (done->rows == 0) {
        // Nothing to sort: no thread to start (the window's first, empty table comes here).
        for (int slot = 0; slot < RecordTable::kTexts; ++slot) {
            done->build_key(slot);
        }
        return done;
    }
    if (keys == Keys::All) {
        // Every other text column on a helper thread, the rest here.
        std::exception_ptr failed;
        // Even slots there, odd ones here, each side with its own working memory. An exception
        // that left the thread's function would end the process, so it is carried over and thrown
        // again here.
        std::thread helper([&] {
            try {
                RankScratch scratch;
                for (int slot = 0; slot < RecordTable::kTexts; slot += 2) {
                    done->build_key(slot, &scratch);
                }
            } catch (...) {
                failed = std::current_exception();
            }
        });
        RankScratch scratch;
        for (int slot = 1; slot < RecordTable::kTexts; slot += 2) {
            done->build_key(slot, &scratch);
        }
        // `failed` is written by the helper, so it can be read only after the join.
        helper.join();
        if (failed) {
            std::rethrow_exception(failed);
        }
        return done;
    }
    // The list is shown in the default sort first; most users never sort by the other
    // columns, and one that does waits at most for the column being worked out.
    {
        RankScratch scratch;
        scratch.two_threads = true;                                 // the worker waits for it
        QByteArray &bytes = const_cast<RecordTable &>(*done).bytes; // not shared yet
        // Whatever the answer took up beyond the packed texts is idle memory now, and rank_texts()
        // uses it for its entries if they fit.
        scratch.spare = bytes.data() + bytes.size();
        scratch.spare_bytes = std::size_t(bytes.capacity() - bytes.size());
        done->build_key(text_slot_of(0), &scratch);
        // Only after the key is built: squeeze() may move the texts and release the spare room,
        // and the sort uses both. It also has to precede the background task, which reads the
        // texts from another thread.
        bytes.squeeze();
    }
    // The task holds the table weakly and takes hold of it for one column at a time. A table that
    // was replaced meanwhile is therefore kept for the current column at most, and the rest of the
    // work is dropped.
    QThreadPool::globalInstance()->start([weak = std::weak_ptr<const RecordTable>(done)] {
        RankScratch scratch;
        for (int slot = 0; slot < RecordTable::kTexts; ++slot) {
            const auto table = weak.lock();
            if (!table) {
                return; // no longer shown
            }
            try {
                // For the default column, already built above, this returns at once.
                table->build_key(slot, &scratch);
            } catch (...) {
                return; // the first sort by that column tries again
            }
        }
    });
    return done;
}

// --- Changes after a read ---------------------------------------------------------------------

int TablePatch::row_after(int base_row) const {
    // `removed` must be sorted. With rows 2 and 5 removed, row 4 becomes 3, row 5 gives -1 and row
    // 6 becomes 4. Appended rows stand at the end and move nothing.
    const auto gone = std::lower_bound(removed.begin(), removed.end(), base_row);
    if (gone != removed.end() && *gone == base_row) {
        return -1;
    }
    return base_row - int(gone - removed.begin());
}

TablePatch patch_table(const RecordTableRef &base, const QVariantList &changes, qint64 revision) {
    TablePatch patch;
    // Starts as "nothing changed", with the same table on both sides. The early returns below rely
    // on it, and a caller can see that no new table was made by comparing the two.
    patch.base = base;
    patch.table = base;
    patch.revision = revision;
    const RecordTable &old = *base;
    const QString &id_key = member_key(text_slot_of(id_column));
    const QString deleted_key = QStringLiteral("deleted");

    // The last change of each ID wins; the batch is oldest first.
    struct Wanted {
        QVariantMap record;
        qint64 revision = 0;
        bool deleted = false;
        int row = -1; // in base
    };
    std::vector<Wanted> wanted;
    QHash<QByteArray, std::size_t> by_id;
    for (const QVariant &value : changes) {
        const QVariantMap change = value.toMap();
        const QVariant id = change.value(id_key);
        if (id.typeId() != QMetaType::QString) {
            continue; // no record a list row could be
        }
        Wanted w;
        w.deleted = change.value(deleted_key).toBool();
        w.revision = change.value(revision_key()).toLongLong();
        w.record = change;
        const QByteArray key = id.toString().toUtf8();
        if (const auto it = by_id.constFind(key); it != by_id.cend()) {
            // Takes the place of the earlier change but keeps its position, so new records are
            // appended in the order in which their IDs first came up.
            wanted[*it] = std::move(w);
        } else {
            by_id.insert(key, wanted.size());
            wanted.push_back(std::move(w));
        }
    }
    if (wanted.empty()) {
        return patch;
    }
    // One pass over the table finds the rows of all the IDs. fromRawData() wraps the stored bytes
    // without a copy, just for the lookup. If an ID stands in several rows, the first is the one
    // that changes.
    for (int row = 0; row < old.size(); ++row) {
        const auto id = old.utf8_text(row, id_column);
        if (!id) {
            continue;
        }
        const auto it = by_id.constFind(QByteArray::fromRawData(id->data(), qsizetype(id->size())));
        if (it != by_id.cend() && wanted[*it].row < 0) {
            wanted[*it].row = row;
        }
    }

    // What changes: rows replaced or removed, records appended; those the table holds at the
    // same revision or a later one stay as they are.
    std::vector<std::pair<int, const Wanted *>> replaced; // by base row
    // These and `replaced` point into `wanted`, which must not grow from here on.
    std::vector<const Wanted *> appended;
    for (const Wanted &w : wanted) {
        if (w.row >= 0) {
            const auto held = old.revision(w.row);
            // Makes a batch harmless when it comes twice or overlaps what the table already has. A
            // row without a revision cannot be compared and takes the change.
            if (held && *held >= w.revision) {
                continue;
            }
            if (w.deleted) {
                patch.removed.push_back(w.row);
            } else {
                replaced.emplace_back(w.row, &w);
            }
        } else if (!w.deleted) {
            // A deletion of a record the table does not hold falls through and does nothing.
            appended.push_back(&w);
        }
    }
    if (patch.removed.empty() && replaced.empty() && appended.empty()) {
        return patch;
    }
    // Changes come in the order of the batch, while the loop below goes through rows with one
    // cursor in each list and would pass over entries out of order. row_after() needs the removed
    // rows sorted as well.
    std::sort(patch.removed.begin(), patch.removed.end());
    std::sort(replaced.begin(), replaced.end(),
              [](const auto &a, const auto &b) { return a.first < b.first; });

    // The rows that stay hold the texts where they are.
    RecordTableBuilder builder;
    // Text room is reserved for new records only, as rows that stay use the old table's bytes.
    builder.reserve((replaced.size() + appended.size()) * 256,
                    std::size_t(old.size()) + appended.size());
    builder.share_pools_of(old);
    std::array<std::string, text_slot_count> utf8;
    const auto add_record = [&](const Wanted &w) {
        RecordTableBuilder::Row row;
        RecordTableBuilder::read_row(w.record, row, utf8);
        // Read before the row is added, so it is the number the row is about to get in the new
        // table, not its number in the base.
        patch.changed.push_back(builder.rows());
        return builder.add(row);
    };
    auto gone = patch.removed.begin();
    auto next = replaced.begin();
    for (int row = 0; row < old.size(); ++row) {
        if (gone != patch.removed.end() && *gone == row) {
            ++gone;
            continue;
        }
        // A replaced record stays at its place in the list; rows that are neither removed nor
        // replaced are taken over with their mark, time and revision as they stand.
        const bool fits = next != replaced.end() && next->first == row
                              ? add_record(*(next++)->second)
                              : builder.add_copy(old, row);
        if (!fits) {
            return TablePatch{base, base, {}, {}, revision}; // beyond 4 GiB: left as it was
        }
    }
    for (const Wanted *w : appended) {
        if (!add_record(*w)) {
            // Gives up the whole batch instead of part of it, so table and lists of changes still
            // agree.
            return TablePatch{base, base, {}, {}, revision};
        }
    }
    // Also copies the texts of pools that have become mostly unused, so a long series of patches
    // does not keep old answers in memory.
    patch.table = builder.finish();
    return patch;
}

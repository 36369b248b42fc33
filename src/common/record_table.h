#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QMetaType>
#include <QString>
#include <QStringView>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include "common/list_columns.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Memory for the table's large columns: taken from the system in huge pages where it allows
// (a million records fill their columns with thousands of page faults fewer), otherwise as
// any allocation.
void *big_allocate(std::size_t bytes);
void big_free(void *p, std::size_t bytes);
// Whole small pages of their own (never huge ones), for buffers that are soon let go: they go
// back to the system at once instead of staying in a thread's heap. `bytes` whole pages.
void *page_allocate(std::size_t bytes);
void page_free(void *p, std::size_t bytes);

template <typename T> struct BigAllocator {
    using value_type = T;
    BigAllocator() = default;
    template <typename U> BigAllocator(const BigAllocator<U> &) {}
    T *allocate(std::size_t n) { return static_cast<T *>(big_allocate(n * sizeof(T))); }
    void deallocate(T *p, std::size_t n) { big_free(p, n * sizeof(T)); }
    friend bool operator==(const BigAllocator &, const BigAllocator &) { return true; }
};

template <typename T> using BigVector = std::vector<T, BigAllocator<T>>;

// A row's texts fill one slot per column that keeps its text (list_columns.h); the mark's
// member comes after them.
inline constexpr int kSafeSlot = text_slot_count;
// The member of a slot, as records key it; and the slot of a member, or -1.
const QString &member_key(int slot);
// "REVISION", shared by every record that has one.
const QString &revision_key();
int member_slot(std::string_view key);

// The extension records of one list, kept by column: each text once in one UTF-8 buffer, the
// mark as a small number, the update time as the New York wall-clock second it shows, and for
// every column an integer key that orders rows exactly as the texts the cells show order (by
// UTF-16 code unit, as QString compares; empty cells after every text). Members of another
// kind than the protocol's and members beyond the five are kept apart, for the few rows that
// have them.
//
// A table never changes once built, so it may be built on one thread and read on any other.
struct TablePatch;
struct RankScratch;

class RecordTable {
public:
    // One list of records; a record that is no map counts as an empty one, as QVariant's
    // toMap() makes it.
    static std::shared_ptr<const RecordTable> from_variants(const QVariantList &records);
    static const std::shared_ptr<const RecordTable> &empty();

    int size() const { return rows; }

    // What the cell shows (Qt::DisplayRole): text, or nothing for an empty cell.
    QVariant display(int row, int column) const;
    // The text of a text column's cell as UTF-8, when the table keeps it so; an empty cell,
    // or a text kept apart as it came (display() has it), gives no value.
    std::optional<std::string_view> utf8_text(int row, int column) const;
    // Index of the row's mark in SAFE, or -1 when "SAFE" is no number equal to a mark.
    int mark_index(int row) const { return marks[std::size_t(row)]; }
    // The record's revision, on a service that keeps them ("REVISION", a whole number).
    std::optional<qint64> revision(int row) const;
    // The whole record as a map, as it came.
    QVariantMap record(int row) const;
    // The list as it came: a map for every object, the value itself for anything else.
    QVariantList to_variant_list() const;

    // Sort keys: rows whose cells show the same text have the same key, keys order as the
    // texts do, and every key is below key_limit(column). A column's keys are worked out on
    // its first use, unless the background got there first (then its result is waited for).
    std::uint32_t key(int row, int column) const {
        if (column == mark_column) {
            return mark_key(row);
        }
        const int slot = text_slot_of(column);
        if (key_state[std::size_t(slot)].load(std::memory_order_acquire) != KeysReady) {
            build_key(slot);
        }
        return slot_keys[std::size_t(slot)][std::size_t(row)];
    }
    std::uint32_t key_limit(int column) const;
    // Works out every column's keys that are not yet (or waits for them).
    void build_keys() const;

private:
    friend class RecordTableBuilder;
    friend class EarlierRows;
    friend TablePatch patch_table(const std::shared_ptr<const RecordTable> &base,
                                  const QVariantList &changes, qint64 revision);

    // Each row's texts stand in one pool (UTF-8), slot after slot, from the row's `starts` on:
    // a slot runs from the end of the one before it to its own end in `ends`.
    static constexpr int kTexts = text_slot_count;
    // Bit `slot` is set when that slot holds the member's text; the other flags follow.
    enum Flag : std::uint16_t {
        SafeInt = 1u << 8,      // "SAFE" is an integer mark kept in `marks`
        SafeInt32 = 1u << 9,    // ... held as int rather than qlonglong
        DateShown = 1u << 10,   // the time column reads as a time: `shown` holds it
        HasExtras = 1u << 11,   // the row has an entry in `extras`
        HasRevision = 1u << 12, // "REVISION" is a whole number kept in `revisions`
    };
    // The top bits name the pool that holds the row's texts: 0 `bytes`, else the shared pool
    // before it, that of an earlier table whose row had the same texts.
    static constexpr int kPoolShift = 13;
    static constexpr int kSharedPools = 7;
    static constexpr std::uint16_t kPoolBits = std::uint16_t(7u << kPoolShift);
    struct Extra {
        int row;
        QVariantMap members; // beyond the five, or of another kind than the protocol's
        QVariant element;    // valid when the list element was no object
    };

    std::string_view text(int row, int slot) const;
    // The row's texts, slot after slot, as one run of the pool that holds them.
    std::string_view row_texts(int row) const;
    const char *pool_data(std::uint16_t flags) const;
    // Whether `row` has the same texts in the same slots as `other_row` of `other`.
    bool same_texts(int row, const RecordTable &other, int other_row) const;
    const Extra *extra(int row) const;
    QString text_string(int row, int slot) const;
    std::uint32_t mark_key(int row) const;
    void build_key(int slot, RankScratch *scratch = nullptr) const;

    enum KeyState : std::uint8_t { KeysNone, KeysBuilding, KeysReady };

    int rows = 0;
    QByteArray bytes; // may be the list answer itself, its texts moved down into place
    // Pools of earlier tables, held (not copied) for rows whose texts did not change.
    std::array<QByteArray, kSharedPools> shared_pools;
    BigVector<std::uint32_t> starts; // one per row
    BigVector<std::uint32_t> ends;   // kTexts per row
    BigVector<std::int8_t> marks;    // index in SAFE, or -1
    BigVector<std::uint16_t> flags;  // Flag bits
    BigVector<qint64> shown;         // New York wall-clock seconds of the date
    // Empty until a row has a revision, then one per row: a plain service costs nothing.
    BigVector<qint64> revisions;
    std::vector<Extra> extras; // by row

    // Keys by text slot, worked out once each on whichever thread first needs them.
    mutable std::array<BigVector<std::uint32_t>, text_slot_count> slot_keys;
    mutable std::uint32_t limits[list_column_count] = {};
    mutable std::array<std::atomic<std::uint8_t>, text_slot_count> key_state{};
    mutable std::mutex key_mutex;
    mutable std::condition_variable key_done;
    std::array<bool, text_slot_count> odd_texts{}; // texts UTF-8 cannot carry, kept apart
};

using RecordTableRef = std::shared_ptr<const RecordTable>;
Q_DECLARE_METATYPE(RecordTableRef)

// A table with records that changed after it was read put in: `table` is `base` with them.
// The rows of `base` keep their order; a removed row is gone, so the rows after it move up,
// and a record new to the table comes after the last row.
struct TablePatch {
    RecordTableRef base;
    RecordTableRef table;
    std::vector<int> removed; // rows of base, ascending
    std::vector<int> changed; // rows of table whose record changed or is new, ascending
    qint64 revision = -1;     // the register's revision the table stands at

    bool empty() const { return removed.empty() && changed.empty(); }
    // The row of `table` that a row of `base` became, or -1 when it was removed.
    int row_after(int base_row) const;
};
Q_DECLARE_METATYPE(TablePatch)

// Puts changed records into `base`, oldest first: each a record with "REVISION", or a deletion
// ({"ID", "REVISION", "deleted": true}). A change the table already holds (its row has that
// revision or a later one) changes nothing. Works on any thread; the cost is a new table.
TablePatch patch_table(const RecordTableRef &base, const QVariantList &changes, qint64 revision);

struct RankScratch;

// The row of an earlier table that has the texts of a row of a new one: looked for at the row
// after the last one found first (a register answers in the same order each time), by ID
// otherwise. Not for several threads at once.
class EarlierRows {
public:
    explicit EarlierRows(RecordTableRef earlier);
    const RecordTable &table() const { return *earlier; }
    // -1 when no row of the earlier table has that row's texts.
    int find(const RecordTable &table, int row);

private:
    int by_id(std::string_view id);

    RecordTableRef earlier;
    int next = 0;
    std::vector<std::uint32_t> id_slots; // open addressing by ID: row + 1, 0 for none
};

// Builds a table row by row, then works out the sort keys once.
class RecordTableBuilder {
public:
    RecordTableBuilder();
    // Room for `text_bytes` bytes of text and `rows` rows, reserved ahead (pages that are
    // never written take no memory).
    void reserve(std::size_t text_bytes, std::size_t rows);

    // One record: the protocol's members of their own kind as UTF-8 texts and as the integer
    // mark; anything else, and those members when of another kind, in `others`.
    struct Row {
        std::string_view texts[text_slot_count]; // by slot
        bool has_text[text_slot_count] = {};
        bool has_safe = false;   // "SAFE" is an integer mark, in `safe`
        bool safe_int32 = false; // ... held as int (lists built in the program)
        int safe = 0;
        bool has_revision = false; // "REVISION" is a whole number, in `revision`
        qint64 revision = 0;
        QVariantMap others; // every other member, and the five when of another kind
        QVariant element;   // set for a list element that is no object
    };
    // False when the texts no longer fit (4 GiB in all).
    bool add(const Row &row);
    // A row of another table, as it stands there. Its texts are held, not copied, when they
    // stand in a pool of the table given to share_pools_of().
    bool add_copy(const RecordTable &from, int row);
    // A row of `from` whose texts are those of `texts_row` of `texts` (same_texts()).
    bool add_copy(const RecordTable &from, int row, const RecordTable &texts, int texts_row);
    // The new table may hold the pools of `earlier` (as it is now) for rows whose texts it
    // shares; what it ends up holding too little of is copied instead, at finish().
    void share_pools_of(const RecordTable &earlier);
    // A list element read into `row`; its texts are kept in `utf8` until the next call.
    static void read_row(const QVariant &value, Row &row,
                         std::array<std::string, text_slot_count> &utf8);
    int rows() const { return table->rows; }
    // No rows again; the memory taken stays for the next ones.
    void clear();

    // A row whose texts still stand in the list answer that the table will take over
    // (adopt_body): each at `at[slot]`, escaped or not. `row.texts` serves the date only.
    struct BodyText {
        std::uint32_t offset = 0;  // bytes from the start of the answer
        std::uint32_t size : 31;   // of the JSON string's content, escapes as written
        std::uint32_t escaped : 1; // 0 or 1
        BodyText()
            : size(0)
            , escaped(0) {}
        BodyText(std::uint32_t offset, std::uint32_t size, bool escaped)
            : offset(offset)
            , size(size)
            , escaped(escaped) {}
    };
    bool add_in_body(const Row &row, const BodyText *at);
    // The rows of the next parts of the same answer, after these, in order.
    void append(std::vector<RecordTableBuilder> &&later);
    // The rows of `rows` after these (a part read on its own); with `earlier`
    // (whose table share_pools_of() was given), a row whose texts it has holds them there.
    // False when the texts no longer fit.
    bool append_rows(const RecordTableBuilder &rows, EarlierRows *earlier);
    bool append_rows(const RecordTable &rows, EarlierRows *earlier);

    // Which keys are worked out before the table is handed over: all of them, or only the
    // default sort's with the rest on a thread of the pool.
    enum class Keys { All, DefaultSortFirst };
    // Works out the keys and hands the table over; the builder is spent.
    std::shared_ptr<const RecordTable> finish(Keys keys = Keys::All);
    // Unescapes the JSON string content at `raw` into `out` (out <= raw: forward, in place);
    // gives the length written.
    using Unescape = std::size_t (*)(const char *raw, char *out);
    // Takes over the answer that add_in_body() rows point into as the table's text pool:
    // each row's texts are moved down into place, so no second copy of them is made.
    std::shared_ptr<const RecordTable> adopt_body(QByteArray body, Unescape unescape, Keys keys);

private:
    friend class RecordTable;
    static void key_slot(const RecordTable &t, int slot, RankScratch &scratch);
    void finish_row(const Row &row, std::uint16_t flags);
    void let_go_of_thin_pools();

    // Rows added by add_in_body(), kTexts per row; those of later parts (append) follow in
    // their own vectors, as they came.
    BigVector<BodyText> body_texts;
    std::vector<BigVector<BodyText>> later_body_texts;
    std::shared_ptr<RecordTable> table;
    const RecordTable *sharing = nullptr; // whose pools table->shared_pools holds, one on
};

#include "common/record_table.h"

#include "common/new_york_time.h"
#include "common/utils.h"

#include <QStringEncoder>
#include <QtEndian>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

namespace {

// The protocol's members, one shared key string each.
const QString &member_key(int slot_or_safe) {
    static const std::array<QString, 5> keys{QStringLiteral("ID"), QStringLiteral("NAME"),
                                             QStringLiteral("UPDATE_DATE"), QStringLiteral("NOTES"),
                                             QStringLiteral("SAFE")};
    return keys[std::size_t(slot_or_safe)];
}
constexpr int kSafeKey = 4;

// Text slot of a column; the mark has none.
constexpr int slot_of(int column) {
    return column == RecordTable::Id      ? 0
           : column == RecordTable::Name  ? 1
           : column == RecordTable::Date  ? 2
           : column == RecordTable::Notes ? 3
                                          : -1;
}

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
std::uint64_t prefix_key(std::string_view s, std::size_t depth) {
    unsigned char buf[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    const std::size_t take = std::min<std::size_t>(8, s.size() - depth);
    std::memcpy(buf, s.data() + depth, take);
    std::uint64_t x = qFromBigEndian<quint64>(buf);
    const std::uint64_t t = (x ^ 0xEEEEEEEEEEEEEEEEull) & 0xFEFEFEFEFEFEFEFEull;
    const std::uint64_t low7 = 0x7F7F7F7F7F7F7F7Full;
    const std::uint64_t zero = ~(((t & low7) + low7) | t | low7); // 0x80 where t's byte is 0
    return x + (zero >> 3);
}

// Dense ranks of texts by UTF-16 code unit order: sorts 8 bytes at a time (most-significant
// first), going deeper only where texts share those bytes.
void rank_texts(const std::vector<std::string_view> &texts, std::vector<std::uint32_t> &rank_of,
                std::uint32_t &distinct) {
    struct Entry {
        std::uint64_t key;
        std::uint32_t tail; // bytes left from the depth, 9 standing for "more than 8"
        std::uint32_t item;
    };
    const std::size_t n = texts.size();
    std::vector<Entry> entries(n);
    for (std::size_t i = 0; i < n; ++i) {
        entries[i].item = std::uint32_t(i);
    }
    std::vector<std::uint8_t> starts_group(n, 0);
    struct Range {
        std::size_t begin, end, depth;
    };
    std::vector<Range> todo;
    if (n > 0) {
        todo.push_back({0, n, 0});
    }
    const auto less = [](const Entry &a, const Entry &b) {
        return a.key != b.key ? a.key < b.key : a.tail < b.tail;
    };
    while (!todo.empty()) {
        const Range r = todo.back();
        todo.pop_back();
        starts_group[r.begin] = 1;
        bool all_same = true;
        for (std::size_t i = r.begin; i < r.end; ++i) {
            Entry &e = entries[i];
            const std::string_view s = texts[e.item];
            const std::size_t left = s.size() - r.depth;
            e.key = left == 0 ? 0 : prefix_key(s, r.depth);
            e.tail = std::uint32_t(std::min<std::size_t>(left, 9));
            all_same = all_same && e.key == entries[r.begin].key && e.tail == entries[r.begin].tail;
        }
        if (all_same) {
            if (entries[r.begin].tail == 9 && r.end - r.begin > 1) {
                todo.push_back({r.begin, r.end, r.depth + 8});
            }
            continue;
        }
        std::sort(entries.begin() + std::ptrdiff_t(r.begin),
                  entries.begin() + std::ptrdiff_t(r.end), less);
        std::size_t run = r.begin;
        for (std::size_t i = r.begin + 1; i <= r.end; ++i) {
            if (i < r.end && entries[i].key == entries[run].key &&
                entries[i].tail == entries[run].tail) {
                continue;
            }
            starts_group[run] = 1;
            if (entries[run].tail == 9 && i - run > 1) {
                todo.push_back({run, i, r.depth + 8});
            }
            run = i;
        }
    }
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
void rank_strings(const std::vector<QString> &texts, std::vector<std::uint32_t> &rank_of,
                  std::uint32_t &distinct) {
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

// --- RecordTable ------------------------------------------------------------------------------

const std::shared_ptr<const RecordTable> &RecordTable::empty() {
    static const std::shared_ptr<const RecordTable> none = RecordTableBuilder().finish();
    return none;
}

std::string_view RecordTable::text(int row, int slot) const {
    const std::size_t i = std::size_t(row) * kTexts + std::size_t(slot);
    const std::uint32_t begin = i == 0 ? 0 : ends[i - 1];
    return {bytes.data() + begin, std::size_t(ends[i] - begin)};
}

QString RecordTable::text_string(int row, int slot) const {
    const std::string_view t = text(row, slot);
    return QString::fromUtf8(t.data(), qsizetype(t.size()));
}

const RecordTable::Extra *RecordTable::extra(int row) const {
    if (!(flags[std::size_t(row)] & HasExtras)) {
        return nullptr;
    }
    const auto it = std::lower_bound(extras.begin(), extras.end(), row,
                                     [](const Extra &e, int r) { return e.row < r; });
    return it != extras.end() && it->row == row ? &*it : nullptr;
}

QVariant RecordTable::display(int row, int column) const {
    const std::uint8_t f = flags[std::size_t(row)];
    switch (column) {
    case Safe: {
        const int mark = marks[std::size_t(row)];
        return mark >= 0 ? QVariant(SAFE_MAP.value(SAFE[mark])) : QVariant();
    }
    case Date:
        if (f & DateShown) {
            QString shown_text(19, Qt::Uninitialized);
            nytime::format(shown[std::size_t(row)],
                           reinterpret_cast<char16_t *>(shown_text.data()));
            return shown_text;
        }
        break;
    default:
        break;
    }
    const int slot = slot_of(column);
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

QVariantMap RecordTable::record(int row) const {
    const std::uint8_t f = flags[std::size_t(row)];
    QVariantMap map;
    if (const Extra *e = extra(row)) {
        map = e->members;
    }
    for (int slot = 0; slot < kTexts; ++slot) {
        if (f & (1u << slot)) {
            map.insert(member_key(slot), text_string(row, slot));
        }
    }
    if (f & SafeInt) {
        const int mark = SAFE[marks[std::size_t(row)]];
        map.insert(member_key(kSafeKey),
                   (f & SafeInt32) ? QVariant(mark) : QVariant(qlonglong(mark)));
    }
    return map;
}

QVariantList RecordTable::to_variant_list() const {
    QVariantList list;
    list.reserve(rows);
    for (int row = 0; row < rows; ++row) {
        const Extra *e = extra(row);
        list.append(e && e->element.isValid() ? e->element : QVariant(record(row)));
    }
    return list;
}

std::uint32_t RecordTable::key(int row, int column) const {
    if (column == Safe) {
        const int mark = marks[std::size_t(row)];
        return mark >= 0 ? label_keys()[std::size_t(mark)] : 4;
    }
    return keys[std::size_t(row) * kTexts + std::size_t(slot_of(column))];
}

std::shared_ptr<const RecordTable> RecordTable::from_variants(const QVariantList &records) {
    RecordTableBuilder builder;
    builder.reserve(std::size_t(records.size()) * 256, std::size_t(records.size()));
    QStringEncoder encoder(QStringEncoder::Utf8);
    std::array<std::string, 4> utf8;
    for (const QVariant &value : records) {
        RecordTableBuilder::Row row;
        if (value.typeId() != QMetaType::QVariantMap) {
            row.element = value;
        }
        const QVariantMap map = value.toMap();
        for (auto it = map.cbegin(); it != map.cend(); ++it) {
            const QString &key = it.key();
            const QVariant &v = it.value();
            int slot = -1;
            for (int s = 0; s < 4; ++s) {
                if (key == member_key(s)) {
                    slot = s;
                }
            }
            if (slot >= 0 && v.typeId() == QMetaType::QString) {
                const QString &s = *static_cast<const QString *>(v.constData());
                if (QStringView(s).isValidUtf16()) {
                    std::string &out = utf8[std::size_t(slot)];
                    out.resize(std::size_t(encoder.requiredSpace(s.size())));
                    char *end = encoder.appendToBuffer(out.data(), s);
                    out.resize(std::size_t(end - out.data()));
                    row.texts[slot] = out;
                    row.has_text[slot] = true;
                    continue;
                }
            } else if (key == member_key(kSafeKey) &&
                       (v.typeId() == QMetaType::Int || v.typeId() == QMetaType::LongLong) &&
                       mark_slot(v.toLongLong()) >= 0) {
                row.has_safe = true;
                row.safe_int32 = v.typeId() == QMetaType::Int;
                row.safe = int(v.toLongLong());
                continue;
            }
            row.others.insert(key, v);
        }
        if (!builder.add(row)) {
            break; // beyond 4 GiB of text: never from a list that fits in memory as variants
        }
    }
    return builder.finish();
}

// --- RecordTableBuilder ---------------------------------------------------------------------

RecordTableBuilder::RecordTableBuilder()
    : table(std::make_shared<RecordTable>()) {}

void RecordTableBuilder::reserve(std::size_t text_bytes, std::size_t rows) {
    table->bytes.reserve(
        std::min<std::size_t>(text_bytes, std::numeric_limits<std::uint32_t>::max()));
    table->ends.reserve(rows * RecordTable::kTexts);
    table->marks.reserve(rows);
    table->flags.reserve(rows);
    table->shown.reserve(rows);
}

bool RecordTableBuilder::add(const Row &row) {
    RecordTable &t = *table;
    std::size_t total = t.bytes.size();
    for (int slot = 0; slot < RecordTable::kTexts; ++slot) {
        total += row.has_text[slot] ? row.texts[slot].size() : 0;
    }
    if (total > std::numeric_limits<std::uint32_t>::max() ||
        t.rows == std::numeric_limits<int>::max()) {
        return false;
    }
    std::uint8_t f = 0;
    for (int slot = 0; slot < RecordTable::kTexts; ++slot) {
        if (row.has_text[slot]) {
            t.bytes.insert(t.bytes.end(), row.texts[slot].begin(), row.texts[slot].end());
            f |= std::uint8_t(1u << slot);
        }
        t.ends.push_back(std::uint32_t(t.bytes.size()));
    }
    int mark = -1;
    if (row.has_safe && mark_slot(row.safe) >= 0) {
        mark = mark_slot(row.safe);
        f |= RecordTable::SafeInt;
        if (row.safe_int32) {
            f |= RecordTable::SafeInt32;
        }
    } else if (const auto it = row.others.constFind(member_key(kSafeKey));
               it != row.others.cend()) {
        if (const auto m = safe_mark(*it)) {
            mark = mark_slot(*m);
        }
    }
    qint64 shown = 0;
    if (row.has_text[2]) {
        if (const auto s = nytime::shown_seconds(
                QByteArrayView(row.texts[2].data(), qsizetype(row.texts[2].size())))) {
            shown = *s;
            f |= RecordTable::DateShown;
        }
    }
    if (!row.others.isEmpty() || row.element.isValid()) {
        f |= RecordTable::HasExtras;
        t.extras.push_back({t.rows, row.others, row.element});
    }
    t.marks.push_back(std::int8_t(mark));
    t.flags.push_back(f);
    t.shown.push_back(shown);
    ++t.rows;
    return true;
}

std::shared_ptr<const RecordTable> RecordTableBuilder::finish() {
    RecordTable &t = *table;
    const std::size_t n = std::size_t(t.rows);
    t.keys.assign(n * RecordTable::kTexts, 0);

    // Texts that UTF-8 cannot carry, by slot (their rows hold them among the extras).
    std::array<bool, 4> odd{false, false, false, false};
    for (const RecordTable::Extra &e : t.extras) {
        for (int slot = 0; slot < RecordTable::kTexts; ++slot) {
            if (e.members.value(member_key(slot)).typeId() == QMetaType::QString) {
                odd[std::size_t(slot)] = true;
            }
        }
    }

    for (int slot = 0; slot < RecordTable::kTexts; ++slot) {
        const auto has = std::uint8_t(1u << slot);
        std::vector<std::uint32_t> rows_with;
        std::vector<std::uint32_t> rank_of;
        std::uint32_t distinct = 0;
        const bool date = slot == 2;

        if (date && !odd[2]) {
            // Times shown: their wall-clock seconds order as the texts do. Texts shown as they
            // came are few, and merged in by comparing what both show.
            struct Timed {
                qint64 shown;
                std::uint32_t row;
            };
            std::vector<Timed> timed;
            std::vector<std::uint32_t> raw_rows;
            for (std::uint32_t r = 0; r < n; ++r) {
                if (t.flags[r] & RecordTable::DateShown) {
                    timed.push_back({t.shown[r], r});
                } else if (t.flags[r] & has) {
                    raw_rows.push_back(r);
                }
            }
            std::sort(timed.begin(), timed.end(),
                      [](const Timed &a, const Timed &b) { return a.shown < b.shown; });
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
            for (std::size_t i = 0; i < timed.size();) {
                std::size_t j = i;
                while (j < timed.size() && timed[j].shown == timed[i].shown) {
                    ++j;
                }
                if (ri < raw_sorted.size()) {
                    nytime::format(timed[i].shown, reinterpret_cast<char16_t *>(shown_text.data()));
                    while (ri < raw_sorted.size() && raw_sorted[ri].compare(shown_text) < 0) {
                        raw_final[ri++] = next++;
                    }
                    // A text that came unreadable may still read as a shown one (a year the
                    // conversion leaves): equal texts, equal keys.
                    if (ri < raw_sorted.size() && raw_sorted[ri] == shown_text) {
                        raw_final[ri++] = next;
                    }
                }
                for (std::size_t k = i; k < j; ++k) {
                    t.keys[timed[k].row * RecordTable::kTexts + 2] = next;
                }
                ++next;
                i = j;
            }
            while (ri < raw_sorted.size()) {
                raw_final[ri++] = next++;
            }
            for (std::size_t i = 0; i < raw_rows.size(); ++i) {
                t.keys[raw_rows[i] * RecordTable::kTexts + 2] = raw_final[raw_rank[i]];
            }
            distinct = next;
            for (std::uint32_t r = 0; r < n; ++r) {
                if (!(t.flags[r] & has)) {
                    t.keys[r * RecordTable::kTexts + 2] = distinct;
                }
            }
            t.limits[RecordTable::Date] = distinct + 1;
            continue;
        }

        if (!odd[std::size_t(slot)] && !date) {
            std::vector<std::string_view> texts;
            for (std::uint32_t r = 0; r < n; ++r) {
                if (t.flags[r] & has) {
                    rows_with.push_back(r);
                    texts.push_back(t.text(int(r), slot));
                }
            }
            rank_texts(texts, rank_of, distinct);
        } else {
            // What each cell shows, as QString compares it.
            std::vector<QString> texts;
            for (std::uint32_t r = 0; r < n; ++r) {
                const int column = slot == 0   ? RecordTable::Id
                                   : slot == 1 ? RecordTable::Name
                                   : slot == 2 ? RecordTable::Date
                                               : RecordTable::Notes;
                const QVariant shown_value = t.display(int(r), column);
                if (shown_value.isValid()) {
                    rows_with.push_back(r);
                    texts.push_back(shown_value.toString());
                }
            }
            rank_strings(texts, rank_of, distinct);
        }
        for (std::uint32_t r = 0; r < n; ++r) {
            t.keys[r * RecordTable::kTexts + std::size_t(slot)] = distinct; // empty cells last
        }
        for (std::size_t i = 0; i < rows_with.size(); ++i) {
            t.keys[rows_with[i] * RecordTable::kTexts + std::size_t(slot)] = rank_of[i];
        }
        const int column = slot == 0   ? RecordTable::Id
                           : slot == 1 ? RecordTable::Name
                           : slot == 2 ? RecordTable::Date
                                       : RecordTable::Notes;
        t.limits[column] = distinct + 1;
    }
    t.limits[RecordTable::Safe] = 5;
    return std::move(table);
}

#include "list_cache.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <limits>
#include <new>
#include <thread>

namespace brenmoor::service {

namespace {

// Large enough that deflate loses little at the seams (its window is 32 KiB), small enough
// that a write re-deflates it in a millisecond or two.
constexpr std::size_t block_bytes = 64 * 1024;

// Changes since the kept revision beyond which reading the list whole costs less than
// patching: each change may touch a block of its own.
std::size_t most_changes(std::size_t blocks) {
    return std::max<std::size_t>(64, blocks / 2);
}

std::uint32_t crc_of(std::string_view text) {
    return static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef *>(text.data()), static_cast<uInt>(text.size())));
}

void append_le32(std::string &out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out += static_cast<char>((v >> (8 * i)) & 0xFF);
    }
}

std::string deflated(std::string_view text, int flush) {
    return Deflater()(text, flush);
}

// The pieces between the blocks, the same in every answer.
struct Seams {
    std::string gzip_head; // the member's header and "["
    std::string comma;     // "," deflated
    std::string close;     // "]" deflated as the stream's last block
};

const Seams &seams() {
    static const Seams s = [] {
        Seams out;
        // No name, no time, from Unix: the same bytes for the same list.
        out.gzip_head = std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
        out.gzip_head += deflated("[", Z_FULL_FLUSH);
        out.comma = deflated(",", Z_FULL_FLUSH);
        out.close = deflated("]", Z_FINISH);
        return out;
    }();
    return s;
}

void seal(ListBlock &b, Deflater &deflate) {
    b.crc = crc_of(b.text);
    b.deflated = deflate(b.text, Z_FULL_FLUSH);
}

// Seals every block: a few (a patch's) with the cache's own deflater, many (a whole list of a
// million records is 330 MB to deflate) on several threads.
void seal_all(const std::vector<std::shared_ptr<ListBlock>> &blocks, Deflater &own) {
    if (blocks.size() <= 4) {
        for (const auto &b : blocks) {
            seal(*b, own);
        }
        return;
    }
    const std::size_t threads = std::min<std::size_t>(
        {blocks.size(), std::max(1u, std::thread::hardware_concurrency()), 8});
    std::atomic<std::size_t> next{0};
    std::exception_ptr failure;
    std::mutex failure_mutex;
    const auto work = [&] {
        try {
            Deflater deflate;
            for (std::size_t i; (i = next++) < blocks.size();) {
                seal(*blocks[i], deflate);
            }
        } catch (...) {
            std::lock_guard lock(failure_mutex);
            failure = std::current_exception();
            next = blocks.size();
        }
    };
    std::vector<std::thread> pool;
    for (std::size_t t = 1; t < threads; ++t) {
        pool.emplace_back(work);
    }
    work();
    for (std::thread &t : pool) {
        t.join();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// Records laid into blocks of about block_bytes, in the order given.
class BlockWriter {
public:
    void add(std::int64_t place, std::string_view json) { open(place) += json; }
    // A record appended by its writer straight into the block's text.
    std::string &open(std::int64_t place) {
        start_if_needed();
        ListBlock &b = *blocks_.back();
        if (!b.text.empty()) {
            b.text += ',';
        }
        b.places.push_back(place);
        b.starts.push_back(static_cast<std::uint32_t>(b.text.size()));
        return b.text;
    }
    std::vector<std::shared_ptr<ListBlock>> take() { return std::move(blocks_); }

private:
    std::vector<std::shared_ptr<ListBlock>> blocks_;

    void start_if_needed() {
        if (blocks_.empty() || blocks_.back()->text.size() >= block_bytes) {
            blocks_.push_back(std::make_shared<ListBlock>());
            blocks_.back()->text.reserve(block_bytes + 4096);
        }
    }
};

// For the full read: every record in list order, written straight into blocks.
class Build final : public ListReader {
public:
    bool begin(std::uint64_t revision) override {
        revision_ = revision;
        writer_ = {};
        places_.clear();
        return true;
    }
    void row(const ListRow &r) override {
        append_record_json(writer_.open(r.place), r.record);
        places_.emplace(std::hash<std::string_view>{}(r.record.id), r.place);
    }

    std::uint64_t revision_ = 0;
    BlockWriter writer_;
    std::unordered_multimap<std::size_t, std::int64_t> places_;
};

// For a patch: what changed after `from`, as long as it is little.
class Changes final : public ListReader {
public:
    struct Row {
        std::int64_t place;
        bool deleted;
        std::string id;
        std::string json;
    };

    Changes(std::uint64_t from, std::size_t most)
        : from_(from)
        , most_(most) {}

    bool begin(std::uint64_t revision) override {
        revision_ = revision;
        rows_.clear();
        // A revision below the kept one means another register (restored, replaced): read it
        // whole.
        return revision > from_ && revision - from_ <= most_;
    }
    void row(const ListRow &r) override {
        Row out{r.place, r.deleted, std::string(r.record.id), {}};
        if (!r.deleted) {
            append_record_json(out.json, r.record);
        }
        rows_.push_back(std::move(out));
    }

    std::uint64_t from_;
    std::size_t most_;
    std::uint64_t revision_ = 0;
    std::vector<Row> rows_;
};

// The block whose places cover `place`: the last one that starts at or before it (the first
// when it comes before all).
std::size_t block_for(const std::vector<std::shared_ptr<const ListBlock>> &blocks,
                      std::int64_t place) {
    const auto it =
        std::upper_bound(blocks.begin(), blocks.end(), place,
                         [](std::int64_t p, const auto &b) { return p < b->places.front(); });
    return it == blocks.begin() ? 0 : static_cast<std::size_t>(it - blocks.begin()) - 1;
}

} // namespace

Deflater::Deflater() {
    if (deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::bad_alloc();
    }
}

Deflater::~Deflater() {
    deflateEnd(&z_);
}

std::string Deflater::operator()(std::string_view text, int flush) {
    deflateReset(&z_);
    const std::size_t bound = deflateBound(&z_, static_cast<uLong>(text.size())) + 16;
    if (scratch_.size() < bound) {
        scratch_.resize(bound);
    }
    z_.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(text.data()));
    z_.avail_in = static_cast<uInt>(text.size());
    std::size_t done = 0;
    for (;;) {
        z_.next_out = reinterpret_cast<Bytef *>(scratch_.data() + done);
        z_.avail_out = static_cast<uInt>(scratch_.size() - done);
        const int rc = deflate(&z_, flush);
        done = scratch_.size() - z_.avail_out;
        if (rc == Z_STREAM_END || (rc == Z_OK && z_.avail_in == 0 && z_.avail_out > 0)) {
            break;
        }
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
            throw std::bad_alloc();
        }
        scratch_.resize(scratch_.size() * 2);
    }
    return std::string(scratch_.data(), done);
}

ListCache::ListCache(Store &store)
    : store_(store)
    , deflater_(std::make_unique<Deflater>()) {}

ListCache::~ListCache() = default;

std::string_view ListBlock::record(std::size_t i) const {
    const std::size_t begin = starts[i];
    const std::size_t end = i + 1 < starts.size() ? starts[i + 1] - 1 : text.size();
    return std::string_view(text).substr(begin, end - begin);
}

void ListBody::Pieces::add(std::string_view piece) {
    views.push_back(piece);
    ends.push_back(size() + piece.size());
}

std::string_view ListBody::Pieces::at(std::size_t offset) const {
    const auto it = std::upper_bound(ends.begin(), ends.end(), offset);
    if (it == ends.end()) {
        return {};
    }
    const auto i = static_cast<std::size_t>(it - ends.begin());
    const std::size_t begin = *it - views[i].size();
    return views[i].substr(offset - begin);
}

ListBody::ListBody(std::vector<std::shared_ptr<const ListBlock>> blocks)
    : blocks_(std::move(blocks)) {
    const Seams &s = seams();
    identity_.add("[");
    gzip_.add(s.gzip_head);
    std::uint32_t crc = crc_of("[");
    std::uint64_t length = 1;
    const std::uint32_t comma_crc = crc_of(",");
    for (std::size_t i = 0; i < blocks_.size(); ++i) {
        const ListBlock &b = *blocks_[i];
        if (i > 0) {
            identity_.add(",");
            gzip_.add(s.comma);
            crc = static_cast<std::uint32_t>(crc32_combine(crc, comma_crc, 1));
            length += 1;
        }
        identity_.add(b.text);
        gzip_.add(b.deflated);
        crc = static_cast<std::uint32_t>(
            crc32_combine(crc, b.crc, static_cast<z_off_t>(b.text.size())));
        length += b.text.size();
    }
    identity_.add("]");
    crc = static_cast<std::uint32_t>(crc32_combine(crc, crc_of("]"), 1));
    length += 1;
    gzip_tail_ = s.close;
    append_le32(gzip_tail_, crc);
    append_le32(gzip_tail_, static_cast<std::uint32_t>(length)); // ISIZE is the length mod 2^32
    gzip_.add(gzip_tail_);
}

std::string ListBody::text(Encoding e) const {
    std::string out;
    out.reserve(size(e));
    for (const std::string_view piece : pieces(e).views) {
        out += piece;
    }
    return out;
}

ListCache::Snapshot ListCache::snapshot() {
    std::unique_lock lock(mutex_);
    // A round that begins after this reader arrived sees every write answered before.
    const std::uint64_t needed = rounds_started_ + 1;
    while (rounds_ended_ < needed) {
        if (in_round_) {
            round_ended_.wait(lock);
            continue;
        }
        in_round_ = true;
        const std::uint64_t mine = ++rounds_started_;
        lock.unlock();
        std::exception_ptr failed;
        try {
            round();
        } catch (...) {
            failed = std::current_exception();
        }
        lock.lock();
        in_round_ = false;
        rounds_ended_ = mine;
        ++counts_.rounds;
        if (failed) {
            failure_ = failed;
        } else {
            last_good_round_ = mine;
        }
        round_ended_.notify_all();
    }
    if (last_good_round_ < needed) {
        std::rethrow_exception(failure_);
    }
    return {kept_, kept_revision_};
}

ListCache::Counts ListCache::counts() {
    std::lock_guard lock(mutex_);
    return counts_;
}

void ListCache::round() {
    // Read before the list, so that a write ending meanwhile outdates what is kept.
    const std::uint64_t generation = store_.generation();
    if (kept_ && kept_generation_ == generation) {
        return;
    }
    if (!kept_ || !patch(generation)) {
        build();
        kept_generation_ = generation;
    }
}

void ListCache::publish(std::shared_ptr<const ListBody> body, std::uint64_t revision,
                        const Counts &more) {
    std::lock_guard lock(mutex_);
    kept_ = std::move(body);
    kept_revision_ = revision;
    counts_.builds += more.builds;
    counts_.patches += more.patches;
    counts_.blocks_made += more.blocks_made;
}

void ListCache::build() {
    Build reader;
    store_.read_list(std::nullopt, reader);
    std::vector<std::shared_ptr<ListBlock>> made = reader.writer_.take();
    seal_all(made, *deflater_);
    // Made in full before it replaces the old answer: a failure leaves no half of it.
    auto body = std::make_shared<const ListBody>(
        std::vector<std::shared_ptr<const ListBlock>>(made.begin(), made.end()));
    places_ = std::move(reader.places_);
    publish(std::move(body), reader.revision_, {1, 0, made.size(), 0});
}

std::string_view ListCache::record_at(std::int64_t place) const {
    const auto &blocks = kept_->blocks();
    if (blocks.empty()) {
        return {};
    }
    const ListBlock &b = *blocks[block_for(blocks, place)];
    const auto it = std::lower_bound(b.places.begin(), b.places.end(), place);
    if (it == b.places.end() || *it != place) {
        return {};
    }
    return b.record(static_cast<std::size_t>(it - b.places.begin()));
}

ListCache::Places::iterator ListCache::find(std::string_view id) {
    const auto [first, last] = places_.equal_range(std::hash<std::string_view>{}(id));
    if (first == last) {
        return places_.end();
    }
    const std::string start = record_json_start(id);
    for (auto it = first; it != last; ++it) {
        if (record_at(it->second).starts_with(start)) {
            return it;
        }
    }
    return places_.end();
}

// False when the changes cannot be laid onto the kept answer (too many, or a place that does
// not fit): the caller reads the list whole.
bool ListCache::patch(std::uint64_t generation) {
    const auto &blocks = kept_->blocks();
    Changes changes(kept_revision_, most_changes(blocks.size()));
    store_.read_list(kept_revision_, changes);
    if (changes.revision_ == kept_revision_) {
        kept_generation_ = generation; // a write that failed, or changed nothing
        return true;
    }
    if (changes.revision_ < kept_revision_ || changes.revision_ - kept_revision_ > changes.most_) {
        return false;
    }

    // Every changed or deleted ID leaves its old place; the changed ones take their new one.
    std::vector<std::int64_t> dropped;
    std::vector<Places::iterator> forgotten;
    std::vector<const Changes::Row *> put;
    for (const Changes::Row &row : changes.rows_) {
        if (const auto it = find(row.id); it != places_.end()) {
            dropped.push_back(it->second);
            forgotten.push_back(it);
        }
        if (!row.deleted) {
            put.push_back(&row);
        }
    }
    std::sort(dropped.begin(), dropped.end());
    std::sort(put.begin(), put.end(),
              [](const auto *a, const auto *b) { return a->place < b->place; });

    // The blocks touched, each with its drops and puts, in list order.
    struct Touch {
        std::vector<std::int64_t> dropped;
        std::vector<const Changes::Row *> put;
    };
    std::vector<std::pair<std::size_t, Touch>> touched;
    const auto touch = [&](std::int64_t place) -> Touch & {
        const std::size_t b = blocks.empty() ? 0 : block_for(blocks, place);
        const auto it = std::lower_bound(touched.begin(), touched.end(), b,
                                         [](const auto &t, std::size_t i) { return t.first < i; });
        if (it != touched.end() && it->first == b) {
            return it->second;
        }
        return touched.insert(it, {b, Touch{}})->second;
    };
    for (const std::int64_t place : dropped) {
        touch(place).dropped.push_back(place);
    }
    for (const Changes::Row *row : put) {
        touch(row->place).put.push_back(row);
    }

    std::vector<std::shared_ptr<const ListBlock>> next;
    next.reserve(blocks.size() + touched.size());
    std::size_t made_count = 0;
    std::size_t copied = 0;
    for (auto &entry : touched) {
        const std::size_t index = entry.first;
        const Touch &t = entry.second;
        next.insert(next.end(), blocks.begin() + static_cast<std::ptrdiff_t>(copied),
                    blocks.begin() + static_cast<std::ptrdiff_t>(std::min(index, blocks.size())));
        copied = std::min(index + 1, blocks.size());
        // The block's records merged with the ones put into it, in place order.
        BlockWriter writer;
        auto drop = t.dropped.begin();
        auto in = t.put.begin();
        const auto put_until = [&](std::int64_t place) {
            for (; in != t.put.end() && (*in)->place < place; ++in) {
                writer.add((*in)->place, (*in)->json);
            }
        };
        if (index < blocks.size()) {
            const ListBlock &old = *blocks[index];
            for (std::size_t i = 0; i < old.count(); ++i) {
                const std::int64_t place = old.places[i];
                while (drop != t.dropped.end() && *drop < place) {
                    ++drop;
                }
                if (drop != t.dropped.end() && *drop == place) {
                    continue;
                }
                put_until(place);
                if (in != t.put.end() && (*in)->place == place) {
                    return false; // a new record where one stays: this is not the kept list
                }
                writer.add(place, old.record(i));
            }
        }
        put_until(std::numeric_limits<std::int64_t>::max());
        std::vector<std::shared_ptr<ListBlock>> made = writer.take();
        seal_all(made, *deflater_);
        made_count += made.size();
        next.insert(next.end(), made.begin(), made.end());
    }
    next.insert(next.end(), blocks.begin() + static_cast<std::ptrdiff_t>(copied), blocks.end());

    for (const auto it : forgotten) {
        places_.erase(it);
    }
    for (const Changes::Row *row : put) {
        places_.emplace(std::hash<std::string_view>{}(row->id), row->place);
    }
    kept_generation_ = generation;
    publish(std::make_shared<const ListBody>(std::move(next)), changes.revision_,
            {0, 1, made_count, 0});
    return true;
}

} // namespace brenmoor::service

#pragma once

#include "store.h"

#include <zlib.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace brenmoor::service {

enum class Encoding { Identity, Gzip };

// A run of the list's records in list order: their JSON joined by commas, and that text
// deflated on its own and ended with a full flush, so that blocks laid end to end make one
// deflate stream. A write re-makes only the blocks it touched.
struct ListBlock {
    std::string text;
    std::vector<std::int64_t> places;  // each record's place in the list, ascending
    std::vector<std::uint32_t> starts; // where each record begins in `text`
    std::string deflated;
    std::uint32_t crc = 0; // CRC-32 of `text`

    std::size_t count() const { return places.size(); }
    std::string_view record(std::size_t i) const;
};

// One revision of the list answer, in both encodings, made of shared blocks. Never changes, so
// readers hold it without a lock while the cache moves on.
class ListBody {
public:
    explicit ListBody(std::vector<std::shared_ptr<const ListBlock>> blocks);

    std::size_t size(Encoding e) const { return pieces(e).size(); }
    // The bytes from `offset` to the end of the piece that holds it; empty past the end.
    std::string_view at(Encoding e, std::size_t offset) const { return pieces(e).at(offset); }
    // The whole answer, copied (tests).
    std::string text(Encoding e) const;
    const std::vector<std::shared_ptr<const ListBlock>> &blocks() const { return blocks_; }

private:
    struct Pieces {
        std::vector<std::string_view> views;
        std::vector<std::size_t> ends; // where each piece ends in the answer
        void add(std::string_view piece);
        std::size_t size() const { return ends.empty() ? 0 : ends.back(); }
        std::string_view at(std::size_t offset) const;
    };
    const Pieces &pieces(Encoding e) const { return e == Encoding::Gzip ? gzip_ : identity_; }

    std::vector<std::shared_ptr<const ListBlock>> blocks_;
    std::string gzip_tail_; // the last block, the CRC-32 and the length
    Pieces identity_;
    Pieces gzip_;
};

// Raw deflate (no header) of one text at a time, each on its own; its state and its room are
// made once and kept, so that a patch allocates only the result.
class Deflater {
public:
    Deflater();
    ~Deflater();
    Deflater(const Deflater &) = delete;
    Deflater &operator=(const Deflater &) = delete;
    // Ended with `flush`: Z_FULL_FLUSH leaves the stream byte-aligned and open, so that another
    // piece may follow; Z_FINISH ends it.
    std::string operator()(std::string_view text, int flush);

private:
    z_stream z_{};
    std::string scratch_;
};

// The list answer, kept until the store's generation moves on, then brought to the store's
// revision: from the records changed since the kept revision when they are few (each touched
// block serialised and deflated again), or read whole. Both encodings are made once per
// revision, never per request.
//
// The check and the work after it are one round at a time, shared by every reader that
// arrived before the round began: under many reads and writes, a round of one generation read
// and one patch serves them all, where each reader making its own check would patch again and
// again, taking turns under one lock.
class ListCache {
public:
    explicit ListCache(Store &store);
    ~ListCache();

    struct Snapshot {
        std::shared_ptr<const ListBody> body;
        std::uint64_t revision = 0; // the register's revision that the body shows
    };

    // Throws StoreError; a failed read leaves the kept answer as it was.
    Snapshot snapshot();

    // How the kept answers came about.
    struct Counts {
        std::uint64_t builds = 0;  // read whole
        std::uint64_t patches = 0; // brought on from the changes
        std::uint64_t blocks_made = 0;
        std::uint64_t rounds = 0; // generation checks, each shared by the readers waiting
    };
    Counts counts();

private:
    Store &store_;

    // Under mutex_: what readers take, and the rounds' progress.
    std::mutex mutex_;
    std::condition_variable round_ended_;
    std::shared_ptr<const ListBody> kept_;
    std::uint64_t kept_revision_ = 0;
    Counts counts_;
    bool in_round_ = false;
    std::uint64_t rounds_started_ = 0;
    std::uint64_t rounds_ended_ = 0;
    std::uint64_t last_good_round_ = 0;
    std::exception_ptr failure_; // of the last round that failed

    // The round's own, one round at a time; kept_ is written only by a round, under mutex_.
    std::uint64_t kept_generation_ = 0;
    // The kept records' places by the hash of their ID; a hit is checked against the text.
    using Places = std::unordered_multimap<std::size_t, std::int64_t>;
    Places places_;
    std::unique_ptr<Deflater> deflater_;

    void round();
    void build();
    bool patch(std::uint64_t generation);
    void publish(std::shared_ptr<const ListBody> body, std::uint64_t revision, const Counts &more);
    Places::iterator find(std::string_view id);
    std::string_view record_at(std::int64_t place) const;
};

} // namespace brenmoor::service

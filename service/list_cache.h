#pragma once

#include "store.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace brenmoor::service {

// The list answer, serialised once and shared by every reader until the store's generation
// moves on: a list of a million records costs a second to build, and reads far outnumber
// writes.
class ListCache {
public:
    explicit ListCache(Store &store)
        : store_(store) {}

    struct Snapshot {
        std::shared_ptr<const std::string> json;
        std::uint64_t revision = 0; // the register's revision that the text shows
    };

    // Every record as one JSON array, in insertion order. Throws StoreError; a failed build
    // leaves the kept text as it was.
    Snapshot snapshot();
    std::shared_ptr<const std::string> json() { return snapshot().json; }

private:
    Store &store_;
    std::mutex mutex_; // one build at a time: readers that arrive meanwhile take its result
    std::shared_ptr<const std::string> kept_;
    std::uint64_t kept_generation_ = 0;
    std::uint64_t kept_revision_ = 0;
};

} // namespace brenmoor::service

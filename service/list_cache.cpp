#include "list_cache.h"

namespace brenmoor::service {

ListCache::Snapshot ListCache::snapshot() {
    // Read before the snapshot is taken, so that a write ending meanwhile outdates the text;
    // outside the lock, since a shared database answers it over the network.
    const std::uint64_t generation = store_.generation();
    std::lock_guard lock(mutex_);
    if (kept_ && kept_generation_ == generation) {
        return {kept_, kept_revision_};
    }
    std::string out;
    // The last list's size is a good first guess for this one.
    const std::size_t guess = kept_ ? kept_->size() : 0;
    out.reserve(guess + guess / 16 + 2);
    out += '[';
    bool first = true;
    const std::uint64_t revision = store_.for_each([&](const RecordView &r) {
        if (!first) {
            out += ',';
        }
        first = false;
        append_record_json(out, r);
    });
    out += ']';
    // Built in full before it replaces the old text: a failure leaves no half of it.
    kept_ = std::make_shared<const std::string>(std::move(out));
    kept_generation_ = generation;
    kept_revision_ = revision;
    return {kept_, kept_revision_};
}

} // namespace brenmoor::service

#pragma once

#include "record.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace brenmoor::service {

// How a storage failure is answered: Busy and Unavailable (the database cannot be reached)
// are worth a retry (503); Interrupted means the connection broke while a change was under
// way, so whether it was stored is unknown (503, and the client should look before it
// retries); Constraint means the database refused the data (422); anything else is the
// service's own fault (500).
enum class StoreFailure { Busy, Unavailable, Interrupted, Constraint, Other };

// A failure of the database itself, not of the request. what() is for the log.
class StoreError : public std::runtime_error {
public:
    StoreError(StoreFailure kind, const std::string &what)
        : std::runtime_error(what)
        , kind_(kind) {}
    StoreFailure kind() const { return kind_; }

private:
    StoreFailure kind_;
};

// The register as the request handler sees it. Every implementation gives the same results:
// records in insertion order, the same failure kinds for the same faults, dates from
// utc_now(). Every method may be called from any thread and may throw StoreError.
class Store {
public:
    virtual ~Store() = default;

    // A counter that moves on after every write has ended, failed or not. A list read after
    // generation() returned g holds every write that ended before g was read, so text built
    // from it stays good while the counter still reads g.
    virtual std::uint64_t generation() = 0;

    // Calls `row` for every record in insertion order, from one consistent snapshot. The view
    // is good only during the call.
    virtual void for_each(const std::function<void(const RecordView &)> &row) = 0;

    // The stored record, or nothing when the ID exists already.
    virtual std::optional<Record> add(const std::string &id, const std::string &name,
                                      std::int64_t safe, const std::string &notes) = 0;
    // The stored record, or nothing when the ID is unknown.
    virtual std::optional<Record> update(const std::string &id, const std::string &name,
                                         std::int64_t safe, const std::string &notes) = 0;
    // False when the ID is unknown.
    virtual bool remove(const std::string &id) = 0;

    // Inserts the records, dates as given, in one transaction when the register is empty;
    // returns how many.
    virtual std::size_t seed_if_empty(const std::vector<Record> &records) = 0;
};

} // namespace brenmoor::service

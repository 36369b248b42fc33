#pragma once

// The extension service's wire protocol, written once for the client and the service. Plain
// C++ without Qt: the client wraps these in its own string types where it needs them.

#include <array>
#include <cstdint>
#include <string_view>

namespace brenmoor::protocol {

// Every operation's path is appended to this; no slash at its end.
inline constexpr std::string_view base_path = "/api/v1/ext";

// The four operations' paths below base_path. Update and delete are followed by the record's
// ID as exactly one percent-encoded path segment.
inline constexpr std::string_view query_all_path = "/query_all";
inline constexpr std::string_view add_one_path = "/add_one";
inline constexpr std::string_view update_one_path = "/update_one/";
inline constexpr std::string_view delete_one_path = "/delete_one/";

enum class Operation { QueryAll, AddOne, UpdateOne, DeleteOne };

struct Route {
    Operation operation;
    std::string_view method;
    std::string_view path; // below base_path
    bool takes_id;         // the path is followed by the ID segment
};

inline constexpr std::array<Route, 4> routes{{
    {Operation::QueryAll, "GET", query_all_path, false},
    {Operation::AddOne, "POST", add_one_path, false},
    {Operation::UpdateOne, "PUT", update_one_path, true},
    {Operation::DeleteOne, "DELETE", delete_one_path, true},
}};

// The members of a record.
namespace member {
inline constexpr std::string_view id = "ID";
inline constexpr std::string_view name = "NAME";
inline constexpr std::string_view safe = "SAFE";
inline constexpr std::string_view update_date = "UPDATE_DATE";
inline constexpr std::string_view notes = "NOTES";
} // namespace member

// Every member, in the order the service writes them in a record.
inline constexpr std::array<std::string_view, 5> members{member::id, member::name, member::safe,
                                                         member::update_date, member::notes};

// The safety marks, in display order (the filter pills, the editor's choice list).
inline constexpr std::array<int, 4> marks{1, 0, -1, -2};

constexpr bool is_mark(std::int64_t value) {
    for (const int mark : marks) {
        if (value == mark) {
            return true;
        }
    }
    return false;
}

} // namespace brenmoor::protocol

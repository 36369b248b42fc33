#pragma once

// The extension service's wire protocol, written once for the client and the service. Plain
// C++ without Qt: the client wraps these in its own string types where it needs them.

#include <array>
#include <cstddef>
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

// The HTTP methods the protocol uses.
namespace method {
inline constexpr std::string_view get = "GET";
inline constexpr std::string_view post = "POST";
inline constexpr std::string_view put = "PUT";
inline constexpr std::string_view remove = "DELETE";
} // namespace method

// How a request of `Kind` goes: its method, and its path below base_path.
template <typename Kind> struct BasicRoute {
    Kind operation;
    std::string_view method;
    std::string_view path;
    bool takes_id; // the path is followed by the ID segment
};

template <typename Kind, std::size_t N>
constexpr const BasicRoute<Kind> &find_route(const std::array<BasicRoute<Kind>, N> &table,
                                             Kind operation) {
    for (const BasicRoute<Kind> &r : table) {
        if (r.operation == operation) {
            return r;
        }
    }
    return table[0]; // not reached: every request has its route
}

enum class Operation { QueryAll, AddOne, UpdateOne, DeleteOne };
using Route = BasicRoute<Operation>;

inline constexpr std::array<Route, 4> routes{{
    {Operation::QueryAll, method::get, query_all_path, false},
    {Operation::AddOne, method::post, add_one_path, false},
    {Operation::UpdateOne, method::put, update_one_path, true},
    {Operation::DeleteOne, method::remove, delete_one_path, true},
}};

constexpr const Route &route(Operation operation) {
    return find_route(routes, operation);
}

// The members of a record.
namespace member {
inline constexpr std::string_view id = "ID";
inline constexpr std::string_view name = "NAME";
inline constexpr std::string_view safe = "SAFE";
inline constexpr std::string_view update_date = "UPDATE_DATE";
inline constexpr std::string_view notes = "NOTES";
} // namespace member

// A further member of each record on a service that keeps revisions: the register's revision
// at the record's last change. Not one of `members`: a client must not need it.
inline constexpr std::string_view revision_member = "REVISION";

// Every member, in the order the service writes them in a record.
inline constexpr std::array<std::string_view, 5> members{member::id, member::name, member::safe,
                                                         member::update_date, member::notes};

// Requests beyond the four operations, offered by services that name them in the features
// header. A client sends them only to a service whose answers named the feature.
inline constexpr std::string_view features_header = "Brenmoor-Features";
namespace feature {
inline constexpr std::string_view accounts = "accounts";   // session_path, 401 and 403
inline constexpr std::string_view revisions = "revisions"; // REVISION, If-Match, ETag
inline constexpr std::string_view history = "history";     // history_path + ID segment
inline constexpr std::string_view changes = "changes";     // changes_path
} // namespace feature
inline constexpr std::string_view session_path = "/session";
inline constexpr std::string_view history_path = "/history/";
inline constexpr std::string_view changes_path = "/changes";
inline constexpr std::string_view accounts_path = "/accounts";
inline constexpr std::string_view session_cookie = "brenmoor_session";

enum class FeatureRequest { SessionInfo, SignIn, SignOut, History, Changes, Accounts };
using FeatureRoute = BasicRoute<FeatureRequest>;

// In the order a path's methods are listed (405's Allow).
inline constexpr std::array<FeatureRoute, 6> feature_routes{{
    {FeatureRequest::SessionInfo, method::get, session_path, false},
    {FeatureRequest::SignIn, method::post, session_path, false},
    {FeatureRequest::SignOut, method::remove, session_path, false},
    {FeatureRequest::History, method::get, history_path, true},
    {FeatureRequest::Changes, method::get, changes_path, false},
    {FeatureRequest::Accounts, method::get, accounts_path, false},
}};

constexpr const FeatureRoute &route(FeatureRequest request) {
    return find_route(feature_routes, request);
}

// A failure's answer is an object whose member "detail" explains it.
inline constexpr std::string_view detail_member = "detail";

// The safety marks, in display order (the filter pills, the editor's choice list).
namespace mark {
inline constexpr int safe = 1;
inline constexpr int unknown = 0;
inline constexpr int unsafe = -1;
inline constexpr int unrecorded = -2;
} // namespace mark
inline constexpr std::array<int, 4> marks{mark::safe, mark::unknown, mark::unsafe,
                                          mark::unrecorded};

constexpr bool is_mark(std::int64_t value) {
    for (const int m : marks) {
        if (value == m) {
            return true;
        }
    }
    return false;
}

// The longest ID a service takes, in bytes of its percent-encoded path segment: update and
// delete must still fit their request lines in 8192 bytes. add_one refuses a longer one.
inline constexpr std::size_t max_id_segment_bytes = 8151;

// Bytes that one byte of an ID's UTF-8 takes in its path segment: A-Z a-z 0-9 - . _ ~ stay,
// every other byte becomes %XX.
constexpr std::size_t segment_bytes(unsigned char byte) {
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                            (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' ||
                            byte == '_' || byte == '~';
    return unreserved ? 1 : 3;
}

} // namespace brenmoor::protocol

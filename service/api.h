#pragma once

#include "list_cache.h"
#include "store.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brenmoor::service {

struct Reply {
    int status = 200;
    std::string body;  // always a JSON text
    std::string allow; // for 405: the method that the path takes
    // When set, the body instead: the list answer that other answers share, in `encoding`.
    std::shared_ptr<const ListBody> list;
    Encoding encoding = Encoding::Identity;
    bool no_body = false;                                     // 204 and 304
    std::vector<std::pair<std::string, std::string>> headers; // Set-Cookie, ETag, Retry-After

    // The body's bytes, wherever they are kept.
    std::string body_text() const { return list ? list->text(encoding) : body; }
};

// What the HTTP layer hands over: the target exactly as it arrived (still percent-encoded),
// the headers that the service reads, and the peer's address.
struct Request {
    std::string_view method;
    std::string_view target;
    std::string_view body;
    std::string cookie; // every Cookie header, joined by "; "
    std::optional<std::string> if_match;
    std::optional<std::string> if_none_match;
    std::optional<std::string> accept_encoding; // every Accept-Encoding header, joined by ", "
    std::string address;
};

struct ApiOptions {
    // Whether a register without accounts serves everyone. Off when the service listens
    // beyond this machine without --open: then it refuses every request until an account
    // exists.
    bool open_allowed = true;
    std::int64_t session_idle_seconds = 8 * 3600;     // since the session was last used
    std::int64_t session_max_seconds = 7 * 24 * 3600; // since the sign-in
    // Unix seconds, for sessions and sign-in delays; tests move it by hand.
    std::function<std::int64_t()> clock;
};

// The operations of the protocol and the service's own additions (sign-in, history, the
// change feed), free of any socket. Called from many threads at once.
class Api {
public:
    explicit Api(Store &store, ApiOptions options = {});

    Reply handle(const Request &request);
    // A request from 127.0.0.1 with no header the service reads.
    Reply handle(std::string_view method, std::string_view target, std::string_view body);

    // Ends every change-feed wait at once and every later one at once (the service stops).
    void stop_waiting();

private:
    Store &store_;
    ListCache list_;
    ApiOptions options_;

    struct Caller;
    std::optional<Reply> authorise(const Request &request, Role needed, Caller &caller);
    Reply sign_in(const Request &request);
    Reply session_info(const Request &request);
    Reply sign_out(const Request &request);
    Reply history(const Caller &caller, const std::string &id, std::string_view query);
    Reply changes(std::string_view query);
    Reply accounts();
    std::int64_t now() const;
};

// The names of the features in the features header, as the service sends it.
extern const std::string features_value;

// Whether an Accept-Encoding value takes gzip (by name, as x-gzip or through "*", with a
// weight above 0).
bool accepts_gzip(std::string_view accept_encoding);

// {"detail": "..."} with the given status.
Reply error_reply(int status, std::string_view detail);

// The detail for a failure that the HTTP layer answers by itself (bad request line, body too
// large, and so on).
std::string default_detail(int status);

// The longest ID, percent-encoded as a path segment, that update and delete can address: their
// request line must fit httplib's limit of 8192 bytes (a constant compiled into the library),
// and the delete's "DELETE <base path>/delete_one/<ID> HTTP/1.1\r\n" is the longer of the
// two. add_one refuses a longer ID. 8151 bytes: 8151 ASCII letters, or 905 Chinese characters.
extern const std::size_t max_encoded_id;

// Bytes of `id` as one path segment: every byte outside A-Z a-z 0-9 - . _ ~ becomes %XX.
std::size_t encoded_segment_size(std::string_view id);

// Decodes one percent-encoded path segment; false when an escape is malformed.
bool decode_segment(std::string_view raw, std::string &out);

} // namespace brenmoor::service

#pragma once

#include "list_cache.h"
#include "store.h"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace brenmoor::service {

struct Reply {
    int status = 200;
    std::string body;  // always a JSON text
    std::string allow; // for 405: the method that the path takes
    // When set, the body instead: a text shared with other answers (the list).
    std::shared_ptr<const std::string> shared_body;
};

// The four operations of the protocol, free of any socket: the HTTP layer hands over the
// method, the request target exactly as it arrived (still percent-encoded) and the body.
// Called from many threads at once.
class Api {
public:
    explicit Api(Store &store)
        : store_(store)
        , list_(store) {}

    Reply handle(std::string_view method, std::string_view target, std::string_view body);

private:
    Store &store_;
    ListCache list_;
};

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

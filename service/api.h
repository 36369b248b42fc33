#pragma once

#include "store.h"

#include <string>
#include <string_view>

namespace brenmoor::service {

struct Reply {
    int status = 200;
    std::string body;  // always a JSON text
    std::string allow; // for 405: the method that the path takes
};

// The four operations below "/api/v1/ext", free of any socket: the HTTP layer hands over the
// method, the request target exactly as it arrived (still percent-encoded) and the body.
class Api {
public:
    explicit Api(Store &store)
        : store_(store) {}

    Reply handle(std::string_view method, std::string_view target, std::string_view body);

private:
    Store &store_;
};

// {"detail": "..."} with the given status.
Reply error_reply(int status, std::string_view detail);

// The detail for a failure that the HTTP layer answers by itself (bad request line, body too
// large, and so on).
std::string default_detail(int status);

// Decodes one percent-encoded path segment; false when an escape is malformed.
bool decode_segment(std::string_view raw, std::string &out);

} // namespace brenmoor::service

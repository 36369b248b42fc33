/*
 * Turns one HTTP request into one Reply for the extension register. Api::handle matches the raw
 * path against the route tables, checks the method, lets authorise decide who is calling, and then
 * reads the body or query and calls the Store. Refusals travel as an optional Reply, where empty
 * means go on, while database trouble arrives as a StoreError and becomes a reply at the end of
 * handle. Sessions, sign-in counts, history and revisions live in the Store, and the full list
 * comes from a cache of it. Answers are JSON text put together by hand, with strings escaped by
 * the json helpers.
 */
#include "api.h"

#include "auth.h"
#include "json.h"
#include "log.h"

#include <brenmoor/protocol.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <optional>
#include <utility>

namespace brenmoor::service {

namespace {

namespace member = protocol::member;
using protocol::Operation;

constexpr std::size_t request_line_limit = 8192; // httplib's, CRLF included
// An operation's request line up to the ID: "PUT /api/v1/ext/update_one/".
constexpr std::size_t line_before_id(Operation op) {
    // For UpdateOne this is 3 + 1 + 11 + 12 = 27 bytes, for DeleteOne 6 + 1 + 11 + 12 = 30, so
    // DELETE sets the limit.
    const protocol::Route &r = protocol::route(op);
    return r.method.size() + 1 + protocol::base_path.size() + r.path.size();
}
// The longer of the two request lines that carry an ID, without the ID.
constexpr std::size_t longest_line_around_id =
    std::max(line_before_id(Operation::DeleteOne), line_before_id(Operation::UpdateOne)) +
    std::string_view(" HTTP/1.1\r\n").size();
// The DELETE line takes 30 bytes before the ID and 11 after it (" HTTP/1.1" and CRLF), and 8192 -
// 41 = 8151. A longer base path or operation path stops the build here;
// protocol::max_id_segment_bytes holds the same number as a literal and has to be changed with it.
static_assert(request_line_limit - longest_line_around_id == 8151,
              "the limit that the README and --help state");

// How many characters `id` (UTF-8) has, and how many of its first ones fit in
// max_encoded_id bytes of path segment.
std::pair<std::size_t, std::size_t> id_characters(std::string_view id) {
    // Steps over the ID one character at a time: a lead byte plus the continuation bytes
    // (10xxxxxx) behind it. The encoded size only grows, so the last character that still fits
    // marks the longest prefix. With three-byte Chinese characters each one costs 9 encoded bytes:
    // 905 of them take 8145 and fit, the 906th would make 8154.
    std::size_t characters = 0;
    std::size_t fitting = 0;
    std::size_t encoded = 0;
    for (std::size_t i = 0; i < id.size();) {
        std::size_t end = i + 1;
        while (end < id.size() && (static_cast<unsigned char>(id[end]) & 0xC0) == 0x80) {
            ++end;
        }
        encoded += encoded_segment_size(id.substr(i, end - i));
        ++characters;
        if (encoded <= max_encoded_id) {
            fitting = characters;
        }
        i = end;
    }
    return {characters, fitting};
}

// Exists because std::string has no operator+ for a string_view before C++26. Longer messages nest
// the calls.
std::string cat(std::string_view a, std::string_view b) {
    std::string s(a);
    s += b;
    return s;
}

Reply json_reply(int status, std::string body) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

// HTTP wants an entity tag in double quotes, so revision 42 goes out as "42" with the quotes;
// entity_tag reads the same form back.
std::string quoted_revision(std::uint64_t revision) {
    return '"' + std::to_string(revision) + '"';
}

Reply record_reply(int status, const Record &record) {
    std::string body;
    append_record_json(body, record);
    Reply r = json_reply(status, std::move(body));
    // This tag is the record's own revision, the value a client returns in If-Match to change or
    // delete it. The tag of the full list is a different number, the revision of the whole
    // register.
    r.headers.emplace_back("ETag", quoted_revision(static_cast<std::uint64_t>(record.revision)));
    return r;
}

// "1、0、-1 或 -2"
std::string marks_text() {
    std::string text;
    // Built from protocol::marks, so a mark added there shows up in the message and in the check
    // together. With four marks, i = 3 is the last and gets the word for "or" in place of the
    // comma.
    for (std::size_t i = 0; i < protocol::marks.size(); ++i) {
        if (i > 0) {
            text += i + 1 == protocol::marks.size() ? " 或 " : "、";
        }
        text += std::to_string(protocol::marks[i]);
    }
    return text;
}

// Empty, or nothing but white space (Unicode's White_Space, the ideographic space U+3000 an
// input method types among them): no ID and no name, though stored values are never trimmed.
bool blank(std::string_view utf8) {
    // ASCII bytes are tested directly and longer sequences are decoded first. The first character
    // that is not a space ends the search, so an ordinary ID costs one step.
    for (std::size_t i = 0; i < utf8.size();) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        if (c < 0x80) {
            if (!(c == ' ' || (c >= 0x09 && c <= 0x0D))) {
                return false;
            }
            ++i;
            continue;
        }
        const std::size_t n = json::utf8_sequence_length(utf8.substr(i));
        // Bytes that form no multi-byte sequence count as content, not as space. The decoding
        // below reads n bytes from i, so it relies on the reported length staying inside the text.
        if (n < 2) {
            return false;
        }
        // Keeps the payload bits of the lead byte; each continuation byte then adds six. U+3000 is
        // E3 80 80: 0xE3 & 0x0F = 3, then 3 << 6 = 0xC0, then 0xC0 << 6 = 0x3000.
        char32_t cp = n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
        for (std::size_t k = 1; k < n; ++k) {
            cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        }
        // The range ends at U+200A on purpose of the property: the zero width space U+200B is not
        // White_Space, so an ID made of it alone does not count as blank.
        const bool space = cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
                           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
                           cp == 0x202F || cp == 0x205F || cp == 0x3000;
        if (!space) {
            return false;
        }
        i += n;
    }
    return true;
}

// What read_fields takes from a body. `id` stays empty for an update, and after a failure the
// fields may be half filled, so callers use them only when no Reply came back.
struct Fields {
    std::string id;
    std::string name;
    std::int64_t safe = 0;
    std::string notes;
};

// Reads the members of an add (with "ID") or update body. Members that the protocol does not
// name, "UPDATE_DATE" among them, are ignored, and so is an "ID" in an update body: the path
// alone says which record changes.
std::optional<Reply> read_fields(std::string_view body, bool with_id, Fields &f) {
    // Returns nothing on success and the finished 422 answer on failure. Presence and type of the
    // members are checked first, their contents afterwards, so a body with several mistakes is
    // answered for the first in that order: a missing NOTES is reported before an empty ID.
    json::Value doc;
    const json::ParseResult parsed = json::parse(body, doc);
    switch (parsed.error) {
    case json::ParseError::None:
        break;
    case json::ParseError::Syntax:
        return error_reply(422,
                           "请求体不是有效的 JSON（位置 " + std::to_string(parsed.offset) + "）");
    case json::ParseError::InvalidUtf8:
        return error_reply(422, "请求体含有无效的 UTF-8 文本（位置 " +
                                    std::to_string(parsed.offset) + "）");
    case json::ParseError::TooDeep:
        return error_reply(422, "请求体嵌套层数过多");
    case json::ParseError::DuplicateKey:
        return error_reply(422, cat("请求体中的字段重复：", parsed.duplicate_key));
    }
    if (doc.kind != json::Value::Kind::Object) {
        return error_reply(422, "请求体必须是 JSON 对象");
    }

    // Copies one required string member out, or returns the answer that names what is wrong with
    // it.
    const auto text_member = [&](std::string_view key, std::string &out) -> std::optional<Reply> {
        const json::Value *v = doc.find(key);
        if (!v) {
            return error_reply(422, cat("缺少字段：", key));
        }
        if (v->kind != json::Value::Kind::String) {
            return error_reply(422, cat(cat("字段 ", key), " 必须是字符串"));
        }
        out = v->text;
        return std::nullopt;
    };

    if (with_id) {
        if (auto failure = text_member(member::id, f.id)) {
            return failure;
        }
    }
    if (auto failure = text_member(member::name, f.name)) {
        return failure;
    }
    const json::Value *safe = doc.find(member::safe);
    if (!safe) {
        return error_reply(422, cat("缺少字段：", member::safe));
    }
    // A JSON integer only: not true, not "1", not 1.5 or 1.0.
    if (safe->kind != json::Value::Kind::Number || !safe->integer_literal) {
        return error_reply(422, cat(cat("字段 ", member::safe), " 必须是整数"));
    }
    if (auto failure = text_member(member::notes, f.notes)) {
        return failure;
    }

    if (with_id && blank(f.id)) {
        return error_reply(422, "插件 ID 不能为空");
    }
    // Measured in encoded bytes, because the ID must later fit the request line of an update or
    // delete. An ID of 2717 bytes that each become %XX takes exactly 8151 and passes; one such
    // byte more is refused. Updates need no such test, since their ID arrived in the path.
    if (with_id && encoded_segment_size(f.id) > max_encoded_id) {
        // In characters as typed: how much room one takes depends on the character.
        const auto [characters, fitting] = id_characters(f.id);
        return error_reply(422, "插件 ID 过长：共 " + std::to_string(characters) +
                                    " 个字符，最多只能保留前 " + std::to_string(fitting) +
                                    " 个字符");
    }
    if (blank(f.name)) {
        return error_reply(422, "插件名称不能为空");
    }
    // integer_fits comes first: a literal too large for 64 bits has no usable value to compare or
    // to show, so the message then leaves the number out. A 7 fits but is no mark, and is named in
    // the message.
    if (!safe->integer_fits || !protocol::is_mark(safe->integer)) {
        const std::string shown = safe->integer_fits ? std::to_string(safe->integer) + " " : "";
        return error_reply(422, "安全标记 " + shown + "无效，只能是 " + marks_text());
    }
    f.safe = safe->integer;
    return std::nullopt;
}

// Logs the store's own text and gives the client a fixed sentence, so details of the database stay
// in the log. Temporary trouble is a 503, a broken constraint a 422, the rest a 500.
Reply storage_failure(const StoreError &e) {
    log_line(cat("storage error: ", e.what()));
    switch (e.kind()) {
    case StoreFailure::Busy:
        return error_reply(503, "数据库繁忙，请稍后重试");
    case StoreFailure::Unavailable:
        return error_reply(503, "暂时无法连接数据库，请稍后重试");
    // The write may or may not have been stored, so the user is asked to refresh and look, not to
    // repeat it: a repeated add could meet its own record and end as a 409.
    case StoreFailure::Interrupted:
        return error_reply(503, "与数据库的连接中断，无法确认修改是否已保存，请刷新后查看");
    case StoreFailure::Constraint:
        return error_reply(422, "数据不符合存储约束");
    case StoreFailure::Other:
        break;
    }
    return error_reply(500, "服务内部错误：数据库操作失败");
}

} // namespace

// Both operands are constexpr, so the value is fixed at compile time and does not depend on the
// order in which static objects are initialised.
const std::size_t max_encoded_id = request_line_limit - longest_line_around_id;

// The size the ID has once encoded by the protocol's rule, however a client chose to encode it.
// "a/b" gives 1 + 3 + 1 = 5.
std::size_t encoded_segment_size(std::string_view id) {
    std::size_t n = 0;
    for (const char ch : id) {
        n += protocol::segment_bytes(static_cast<unsigned char>(ch));
    }
    return n;
}

namespace {

// The start of a failure's answer, up to the detail's value.
std::string detail_opening() {
    // Leaves the object open after the colon. The caller appends the value and the closing brace,
    // which lets the 412 answer add a further member behind the detail.
    std::string out = "{\"";
    out += protocol::detail_member;
    out += "\":";
    return out;
}

} // namespace

Reply error_reply(int status, std::string_view detail) {
    // The detail can contain text from the request, such as a path or an ID, so it goes through
    // json::append_string and is not joined in raw.
    std::string body = detail_opening();
    json::append_string(body, detail);
    body += '}';
    return json_reply(status, std::move(body));
}

// Fixed sentences for a bare status code. A status without its own sentence still gets a text that
// carries the number, so 502 reads "请求失败（状态 502）".
std::string default_detail(int status) {
    switch (status) {
    case 400:
        return "请求格式错误";
    case 404:
        return "未知路径";
    case 405:
        return "不支持的请求方法";
    case 408:
        return "请求发送超时";
    case 413:
        return "请求体过大";
    case 414:
        return "请求路径过长";
    case 415:
        return "不支持的内容编码";
    case 431:
        return "请求头过大";
    case 500:
        return "服务内部错误";
    default:
        return "请求失败（状态 " + std::to_string(status) + "）";
    }
}

// Undoes percent-encoding: "%2F" becomes 2 * 16 + 15 = 47, a "/". Run it only after the path has
// been split, as such a "/" belongs to the ID. `raw` must not be a view of `out`, which is cleared
// first, and on false `out` holds just the part decoded so far.
bool decode_segment(std::string_view raw, std::string &out) {
    const auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'A' && c <= 'F') {
            return c - 'A' + 10;
        }
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        return -1;
    };
    out.clear();
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '%') {
            out += raw[i]; // '+' is a plus sign in a path, never a space
            continue;
        }
        // Both hex digits must be there: "%2" has size 2, so 0 + 2 >= 2 refuses it, while "%2F"
        // with size 3 goes on.
        if (i + 2 >= raw.size()) {
            return false;
        }
        const int high = hex(raw[i + 1]);
        const int low = hex(raw[i + 2]);
        if (high < 0 || low < 0) {
            return false;
        }
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return true;
}

namespace {

// The service's own paths below the base path; the four operations keep their routing above.
enum class Extra { Session, History, Changes, Accounts };

// One row for each path, where protocol::feature_routes has one for each method on a path. Finding
// the path first and the method second is what separates a 404 from a 405.
struct ExtraRoute {
    Extra which;
    std::string_view path;
    bool takes_id;
};

// The paths must be the same constants as in protocol::feature_routes, because feature_route and
// feature_methods look them up there by equality.
constexpr std::array<ExtraRoute, 4> extra_routes{{
    {Extra::Session, protocol::session_path, false},
    {Extra::History, protocol::history_path, true},
    {Extra::Changes, protocol::changes_path, false},
    {Extra::Accounts, protocol::accounts_path, false},
}};

// The request a method on a feature's path asks for.
const protocol::FeatureRoute *feature_route(std::string_view path, std::string_view method) {
    // `path` is the route's own constant, such as "/history/", not the path of the request, so the
    // ID plays no part in the comparison. Null means the method is not offered there, which handle
    // answers with 405.
    for (const protocol::FeatureRoute &r : protocol::feature_routes) {
        if (r.path == path && r.method == method) {
            return &r;
        }
    }
    return nullptr;
}

// The methods a feature's path takes, for 405's Allow.
std::string feature_methods(std::string_view path) {
    // For the session path this gives "GET, POST, DELETE", in table order.
    std::string methods;
    for (const protocol::FeatureRoute &r : protocol::feature_routes) {
        if (r.path == path) {
            methods += methods.empty() ? "" : ", ";
            methods += r.method;
        }
    }
    return methods;
}

// Signed-in use moves a session's last use on at most this often, so that a busy client does
// not write to the database on every request.
constexpr std::int64_t touch_interval_seconds = 60;
// Sign-in failures of one account or address before each further one waits, and the longest
// wait.
constexpr std::int64_t free_failures = 5;
constexpr std::int64_t longest_delay_seconds = 15 * 60;
// The change feed: items per answer and the longest wait.
constexpr std::size_t change_batch = 1000;
constexpr std::int64_t longest_wait_seconds = 30;
// The page size when a request names no limit, and below it the largest limit a request may name.
constexpr std::size_t history_page = 50;
constexpr std::size_t longest_history_page = 500;

// The role's name as shown in messages to people. role_name gives the name used in JSON.
std::string_view role_text(Role role) {
    switch (role) {
    case Role::Reader:
        return "读者";
    case Role::Editor:
        return "编辑";
    case Role::Admin:
        return "管理员";
    }
    return "";
}

// The value of cookie `name` in a Cookie header, if any.
std::optional<std::string> cookie_value(std::string_view header, std::string_view name) {
    // Takes the first cookie of exactly this name. Only the first "=" separates name and value, so
    // a value may contain more of them.
    while (!header.empty()) {
        // A missing ";" gives npos, which min turns into "up to the end"; the second min keeps
        // remove_prefix within the text, as going past it is undefined. "a=1; b=2" yields "a=1"
        // and leaves " b=2", whose space is dropped below. The other list readers here use the
        // same two steps.
        const std::size_t end = std::min(header.find(';'), header.size());
        std::string_view pair = header.substr(0, end);
        header.remove_prefix(std::min(end + 1, header.size()));
        while (!pair.empty() && pair.front() == ' ') {
            pair.remove_prefix(1);
        }
        const std::size_t eq = pair.find('=');
        if (eq != std::string_view::npos && pair.substr(0, eq) == name) {
            return std::string(pair.substr(eq + 1));
        }
    }
    return std::nullopt;
}

// Used for setting and for clearing: an empty token with max_age 0 makes the browser drop the
// cookie. Both need the same name and Path, or the browser would treat them as two cookies and
// keep the old one.
std::string cookie_header(std::string_view token, std::int64_t max_age) {
    std::string c(protocol::session_cookie);
    c += '=';
    c += token;
    c += "; Path=";
    c += protocol::base_path;
    c += "; Max-Age=" + std::to_string(max_age);
    c += "; Secure; HttpOnly; SameSite=Strict";
    return c;
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

// A decimal number of digits only, without sign; nothing when it is anything else.
std::optional<std::uint64_t> plain_number(std::string_view s) {
    // At most 18 digits keeps the value below 10^18, so callers can cast it to a signed 64-bit
    // integer without loss. from_chars takes no sign for an unsigned type, and a leftover as in
    // "12a" fails the end test. Leading zeros are allowed: "007" is 7.
    if (s.empty() || s.size() > 18) {
        return std::nullopt;
    }
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) {
        return std::nullopt;
    }
    return v;
}

// One entity tag of a list: "42" (or 42) -> 42, W/"42" -> 42 and weak. Nothing when it is no
// revision of ours.
struct Tag {
    std::uint64_t revision = 0;
    // Weak tags count when If-None-Match is compared, but not for If-Match.
    bool weak = false;
};

std::optional<Tag> entity_tag(std::string_view s) {
    s = trimmed(s);
    Tag tag;
    if (s.starts_with("W/")) {
        tag.weak = true;
        s.remove_prefix(2);
    }
    // The length test keeps a lone quote from serving as both opening and closing one. Unpaired
    // quotes stay in the text, and plain_number then refuses it.
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') {
        s = s.substr(1, s.size() - 2);
    }
    const std::optional<std::uint64_t> n = plain_number(s);
    if (!n) {
        return std::nullopt;
    }
    tag.revision = *n;
    return tag;
}

// A weight ("q=0.5") is 0 only when every digit is: "q=0", "q=0.", "q=0.000".
bool zero_weight(std::string_view params) {
    // The first q parameter decides. "q=0.001" contains a 1 and is not zero; an empty "q=" or no q
    // at all also counts as not zero, so the coding stays acceptable.
    while (!params.empty()) {
        const std::size_t semi = std::min(params.find(';'), params.size());
        const std::string_view p = trimmed(params.substr(0, semi));
        params.remove_prefix(std::min(semi + 1, params.size()));
        if (p.size() >= 2 && (p[0] == 'q' || p[0] == 'Q') && p[1] == '=') {
            const std::string_view v = trimmed(p.substr(2));
            return !v.empty() && v.find_first_not_of("0.") == std::string_view::npos;
        }
    }
    return false;
}

// Names of content codings ignore case. The sizes are compared first because std::equal takes no
// end for `b`, and the casts are needed since std::tolower is undefined for negative char values.
bool same_letters(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// The tags of an If-Match or If-None-Match list; `malformed` counts those that are no
// revision.
std::vector<Tag> entity_tags(std::string_view list, std::size_t &malformed) {
    // "*" and an empty item between commas count as malformed, so callers test for "*" themselves.
    // A malformed If-Match is answered with 400, while If-None-Match ignores the count, as an
    // unknown tag merely fails to match.
    std::vector<Tag> tags;
    malformed = 0;
    while (!list.empty()) {
        const std::size_t comma = std::min(list.find(','), list.size());
        if (const auto tag = entity_tag(list.substr(0, comma))) {
            tags.push_back(*tag);
        } else {
            ++malformed;
        }
        list.remove_prefix(std::min(comma + 1, list.size()));
    }
    return tags;
}

} // namespace

bool accepts_gzip(std::string_view list) {
    // An entry for gzip outweighs "*" wherever it stands: "gzip;q=0, *" gives false and "*;q=0,
    // gzip" gives true. With neither in the list, as in "br", the answer is false and the list
    // goes out uncompressed.
    std::optional<bool> named;
    std::optional<bool> any;
    while (!list.empty()) {
        const std::size_t comma = std::min(list.find(','), list.size());
        const std::string_view item = list.substr(0, comma);
        list.remove_prefix(std::min(comma + 1, list.size()));
        const std::size_t semi = std::min(item.find(';'), item.size());
        const std::string_view coding = trimmed(item.substr(0, semi));
        const bool taken = !zero_weight(item.substr(std::min(semi + 1, item.size())));
        if (same_letters(coding, "gzip") || same_letters(coding, "x-gzip")) {
            named = named.value_or(false) || taken;
        } else if (coding == "*") {
            any = taken;
        }
    }
    return named ? *named : any.value_or(false);
}

namespace {

// name=value pairs of a query string; false on a name it does not expect or a name twice.
bool read_query(std::string_view query, std::initializer_list<std::string_view> names,
                std::vector<std::pair<std::string_view, std::string_view>> &out, std::string &bad) {
    // `out` must start empty, since it also serves as the record of names already seen. The pairs
    // are views into `query` and last no longer than it. Values are not percent-decoded, and empty
    // pairs as in "a=1&&b=2" are skipped.
    while (!query.empty()) {
        const std::size_t end = std::min(query.find('&'), query.size());
        const std::string_view pair = query.substr(0, end);
        query.remove_prefix(std::min(end + 1, query.size()));
        if (pair.empty()) {
            continue;
        }
        const std::size_t eq = std::min(pair.find('='), pair.size());
        const std::string_view name = pair.substr(0, eq);
        const std::string_view value = eq < pair.size() ? pair.substr(eq + 1) : std::string_view();
        if (std::find(names.begin(), names.end(), name) == names.end() ||
            std::any_of(out.begin(), out.end(), [&](const auto &p) { return p.first == name; })) {
            bad = name;
            return false;
        }
        out.emplace_back(name, value);
    }
    return true;
}

// Nothing means the parameter was absent; an empty view means it was given without a value, which
// plain_number then refuses. So "?limit" is an error and not the default.
std::optional<std::string_view>
query_value(const std::vector<std::pair<std::string_view, std::string_view>> &q,
            std::string_view name) {
    for (const auto &[n, v] : q) {
        if (n == name) {
            return v;
        }
    }
    return std::nullopt;
}

// For 204 and 304, which HTTP defines as answers without a body.
Reply no_content(int status) {
    Reply r;
    r.status = status;
    r.no_body = true;
    return r;
}

} // namespace

// Gives "accounts revisions history changes". It is built during dynamic initialisation, so
// initialisers of static objects in other source files must not read it.
const std::string features_value = [] {
    std::string v;
    for (const std::string_view f : {protocol::feature::accounts, protocol::feature::revisions,
                                     protocol::feature::history, protocol::feature::changes}) {
        v += v.empty() ? "" : " ";
        v += f;
    }
    return v;
}();

// Who is calling, as found by authorise. In open use `account` stays empty and the role is Editor.
// `actor` is what the store is given with each write.
struct Api::Caller {
    bool open = false; // no accounts: anyone may do what an editor may
    Role role = Role::Reader;
    std::string account;
    Actor actor;
};

Api::Api(Store &store, ApiOptions options)
    : store_(store)
    , list_(store)
    , options_(std::move(options)) {}

// Seconds since the Unix epoch, or the clock from the options when one is set. Session limits and
// sign-in waits use it; the wait in changes runs on steady_clock, so setting the system time does
// not stretch it.
std::int64_t Api::now() const {
    if (options_.clock) {
        return options_.clock();
    }
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Ends the long polls: changes tests stopped() after each look at the store, so a waiting request
// answers with what it has.
void Api::stop_waiting() {
    store_.change_signal().stop();
}

// Returns nothing when the caller may go on, with `caller` filled in, and otherwise the refusal to
// send. A cookie whose session is unknown is treated like no cookie: 401 if accounts exist,
// otherwise open use if the options allow it, else 503.
std::optional<Reply> Api::authorise(const Request &request, Role needed, Caller &caller) {
    caller.actor.address = request.address;
    if (const auto token = cookie_value(request.cookie, protocol::session_cookie);
        token && !token->empty()) {
        // The store knows a session by the hash of its token; the token itself is held by the
        // client's cookie.
        const std::string hash = auth::token_hash(*token);
        if (std::optional<Session> s = store_.find_session(hash)) {
            const std::int64_t t = now();
            // Two separate limits, one since the last recorded use and one since sign-in, which no
            // activity extends. A session exactly at a limit still passes.
            if (t - s->last_seen > options_.session_idle_seconds ||
                t - s->created > options_.session_max_seconds) {
                store_.remove_session(hash);
                return error_reply(401, "登录已过期，请重新登录");
            }
            // last_seen may lag behind real use by up to 59 seconds, so the idle limit can strike
            // that much early. An idle limit near 60 seconds would sign out people who are active.
            if (t - s->last_seen >= touch_interval_seconds) {
                store_.touch_session(hash, t);
            }
            caller.role = s->role;
            caller.account = s->account;
            caller.actor.account = s->account;
            // Relies on the order of the enumerators, Reader below Editor below Admin. A new role
            // must be placed where its rights belong.
            if (caller.role < needed) {
                return error_reply(403, needed == Role::Admin
                                            ? "只有管理员可以执行此操作"
                                            : cat(cat("当前账号（", role_text(caller.role)),
                                                  "）只能查看，不能修改"));
            }
            return std::nullopt;
        }
    }
    if (store_.has_accounts()) {
        return error_reply(401, "请先登录");
    }
    if (!options_.open_allowed) {
        return error_reply(503, "服务尚未设置任何账号，暂不接受访问");
    }
    // Without accounts the caller counts as an editor, so reading and writing work while the
    // account list, which needs Admin, is refused.
    caller.open = true;
    caller.role = Role::Editor;
    if (needed > caller.role) {
        return error_reply(403, "只有管理员可以执行此操作");
    }
    return std::nullopt;
}

// Shorthand for a request without cookie or conditional headers, coming from the loopback address.
// Once accounts exist it is refused wherever authorise is asked.
Reply Api::handle(std::string_view method, std::string_view target, std::string_view body) {
    Request r;
    r.method = method;
    r.target = target;
    r.body = body;
    r.address = "127.0.0.1";
    return handle(r);
}

Reply Api::handle(const Request &request) {
    const std::string_view method = request.method;
    const std::string_view target = request.target;
    const std::string_view body = request.body;
    // Routing works on the target as it arrived: a decoded path could not tell an encoded "/"
    // inside an ID from a segment boundary.
    const std::size_t query_at = target.find_first_of("?#");
    // Without "?" or "#", query_at is npos and substr returns the whole target.
    const std::string_view path = target.substr(0, query_at);

    const protocol::Route *route = nullptr;
    const ExtraRoute *extra = nullptr;
    std::string_view raw_id;
    if (path.starts_with(protocol::base_path)) {
        // The prefix test alone lets "/api/v1/extra" through, but the remainder "ra" matches no
        // route and ends as a 404.
        const std::string_view below = path.substr(protocol::base_path.size());
        for (const protocol::Route &r : protocol::routes) {
            // A route with an ID matches by prefix, the others by equality. "/update_one/abc"
            // gives raw_id "abc", while "/update_one" without its slash matches nothing.
            if (r.takes_id ? below.starts_with(r.path) : below == r.path) {
                route = &r;
                raw_id = r.takes_id ? below.substr(r.path.size()) : std::string_view();
                break;
            }
        }
        for (const ExtraRoute &r : extra_routes) {
            if (!route && (r.takes_id ? below.starts_with(r.path) : below == r.path)) {
                extra = &r;
                raw_id = r.takes_id ? below.substr(r.path.size()) : std::string_view();
                break;
            }
        }
    }
    if (!route && !extra) {
        return error_reply(404, cat("未知路径：", path));
    }
    const bool addressed = route ? route->takes_id : extra->takes_id;
    // An ID is exactly one segment; a raw "/" would otherwise address another record.
    if (addressed && (raw_id.empty() || raw_id.find('/') != std::string_view::npos)) {
        return error_reply(404, cat(cat("未知路径：", path),
                                    "（插件 ID 必须是一个路径段，其中的“/”应编码为 %2F）"));
    }
    std::string id;
    // Encloses both the features and the four operations, with the session calls and authorise
    // among them, so that a StoreError from any of these becomes a reply and does not reach the
    // caller of handle.
    try {
        if (extra) {
            const protocol::FeatureRoute *asked = feature_route(extra->path, method);
            // HEAD is handled as the GET of the same path, with the same checks and status.
            if (!asked && method == "HEAD") {
                asked = feature_route(extra->path, protocol::method::get);
            }
            if (!asked) {
                const std::string methods = feature_methods(extra->path);
                Reply r = error_reply(
                    405, cat(cat(cat("该路径不支持 ", method), " 请求，应使用 "), methods));
                r.allow = methods;
                return r;
            }
            const std::string_view query = query_at == std::string_view::npos
                                               ? std::string_view()
                                               : target.substr(query_at + 1);
            // Comes before authorise because signing in must work without a session. Signing out
            // needs none either, and session_info calls authorise itself.
            if (extra->which == Extra::Session) {
                if (!query.empty()) {
                    return error_reply(400, "此路径不接受查询字符串");
                }
                switch (asked->operation) {
                case protocol::FeatureRequest::SignIn:
                    return sign_in(request);
                case protocol::FeatureRequest::SignOut:
                    return sign_out(request);
                default:
                    return session_info(request);
                }
            }
            Caller caller;
            const Role needed = extra->which == Extra::Accounts ? Role::Admin : Role::Reader;
            if (auto refused = authorise(request, needed, caller)) {
                return *refused;
            }
            switch (extra->which) {
            case Extra::History:
                if (!decode_segment(raw_id, id)) {
                    return error_reply(400, "插件 ID 的百分号编码无效");
                }
                return history(caller, id, query);
            case Extra::Changes:
                return changes(query);
            case Extra::Accounts:
                return accounts();
            case Extra::Session:
                break;
            }
            return error_reply(500, "服务内部错误");
        }

        const Operation op = route->operation;
        const std::string_view expected = route->method;
        // HEAD passes only where GET is expected, which among the four operations is QueryAll.
        if (method != expected && !(method == "HEAD" && expected == protocol::method::get)) {
            Reply r = error_reply(
                405, cat(cat(cat("该路径不支持 ", method), " 请求，应使用 "), expected));
            r.allow = expected;
            return r;
        }
        // The protocol has no query: a raw "?" is an ID character that was not encoded. (A raw
        // "#" never gets here: httplib cuts the target there, as clients do before sending.)
        if (query_at != std::string_view::npos) {
            return error_reply(400, "请求路径不能带查询字符串或片段（插件 ID 中的“?”和“#”应"
                                    "经过百分号编码）");
        }
        if (addressed && !decode_segment(raw_id, id)) {
            return error_reply(400, "插件 ID 的百分号编码无效");
        }
        Caller caller;
        // Done before the body is read, so a caller without the right gets 401 or 403 and not a
        // message about the body's contents.
        if (auto refused = authorise(
                request, op == Operation::QueryAll ? Role::Reader : Role::Editor, caller)) {
            return *refused;
        }
        // If-Match: the revision the client saw; "*" asks only that the record exists. A weak
        // tag never matches (the comparison is strong), so it always meets the 412.
        std::optional<std::int64_t> if_revision;
        if (request.if_match && (op == Operation::UpdateOne || op == Operation::DeleteOne) &&
            trimmed(*request.if_match) != "*") {
            std::size_t malformed = 0;
            const std::vector<Tag> tags = entity_tags(*request.if_match, malformed);
            std::vector<std::uint64_t> strong;
            for (const Tag &t : tags) {
                if (!t.weak) {
                    strong.push_back(t.revision);
                }
            }
            if (malformed > 0 || tags.empty()) {
                return error_reply(400, "If-Match 必须是带引号的修订号，例如 \"42\"");
            }
            if (strong.size() > 1) {
                return error_reply(400, "If-Match 只能带一个修订号");
            }
            // -1 stands for "no revision matches": plain_number yields nothing below 0, so it
            // cannot collide with a tag that was sent. A list such as W/"41", "42" leaves one
            // strong tag and asks for 42; two strong ones were refused above.
            if_revision = strong.empty() ? -1 : static_cast<std::int64_t>(strong.front());
        }
        // Sends the record as it stands now, together with its ETag, so the client can show the
        // other change and try again with the new revision. Needs w.record to be set, which the
        // store must do for Conflict.
        const auto conflict = [](const WriteResult &w) {
            std::string out = detail_opening();
            json::append_string(out, "此插件已被他人修改，请查看最新内容后再试");
            out += ",\"current\":";
            append_record_json(out, *w.record);
            out += '}';
            Reply r = json_reply(412, std::move(out));
            r.headers.emplace_back("ETag",
                                   quoted_revision(static_cast<std::uint64_t>(w.record->revision)));
            return r;
        };

        switch (op) {
        case Operation::QueryAll: {
            // Body and revision come from one snapshot. Fetched separately, a change in between
            // could put a new tag on an old list, and the client would then keep getting 304 for
            // outdated contents.
            const ListCache::Snapshot list = list_.snapshot();
            // A strong tag names one representation: the compressed one's is weak, so that
            // either tag revalidates either (If-None-Match compares weakly).
            const bool gzip = request.accept_encoding && accepts_gzip(*request.accept_encoding);
            const std::string etag = (gzip ? "W/" : "") + quoted_revision(list.revision);
            if (request.if_none_match) {
                // The weak comparison: a proxy that compresses answers marks tags weak.
                std::size_t malformed = 0;
                bool match = trimmed(*request.if_none_match) == "*";
                for (const Tag &t : entity_tags(*request.if_none_match, malformed)) {
                    match = match || t.revision == list.revision;
                }
                if (match) {
                    // Repeats the ETag and Vary that the full answer would carry, so that caches
                    // update their stored copy correctly.
                    Reply r = no_content(304);
                    r.headers.emplace_back("ETag", etag);
                    r.headers.emplace_back("Vary", "Accept-Encoding");
                    return r;
                }
            }
            Reply r;
            r.list = list.body;
            r.encoding = gzip ? Encoding::Gzip : Encoding::Identity;
            r.headers.emplace_back("ETag", etag);
            r.headers.emplace_back("Vary", "Accept-Encoding");
            if (gzip) {
                r.headers.emplace_back("Content-Encoding", "gzip");
            }
            return r;
        }
        case Operation::AddOne: {
            Fields f;
            if (auto failure = read_fields(body, true, f)) {
                return *failure;
            }
            // An ID already taken is reported by the store's add itself. Looking it up first would
            // leave a gap in which another request could add it.
            const WriteResult w = store_.add(caller.actor, f.id, f.name, f.safe, f.notes);
            if (w.status == WriteStatus::Exists) {
                return error_reply(409, cat("插件 ID 已存在：", f.id));
            }
            return record_reply(201, *w.record);
        }
        case Operation::UpdateOne: {
            Fields f;
            if (auto failure = read_fields(body, false, f)) {
                return *failure;
            }
            // The ID comes from the path. if_revision is handed down for the store to compare as
            // part of the write; when it is empty the update is unconditional and the last writer
            // wins.
            const WriteResult w =
                store_.update(caller.actor, id, f.name, f.safe, f.notes, if_revision);
            if (w.status == WriteStatus::NotFound) {
                return error_reply(404, cat("未找到插件：", id));
            }
            if (w.status == WriteStatus::Conflict) {
                return conflict(w);
            }
            return record_reply(200, *w.record);
        }
        case Operation::DeleteOne: {
            const WriteResult w = store_.remove(caller.actor, id, if_revision);
            if (w.status == WriteStatus::NotFound) {
                return error_reply(404, cat("未找到插件：", id));
            }
            if (w.status == WriteStatus::Conflict) {
                return conflict(w);
            }
            std::string out = "{\"";
            out += member::id;
            out += "\":";
            json::append_string(out, id);
            out += ",\"deleted\":true}";
            return json_reply(200, std::move(out));
        }
        }
    } catch (const StoreError &e) {
        return storage_failure(e);
    }
    // Each operation returns from its case, so this is reached only by a value outside the
    // enumeration.
    return error_reply(500, "服务内部错误");
}

// Checks the form of the request, counts the attempt, checks the password and then opens a
// session. Success is a 204 whose cookie carries the new token; a wrong name or password is a 401
// and too many failures a 429.
Reply Api::sign_in(const Request &request) {
    json::Value doc;
    if (!json::parse(request.body, doc) || doc.kind != json::Value::Kind::Object) {
        return error_reply(422, "请求体必须是含有 user 和 password 的 JSON 对象");
    }
    const json::Value *user = doc.find("user");
    const json::Value *password = doc.find("password");
    if (!user || !password || user->kind != json::Value::Kind::String ||
        password->kind != json::Value::Kind::String) {
        return error_reply(422, "字段 user 和 password 都必须是字符串");
    }
    // Bounds the input before it becomes part of a throttle key or reaches the costly password
    // check. The limits are in bytes, not characters.
    if (user->text.size() > auth::max_name_bytes ||
        password->text.size() > auth::max_password_bytes) {
        return error_reply(422, "账号或密码过长");
    }
    const std::string &name = user->text;
    // The prefixes keep the two kinds of key apart, so an account named like an address does not
    // share its count.
    const std::string account_key = "account:" + name;
    const std::string address_key = "address:" + request.address;
    Actor actor{{}, request.address};

    // A name that no account can have (control characters, bytes that are no UTF-8) is looked
    // up nowhere, but costs and answers the same as any other failure.
    const bool plausible = auth::valid_account_name(name);
    // Counted before the password is checked, so that attempts made at once cannot all
    // pass; a success clears the count.
    const auto block_seconds = [](std::int64_t failures) -> std::int64_t {
        if (failures < free_failures) {
            return 0;
        }
        // The wait doubles with each failure: a count of 5 gives 1 second, 6 gives 2, 10 gives 32
        // and 14 gives 512. At 15 it would be 2^10 = 1024 and is cut to 900. Capping the steps at
        // 10 keeps the shift in range for any count.
        const std::int64_t steps = std::min<std::int64_t>(failures - free_failures, 10);
        return std::min<std::int64_t>(std::int64_t{1} << steps, longest_delay_seconds);
    };
    const std::int64_t t = now();
    const Throttle by_address = store_.note_attempt(address_key, t, block_seconds);
    // A refused address is not counted against the account too, otherwise one blocked client could
    // keep lengthening the wait of the account's owner.
    const Throttle by_account = plausible && !by_address.refused
                                    ? store_.note_attempt(account_key, t, block_seconds)
                                    : Throttle{};
    if (by_address.refused || by_account.refused) {
        // Refused before any password is looked at, and not written down: a refusal costs
        // nothing, so recording it would let anyone fill the database.
        const std::int64_t until = std::max(by_address.refused ? by_address.blocked_until : 0,
                                            by_account.refused ? by_account.blocked_until : 0);
        const std::string wait = std::to_string(until - t);
        Reply r = error_reply(429, "登录失败次数过多，请在 " + wait + " 秒后重试");
        r.headers.emplace_back("Retry-After", wait);
        return r;
    }

    const std::optional<Account> account =
        plausible ? store_.find_account(name) : std::optional<Account>();
    bool ok = false;
    if (account) {
        ok = auth::verify_password(password->text, account->password_hash);
    } else {
        auth::verify_nothing(password->text); // as slow as a wrong password
    }
    if (!ok) {
        store_.record_signin(actor, name, false);
        // One answer for an unknown name and for a wrong password, so it does not tell which
        // accounts exist.
        return error_reply(401, "账号或密码错误");
    }
    store_.clear_throttle(account_key);
    store_.clear_throttle(address_key);
    // Uses the same two limits as authorise, turned into cut-off times. authorise removes an
    // expired session only when its cookie is presented again, so those whose client stays away
    // are cleared here.
    store_.prune_sessions(t - options_.session_idle_seconds, t - options_.session_max_seconds);
    const std::string token = auth::new_token();
    store_.add_session(auth::token_hash(token), name, t);
    actor.account = name;
    store_.record_signin(actor, name, true);
    Reply r = no_content(204);
    // The cookie lives as long as a session can at most. The idle limit is kept by the server
    // alone, so a browser may still send a cookie that is refused.
    r.headers.emplace_back("Set-Cookie", cookie_header(token, options_.session_max_seconds));
    return r;
}

// Goes through authorise, so asking counts as use of the session and fails with 401 when accounts
// exist and nobody is signed in. Open use answers {"user":null,"role":"editor","open":true}.
Reply Api::session_info(const Request &request) {
    Caller caller;
    if (auto refused = authorise(request, Role::Reader, caller)) {
        return *refused;
    }
    std::string out = "{\"user\":";
    if (caller.open) {
        out += "null";
    } else {
        json::append_string(out, caller.account);
    }
    out += ",\"role\":";
    json::append_string(out, role_name(caller.role));
    out += ",\"open\":";
    out += caller.open ? "true" : "false";
    out += '}';
    return json_reply(200, std::move(out));
}

// Asks for no valid session and answers 204 either way, so it can be repeated. Removing the stored
// session is what ends it; clearing the cookie alone would leave a copied token working.
Reply Api::sign_out(const Request &request) {
    if (const auto token = cookie_value(request.cookie, protocol::session_cookie);
        token && !token->empty()) {
        store_.remove_session(auth::token_hash(*token));
    }
    Reply r = no_content(204);
    r.headers.emplace_back("Set-Cookie", cookie_header("", 0));
    return r;
}

Reply Api::history(const Caller &caller, const std::string &id, std::string_view query) {
    std::vector<std::pair<std::string_view, std::string_view>> q;
    std::string bad;
    if (!read_query(query, {"before", "limit"}, q, bad)) {
        return error_reply(400, "未知或重复的查询参数：" + bad);
    }
    // 0 is also what is passed when the parameter is absent, so "before=0" means the same as
    // leaving it out.
    std::int64_t before = 0;
    std::size_t limit = history_page;
    if (const auto v = query_value(q, "before")) {
        const auto n = plain_number(*v);
        if (!n) {
            return error_reply(400, "before 必须是非负整数");
        }
        before = static_cast<std::int64_t>(*n);
    }
    if (const auto v = query_value(q, "limit")) {
        const auto n = plain_number(*v);
        if (!n || *n == 0 || *n > longest_history_page) {
            return error_reply(400, "limit 必须是 1 到 " + std::to_string(longest_history_page) +
                                        " 之间的整数");
        }
        limit = static_cast<std::size_t>(*n);
    }
    // Asks for one entry more than the page holds to learn whether another page follows. With
    // limit 50 it asks for 51; if 51 come, the last is dropped, `more` is true and `next` is the
    // seq of the 50th, to be sent back as `before`.
    std::vector<HistoryEntry> entries = store_.history(id, before, limit + 1);
    const bool more = entries.size() > limit;
    entries.resize(std::min(entries.size(), limit));
    std::string out = "{\"items\":[";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const HistoryEntry &e = entries[i];
        out += i ? ",{" : "{";
        out += "\"seq\":" + std::to_string(e.seq) + ",\"time\":";
        json::append_string(out, e.time);
        out += ",\"account\":";
        json::append_string(out, e.account.empty() ? "匿名" : e.account);
        // Addresses are shown to administrators only; open use has the Editor role and does not
        // see them.
        if (caller.role == Role::Admin) {
            out += ",\"address\":";
            json::append_string(out, e.address);
        }
        out += ",\"operation\":";
        json::append_string(out, e.operation);
        out += ",\"before\":";
        // `before` and `after` already hold JSON and are appended as they are, so each must be one
        // complete value. An empty one means there was no state on that side and is written as
        // null.
        out += e.before.empty() ? "null" : e.before;
        out += ",\"after\":";
        out += e.after.empty() ? "null" : e.after;
        out += '}';
    }
    out += "],\"more\":";
    out += more ? "true" : "false";
    if (more) {
        // back() is valid here: `more` implies that the page is full, and a limit of 0 was refused
        // above.
        out += ",\"next\":" + std::to_string(entries.back().seq);
    }
    out += '}';
    return json_reply(200, std::move(out));
}

// A long poll: answers at once if anything changed after revision `since`, and otherwise holds the
// request for up to `wait` seconds. An empty list of changes is a normal answer.
Reply Api::changes(std::string_view query) {
    std::vector<std::pair<std::string_view, std::string_view>> q;
    std::string bad;
    if (!read_query(query, {"since", "wait"}, q, bad)) {
        return error_reply(400, "未知或重复的查询参数：" + bad);
    }
    std::uint64_t since = 0;
    std::int64_t wait = 0;
    if (const auto v = query_value(q, "since")) {
        const auto n = plain_number(*v);
        if (!n) {
            return error_reply(400, "since 必须是非负整数");
        }
        since = *n;
    }
    if (const auto v = query_value(q, "wait")) {
        const auto n = plain_number(*v);
        if (!n || *n > static_cast<std::uint64_t>(longest_wait_seconds)) {
            return error_reply(400, "wait 必须是 0 到 " + std::to_string(longest_wait_seconds) +
                                        " 之间的秒数");
        }
        wait = static_cast<std::int64_t>(*n);
    }
    ChangeSignal &signal = store_.change_signal();
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(wait);
    ChangeBatch batch;
    for (;;) {
        // Must be read before the store is asked. A change made between the query and the wait
        // then shows as a count different from `seen` and ends the wait; read afterwards, that
        // change would go unnoticed until the next look.
        const std::uint64_t seen = signal.count();
        batch = store_.changes(since, change_batch);
        // The client claims a revision the register has not reached, so waiting would not help.
        // With the register at 10, since=12 is refused and the answer names 10.
        if (since > batch.revision) {
            return error_reply(400, "since 超出了当前修订号 " + std::to_string(batch.revision));
        }
        // With wait=0 the deadline has already passed here, so the store is asked exactly once.
        if (!batch.items.empty() || signal.stopped() || Clock::now() >= deadline) {
            break;
        }
        // Woken by a change; looked at again each second all the same, should an announcement
        // from another instance go astray.
        signal.wait(seen, std::min(deadline, Clock::now() + std::chrono::seconds(1)));
    }
    std::string out = "{\"revision\":" + std::to_string(std::max(batch.revision, since));
    out += ",\"more\":";
    out += batch.more ? "true" : "false";
    out += ",\"changes\":[";
    for (std::size_t i = 0; i < batch.items.size(); ++i) {
        const Change &c = batch.items[i];
        out += i ? "," : "";
        // A deleted record is sent as its ID, the revision of the deletion and a flag, the others
        // in full, so a client can apply the list without asking again.
        if (c.deleted) {
            out += "{\"";
            out += member::id;
            out += "\":";
            json::append_string(out, c.record.id);
            out += ",\"";
            out += protocol::revision_member;
            out += "\":" + std::to_string(c.record.revision) + ",\"deleted\":true}";
        } else {
            append_record_json(out, c.record);
        }
    }
    out += "]}";
    return json_reply(200, std::move(out));
}

// Does no check of its own and relies on handle having required Admin. Only name and role are
// written out, not the password hash that an Account also carries.
Reply Api::accounts() {
    std::string out = "[";
    for (const Account &a : store_.accounts()) {
        // The opening bracket alone has size 1, so a greater size means that an account has been
        // written and a comma is due.
        out += out.size() > 1 ? ",{\"user\":" : "{\"user\":";
        json::append_string(out, a.name);
        out += ",\"role\":";
        json::append_string(out, role_name(a.role));
        out += '}';
    }
    out += ']';
    return json_reply(200, std::move(out));
}

// The names used in JSON answers, which role_from_name reads back. A value outside the enumeration
// is given the name of the lowest role.
std::string_view role_name(Role role) {
    switch (role) {
    case Role::Reader:
        return "reader";
    case Role::Editor:
        return "editor";
    case Role::Admin:
        return "admin";
    }
    return "reader";
}

std::optional<Role> role_from_name(std::string_view name) {
    // Compares exactly, so "Admin" is not recognised. A new role must be added to this list as
    // well as to role_name, or its name cannot be read back.
    for (const Role r : {Role::Reader, Role::Editor, Role::Admin}) {
        if (role_name(r) == name) {
            return r;
        }
    }
    return std::nullopt;
}

} // namespace brenmoor::service

#include "api.h"

#include "json.h"
#include "log.h"

#include <brenmoor/protocol.h>

#include <algorithm>
#include <optional>

namespace brenmoor::service {

namespace {

namespace member = protocol::member;
using protocol::Operation;

constexpr std::size_t request_line_limit = 8192; // httplib's, CRLF included
// The longer of the two request lines that carry an ID, without the ID.
constexpr std::size_t longest_line_around_id =
    std::max(std::string_view("DELETE ").size() + protocol::delete_one_path.size(),
             std::string_view("PUT ").size() + protocol::update_one_path.size()) +
    protocol::base_path.size() + std::string_view(" HTTP/1.1\r\n").size();
static_assert(request_line_limit - longest_line_around_id == 8151,
              "the limit that the README and --help state");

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

Reply record_reply(int status, const Record &record) {
    std::string body;
    append_record_json(body, record);
    return json_reply(status, std::move(body));
}

// "1、0、-1 或 -2"
std::string marks_text() {
    std::string text;
    for (std::size_t i = 0; i < protocol::marks.size(); ++i) {
        if (i > 0) {
            text += i + 1 == protocol::marks.size() ? " 或 " : "、";
        }
        text += std::to_string(protocol::marks[i]);
    }
    return text;
}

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

    if (with_id && f.id.empty()) {
        return error_reply(422, "插件 ID 不能为空");
    }
    if (with_id) {
        if (const std::size_t encoded = encoded_segment_size(f.id); encoded > max_encoded_id) {
            return error_reply(422, "插件 ID 过长：编码到请求路径中为 " + std::to_string(encoded) +
                                        " 字节，上限为 " + std::to_string(max_encoded_id) +
                                        " 字节");
        }
    }
    if (f.name.empty()) {
        return error_reply(422, "插件名称不能为空");
    }
    if (!safe->integer_fits || !protocol::is_mark(safe->integer)) {
        const std::string shown = safe->integer_fits ? std::to_string(safe->integer) + " " : "";
        return error_reply(422, "安全标记 " + shown + "无效，只能是 " + marks_text());
    }
    f.safe = safe->integer;
    return std::nullopt;
}

Reply storage_failure(const StoreError &e) {
    log_line(cat("storage error: ", e.what()));
    switch (e.kind()) {
    case StoreFailure::Busy:
        return error_reply(503, "数据库繁忙，请稍后重试");
    case StoreFailure::Unavailable:
        return error_reply(503, "暂时无法连接数据库，请稍后重试");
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

const std::size_t max_encoded_id = request_line_limit - longest_line_around_id;

std::size_t encoded_segment_size(std::string_view id) {
    std::size_t n = 0;
    for (const char ch : id) {
        const bool unreserved = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') ||
                                (ch >= '0' && ch <= '9') || ch == '-' || ch == '.' || ch == '_' ||
                                ch == '~';
        n += unreserved ? 1 : 3;
    }
    return n;
}

Reply error_reply(int status, std::string_view detail) {
    std::string body = "{\"detail\":";
    json::append_string(body, detail);
    body += '}';
    return json_reply(status, std::move(body));
}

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

Reply Api::handle(std::string_view method, std::string_view target, std::string_view body) {
    // Routing works on the target as it arrived: a decoded path could not tell an encoded "/"
    // inside an ID from a segment boundary.
    const std::size_t query_at = target.find_first_of("?#");
    const std::string_view path = target.substr(0, query_at);

    const protocol::Route *route = nullptr;
    std::string_view raw_id;
    if (path.starts_with(protocol::base_path)) {
        const std::string_view below = path.substr(protocol::base_path.size());
        for (const protocol::Route &r : protocol::routes) {
            if (r.takes_id ? below.starts_with(r.path) : below == r.path) {
                route = &r;
                raw_id = r.takes_id ? below.substr(r.path.size()) : std::string_view();
                break;
            }
        }
    }
    if (!route) {
        return error_reply(404, cat("未知路径：", path));
    }
    const Operation op = route->operation;
    const std::string_view expected = route->method;
    const bool addressed = route->takes_id;
    // An ID is exactly one segment; a raw "/" would otherwise address another record.
    if (addressed && (raw_id.empty() || raw_id.find('/') != std::string_view::npos)) {
        return error_reply(404, cat(cat("未知路径：", path),
                                    "（插件 ID 必须是一个路径段，其中的“/”应编码为 %2F）"));
    }
    if (method != expected && !(method == "HEAD" && expected == "GET")) {
        Reply r =
            error_reply(405, cat(cat(cat("该路径不支持 ", method), " 请求，应使用 "), expected));
        r.allow = expected;
        return r;
    }
    // The protocol has no query: a raw "?" is an ID character that was not encoded. (A raw "#"
    // never gets here: httplib cuts the target there, as clients do before sending.)
    if (query_at != std::string_view::npos) {
        return error_reply(400, "请求路径不能带查询字符串或片段（插件 ID 中的“?”和“#”应"
                                "经过百分号编码）");
    }
    std::string id;
    if (addressed && !decode_segment(raw_id, id)) {
        return error_reply(400, "插件 ID 的百分号编码无效");
    }

    try {
        switch (op) {
        case Operation::QueryAll: {
            Reply r;
            r.shared_body = list_.json();
            return r;
        }
        case Operation::AddOne: {
            Fields f;
            if (auto failure = read_fields(body, true, f)) {
                return *failure;
            }
            const std::optional<Record> stored = store_.add(f.id, f.name, f.safe, f.notes);
            if (!stored) {
                return error_reply(409, cat("插件 ID 已存在：", f.id));
            }
            return record_reply(201, *stored);
        }
        case Operation::UpdateOne: {
            Fields f;
            if (auto failure = read_fields(body, false, f)) {
                return *failure;
            }
            const std::optional<Record> stored = store_.update(id, f.name, f.safe, f.notes);
            if (!stored) {
                return error_reply(404, cat("未找到插件：", id));
            }
            return record_reply(200, *stored);
        }
        case Operation::DeleteOne: {
            if (!store_.remove(id)) {
                return error_reply(404, cat("未找到插件：", id));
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
    return error_reply(500, "服务内部错误");
}

} // namespace brenmoor::service

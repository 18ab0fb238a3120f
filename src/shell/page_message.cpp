#include "shell/page_message.h"

#include <cctype>
#include <cstdint>

#include "lib/args.h"
#include "lib/json_input.h"

namespace app::shell {

using nlohmann::json;

namespace {

// The pages count in doubles: larger ids could not come back to them intact.
constexpr long long kMaxSafeInteger = 9007199254740991LL;

// Zero is excluded because it marks a message that expects no reply.
bool usable_id(long long id) { return id != 0 && id <= kMaxSafeInteger && id >= -kMaxSafeInteger; }

// The id member of a parsed message: its value, or nullopt when it cannot be used.
std::optional<long long> read_id(const json& msg) {
    // An absent id reads as 0, while nullopt means that an id is present but unusable. Fractions
    // and exponents are refused, even 1.0, since the parser stores them as floating point.
    auto it = msg.find("id");
    if (it == msg.end()) return 0LL;
    if (it->is_number_unsigned()) {
        const uint64_t v = it->get<uint64_t>();
        // Compared while still unsigned: a value above the signed range would turn negative in the
        // cast.
        if (v > static_cast<uint64_t>(kMaxSafeInteger)) return std::nullopt;
        return static_cast<long long>(v);
    }
    if (it->is_number_integer()) {
        const long long v = it->get<long long>();
        if (v != 0 && !usable_id(v)) return std::nullopt;
        return v;
    }
    return std::nullopt;
}

void skip_space(const std::string& t, size_t& i) {
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
}

// Moves past a string whose opening quote is at t[i]; false if it does not end.
bool skip_string(const std::string& t, size_t& i) {
    for (++i; i < t.size(); ++i) {
        // Steps over the escaped character too, so that \" does not end the string.
        if (t[i] == '\\') ++i;
        else if (t[i] == '"') {
            ++i;
            return true;
        }
    }
    return false;
}

// Moves past one member value starting at t[i], up to the ',' or '}' that
// ends it at the top level.
bool skip_value(const std::string& t, size_t& i) {
    // Commas and closing brackets end the value only at depth 0: in [1,{"a":2}],"b" the scan stops
    // at the comma after the outer bracket. Brackets are counted but not matched by kind, and
    // strings are skipped whole so that brackets inside them do not count.
    int depth = 0;
    while (i < t.size()) {
        const char c = t[i];
        if (c == '"') {
            if (!skip_string(t, i)) return false;
            continue;
        }
        if (c == '{' || c == '[') ++depth;
        else if (c == '}' || c == ']') {
            if (depth == 0) return true;
            --depth;
        } else if (c == ',' && depth == 0) {
            return true;
        }
        ++i;
    }
    return false;
}

}  // namespace

// Used on text the parser has refused, so it trusts nothing beyond the part it has walked. For
// {"id":7,"args":[[[ it returns 7, but an id placed after the broken part is not found and gives
// 0. Only top-level members are looked at, and the first "id" decides.
long long find_reply_id(const std::string& t) {
    size_t i = 0;
    skip_space(t, i);
    if (i >= t.size() || t[i] != '{') return 0;
    ++i;
    while (true) {
        skip_space(t, i);
        if (i >= t.size() || t[i] != '"') return 0;
        const size_t key_start = i;
        if (!skip_string(t, i)) return 0;
        // The comparison is on the raw text including the quotes, so a key spelt with escapes does
        // not match.
        const bool is_id = t.compare(key_start, i - key_start, "\"id\"") == 0;
        skip_space(t, i);
        if (i >= t.size() || t[i] != ':') return 0;
        ++i;
        skip_space(t, i);
        if (is_id) {
            const size_t start = i;
            if (i < t.size() && t[i] == '-') ++i;
            const size_t digits = i;
            while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i;
            // The largest usable id has 16 digits. Stopping longer runs here also keeps std::stoll
            // below from overflowing.
            if (i == digits || i - digits > 16) return 0;
            size_t after = i;
            skip_space(t, after);
            // Text that ends right after the digits is refused as well, since the number may have
            // been cut short.
            if (after >= t.size() || (t[after] != ',' && t[after] != '}')) return 0;  // 1.5, 1e3, …
            const long long id = std::stoll(t.substr(start, i - start));
            return usable_id(id) ? id : 0;
        }
        if (!skip_value(t, i)) return 0;
        // skip_value() has returned true, so i is within the text. Any terminator other than a
        // comma means the object ends without an id.
        if (t[i] != ',') return 0;
        ++i;
    }
}

PageMessageRead read_page_message(std::string text) {
    PageMessageRead out;
    // Must come before parsing, because the parser would refuse the whole message over one lone
    // surrogate.
    repair_lone_surrogates(text);
    auto parsed = parse_bounded<json>(text);
    if (!parsed.value) {
        out.problem = "invalid message: " + parsed.error;
        out.reply_id = find_reply_id(text);
        return out;
    }
    json& msg = *parsed.value;
    if (!msg.is_object()) {
        out.problem = std::string("invalid message: expected a map, got ") + msg.type_name();
        return out;
    }
    const std::optional<long long> id = read_id(msg);
    if (!id) {
        // read_id() gives nullopt only when the member exists, so msg["id"] does not insert a new
        // one.
        out.problem = std::string("invalid message: `id` must be a whole number within ±9007199254740991, got ") +
                      msg["id"].type_name();
        return out;
    }
    // Set before the remaining checks, so that a bad cmd or args is answered and not merely
    // logged.
    out.reply_id = *id;
    auto cmd = msg.find("cmd");
    if (cmd == msg.end()) {
        out.problem = "invalid message: missing `cmd`";
        return out;
    }
    if (!cmd->is_string()) {
        out.problem = std::string("invalid message: `cmd` must be a string, got ") + cmd->type_name();
        return out;
    }
    PageMessage m;
    m.id = *id;
    m.cmd = cmd->get<std::string>();
    auto a = msg.find("args");
    // A null args counts as absent, and m.args then keeps its initial value.
    if (a != msg.end() && !a->is_null()) {
        if (!a->is_object()) {
            out.problem = "invalid args for command `" + m.cmd + "`: expected a map, got " + a->type_name();
            return out;
        }
        m.args = std::move(*a);
    }
    out.message = std::move(m);
    return out;
}

Result<PageLogCall> read_page_log_args(const json& args) {
    auto bad = [](const char* key, const std::string& detail) {
        return err(std::string("invalid args `") + key + "` for command `log`: " + detail);
    };
    PageLogCall call;
    if (auto it = args.find("level"); it != args.end()) {
        if (!it->is_number_integer())
            return bad("level", "invalid type: " + args::describe_value(*it) + ", expected a level from 1 to 5");
        // Out-of-range numbers are ignored later, like unknown levels.
        const long long level = it->get<long long>();
        // 3 stays 3, while 9 or -1 becomes 0. The range test comes before the narrowing to int, so
        // a huge number cannot wrap into a valid level.
        call.level = level >= 1 && level <= 5 ? static_cast<int>(level) : 0;
    }
    auto message = args.find("message");
    // The message is the one required member; level may be left out, and location may be left out
    // or null.
    if (message == args.end()) return bad("message", "command log missing required key message");
    if (!message->is_string()) return bad("message", "invalid type: " + args::describe_value(*message) + ", expected a string");
    call.message = message->get<std::string>();
    if (auto it = args.find("location"); it != args.end() && !it->is_null()) {
        if (!it->is_string()) return bad("location", "invalid type: " + args::describe_value(*it) + ", expected a string");
        call.location = it->get<std::string>();
    }
    return call;
}

}  // namespace app::shell

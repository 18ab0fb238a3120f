#pragma once
// Reading one message of a page, {"id":N,"cmd":"name","args":{...}}, with
// every field checked: whatever the text holds, the result says what to run,
// or what to refuse and where the refusal goes, or that the message is
// dropped because it names no reply id.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "lib/result.h"

namespace app::shell {

struct PageMessage {
    long long id = 0;  // 0: the page wants no reply
    std::string cmd;
    nlohmann::json args = nlohmann::json::object();  // always an object
};

struct PageMessageRead {
    std::optional<PageMessage> message;  // set when the message can be handled
    std::string problem;                 // otherwise why not
    long long reply_id = 0;              // where the refusal goes; 0: drop it
};

// `text` is taken by value: lone surrogate escapes are repaired in it.
PageMessageRead read_page_message(std::string text);

// The reply id of a message that could not be parsed, found by reading only
// as far as its top-level member "id": a whole number other than 0 within
// ±(2^53 - 1), or 0 when there is none.
long long find_reply_id(const std::string& text);

// The arguments of a page log call, {level, message, location?}.
struct PageLogCall {
    int level = 3;  // 1 trace … 5 error; 3 when none was given
    std::string message;
    std::optional<std::string> location;  // set whenever the page passed one, even empty
};
Result<PageLogCall> read_page_log_args(const nlohmann::json& args);

}  // namespace app::shell

#pragma once
// What one provider payload yields, whichever provider sent it.
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace app::ai {

enum class StopReason { Normal, MaxTokens, Refused, Other };

struct TextEvent {
    std::string text;  // may be empty
    bool operator==(const TextEvent&) const = default;
};
struct WebSearchEvent {
    bool operator==(const WebSearchEvent&) const = default;
};
struct UsageEvent {
    uint64_t input = 0;
    uint64_t cached = 0;
    uint64_t output = 0;
    bool operator==(const UsageEvent&) const = default;
};
struct StopEvent {
    StopReason reason = StopReason::Other;
    uint64_t output = 0;
    bool operator==(const StopEvent&) const = default;
};
struct ErrorEvent {
    std::string message;
    bool operator==(const ErrorEvent&) const = default;
};

using StreamEvent = std::variant<TextEvent, WebSearchEvent, UsageEvent, StopEvent, ErrorEvent>;

// A token count: a non-negative JSON integer, else 0.
inline uint64_t token_count(const nlohmann::json* value) {
    if (!value || !value->is_number_unsigned()) return 0;
    return value->get<uint64_t>();
}

// The member `key` of an object, or null.
inline const nlohmann::json* member(const nlohmann::json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

inline uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace app::ai

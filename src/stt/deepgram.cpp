#include "stt/deepgram.h"

#include <nlohmann/json.hpp>

#include "lib/json_input.h"
#include "lib/service_urls.h"
#include "lib/text.h"

namespace app::stt {

std::string deepgram_listen_url() { return service_url(Service::Deepgram, kDeepgramListenUrl); }

std::optional<std::string> authorization_value(std::string_view key) {
    for (char ch : key) {
        // Without the unsigned cast, bytes from 0x80 up would be negative where char is signed and
        // would be rejected as control characters.
        const auto c = static_cast<unsigned char>(ch);
        if ((c < 0x20 && c != '\t') || c == 0x7f) return std::nullopt;
    }
    return "Token " + std::string(key);
}

DeepgramMessage parse_deepgram_message(std::string_view text) {
    // A lone surrogate escape would make the whole message unreadable; it reads as U+FFFD.
    std::string repaired(text);
    repair_lone_surrogates(repaired);
    auto parsed = parse_bounded<nlohmann::json>(repaired);
    if (!parsed.value || !parsed.value->is_object()) return std::nullopt;
    const nlohmann::json& j = *parsed.value;
    auto type = j.find("type");
    if (type == j.end() || !type->is_string()) return std::nullopt;
    const auto& name = type->get_ref<const std::string&>();
    if (name == "UtteranceEnd") return TranscriptEvent{UtteranceEnd{}};
    if (name != "Results") return std::nullopt;

    const nlohmann::json* value = nullptr;
    // The value at /channel/alternatives/0/transcript, looked up without throwing.
    if (auto ch = j.find("channel"); ch != j.end() && ch->is_object()) {
        if (auto alts = ch->find("alternatives"); alts != ch->end() && alts->is_array() && !alts->empty()) {
            const auto& first = (*alts)[0];
            if (first.is_object())
                if (auto t = first.find("transcript"); t != first.end()) value = &*t;
        }
    }
    if (!value || !value->is_string()) return std::nullopt;
    const std::string_view trimmed = trim_white_space(value->get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;

    auto flag = [&](const char* key) {
        auto it = j.find(key);
        return it != j.end() && it->is_boolean() && it->get<bool>();
    };
    auto number = [&](const char* key) {
        auto it = j.find(key);
        return it != j.end() && it->is_number() ? it->get<double>() : 0.0;
    };
    TranscriptSegment seg;
    seg.text = std::string(trimmed);
    seg.is_final = flag("is_final");
    seg.speech_final = flag("speech_final");
    seg.start = number("start");
    seg.duration = number("duration");
    return TranscriptEvent{std::move(seg)};
}

}  // namespace app::stt

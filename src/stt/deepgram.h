#pragma once
// The cloud speech service: its streaming address and the messages it sends.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "transcription/transcription.h"

namespace app::stt {

inline constexpr std::string_view kDeepgramListenUrl =
    "wss://api.deepgram.com/v1/listen?model=nova-3&language=en&encoding=linear16&sample_rate=16000"
    "&channels=1&interim_results=true&smart_format=true&punctuate=true&endpointing=300&utterance_end_ms=1000";
inline constexpr std::string_view kKeepAliveMessage = R"({"type":"KeepAlive"})";
inline constexpr std::string_view kCloseStreamMessage = R"({"type":"CloseStream"})";

// The streaming address, with the test override applied.
std::string deepgram_listen_url();
// "Token " + key, or nothing when that is not a valid header value (a control
// character other than tab).
std::optional<std::string> authorization_value(std::string_view key);

// A segment (without source), an utterance end, or nothing.
using DeepgramMessage = std::optional<TranscriptEvent>;
DeepgramMessage parse_deepgram_message(std::string_view text);

}  // namespace app::stt

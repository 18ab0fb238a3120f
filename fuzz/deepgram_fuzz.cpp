// libFuzzer target: one message of the cloud speech service. A segment's
// text is never empty and has no white space at either end.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "lib/text.h"
#include "stt/deepgram.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const app::stt::DeepgramMessage message = app::stt::parse_deepgram_message(text);
    if (!message) return 0;
    if (const auto* segment = std::get_if<app::TranscriptSegment>(&*message)) {
        if (segment->text.empty() || app::trim_white_space(segment->text) != segment->text) std::abort();
    }
    return 0;
}

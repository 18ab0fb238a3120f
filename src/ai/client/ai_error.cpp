/*
 * Sorts the failures of an answer into kinds and gives each kind its sentence for the user.
 * status_error picks the kind from the HTTP status first and looks into the body only when the
 * status doesn't settle it. The result keeps the provider's error-text name, from which text()
 * later builds the sentence.
 */
#include "ai/client/ai_error.h"

#include <nlohmann/json.hpp>

#include "ai/client/sse.h"

namespace app::ai {

std::string_view ai_provider_display(AiProvider provider) {
    return provider == AiProvider::Anthropic ? "Anthropic" : "Gemini";
}

std::string_view ai_provider_error_name(AiProvider provider) {
    return provider == AiProvider::Anthropic ? "Anthropic" : "Google Gemini";
}

KeyProvider ai_provider_key(AiProvider provider) {
    return provider == AiProvider::Anthropic ? KeyProvider::Anthropic : KeyProvider::Google;
}

// Only Connect and Other show the detail. Other leaves the switch for the last return, which also
// catches a value outside the enum.
std::string AiError::text() const {
    switch (kind) {
        case Kind::MissingKey:
            return "Add your " + provider + " API key in Settings first";
        case Kind::Unauthorized:
            return provider + " rejected the API key \u2014 check it in Settings";
        case Kind::RateLimited:
            return provider + " rate limit reached \u2014 try again in a moment";
        case Kind::Overloaded:
            return provider + " is busy right now \u2014 try again";
        case Kind::Refused:
            return "The AI declined to answer this one";
        case Kind::Connect:
            return "Could not reach " + provider + ": " + detail;
        case Kind::Other:
            break;
    }
    return provider + " error: " + detail;
}

namespace {

// The first n code points of valid or invalid UTF-8 (counting lead bytes).
std::string_view first_chars(std::string_view text, size_t n) {
    size_t count = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (count == n) return text.substr(0, i);
            ++count;
        }
    }
    return text;
}

}  // namespace

AiError status_error(AiProvider provider, int status, std::string_view raw_body) {
    using Kind = AiError::Kind;
    const std::string text = utf8_lossy(raw_body);
    const std::string_view body = text;
    if (status == 401 || status == 403) return AiError::make(Kind::Unauthorized, provider);
    if (status == 429) return AiError::make(Kind::RateLimited, provider);
    if (status >= 500 && status <= 599) return AiError::make(Kind::Overloaded, provider);
    // A rejected key can also arrive with a status that passed the tests above, such as 400, so
    // the body's wording decides.
    if (body.find("API key not valid") != std::string_view::npos ||
        body.find("API_KEY_INVALID") != std::string_view::npos)
        return AiError::make(Kind::Unauthorized, provider);

    std::string detail;
    nlohmann::json parsed = nlohmann::json::parse(body, nullptr, false);
    if (!parsed.is_discarded() && parsed.is_object()) {
        const auto* error = parsed.contains("error") ? &parsed["error"] : nullptr;
        if (error && error->is_object() && error->contains("message") && (*error)["message"].is_string())
            detail = (*error)["message"].get<std::string>();
        else
            detail = std::string(first_chars(body, 300));
    } else {
        detail = std::string(first_chars(body, 300));
    }
    return AiError::make(Kind::Other, provider, std::to_string(status) + " \u2014 " + detail);
}

}  // namespace app::ai

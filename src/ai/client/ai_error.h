#pragma once
// The failures of an answer and the texts the user sees for them.
#include <string>
#include <string_view>

#include "lib/args.h"

namespace app::ai {

// "Anthropic", "Gemini": the name in log lines.
std::string_view ai_provider_display(AiProvider provider);
// "Anthropic", "Google Gemini": the name in error texts.
std::string_view ai_provider_error_name(AiProvider provider);
// The key that belongs to the provider: Anthropic's own, Google's for Gemini.
KeyProvider ai_provider_key(AiProvider provider);

struct AiError {
    enum class Kind { MissingKey, Unauthorized, RateLimited, Overloaded, Refused, Connect, Other };
    Kind kind = Kind::Other;
    std::string provider;  // the error-text name
    std::string detail;    // Connect: the client's text; Other: the message

    static AiError make(Kind kind, AiProvider provider, std::string detail = {}) {
        return AiError{kind, std::string(ai_provider_error_name(provider)), std::move(detail)};
    }
    std::string text() const;
};

// The error for a response whose status is not 2xx, from its status and body.
AiError status_error(AiProvider provider, int status, std::string_view body);

}  // namespace app::ai

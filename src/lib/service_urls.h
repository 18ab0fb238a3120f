#pragma once
// Addresses of the outside services, which test runs point at local peers
// through environment variables read once at start-up:
//   QUORVINEL_DEEPGRAM_URL, QUORVINEL_ANTHROPIC_URL, QUORVINEL_GEMINI_URL
//     replace the scheme, host and port of a service's address;
//   QUORVINEL_WHISPER_ASSETS names a JSON file with the local engine's assets;
//   QUORVINEL_EXTRA_CA names a PEM file trusted beside the system's CAs.
// https and wss are accepted for any host, http and ws only for a loopback
// host; anything else is refused with an ERROR line and the built-in value kept.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lib/result.h"

namespace app {

enum class Service { Deepgram, Anthropic, Gemini };

// The scheme, host and port an override puts in place.
struct ServiceOrigin {
    std::string scheme;
    std::string host;
    int port = -1;  // -1: the scheme's default
};

// Checks one override value. `websocket` picks ws/wss over http/https.
Result<ServiceOrigin> parse_service_origin(std::string_view value, bool websocket);
// builtin_url with the origin's scheme, host and port; path and query kept.
std::string apply_service_origin(const ServiceOrigin& origin, std::string_view builtin_url);

// Reads the environment once and logs what is in force; later calls do nothing.
// Also applies QUORVINEL_EXTRA_CA to the default TLS configuration.
void init_service_overrides();

// builtin_url, or builtin_url moved to the override's origin.
std::string service_url(Service service, std::string_view builtin_url);
std::optional<std::filesystem::path> whisper_assets_override();

}  // namespace app

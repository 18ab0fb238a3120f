#pragma once
// The shared HTTP client of the answers and one streamed request over it.
// Everything here runs on the runtime thread.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class QNetworkAccessManager;

namespace app::ai {

struct StreamLimits {
    std::chrono::milliseconds connect{10000};
    // From sending until the body has been read to the end.
    std::chrono::milliseconds total{60000};
};

// The one client of all answers, made on first use (runtime thread only).
QNetworkAccessManager& answer_client();

struct HttpStreamRequest {
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;  // sent as application/json
};

// What a streamed request reports, in this order: the status once, body
// chunks, then exactly one of finished or failed. Nothing after cancel().
struct HttpStreamHandlers {
    std::function<void(int status)> on_status;
    std::function<void(std::string_view chunk)> on_data;
    std::function<void()> on_finished;
    // Sending failed (before a status), or the body stopped partway.
    std::function<void(std::string error)> on_failed;
};

class HttpStream {
public:
    virtual ~HttpStream() = default;
    // Drops the request; no handler runs afterwards.
    virtual void cancel() = 0;
};

// Starts a POST on the runtime thread. Redirects are never followed and TLS
// is always verified. A header value holding a control character is refused
// before anything is sent (on_failed, later on the same thread).
std::unique_ptr<HttpStream> start_http_stream(HttpStreamRequest request, StreamLimits limits,
                                              HttpStreamHandlers handlers);

// True when the value holds a control byte (tab included), which we never send in a header.
bool has_control_character(std::string_view value);

}  // namespace app::ai

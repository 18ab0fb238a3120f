#pragma once
// The local server's HTTP client: one request at a time per caller, sent on
// the runtime thread, waited for on the calling task thread, with a limit on
// the request as a whole. Failure texts follow the client's kinds:
//   "error sending request for url (…)"                     no answer, or the time limit
//   "HTTP status client error (404 Not Found) for url (…)"  (see status_error_text)
//   "request or response body error for url (…)"            the body broke off, or grew past its bound
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace app::whisper {

struct FormPart {
    std::string name;
    std::string data;
    std::string file_name;     // empty: a plain text field
    std::string content_type;  // for a file part
};

struct HttpCall {
    std::string method = "GET";  // "GET" or "POST"
    std::string url;
    std::vector<FormPart> form;  // a multipart/form-data body when not empty
    std::chrono::milliseconds limit{60000};
    // A longer answer body is refused as a body error; the server's answers
    // are a few hundred bytes.
    size_t max_body_bytes = size_t(1) << 20;
};

struct HttpAnswer {
    int status = 0;
    std::string reason;  // the canonical phrase for the status, may be empty
    std::string body;
};

struct HttpOutcome {
    std::optional<HttpAnswer> answer;  // set when a response arrived whole
    std::string error;                 // otherwise the failure's description
};

// Blocks the calling thread, which must not be the runtime thread.
HttpOutcome http_call(const HttpCall& call);

// The canonical reason phrase of a status ("Not Found"), or empty.
std::string reason_phrase(int status);
// "HTTP status server error (500 Internal Server Error) for url (…)"; the code
// alone in the brackets when it has no known phrase.
std::string status_error_text(int status, const std::string& url);

}  // namespace app::whisper

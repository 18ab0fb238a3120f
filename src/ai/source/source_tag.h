#pragma once
// The answer's leading source tag ("[notes]", "[web]", "[general]"): held
// back until it is recognised or ruled out, cut off, and turned into a source.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace app::ai {

enum class AnswerSource { Notes, General, Web };
// "notes", "general", "web".
std::string_view to_text(AnswerSource source);

// The source of a tag word (already trimmed), ASCII letters compared without case.
std::optional<AnswerSource> source_of_tag(std::string_view tag);

struct DeltaEvent {
    std::string text;
    bool operator==(const DeltaEvent&) const = default;
};
struct SourceEvent {
    AnswerSource source;
    bool operator==(const SourceEvent&) const = default;
};
using AnswerEvent = std::variant<DeltaEvent, SourceEvent>;

class SourceTagFilter {
public:
    using Sink = std::function<void(AnswerEvent)>;
    // Held-back text that begins with "[" and still has no "]" goes out once
    // it is longer than this many characters.
    static constexpr size_t kMaxHeldChars = 24;

    explicit SourceTagFilter(Sink sink) : sink_(std::move(sink)) {}

    void push_text(std::string_view text);
    void mark_web_search();
    // Sends what is held back; at the end of a stream that ended well.
    void flush();

    bool web_searched() const { return locked_; }

private:
    void send_text(std::string text);
    void set_source(AnswerSource source);

    Sink sink_;
    std::string pending_;
    size_t blank_ = 0;  // bytes of leading white space in pending_, already scanned
    bool resolved_ = false;
    std::optional<AnswerSource> source_;
    bool locked_ = false;
};

}  // namespace app::ai

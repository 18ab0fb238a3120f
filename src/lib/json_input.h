#pragma once
// Reading JSON that comes from outside the program (page messages, the page
// store file) without letting it take the program down: a bound on nesting,
// so nothing recursive (copy, dump, compare) can run out of stack, and lone
// UTF-16 surrogate escapes, which JSON.stringify writes and the parser
// refuses, turned into U+FFFD.
#include <optional>
#include <string>
#include <string_view>

namespace app {

// Nesting levels a value from outside may have: `{}` and `[]` are one level,
// a scalar none. Far above anything the pages send or store.
inline constexpr int kMaxJsonDepth = 128;

// Replaces every \uD800-\uDFFF escape that is not half of a high-low pair
// with \uFFFD, in place (the text keeps its length). Only escapes inside
// strings are touched. Returns how many were replaced.
size_t repair_lone_surrogates(std::string& text);

// The outcome of parse_bounded: a value, or why there is none.
template <class J>
struct BoundedJson {
    std::optional<J> value;
    bool too_deep = false;  // the text nests deeper than the bound
    std::string error;      // set when there is no value
};

// Parses `text` as one JSON value, refusing it as soon as it nests deeper
// than `max_depth` levels. Never throws.
template <class J>
BoundedJson<J> parse_bounded(std::string_view text, int max_depth = kMaxJsonDepth);

// The nesting depth of a value, counted without recursion; counting stops
// once it passes `limit` (the result is then limit + 1).
template <class J>
int nesting_depth(const J& value, int limit = kMaxJsonDepth);

}  // namespace app

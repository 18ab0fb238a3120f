/*
 * Turns text such as "Ctrl+Shift+F5" into modifier bits and one key. parse_accelerator cuts the
 * text at each "+", trims and lower-cases each part, then tries it as a modifier and after that as
 * a key. The first part that fits neither role, or stands in the wrong place, ends the parse with
 * an error. The helpers keep no state and compare against lower-case words, so lowering has to
 * come before either lookup.
 */
#include "platform/accelerator.h"

#include <array>
#include <optional>
#include <vector>

namespace app::platform {
namespace {

// Changes ASCII letters only, independent of the locale; bytes of a multi-byte character pass
// through as they are.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// The result points into the caller's characters, so it is valid only as long as they are. A blank
// string comes back empty.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Synonyms yield the same bit, which is why "ctrl+control" counts as a repeated modifier.
std::optional<Modifier> modifier_of(const std::string& word) {
    if (word == "commandorcontrol" || word == "cmdorctrl" || word == "control" || word == "ctrl")
        return kModControl;
    if (word == "alt" || word == "option") return kModAlt;
    if (word == "shift") return kModShift;
    if (word == "super" || word == "meta") return kModSuper;
    return std::nullopt;
}

struct Named {
    std::string_view name;  // lower case
    Key key;
};

// Holds only keys that key_of cannot compute from a character or number. Names must be lower case
// to match. "+" has no entry because the parser consumes it as the separator; the numpad key is
// written "numadd".
constexpr std::array kNamedKeys{
    Named{"space", Key::Space},       Named{"enter", Key::Enter},
    Named{"return", Key::Enter},      Named{"escape", Key::Escape},
    Named{"esc", Key::Escape},        Named{"tab", Key::Tab},
    Named{"backspace", Key::Backspace}, Named{"delete", Key::Delete},
    Named{"del", Key::Delete},        Named{"insert", Key::Insert},
    Named{"home", Key::Home},         Named{"end", Key::End},
    Named{"pageup", Key::PageUp},     Named{"pagedown", Key::PageDown},
    Named{"up", Key::Up},             Named{"down", Key::Down},
    Named{"left", Key::Left},         Named{"right", Key::Right},
    Named{"arrowup", Key::Up},        Named{"arrowdown", Key::Down},
    Named{"arrowleft", Key::Left},    Named{"arrowright", Key::Right},
    Named{"printscreen", Key::PrintScreen}, Named{"pause", Key::Pause},
    Named{"scrolllock", Key::ScrollLock},
    Named{"-", Key::Minus},           Named{"minus", Key::Minus},
    Named{"=", Key::Equal},           Named{"equal", Key::Equal},
    Named{",", Key::Comma},           Named{"comma", Key::Comma},
    Named{".", Key::Period},          Named{"period", Key::Period},
    Named{"/", Key::Slash},           Named{"slash", Key::Slash},
    Named{"\\", Key::Backslash},      Named{"backslash", Key::Backslash},
    Named{";", Key::Semicolon},       Named{"semicolon", Key::Semicolon},
    Named{"'", Key::Quote},           Named{"quote", Key::Quote},
    Named{"`", Key::Backquote},       Named{"backquote", Key::Backquote},
    Named{"[", Key::BracketLeft},     Named{"bracketleft", Key::BracketLeft},
    Named{"]", Key::BracketRight},    Named{"bracketright", Key::BracketRight},
    Named{"numadd", Key::NumpadAdd},  Named{"numpadadd", Key::NumpadAdd},
    Named{"numsub", Key::NumpadSubtract}, Named{"numpadsubtract", Key::NumpadSubtract},
    Named{"nummult", Key::NumpadMultiply}, Named{"numpadmultiply", Key::NumpadMultiply},
    Named{"numdiv", Key::NumpadDivide}, Named{"numpaddivide", Key::NumpadDivide},
    Named{"numdec", Key::NumpadDecimal}, Named{"numpaddecimal", Key::NumpadDecimal},
};

Key key_of(const std::string& word) {
    if (word.size() == 1) {
        char c = word[0];
        // Relies on A to Z being consecutive in Key: 'c' gives Key::A + 2, which is Key::C.
        // Digits, function keys and numpad digits depend on their order in the same way.
        if (c >= 'a' && c <= 'z') return static_cast<Key>(static_cast<int>(Key::A) + (c - 'a'));
        if (c >= '0' && c <= '9')
            return static_cast<Key>(static_cast<int>(Key::Digit0) + (c - '0'));
    }
    // F1..F24
    if (word.size() >= 2 && word.size() <= 3 && word[0] == 'f' && word[1] >= '1' && word[1] <= '9') {
        // For "f12", n goes from 1 to 1 * 10 + 2 = 12 and the result is F1 + 11. "f0" and "f05"
        // never get here, since the first digit must be 1 to 9; "f25" is turned down by the range
        // test.
        int n = word[1] - '0';
        if (word.size() == 3) {
            if (word[2] < '0' || word[2] > '9') return Key::None;
            n = n * 10 + (word[2] - '0');
        }
        if (n >= 1 && n <= 24) return static_cast<Key>(static_cast<int>(Key::F1) + n - 1);
        return Key::None;
    }
    // num0..num9 and numpad0..numpad9
    for (std::string_view prefix : {std::string_view("numpad"), std::string_view("num")}) {
        // The exact length keeps the prefixes apart: "numpad5" has 7 characters and fits only
        // "numpad", "num5" has 4 and fits only "num". Words like "numadd" fall through to the
        // table.
        if (word.size() == prefix.size() + 1 && word.compare(0, prefix.size(), prefix) == 0) {
            char c = word.back();
            if (c >= '0' && c <= '9')
                return static_cast<Key>(static_cast<int>(Key::Numpad0) + (c - '0'));
        }
    }
    for (const Named& n : kNamedKeys) {
        if (n.name == word) return n.key;
    }
    return Key::None;
}

}  // namespace

Result<Accelerator> parse_accelerator(std::string_view text) {
    auto fail = [&](const std::string& why) {
        return err("invalid accelerator \"" + std::string(text) + "\": " + why);
    };
    // Tested before splitting, so blank text gets its own message instead of "empty part".
    if (trim(text).empty()) return fail("it is empty");

    std::vector<std::string_view> parts;
    size_t start = 0;
    while (true) {
        size_t plus = text.find('+', start);
        // The last part runs to the end of the text. "Ctrl+" gives "Ctrl" and an empty part, which
        // the loop below refuses.
        parts.push_back(trim(text.substr(start, plus == std::string_view::npos ? plus : plus - start)));
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }

    Accelerator acc;
    acc.text = std::string(text);
    for (size_t i = 0; i < parts.size(); ++i) {
        std::string_view part = parts[i];
        if (part.empty()) return fail("empty part");
        std::string word = lower(part);
        bool last = i + 1 == parts.size();
        if (auto m = modifier_of(word)) {
            if (last) return fail("no key after the modifiers");
            if (acc.modifiers & *m) return fail("modifier \"" + std::string(part) + "\" given twice");
            acc.modifiers |= *m;
            continue;
        }
        Key key = key_of(word);
        if (key == Key::None) {
            // Before the last place only modifiers are allowed, so an unknown word there is
            // reported as a modifier.
            return fail(std::string(last ? "unknown key \"" : "unknown modifier \"") +
                        std::string(part) + "\"");
        }
        if (!last) return fail("the key \"" + std::string(part) + "\" must be the last part");
        acc.key = key;
    }
    // The last part has either set the key or returned an error, so key is not None here.
    return acc;
}

}  // namespace app::platform

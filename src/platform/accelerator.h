#pragma once
// Accelerator strings of the shell ("CommandOrControl+Alt+Space"): a set of
// modifiers and one key, parsed into a form each platform's hot-key code maps
// to its own key codes.
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/result.h"

namespace app::platform {

enum Modifier : uint8_t {
    kModControl = 1,  // also "CommandOrControl": Control on Linux and Windows
    kModAlt = 2,
    kModShift = 4,
    kModSuper = 8,
};

enum class Key : uint16_t {
    None = 0,
    A, B, C, D, E, F, G, H, I, J, K, L, M, N, O, P, Q, R, S, T, U, V, W, X, Y, Z,
    Digit0, Digit1, Digit2, Digit3, Digit4, Digit5, Digit6, Digit7, Digit8, Digit9,
    F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12,
    F13, F14, F15, F16, F17, F18, F19, F20, F21, F22, F23, F24,
    Space, Enter, Escape, Tab, Backspace, Delete, Insert,
    Home, End, PageUp, PageDown,
    Up, Down, Left, Right,
    PrintScreen, Pause, ScrollLock,
    // Punctuation keys of the US layout, named by their unshifted character.
    Minus, Equal, Comma, Period, Slash, Backslash, Semicolon, Quote, Backquote,
    BracketLeft, BracketRight,
    Numpad0, Numpad1, Numpad2, Numpad3, Numpad4, Numpad5, Numpad6, Numpad7, Numpad8, Numpad9,
    NumpadAdd, NumpadSubtract, NumpadMultiply, NumpadDivide, NumpadDecimal,
};

struct Accelerator {
    uint8_t modifiers = 0;  // Modifier bits
    Key key = Key::None;
    std::string text;       // exactly as given; events report this form

    // Same key combination, whatever the spelling.
    bool same_combination(const Accelerator& o) const {
        return modifiers == o.modifiers && key == o.key;
    }
};

// Parts separated by "+", modifiers first and exactly one key last; case and
// spaces around a part do not matter. Errors name the accelerator and the fault.
Result<Accelerator> parse_accelerator(std::string_view text);

}  // namespace app::platform

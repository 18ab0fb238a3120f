#include "platform/accelerator.h"

#include <gtest/gtest.h>

namespace app::platform {
namespace {

struct Valid {
    const char* text;
    uint8_t modifiers;
    Key key;
};

TEST(Accelerator, ParsesTheShellsForms) {
    const Valid cases[] = {
        {"CommandOrControl+Alt+Space", kModControl | kModAlt, Key::Space},
        {"CmdOrCtrl+Alt+Up", kModControl | kModAlt, Key::Up},
        {"Control+Shift+Down", kModControl | kModShift, Key::Down},
        {"Ctrl+Option+Left", kModControl | kModAlt, Key::Left},
        {"Super+Right", kModSuper, Key::Right},
        {"Meta+Alt+Shift+Ctrl+H", kModSuper | kModAlt | kModShift | kModControl, Key::H},
        {"commandorcontrol+alt+h", kModControl | kModAlt, Key::H},
        {"CTRL+ALT+a", kModControl | kModAlt, Key::A},
        {"Ctrl+z", kModControl, Key::Z},
        {"Alt+0", kModAlt, Key::Digit0},
        {"Alt+9", kModAlt, Key::Digit9},
        {"F1", 0, Key::F1},
        {"Shift+f12", kModShift, Key::F12},
        {"Ctrl+F24", kModControl, Key::F24},
        {"Ctrl+Enter", kModControl, Key::Enter},
        {"Ctrl+Return", kModControl, Key::Enter},
        {"Ctrl+Escape", kModControl, Key::Escape},
        {"Ctrl+Esc", kModControl, Key::Escape},
        {"Ctrl+Tab", kModControl, Key::Tab},
        {"Ctrl+Home", kModControl, Key::Home},
        {"Ctrl+End", kModControl, Key::End},
        {"Ctrl+PageUp", kModControl, Key::PageUp},
        {"Ctrl+pagedown", kModControl, Key::PageDown},
        {"Ctrl+Delete", kModControl, Key::Delete},
        {"Ctrl+Backspace", kModControl, Key::Backspace},
        {"Ctrl+-", kModControl, Key::Minus},
        {"Ctrl+=", kModControl, Key::Equal},
        {"Ctrl+/", kModControl, Key::Slash},
        {"Ctrl+num5", kModControl, Key::Numpad5},
        {"Ctrl+numadd", kModControl, Key::NumpadAdd},
        {" Ctrl + Alt + H ", kModControl | kModAlt, Key::H},
    };
    for (const Valid& c : cases) {
        auto a = parse_accelerator(c.text);
        ASSERT_TRUE(a.ok()) << c.text << ": " << a.error();
        EXPECT_EQ(a->modifiers, c.modifiers) << c.text;
        EXPECT_EQ(a->key, c.key) << c.text;
        EXPECT_EQ(a->text, c.text) << "events report the text as registered";
    }
}

TEST(Accelerator, SpellingsOfOneCombinationAreTheSame) {
    auto a = parse_accelerator("CommandOrControl+Alt+H");
    auto b = parse_accelerator("alt+ctrl+h");
    auto c = parse_accelerator("Ctrl+Alt+Shift+H");
    ASSERT_TRUE(a.ok() && b.ok() && c.ok());
    EXPECT_TRUE(a->same_combination(*b));
    EXPECT_FALSE(a->same_combination(*c));
}

TEST(Accelerator, RefusesMalformedTextsWithAReason) {
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"", "invalid accelerator \"\": it is empty"},
        {"  ", "invalid accelerator \"  \": it is empty"},
        {"Ctrl+Alt+Foo", "invalid accelerator \"Ctrl+Alt+Foo\": unknown key \"Foo\""},
        {"Ctrl+F25", "invalid accelerator \"Ctrl+F25\": unknown key \"F25\""},
        {"Ctrl+F0", "invalid accelerator \"Ctrl+F0\": unknown key \"F0\""},
        {"Ctrl+AB", "invalid accelerator \"Ctrl+AB\": unknown key \"AB\""},
        {"Hyper+A", "invalid accelerator \"Hyper+A\": unknown modifier \"Hyper\""},
        {"Ctrl++A", "invalid accelerator \"Ctrl++A\": empty part"},
        {"Ctrl+Alt+", "invalid accelerator \"Ctrl+Alt+\": empty part"},
        {"+A", "invalid accelerator \"+A\": empty part"},
        {"Ctrl+Control+A", "invalid accelerator \"Ctrl+Control+A\": modifier \"Control\" given twice"},
        {"CmdOrCtrl+Ctrl+A", "invalid accelerator \"CmdOrCtrl+Ctrl+A\": modifier \"Ctrl\" given twice"},
        {"Alt+Option+A", "invalid accelerator \"Alt+Option+A\": modifier \"Option\" given twice"},
        {"Ctrl+Alt", "invalid accelerator \"Ctrl+Alt\": no key after the modifiers"},
        {"A+B", "invalid accelerator \"A+B\": the key \"A\" must be the last part"},
        {"H+Ctrl", "invalid accelerator \"H+Ctrl\": the key \"H\" must be the last part"},
    };
    for (const auto& c : cases) {
        auto a = parse_accelerator(c.text);
        ASSERT_FALSE(a.ok()) << c.text;
        EXPECT_EQ(a.error(), c.error);
    }
}

}  // namespace
}  // namespace app::platform

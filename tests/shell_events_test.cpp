// Events and global shortcuts as the pages drive them: argument checks, the
// shell's own events kept to the shell, and what a window leaves behind.
#include "shell/events.h"
#include "shell/shortcuts.h"

#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

using app::EventHub;
using app::ShortcutRegistry;
using nlohmann::json;

// One message the hub sent, already parsed, with the label of the window it was for.
struct Posted {
    std::string label;
    json message;
};

class EventHubTest : public ::testing::Test {
protected:
    // The hub hands out finished text, which the fixture parses back so tests can look at fields.
    // posted is declared after hub, so this callback must not run while the hub is being
    // constructed.
    EventHub hub{[this](const std::string& label, const std::string& text) {
        posted.push_back({label, json::parse(text)});
    }};
    std::vector<Posted> posted;
};

TEST_F(EventHubTest, PagesCannotSendTheShellsOwnEvents) {
    // Someone has to be listening first: without this listener, posted would stay empty even if
    // the emits below had gone through.
    auto lid = hub.operation("prompter", "listen", {{"event", "shell://global-shortcut"}});
    ASSERT_TRUE(lid.ok()) << lid.error();
    for (const char* op : {"emit", "emit_to"}) {
        for (const char* event : {"shell://global-shortcut", "shell://moved", "shell://anything"}) {
            auto r = hub.operation("main", op, {{"event", event}, {"target", "prompter"}, {"payload", {{"shortcut", "x"}}}});
            ASSERT_FALSE(r.ok()) << op << " " << event;
            EXPECT_EQ(r.error(), std::string("invalid args `event` for command `") + op +
                                     "`: events under shell:// come only from the shell");
        }
    }
    EXPECT_TRUE(posted.empty());

    // The shell itself still delivers them, and pages still talk to each other.
    std::string prompter = "prompter";
    hub.deliver("shell://global-shortcut", {{"shortcut", "CommandOrControl+Alt+H"}, {"state", "Pressed"}}, &prompter);
    ASSERT_TRUE(hub.operation("prompter", "listen", {{"event", "state:script"}}).ok());
    ASSERT_TRUE(hub.operation("main", "emit", {{"event", "state:script"}, {"payload", "text"}}).ok());
    ASSERT_EQ(posted.size(), 2u);
    EXPECT_EQ(posted[0].message["event"], "shell://global-shortcut");
    // A message names the listener ids it is meant for, so the id returned by listen must come
    // back here.
    EXPECT_EQ(posted[0].message["listeners"], json::array({*lid}));
    EXPECT_EQ(posted[1].message["payload"], "text");
}

TEST_F(EventHubTest, MalformedArgumentsAreRefused) {
    // An absent event and an empty one get the same refusal, while a wrong type is answered with
    // the type found. Each text is compared as a prefix, so a refusal may carry on after the part
    // given here.
    const std::pair<std::pair<const char*, json>, const char*> cases[] = {
        {{"listen", json::object()}, "invalid args `event` for command `listen`: missing event name"},
        {{"listen", {{"event", ""}}}, "invalid args `event` for command `listen`: missing event name"},
        {{"listen", {{"event", 5}}}, "invalid args `event` for command `listen`: invalid type: integer `5`, expected a string"},
        {{"emit", {{"event", json::array()}}}, "invalid args `event` for command `emit`: invalid type: sequence, expected a string"},
        {{"emit_to", {{"event", "a"}}}, "invalid args `target` for command `emit_to`: missing window label"},
        {{"emit_to", {{"event", "a"}, {"target", 1}}}, "invalid args `target` for command `emit_to`: invalid type: integer `1`"},
        {{"unlisten", {{"event", "a"}}}, "invalid args `eventId` for command `unlisten`: command unlisten missing required key eventId"},
        {{"unlisten", {{"event", "a"}, {"eventId", "1"}}}, "invalid args `eventId` for command `unlisten`: invalid type: string \"1\""},
        {{"listen_all", {{"event", "a"}}}, "unknown shell operation plugin:event|listen_all"},
    };
    for (const auto& [call, refusal] : cases) {
        auto r = hub.operation("main", call.first, call.second);
        ASSERT_FALSE(r.ok()) << call.first << " " << call.second.dump();
        EXPECT_EQ(r.error().rfind(refusal, 0), 0u) << r.error();
    }
    // Dropping a listener that was never registered succeeds: unlisten reports bad arguments but
    // not an unknown id.
    EXPECT_TRUE(hub.operation("main", "unlisten", {{"event", "never"}, {"eventId", 12}}).ok());
}

// Hot keys as a desktop holds them: a combination grabbed once at a time.
class FakeHotkeys : public app::platform::Hotkeys {
public:
    // The set belongs to the test, not to the fake, so it can still be read after the fake has
    // been moved into the registry. It must outlive the registry, hence its declaration first in
    // each test.
    explicit FakeHotkeys(std::set<std::string>& grabbed) : grabbed_(grabbed) {}
    app::Status register_accelerator(const std::string& a) override {
        // insert reports in second whether the key was new, so a combination already held is
        // refused and the set stays as it was.
        if (!grabbed_.insert(a).second) return app::err(a + " is already registered");
        return {};
    }
    app::Status unregister_accelerator(const std::string& a) override {
        if (!grabbed_.erase(a)) return app::err(a + " is not registered");
        return {};
    }
    app::Status unregister_all() override {
        grabbed_.clear();
        return {};
    }

private:
    std::set<std::string>& grabbed_;
};

TEST(Shortcuts, AWindowThatGoesReleasesItsKeys) {
    std::set<std::string> grabbed;
    ShortcutRegistry shortcuts(std::make_unique<FakeHotkeys>(grabbed), "");
    const json keys = {{"shortcuts", {"CommandOrControl+Alt+H", "CommandOrControl+Alt+L"}}};
    ASSERT_TRUE(shortcuts.operation("prompter", "register", keys).ok());
    ASSERT_TRUE(shortcuts.operation("main", "register", {{"shortcuts", {"CommandOrControl+Alt+M"}}}).ok());

    // Takes away just the two combinations prompter registered. The fake's set shows that they
    // were released on the desktop side, and owner shows that the registry forgot them; main's
    // Alt+M must survive in both.
    shortcuts.release_window("prompter");
    EXPECT_EQ(grabbed, (std::set<std::string>{"CommandOrControl+Alt+M"}));
    EXPECT_EQ(shortcuts.owner("CommandOrControl+Alt+H"), nullptr);
    ASSERT_NE(shortcuts.owner("CommandOrControl+Alt+M"), nullptr);

    // The keys are free for whoever registers them next.
    auto again = shortcuts.operation("main", "register", keys);
    // Had release_window forgotten the owner but left the key grabbed, the fake would answer that
    // it is already registered.
    EXPECT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(*shortcuts.owner("CommandOrControl+Alt+H"), "main");
}

TEST(Shortcuts, MalformedArgumentsAreRefused) {
    std::set<std::string> grabbed;
    ShortcutRegistry shortcuts(std::make_unique<FakeHotkeys>(grabbed), "");
    const std::pair<std::pair<const char*, json>, const char*> cases[] = {
        {{"register", json::object()}, "invalid args `shortcuts` for command `register`: command register missing required key shortcuts"},
        {{"register", {{"shortcuts", "CommandOrControl+Alt+H"}}}, "invalid args `shortcuts` for command `register`: invalid type: string"},
        {{"register", {{"shortcuts", {"CommandOrControl+Alt+H", 5}}}}, "invalid args `shortcuts` for command `register`: invalid type: integer `5`, expected a string"},
        {{"register", {{"shortcuts", json::array()}}}, "invalid args `shortcuts` for command `register`: no shortcut given"},
        {{"unregister", {{"shortcuts", {{"a", 1}}}}}, "invalid args `shortcuts` for command `unregister`: invalid type: map"},
        {{"register_all", json::object()}, "unknown shell operation plugin:global-shortcut|register_all"},
    };
    for (const auto& [call, refusal] : cases) {
        auto r = shortcuts.operation("prompter", call.first, call.second);
        ASSERT_FALSE(r.ok()) << call.first << " " << call.second.dump();
        EXPECT_EQ(r.error().rfind(refusal, 0), 0u) << r.error();
    }
    // The list with a valid combination followed by 5 is the telling case: a refused list must
    // leave none of its earlier entries grabbed, so Alt+H must not be held once 5 has been
    // refused.
    EXPECT_TRUE(grabbed.empty()) << "nothing registered by a refused call";
}

}  // namespace

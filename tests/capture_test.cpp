/*
 * Checks how the prompter window is kept out of screen captures, shown and hidden, and placed at
 * the top centre of a monitor. Each test sets up a fake window, operating system build and
 * affinity backend, calls the function under test, and compares the returned status with the
 * recorded calls and log lines; one Linux test uses the system backend instead. Protection flows
 * from the build to an affinity, then to the window's native handle and into a status that the
 * shared state keeps. Failures have to be injected before the call, and recorded calls and moves
 * pile up until a test clears them.
 */
#include <gtest/gtest.h>

#include <map>
#include <sstream>


#include "capture/capture.h"
#include "lib/log_sinks.h"
#include "platform/fake/fake_platform.h"
#include "support/log_capture.h"

using namespace app;
using platform::DisplayAffinity;
using platform::fake::FakeDisplayAffinity;
using platform::fake::FakeOsInfo;

namespace {

using app::test_support::LogCapture;


// An in-memory window. An operation named in fail returns the stored text and changes nothing;
// unminimize and set_focus cannot be made to fail.
class FakeWindow : public ShellWindow {
public:
    const std::string& label() const override { return label_; }
    Status show() override {
        // The failure is tested before visible changes, so a refused show leaves the window
        // hidden.
        if (fail.count("show")) return err(fail.at("show"));
        visible = true;
        return Status::success();
    }
    Status hide() override {
        if (fail.count("hide")) return err(fail.at("hide"));
        visible = false;
        return Status::success();
    }
    Status unminimize() override { return Status::success(); }
    Status set_focus() override { return Status::success(); }
    Result<bool> is_visible() const override { return visible; }
    Result<PhysicalSize> outer_size() const override {
        if (fail.count("size")) return err(fail.at("size"));
        return size;
    }
    Status set_outer_position(PhysicalPosition pos) override {
        // A refused move is not recorded, so moves holds accepted positions only.
        if (fail.count("move")) return err(fail.at("move"));
        moves.push_back(pos);
        return Status::success();
    }
    Result<std::optional<Monitor>> primary_monitor() const override {
        // An error and an empty result are different answers: the first means the query broke, the
        // second that there is no such monitor.
        if (fail.count("primary")) return err(fail.at("primary"));
        return primary;
    }
    Result<std::optional<Monitor>> current_monitor() const override {
        if (fail.count("current")) return err(fail.at("current"));
        return current;
    }
    Result<uintptr_t> native_handle() const override {
        if (fail.count("handle")) return err(fail.at("handle"));
        // A fixed value that ApplyProtection looks for in the recorded affinity call, to show that
        // this window's handle was the one used.
        return uintptr_t{0x5a17};
    }

    std::map<std::string, std::string> fail;  // operation -> error text
    bool visible = false;
    PhysicalSize size{640, 200};
    std::optional<Monitor> primary = Monitor{"primary", 0, 0, 1920, 1080, 1.0};
    std::optional<Monitor> current;
    std::vector<PhysicalPosition> moves;

private:
    std::string label_ = "prompter";
};

// A shell with a single window. Tasks and main-thread work run at once inside the call, so a
// command has finished and replied by the time the dispatcher returns.
class FakeApp : public AppHandle {
public:
    void exit(int) override {}
    Status emit_all(const std::string&, const nlohmann::json&) override { return Status::success(); }
    ShellWindow* window(const std::string& label) override {
        // Any other label, or a closed prompter, gives null. The pointer refers to a member, so it
        // is valid as long as this object.
        return label == "prompter" && prompter_open ? &prompter : nullptr;
    }
    StateRegistry& states() override { return registry; }
    void spawn(std::function<void()> task) override { task(); }
    void post_main(std::function<void()> fn) override { fn(); }
    Status create_tray(TrayConfig) override { return Status::success(); }

    FakeWindow prompter;
    bool prompter_open = true;
    StateRegistry registry;
};

// platform points at os and affinity, so a change a test makes to either one takes effect on the
// next call. Build 22631 is above the 19041 boundary, so by default the prompter can be excluded
// from capture.
struct CaptureTest : ::testing::Test {
    FakeOsInfo os{22631};
    FakeDisplayAffinity affinity;
    CapturePlatform platform{&os, &affinity};
    FakeApp app;
    LogCapture log;
};

// Keeps the order of the calls and leaves out the handles, for tests that care only about the
// sequence.
std::vector<DisplayAffinity> affinities(const FakeDisplayAffinity& f) {
    std::vector<DisplayAffinity> out;
    for (auto& c : f.calls) out.push_back(c.affinity);
    return out;
}

}  // namespace

// ---- mode from the build ---------------------------------------------------------------

struct ModeCase {
    uint32_t build;
    const char* affinity_error;  // null: the affinity call succeeds
    DisplayAffinity expected_affinity;
    // Compared as text, so the order of the keys counts too.
    const char* json;
    const char* log;
};

class ApplyProtection : public CaptureTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(ApplyProtection, ChoosesAffinityFromBuildAndReportsWhatHolds) {
    const ModeCase& c = GetParam();
    // The build is read during the call, so it has to be set first.
    os.build = c.build;
    // The failure is tied to the expected affinity; asking for a different one would succeed and
    // show up in the status.
    if (c.affinity_error) affinity.failures[c.expected_affinity] = c.affinity_error;

    CaptureStatus status = apply_capture_protection(app.prompter, platform);

    EXPECT_EQ(to_json(status).dump(), c.json);
    // A single call even when it is refused: there is no second attempt with Monitor after
    // ExcludeFromCapture fails. It also guards the indexing below.
    ASSERT_EQ(affinity.calls.size(), 1u);
    EXPECT_EQ(affinity.calls[0].affinity, c.expected_affinity);
    EXPECT_EQ(affinity.calls[0].handle, 0x5a17u);
    EXPECT_EQ(log.summary(), std::vector<std::string>{c.log});
}

// 19040 and 19041 sit on either side of the boundary between blacking the window out and excluding
// it. In the refused row the status keeps the real build and only the mode falls to none.
INSTANTIATE_TEST_SUITE_P(
    Builds, ApplyProtection,
    ::testing::Values(
        ModeCase{19040, nullptr, DisplayAffinity::Monitor, R"({"osBuild":19040,"mode":"blackBox"})",
                 "INFO app_lib::capture capture protection applied: mode=BlackBox os_build=19040"},
        ModeCase{19041, nullptr, DisplayAffinity::ExcludeFromCapture, R"({"osBuild":19041,"mode":"excluded"})",
                 "INFO app_lib::capture capture protection applied: mode=Excluded os_build=19041"},
        // An unreadable build is 0, which can only black the window out.
        ModeCase{0, nullptr, DisplayAffinity::Monitor, R"({"osBuild":0,"mode":"blackBox"})",
                 "INFO app_lib::capture capture protection applied: mode=BlackBox os_build=0"},
        ModeCase{22631, "Access is denied. (0x80070005)", DisplayAffinity::ExcludeFromCapture,
                 R"({"osBuild":22631,"mode":"none"})",
                 "ERROR app_lib::capture capture protection failed: os_build=22631 error=Access is denied. "
                 "(0x80070005)"}),
    [](const auto& info) {
        // gtest accepts only letters, digits and underscores in these names, and they must be
        // unique within the suite.
        return "Build" + std::to_string(info.param.build) + (info.param.affinity_error ? "AffinityRefused" : "");
    });

TEST_F(CaptureTest, MissingNativeHandleGivesModeNoneWithTheShellsText) {
    app.prompter.fail["handle"] = "window has no native handle yet";
    EXPECT_EQ(apply_capture_protection(app.prompter, platform), (CaptureStatus{22631, CaptureMode::None}));
    // Without a handle there is nothing to apply an affinity to, so the backend is not reached.
    EXPECT_TRUE(affinity.calls.empty());
    EXPECT_EQ(log.summary(), std::vector<std::string>{"ERROR app_lib::capture capture protection failed: "
                                                      "os_build=22631 error=window has no native handle yet"});
}

#ifdef __linux__
// The real Linux backend: no build, and no affinity that could be claimed.
TEST_F(CaptureTest, LinuxReportsNoProtectionAndSaysWhy) {
    // The window is still the fake one with a usable handle, so the refusal comes from the
    // backend.
    CaptureStatus status = apply_capture_protection(app.prompter, system_capture_platform());
    EXPECT_EQ(to_json(status).dump(), R"({"osBuild":0,"mode":"none"})");
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["level"], "ERROR");
    std::string message = lines[0]["message"];
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(message.rfind("capture protection failed: os_build=0 error=", 0), 0u) << message;
    EXPECT_NE(message.find("Linux"), std::string::npos) << message;
}
#endif

// ---- placement --------------------------------------------------------------------------

struct PlaceCase {
    const char* name;
    std::optional<Monitor> primary;
    std::optional<Monitor> current;
    uint32_t window_width;
    // x is the monitor's left edge plus half the width left over beside the window, and y is the
    // monitor's top edge.
    PhysicalPosition expected;
};

class Placement : public CaptureTest, public ::testing::WithParamInterface<PlaceCase> {};

TEST_P(Placement, PinsAtTopCentreOfFullMonitorBounds) {
    const PlaceCase& c = GetParam();
    app.prompter.primary = c.primary;
    app.prompter.current = c.current;
    // The height is an odd value that must not influence the result.
    app.prompter.size = {c.window_width, 333};
    ASSERT_TRUE(pin_prompter_top_center(app).ok());
    ASSERT_EQ(app.prompter.moves.size(), 1u);
    EXPECT_EQ(app.prompter.moves[0].x, c.expected.x);
    EXPECT_EQ(app.prompter.moves[0].y, c.expected.y);
    EXPECT_TRUE(log.lines().empty());
}

// Odd remainder: 1920 - 641 = 1279, halved to 639. A window wider than its monitor counts as no
// spare width, so x stays at 100. On the side monitor, 1920 + (1280 - 800) / 2 = 2160. With a
// negative left edge, -1920 + 639 = -1281. In the last row, 2147483000 + 2000000000 exceeds the
// 32-bit signed range and is held at 2147483647.
INSTANTIATE_TEST_SUITE_P(
    Monitors, Placement,
    ::testing::Values(
        PlaceCase{"OddRemainderRoundsDown", Monitor{"p", 0, 0, 1920, 1080}, std::nullopt, 641, {639, 0}},
        PlaceCase{"WiderThanMonitorGoesToLeftEdge", Monitor{"p", 100, 0, 1920, 1080}, std::nullopt, 2500, {100, 0}},
        PlaceCase{"MonitorTopIsKeptExactly", Monitor{"p", 0, 37, 1920, 1080}, std::nullopt, 640, {640, 37}},
        PlaceCase{"PrimaryPreferredOverCurrent", Monitor{"p", 0, 0, 1920, 1080},
                  Monitor{"side", 1920, -200, 1280, 1024}, 800, {560, 0}},
        PlaceCase{"CurrentWhenNoPrimary", std::nullopt, Monitor{"side", 1920, -200, 1280, 1024}, 800, {2160, -200}},
        PlaceCase{"NegativeLeft", Monitor{"p", -1920, 0, 1920, 1080}, std::nullopt, 641, {-1281, 0}},
        PlaceCase{"SumSaturates", Monitor{"p", 2147483000, 0, 4000000000u, 1080}, std::nullopt, 0,
                  {2147483647, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

// Having no monitor is not an error for either call: each one succeeds, logs its own warning and
// moves nothing.
TEST_F(CaptureTest, NoMonitorLeavesWindowAndSucceeds) {
    app.prompter.primary.reset();
    EXPECT_TRUE(pin_prompter_top_center(app).ok());
    EXPECT_TRUE(place_prompter_top_center(app.prompter).ok());
    EXPECT_TRUE(app.prompter.moves.empty());
    EXPECT_EQ(log.summary(), (std::vector<std::string>{"WARN app_lib no monitor found; prompter left where it is",
                                                       "WARN app_lib no monitor found; prompter left where it is"}));
}

TEST_F(CaptureTest, PlacementFailuresGiveFixedSentenceAndLogTheDetail) {
    // The primary monitor is present by default, yet a broken current query still fails the call,
    // so a change that skips that query once a primary is found would break this test.
    for (const char* op : {"primary", "current", "size", "move"}) {
        // A new capture for each round, so the summary holds only the lines of this operation.
        LogCapture local;
        // Assigning the whole map removes the failure of the previous round.
        app.prompter.fail = {{op, std::string(op) + " query broke"}};
        Status s = pin_prompter_top_center(app);
        ASSERT_FALSE(s.ok()) << op;
        EXPECT_EQ(s.error(), "Could not move the prompter to the top of the screen");
        EXPECT_EQ(local.summary(),
                  std::vector<std::string>{"ERROR app_lib pin top-center failed: " + std::string(op) + " query broke"});
        // The start-up call gets the detail itself.
        EXPECT_EQ(place_prompter_top_center(app.prompter).error(), std::string(op) + " query broke");
    }
    EXPECT_TRUE(app.prompter.moves.empty());
}

// ---- showing and hiding -----------------------------------------------------------------

TEST_F(CaptureTest, ShowingClearsReappliesStoresAndShows) {
    // Starts from an outdated status, so that a state left untouched would be noticed.
    CaptureProtectionState state({19040, CaptureMode::BlackBox});
    os.build = 22631;  // e.g. the system was updated; the build is read afresh
    ASSERT_TRUE(set_prompter_visible(app, state, true, platform).ok());
    // The old affinity is cleared to None before the new one is applied; the order is part of the
    // expectation.
    EXPECT_EQ(affinities(affinity), (std::vector{DisplayAffinity::None, DisplayAffinity::ExcludeFromCapture}));
    EXPECT_EQ(capture_status(state), (CaptureStatus{22631, CaptureMode::Excluded}));
    EXPECT_TRUE(app.prompter.visible);
}

TEST_F(CaptureTest, FailedClearIsOnlyAWarning) {
    CaptureProtectionState state({22631, CaptureMode::None});
    // Only the clearing step fails. The affinity applied after it succeeds, so the stored mode is
    // still Excluded.
    affinity.failures[DisplayAffinity::None] = "clear broke";
    ASSERT_TRUE(set_prompter_visible(app, state, true, platform).ok());
    EXPECT_EQ(capture_status(state).mode, CaptureMode::Excluded);
    EXPECT_TRUE(app.prompter.visible);
    EXPECT_EQ(log.summary(),
              (std::vector<std::string>{
                  "WARN app_lib::capture clearing capture affinity before re-apply failed: clear broke",
                  "INFO app_lib::capture capture protection applied: mode=Excluded os_build=22631"}));
}

TEST_F(CaptureTest, UnprotectedPrompterIsStillShownAndHidingKeepsTheStatus) {
    CaptureProtectionState state({22631, CaptureMode::Excluded});
    affinity.failures[DisplayAffinity::ExcludeFromCapture] = "not supported";
    // A refused affinity does not keep the prompter from showing; the stored mode tells the user
    // interface that it is unprotected.
    ASSERT_TRUE(set_prompter_visible(app, state, true, platform).ok());
    EXPECT_TRUE(app.prompter.visible);
    EXPECT_EQ(to_json(capture_status(state)).dump(), R"({"osBuild":22631,"mode":"none"})");

    // Both are reset so that any affinity call made while hiding would be seen, and would succeed.
    affinity.calls.clear();
    affinity.failures.clear();
    ASSERT_TRUE(set_prompter_visible(app, state, false, platform).ok());
    EXPECT_FALSE(app.prompter.visible);
    EXPECT_TRUE(affinity.calls.empty());
    // Still None although the refusal has been lifted: hiding does not work out the protection
    // again.
    EXPECT_EQ(capture_status(state).mode, CaptureMode::None);
}

TEST_F(CaptureTest, ShowOrHideFailureGivesFixedSentence) {
    CaptureProtectionState state({22631, CaptureMode::Excluded});
    for (bool visible : {true, false}) {
        LogCapture local;
        app.prompter.fail = {{visible ? "show" : "hide", "window is gone"}};
        Status s = set_prompter_visible(app, state, visible, platform);
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error(), "Could not change prompter visibility");
        auto summary = local.summary();
        ASSERT_FALSE(summary.empty());
        // Only the last line is compared, because a showing can log its protection result before
        // the window operation fails.
        EXPECT_EQ(summary.back(), std::string("ERROR app_lib set prompter visible=") + (visible ? "true" : "false") +
                                      " failed: window is gone");
    }
}

// The window is looked up first, so a closed prompter causes no affinity call and no log line.
TEST_F(CaptureTest, MissingPrompterRefusesBothWindowCommands) {
    CaptureProtectionState state({22631, CaptureMode::Excluded});
    app.prompter_open = false;
    EXPECT_EQ(set_prompter_visible(app, state, true, platform).error(), "Prompter window is not open");
    EXPECT_EQ(pin_prompter_top_center(app).error(), "Prompter window is not open");
    EXPECT_TRUE(affinity.calls.empty());
    EXPECT_TRUE(log.lines().empty());
}

// ---- the commands through the dispatcher ------------------------------------------------

TEST_F(CaptureTest, CommandsAreRegisteredWithTheirStateAndArguments) {
    Dispatcher d;
    ASSERT_TRUE(register_capture_commands(d, platform).ok());
    // The state is managed after the commands are registered, which works because it is looked up
    // when a command is invoked.
    auto state = std::make_shared<CaptureProtectionState>(CaptureStatus{19040, CaptureMode::BlackBox});
    app.registry.manage(state);

    // The callback writes to a local by reference. That is sound here because FakeApp runs posted
    // work at once, so the reply arrives before call returns.
    auto call = [&](const std::string& name, const std::string& args) {
        CommandReply out;
        bool known = d.invoke_handler(app, {name, nlohmann::json::parse(args), [&](CommandReply r) { out = r; }});
        EXPECT_TRUE(known) << name;
        return out.json;
    };
    // The start-up status until a showing replaces it.
    EXPECT_EQ(call("capture_status", "{}"), R"({"osBuild":19040,"mode":"blackBox"})");
    // The string "true" is not converted to a boolean, and the refused call must not show the
    // prompter.
    EXPECT_EQ(call("set_prompter_visible", R"({"visible":"true"})"),
              R"("invalid args `visible` for command `set_prompter_visible`: invalid type: string \"true\", expected a boolean")");
    // A command without a result replies with null. The showing reads build 22631 from the
    // fixture, which is what the next status reports.
    EXPECT_EQ(call("set_prompter_visible", R"({"visible":true})"), "null");
    EXPECT_EQ(call("capture_status", "{}"), R"({"osBuild":22631,"mode":"excluded"})");
    EXPECT_EQ(call("pin_prompter_top_center", "{}"), "null");
    EXPECT_EQ(app.prompter.moves.size(), 1u);
}

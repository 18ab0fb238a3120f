// The bounded JSON reader: the same values as nlohmann's own parser, key
// order and repeated keys included, and objects of any size read in time
// that grows with their keys, not with their square.
#include "lib/json_input.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

using app::parse_bounded;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

TEST(BoundedJson, ReadsWhatTheLibraryReads) {
    const char* texts[] = {
        "{}",
        "[]",
        "0",
        "\"text\"",
        "null",
        R"({"script":"Hi\n","settings":{"speedPxPerSec":12.5,"floatingX":null},"notes":""})",
        R"({"z":1,"a":2,"m":{"y":[1,{"b":true,"a":false}],"x":{}}})",
        R"([{"a":1},{"a":2},[[],{}],-3,1.5e300,18446744073709551615,"\u00e9\ud83d\ude00"])",
        // Repeated keys: the first place, the last value.
        R"({"a":1,"b":2,"a":{"deep":[3]},"c":4,"a":5})",
        R"({"o":{"k":1,"k":2},"o":{"k":3}})",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        auto ordered = parse_bounded<ordered_json>(text);
        ASSERT_TRUE(ordered.value) << ordered.error;
        EXPECT_EQ(ordered.value->dump(), ordered_json::parse(text).dump());
        auto plain = parse_bounded<json>(text);
        ASSERT_TRUE(plain.value) << plain.error;
        EXPECT_EQ(plain.value->dump(), json::parse(text).dump());
    }
    EXPECT_EQ(parse_bounded<ordered_json>(R"({"a":1,"b":2,"a":3})").value->dump(), R"({"a":3,"b":2})");
}

TEST(BoundedJson, RefusesWhatTheLibraryRefusesAndWhatNestsTooDeep) {
    const char* broken[] = {"", "{", "{\"a\":}", "[1,]", "{\"a\" 1}", "{} x", "\"\xc3\x28\""};
    for (const char* text : broken) {
        SCOPED_TRACE(text);
        auto r = parse_bounded<ordered_json>(text);
        EXPECT_FALSE(r.value);
        EXPECT_FALSE(r.too_deep);
        EXPECT_FALSE(r.error.empty());
    }
    const std::string deep = std::string(129, '[') + std::string(129, ']');
    auto r = parse_bounded<ordered_json>(deep);
    EXPECT_FALSE(r.value);
    EXPECT_TRUE(r.too_deep);
    EXPECT_EQ(r.error, "nested deeper than 128 levels");
    EXPECT_TRUE(parse_bounded<ordered_json>(deep.substr(1, 256)).value);
}

// The most keys the page store's 16 MiB admit, in one object. Read key by key
// against all keys before, that is some 10^12 comparisons: the program would
// never finish starting. This is no performance figure (bench/store_bench.cpp
// gives those); the limit is a guard far above what a linear read takes, so
// that a regression fails instead of hanging the run.
TEST(BoundedJson, AnObjectOfMillionsOfKeysIsRead) {
    std::string text = "{";
    size_t keys = 0;
    while (text.size() < 16u * 1024 * 1024 - 32) {
        if (keys) text += ',';
        text += "\"k" + std::to_string(keys++) + "\":0";
    }
    text += ",\"k0\":1}";  // one repeat, which must find the first
    ASSERT_GT(keys, 1000000u);

    // In a child process, so a read that never ends can be stopped.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto r = parse_bounded<ordered_json>(text);
        const bool ok = r.value && r.value->size() == keys && (*r.value)["k0"] == 1 &&
                        r.value->begin().key() == "k0" && (--r.value->end()).key() == "k" + std::to_string(keys - 1);
        ::_exit(ok ? 0 : 1);
    }
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int status = 0;
    pid_t done = 0;
    while ((done = ::waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (done == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        FAIL() << "reading " << keys << " keys did not end within a minute";
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the object read back wrong";
}

}  // namespace

// Reading page messages from outside text: every field checked, nesting
// bounded, lone surrogates repaired, and a reply id found wherever one can be.
#include "shell/page_message.h"

#include <string>

#include <gtest/gtest.h>

#include "lib/log.h"
#include "lib/json_input.h"
#include "support/log_capture.h"

namespace {

using app::shell::find_reply_id;
using app::kMaxJsonDepth;
using app::nesting_depth;
using app::parse_bounded;
using app::shell::read_page_log_args;
using app::shell::read_page_message;
using app::repair_lone_surrogates;
using nlohmann::json;

// Empty arrays nested to the given depth: 3 gives [[[]]]. For 0 it is an empty string, which is
// not JSON.
std::string nested_args(int levels) {
    return std::string(size_t(levels), '[') + std::string(size_t(levels), ']');
}

TEST(PageMessage, EveryFieldIsCheckedAndEveryRefusalFindsItsReplyId) {
    struct Case {
        std::string text;
        bool handled;
        long long reply_id;   // the message's id when handled; else where the refusal goes (0: dropped)
        std::string problem;  // part of the refusal text; empty when handled
    };
    // The message object and its args count as two levels, so nested_args(126) reaches 128 and
    // passes, while 127 makes 129 and is refused. The largest id accepted is 2^53 - 1, the end of
    // the range in which a JavaScript number holds whole numbers exactly; one more is refused with
    // no reply id.
    const Case cases[] = {
        {R"({"id":3,"cmd":"whisper_status","args":{}})", true, 3, ""},
        {R"({"id":-2,"cmd":"dialog|confirm","args":{"message":"ok?"}})", true, -2, ""},
        {R"({"cmd":"dialog|alert"})", true, 0, ""},
        {R"({"id":4,"cmd":"whisper_status","args":null})", true, 4, ""},
        {R"({"id":9007199254740991,"cmd":"x"})", true, 9007199254740991LL, ""},
        // An id the page cannot match: nowhere to answer, so dropped.
        {R"({"id":"x","cmd":"whisper_status","args":{}})", false, 0, "`id` must be a whole number"},
        {R"({"id":1.5,"cmd":"x"})", false, 0, "`id` must be a whole number"},
        {R"({"id":9007199254740992,"cmd":"x"})", false, 0, "`id` must be a whole number"},
        {R"({"id":null,"cmd":"x"})", false, 0, "`id` must be a whole number"},
        {R"([1,2])", false, 0, "expected a map, got array"},
        {R"(not json)", false, 0, "invalid message: "},
        // A usable id gets the refusal.
        {R"({"id":5})", false, 5, "missing `cmd`"},
        {R"({"id":5,"cmd":7})", false, 5, "`cmd` must be a string, got number"},
        {R"({"id":5,"cmd":"whisper_status","args":[]})", false, 5,
         "invalid args for command `whisper_status`: expected a map, got array"},
        {R"({"id":5,"cmd":"whisper_status","args":"x"})", false, 5, "expected a map, got string"},
        {R"({"id":6,"cmd":"x","args":{)", false, 6, "invalid message: "},
        {R"({"id":6,"cmd":"x","args":{"a":"\u12"}})", false, 6, "invalid message: "},
        {R"({"id":7,"cmd":"x","args":{"a":)" + nested_args(60000) + "}}", false, 7, "nested deeper than 128 levels"},
        {R"({"id":7,"cmd":"x","args":{"a":)" + nested_args(127) + "}}", false, 7, "nested deeper than 128 levels"},
        {R"({"id":8,"cmd":"x","args":{"a":)" + nested_args(126) + "}}", true, 8, ""},
    };
    for (const Case& c : cases) {
        // Cut short because one row carries 120000 brackets.
        SCOPED_TRACE(c.text.substr(0, 120));
        auto read = read_page_message(c.text);
        ASSERT_EQ(read.message.has_value(), c.handled) << read.problem;
        if (c.handled) {
            EXPECT_EQ(read.message->id, c.reply_id);
            // args is an object even where the text had null or no args at all, so callers can
            // look up keys without checking.
            EXPECT_TRUE(read.message->args.is_object());
        } else {
            // Even where parsing failed an id can be recovered: the row cut off right after args
            // opens still answers to 6.
            EXPECT_EQ(read.reply_id, c.reply_id);
            EXPECT_NE(read.problem.find(c.problem), std::string::npos) << read.problem;
        }
    }
}

TEST(PageMessage, LoneSurrogatesArriveAsReplacementCharacters) {
    auto read = read_page_message(R"({"id":1,"cmd":"plugin:store|set","args":{"value":"a\ud800b\udc00c\ud83d\ude00"}})");
    ASSERT_TRUE(read.message) << read.problem;
    // Each lone half becomes U+FFFD, three bytes in UTF-8, and the pair d83d de00 becomes the four
    // bytes of U+1F600. The literal is split because b and c are hex digits and would be taken
    // into the escape before them.
    EXPECT_EQ(read.message->args["value"], "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\xF0\x9F\x98\x80");
}

TEST(PageMessage, RepairTouchesOnlyUnpairedSurrogateEscapesInStrings) {
    struct Case {
        std::string in, out;
        size_t replaced;
    };
    // Pairing goes left to right: in d800 d800 dc00 the first high half is followed by another
    // high half and is replaced, while the second finds its low half and stays. After an escaped
    // backslash, ud800 is plain text, so the scan has to step over escapes as units.
    const Case cases[] = {
        {R"("\ud83d\ude00")", R"("\ud83d\ude00")", 0},     // a pair
        {R"("\uD83D\uDE00")", R"("\uD83D\uDE00")", 0},     // either case
        {R"("\ud800")", R"("\ufffd")", 1},                 // high alone
        {R"("\udc00x")", R"("\ufffdx")", 1},               // low alone
        {R"("\ud800\ud800\udc00")", R"("\ufffd\ud800\udc00")", 1},
        {R"("\ude00\ud83d")", R"("\ufffd\ufffd")", 2},     // the wrong way round
        {R"("\\ud800")", R"("\\ud800")", 0},               // an escaped backslash, then text
        {R"("\"\ud800")", R"("\"\ufffd")", 1},
        {R"("\u0041\u00e9")", R"("\u0041\u00e9")", 0},
        {R"({"a\ud800":1})", R"({"a\ufffd":1})", 1},       // keys too
    };
    for (const Case& c : cases) {
        // A copy, because the repair rewrites the text in place and returns how many escapes it
        // replaced.
        std::string text = c.in;
        EXPECT_EQ(repair_lone_surrogates(text), c.replaced) << c.in;
        EXPECT_EQ(text, c.out) << c.in;
    }
}

TEST(PageMessage, ReplyIdOfTextThatDoesNotParse) {
    // The scan works on text that breaks off early and keeps track of depth and strings: in the
    // third row it passes 99 inside args and the id inside the string value, then takes 13 at the
    // top level. 0 means no reply id, so an id of 0, a fraction, a string or a number beyond the
    // exact range ends up the same.
    const std::pair<std::string, long long> cases[] = {
        {R"({"id":12,"cmd":)", 12},
        {R"(  { "id" : -3 , "cmd")", -3},
        {R"({"cmd":"x","args":{"id":99,"s":"},{\"id\":98"},"id":13,)", 13},  // only the top level counts
        {R"({"cmd":"x","args":{)", 0},
        {R"({"id":1.5,)", 0},
        {R"({"id":"7",)", 0},
        {R"({"id":0,)", 0},
        {R"({"id":99999999999999999,)", 0},
        {R"([{"id":4}])", 0},
        {"", 0},
    };
    for (const auto& [text, id] : cases) EXPECT_EQ(find_reply_id(text), id) << text;
}

TEST(PageMessage, NestingIsBoundedWithoutRecursion) {
    // Deep enough that anything recursive would run out of stack.
    const std::string deep = nested_args(1000000);
    auto parsed = parse_bounded<json>(deep);
    EXPECT_FALSE(parsed.value);
    EXPECT_TRUE(parsed.too_deep);

    auto at_bound = parse_bounded<json>(nested_args(kMaxJsonDepth));
    ASSERT_TRUE(at_bound.value) << at_bound.error;
    EXPECT_EQ(nesting_depth(*at_bound.value), kMaxJsonDepth);
    // Object, array, object, empty array: four. Empty containers count as a level, a scalar counts
    // as none, and the deepest branch decides.
    EXPECT_EQ(nesting_depth(json::parse(R"({"a":[1,{"b":[]}],"c":{}})")), 4);
    EXPECT_EQ(nesting_depth(json(5)), 0);
    // With a limit of 10 the count stops at 11, enough to show that the limit was passed without
    // giving the full depth.
    EXPECT_EQ(nesting_depth(*at_bound.value, 10), 11);

    auto broken = parse_bounded<json>("{\"a\":");
    EXPECT_FALSE(broken.value);
    EXPECT_FALSE(broken.too_deep);
    // Bad syntax is told apart from excess depth by too_deep staying false. The text begins at
    // "parse error", without the bracketed exception name the JSON library puts first.
    EXPECT_EQ(broken.error.rfind("parse error", 0), 0u) << broken.error;
}

// A location passed empty is still a location: the target is "webview::".
TEST(PageMessage, PageLogArguments) {
    app::test_support::LogCapture capture;
    struct Case {
        json args;
        std::string target;  // of the line written; empty: refused
        std::string refusal;
    };
    const Case cases[] = {
        {{{"level", 4}, {"message", "m"}, {"location", "app://localhost/assets/x.js:1:2"}}, "webview::app://localhost/assets/x.js:1:2", ""},
        {{{"level", 4}, {"message", "m"}, {"location", ""}}, "webview::", ""},
        {{{"level", 4}, {"message", "m"}}, "webview", ""},
        {{{"level", 4}, {"message", "m"}, {"location", nullptr}}, "webview", ""},
        {{{"message", "m"}}, "webview", ""},  // info when no level is given
        {{{"level", "warn"}, {"message", "m"}}, "", "invalid args `level` for command `log`: invalid type: string \"warn\""},
        {{{"level", 4}}, "", "invalid args `message` for command `log`: command log missing required key message"},
        {{{"level", 4}, {"message", 5}}, "", "invalid args `message` for command `log`: invalid type: integer `5`"},
        {{{"level", 4}, {"message", "m"}, {"location", 1}}, "", "invalid args `location` for command `log`"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.dump());
        // The capture keeps lines from earlier cases, so the count is taken before the call and
        // exactly one more is expected after.
        const size_t before = capture.lines().size();
        auto call = read_page_log_args(c.args);
        if (c.target.empty()) {
            ASSERT_FALSE(call.ok());
            EXPECT_EQ(call.error().rfind(c.refusal, 0), 0u) << call.error();
            continue;
        }
        ASSERT_TRUE(call.ok()) << call.error();
        // Branches on whether a location was given, not on whether it has text; testing for
        // emptiness would turn webview:: into webview.
        if (call->location) app::log::log_page_record(call->level, call->message, *call->location);
        else app::log::log_page_record(call->level, call->message);
        auto lines = capture.lines();
        ASSERT_EQ(lines.size(), before + 1);
        EXPECT_EQ(lines.back()["target"], c.target);
    }
}

}  // namespace

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/service_urls.h"

using namespace app;

struct OriginCase {
    const char* name;
    const char* value;
    // Picks the family: true takes ws and wss, false http and https, so an https address on
    // loopback is still refused when this is true.
    bool websocket;
    bool accepted;
    const char* builtin;  // when accepted: what the built-in address becomes
    const char* expected;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name instead of its raw
// bytes.
void PrintTo(const OriginCase& c, std::ostream* os) { *os << c.name; }

class OriginTest : public ::testing::TestWithParam<OriginCase> {};

TEST_P(OriginTest, AcceptsSecureAnywhereAndPlainOnlyOnLoopback) {
    const OriginCase& c = GetParam();
    auto origin = parse_service_origin(c.value, c.websocket);
    ASSERT_EQ(origin.ok(), c.accepted) << (origin.ok() ? "" : origin.error());
    if (c.accepted) {
        EXPECT_EQ(apply_service_origin(*origin, c.builtin), c.expected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Overrides, OriginTest,
    ::testing::Values(
        OriginCase{"wss_any_host", "wss://speech.example:8443", true, true,
                   "wss://api.deepgram.com/v1/listen?model=nova-3&encoding=linear16",
                   "wss://speech.example:8443/v1/listen?model=nova-3&encoding=linear16"},
        OriginCase{"ws_loopback", "ws://127.0.0.1:9000", true, true, "wss://api.deepgram.com/v1/listen?a=1",
                   "ws://127.0.0.1:9000/v1/listen?a=1"},
        OriginCase{"http_localhost", "http://localhost:8080/", false, true,
                   "https://api.anthropic.com/v1/messages", "http://localhost:8080/v1/messages"},
        OriginCase{"http_ipv6_loopback", "http://[::1]:8080", false, true, "https://x.test/a",
                   "http://[::1]:8080/a"},
        OriginCase{"https_default_port", "https://127.0.0.1", false, true, "https://x.test:444/a?b=c",
                   "https://127.0.0.1/a?b=c"},
        OriginCase{"http_remote_refused", "http://10.0.0.5:80", false, false, "", ""},
        OriginCase{"ws_remote_refused", "ws://speech.example", true, false, "", ""},
        OriginCase{"wrong_family", "https://127.0.0.1:1", true, false, "", ""},
        OriginCase{"path_refused", "https://127.0.0.1:1/v2", false, false, "", ""},
        OriginCase{"query_refused", "https://127.0.0.1:1?x=1", false, false, "", ""},
        OriginCase{"user_refused", "https://u:p@127.0.0.1:1", false, false, "", ""},
        OriginCase{"not_a_url", "127.0.0.1:9000", false, false, "", ""},
        OriginCase{"loopback_lookalike", "http://localhost.example.com", false, false, "", ""}),
    [](const ::testing::TestParamInfo<OriginCase>& info) { return std::string(info.param.name); });

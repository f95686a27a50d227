/*
 * Tests the shell bridge's parts without a running shell. It checks that call keys are fresh hex
 * texts and that only messages carrying the exact key and a well-formed command get through. It
 * also checks that the page script embeds the key, that event payloads are delivered as text, and
 * which page URIs count as the program's own. Finally it checks how the single-instance bus name
 * maps to an object path.
 */
#include "shell/bridge.hpp"

#include <gtest/gtest.h>

#include <set>

#include "json/json_io.hpp"
#include "shell/single_instance.hpp"

namespace {

// Admitted messages carry exactly this key. Refused ones differ by one digit, by one extra
// character, or by being a number.
constexpr std::string_view kKey = "00112233445566778899aabbccddeeff";

TEST(CallKey, IsThirtyTwoHexDigitsAndNewEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 4; ++i) {
    auto key = shell::make_call_key();
    ASSERT_TRUE(key);
    EXPECT_EQ(key->size(), 32u);
    EXPECT_EQ(key->find_first_not_of("0123456789abcdef"), std::string::npos) << *key;
    seen.insert(*key);
  }
  // Four keys collected into a set still number four, so no two calls gave the same key.
  EXPECT_EQ(seen.size(), 4u);
}

TEST(BridgeCall, AdmitsOnlyCallsWithTheKeyAndWellFormedParts) {
  struct Case {
    std::string message;
    std::string error;  // empty: admitted
  } cases[] = {
      {R"({"key":"00112233445566778899aabbccddeeff","cmd":"get_status","args":{}})", ""},
      {R"({"key":"00112233445566778899aabbccddeeff","cmd":"set_flavor","args":{"name":"_retail_"}})",
       ""},
      {R"({"key":"00112233445566778899aabbccddeeff","cmd":"upload_now"})", ""},
      {R"({"key":"00112233445566778899aabbccddeeff","cmd":"upload_now","args":null})", ""},
      {R"({"cmd":"get_status","args":{}})", "call refused: the call does not carry the page's key"},
      {R"({"key":"00112233445566778899aabbccddeefe","cmd":"get_status"})",
       "call refused: the call does not carry the page's key"},
      {R"({"key":"00112233445566778899aabbccddeeff0","cmd":"get_status"})",
       "call refused: the call does not carry the page's key"},
      {R"({"key":7,"cmd":"get_status"})", "call refused: the call does not carry the page's key"},
      {R"("get_status")", "call refused: not a bridge call"},
      {R"(null)", "call refused: not a bridge call"},
      {R"({"key":"00112233445566778899aabbccddeeff"})", "call refused: no command name"},
      {R"({"key":"00112233445566778899aabbccddeeff","cmd":["get_status"]})",
       "call refused: no command name"},
      {R"({"key":"00112233445566778899aabbccddeeff","cmd":"set_flavor","args":["x"]})",
       "invalid args for command set_flavor: not an object"},
  };
  // Each case either parses or fails with exactly its listed text. An absent or null "args" is
  // still admitted.
  for (const Case& c : cases) {
    auto call = shell::read_bridge_call(c.message, kKey);
    if (c.error.empty()) {
      ASSERT_TRUE(call) << c.message << ": " << call.error();
      // Even the cases without args, or with null args, must come back with an object here.
      EXPECT_TRUE(call->args.is_object()) << c.message;
    } else {
      ASSERT_FALSE(call) << c.message;
      EXPECT_EQ(call.error(), c.error) << c.message;
    }
  }
  // cases[1] is the set_flavor call, so its name and args must come through unchanged.
  auto call = shell::read_bridge_call(cases[1].message, kKey);
  EXPECT_EQ(call->name, "set_flavor");
  EXPECT_EQ(json::write_compact(call->args), R"({"name":"_retail_"})");
}

TEST(BridgeScript, CarriesTheKeyAndHandsEventsOverAsText) {
  std::string script = shell::bridge_script("__QN__", "__QN__", kKey);
  // The key is embedded as a quoted string literal, not bare.
  EXPECT_NE(script.find("\"00112233445566778899aabbccddeeff\""), std::string::npos);
  EXPECT_NE(script.find("window.top !== window.self"), std::string::npos);
  // The payload travels as a string literal, so a payload can never run as script.
  EXPECT_EQ(
      shell::event_script("__QN__", "status", R"({"a":"</script>\u2028"})"),
      R"js((function () { var b = window["__QN__"]; if (b && b.deliver) b.deliver("status", "{\"a\":\"</script>\\u2028\"}"); })();)js");
}

TEST(OwnPage, OnlyTheProgramsSchemeAndHostCount) {
  struct Case {
    std::string uri;
    bool own;
  } cases[] = {
      {"dedirizer://localhost/index.html", true},
      {"dedirizer://localhost/", true},
      {"dedirizer://localhost.evil/index.html", false},
      {"dedirizer://localhost", false},
      {"dedirizer://other/index.html", false},
      {"https://localhost/index.html", false},
      {"about:blank", false},
      {"", false},
  };
  // A match needs the exact scheme and host followed by a path. "localhost.evil" shows the host is
  // not matched as a prefix, and a URI without the slash is refused.
  for (const Case& c : cases)
    EXPECT_EQ(shell::is_own_page_uri(c.uri, "dedirizer", "localhost"), c.own) << c.uri;
}

TEST(SingleInstanceNames, FollowTheApplicationId) {
  EXPECT_EQ(shell::single_instance_bus_name(), "com.vorazida.dedirizer.SingleInstance");
  EXPECT_EQ(shell::single_instance_object_path("com.vorazida.dedirizer.SingleInstance"),
            "/com/vorazida/dedirizer/SingleInstance");
  // The dots become slashes under a leading slash, and the dash becomes an underscore.
  EXPECT_EQ(shell::single_instance_object_path("org.my-app.SingleInstance"),
            "/org/my_app/SingleInstance");
}

}  // namespace

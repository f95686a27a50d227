/*
 * Tests the registration step of the upload engine: reading a Retry-After value as whole seconds,
 * turning a raw HTTP response into an answer, and registering an install with a fake site whose
 * answer each case scripts. Each registration case runs in its own temporary home, with QN_HOME
 * and QN_SITE pointed at it and the site. The checks cover the error text, the token and install
 * left in the config, whether config.json was written, and the single request the site received.
 * The last test checks that a connection failure reaches the caller as the client's own text.
 */
#include "upload/register.hpp"

#include <gtest/gtest.h>

#include "base/build_info.hpp"
#include "support/fake_site.hpp"
#include "support/temp_dir.hpp"
#include "upload/engine.hpp"

namespace upload {
namespace {

using testing_support::FakeAnswer;
using testing_support::FakeSite;
using testing_support::ScopedEnv;
using testing_support::TempDir;

// Only decimal digits pass, with at most one leading plus and spaces or tabs around them, and the
// value must fit 64 bits: 2^64-1 passes and 2^64 gives nullopt, as do HTTP dates, fractions, signs
// alone, DEL, non-ASCII bytes and a trailing newline.
TEST(RetryAfter, WholeSecondsOnly) {
  struct Case {
    std::string value;
    std::optional<std::uint64_t> seconds;
  } cases[] = {
      {"120", 120},
      {"  120\t", 120},
      {"+120", 120},
      {"0", 0},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"1 2", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
      {"12\x7f", std::nullopt},
      {"12\xc3\xa9", std::nullopt},
      {"12\n", std::nullopt},
  };
  // Streaming the input names the failing case in the message.
  for (const auto& c : cases) EXPECT_EQ(parse_retry_after(c.value), c.seconds) << c.value;
}

TEST(ReadAnswer, PassesTransportFailuresOnAndKeepsTheStatusOfAnUnreadableBody) {
  // A transport failure is passed on as the same error text, not wrapped in an answer.
  auto failed = read_answer(base::fail("Couldn't connect to server"));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "Couldn't connect to server");

  HttpResponse broken;
  broken.status = 503;
  // Two headers differ only in case, and 7 is expected, so the first match is the one kept.
  broken.headers = {{"Retry-After", "7"}, {"retry-after", "9"}};
  broken.body = "partial";
  // With body_error set, the answer still carries the status and Retry-After, but the partial
  // bytes are dropped and the body comes back empty.
  broken.body_error = "connection reset";
  auto answer = read_answer(broken);
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer->status, 503);
  EXPECT_EQ(answer->retry_after, 7u);
  EXPECT_EQ(answer->body, "");

  HttpResponse lossy;
  lossy.status = 200;
  lossy.body =
      "a\xff"
      "b";
  // The invalid byte 0xff becomes U+FFFD, whose UTF-8 form is EF BF BD, so the body is always
  // valid UTF-8.
  EXPECT_EQ(read_answer(lossy)->body,
            "a\xef\xbf\xbd"
            "b");
}

constexpr const char* kUnusable =
    "register: unusable answer: the token holds a character that an HTTP header cannot carry";
constexpr const char* kTooLong = "register: unusable answer: the token is longer than 4096 bytes";

// Nothing in the token is escaped, so callers pass only plain characters such as 'a'.
std::string token_answer(const std::string& token) { return R"({"token":")" + token + "\"}"; }

// The config keeps "old" and "old-install" unless the answer is fully good. On success, install
// takes the answer's string, or becomes nullopt when it is missing or not a string, and unknown
// fields such as "x" are ignored.
TEST(RegisterInstall, KeepsTheTokenOnlyFromAGoodAnswer) {
  struct Case {
    FakeAnswer answer;
    std::string error;  // empty: success
    std::optional<std::string> token, install;
  } cases[] = {
      {{201, {}, R"({"token":"t1","install":"i1","x":[1]})"}, "", "t1", "i1"},
      {{200, {}, R"({"token":"t2"})"}, "", "t2", std::nullopt},
      {{200, {}, R"({"token":"t3","install":5})"}, "", "t3", std::nullopt},
      {{200, {}, R"({"token":5})"}, "register: no token in the answer", "old", "old-install"},
      {{200, {}, R"(["token"])"}, "register: no token in the answer", "old", "old-install"},
      {{200, {}, "not json"}, "register: ", "old", "old-install"},
      {{404, {}, R"({"token":"t"})"}, "register: HTTP 404", "old", "old-install"},
      // A token that no header can carry would make every later request fail before it goes.
      {{200, {}, R"({"token":"t\r\nX-Evil: 1"})"}, kUnusable, "old", "old-install"},
      {{200, {}, R"({"token":"t\n"})"}, kUnusable, "old", "old-install"},
      {{200, {}, R"({"token":"t\u0000u","install":"i"})"}, kUnusable, "old", "old-install"},
      {{201, {}, R"({"token":"t\u007f"})"}, kUnusable, "old", "old-install"},
      {{200, {}, R"({"token":"\u0001t"})"}, kUnusable, "old", "old-install"},
      // Tabs and bytes beyond ASCII go into a header as they are.
      {{200, {}, R"({"token":"t\tu\u00e9"})"}, "", "t\tu\xc3\xa9", std::nullopt},
      // A token longer than any header a site takes: 431 for ever, or no memory for the header.
      {{200, {}, token_answer(std::string(kMaxTokenBytes, 'a'))},
       "",
       std::string(kMaxTokenBytes, 'a'),
       std::nullopt},
      {{201, {}, token_answer(std::string(kMaxTokenBytes + 1, 'a'))},
       kTooLong,
       "old",
       "old-install"},
      {{200, {}, token_answer(std::string(200'000, 'a'))}, kTooLong, "old", "old-install"},
      {{200, {}, token_answer(std::string(2'000'000, 'a'))}, kTooLong, "old", "old-install"},
  };
  for (const auto& c : cases) {
    // Bodies run up to two million bytes, so the trace shows 60 bytes and the size.
    SCOPED_TRACE(c.answer.body.substr(0, 60) + ", " + std::to_string(c.answer.body.size()) +
                 " bytes");
    TempDir dir;
    // The config is saved under QN_HOME, so the check for config.json looks in this temporary
    // folder.
    ScopedEnv home("QN_HOME", dir.path().string());
    FakeSite site;
    ScopedEnv qn_site("QN_SITE", site.url());
    site.answer("/api/addon/register", c.answer);
    auto client = HttpClient::create(user_agent(), std::chrono::seconds(10));
    ASSERT_TRUE(client.ok());
    Config config;
    config.token = "old";
    config.install = "old-install";
    SaveLog saves;
    // register_install writes the new token into the config it is given.
    auto result = register_install(config, *client, saves);
    if (c.error.empty()) {
      EXPECT_TRUE(result.ok()) << result.error();
      EXPECT_EQ(load_config().value(), config);
    } else {
      ASSERT_FALSE(result.ok());
      // Only a prefix is compared, because the "not json" case appends the parser's own message
      // after "register: ".
      EXPECT_EQ(result.error().substr(0, c.error.size()), c.error);
      // A failed registration must not save a config at all.
      EXPECT_FALSE(std::filesystem::exists(dir.path() / "config.json"));
    }
    EXPECT_EQ(config.token, c.token);
    EXPECT_EQ(config.install, c.install);

    const auto requests = site.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    // The request names only this program's version, and carries no Authorization header even
    // though the config already holds a token.
    EXPECT_EQ(requests[0].body, R"({"dedirizer":")" + std::string(base::kVersion) + R"("})");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_FALSE(requests[0].header("Authorization").has_value());
  }
}

TEST(RegisterInstall, UnreachableSiteGivesTheClientsOwnText) {
  TempDir dir;
  ScopedEnv home("QN_HOME", dir.path().string());
  // Port 1 on loopback is expected to refuse the connection.
  ScopedEnv qn_site("QN_SITE", "http://127.0.0.1:1");
  auto client = HttpClient::create(user_agent(), std::chrono::seconds(10));
  Config config;
  SaveLog saves;
  auto result = register_install(config, *client, saves);
  ASSERT_FALSE(result.ok());
  // rfind at position 0 tests for a prefix: the error must not start with "register:", because the
  // client's text is passed on as is.
  EXPECT_NE(result.error().rfind("register:", 0), 0u) << result.error();
  EXPECT_FALSE(result.error().empty());
}

}  // namespace
}  // namespace upload

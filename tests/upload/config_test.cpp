#include "upload/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.hpp"

namespace upload {
namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;

constexpr const char* kDefaultFile =
    "{\n"
    "  \"game_dir\": null,\n"
    "  \"flavor\": null,\n"
    "  \"site\": null,\n"
    "  \"install\": null,\n"
    "  \"token\": null,\n"
    "  \"auctionator\": false,\n"
    "  \"paused\": false,\n"
    "  \"send_hotfix\": true\n"
    "}";

TEST(ConfigFile, DefaultRecordHasTheExactLayout) {
  auto bytes = config_to_json(Config{});
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(*bytes, kDefaultFile);
}

TEST(ConfigFile, EveryFieldSetRoundTripsWithEscapes) {
  Config config;
  config.game_dir = std::filesystem::path("/home/p/Games/World of \"Warcraft\"/");
  config.flavor = "_retail_";
  config.site = "https://example.test/x/";
  // The control characters sit in a field that no header carries: a token holding one
  // reads back as none (below).
  config.install = "inst\u00e9\n\x01-1";
  config.token = "tok\\en\t";
  config.auctionator = true;
  config.paused = true;
  config.send_hotfix = false;
  auto bytes = config_to_json(config);
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(*bytes,
            "{\n"
            "  \"game_dir\": \"/home/p/Games/World of \\\"Warcraft\\\"/\",\n"
            "  \"flavor\": \"_retail_\",\n"
            "  \"site\": \"https://example.test/x/\",\n"
            "  \"install\": \"inst\u00e9\\n\\u0001-1\",\n"
            "  \"token\": \"tok\\\\en\\t\",\n"
            "  \"auctionator\": true,\n"
            "  \"paused\": true,\n"
            "  \"send_hotfix\": false\n"
            "}");
  EXPECT_EQ(config_from_json(*bytes), config);
}

TEST(ConfigFile, GameFolderThatIsNotUtf8IsNotSaved) {
  TempDir dir;
  Config config;
  config.game_dir = std::filesystem::path("/games/\xff");
  auto saved = save_config(config, dir.path());
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), "path contains invalid UTF-8 characters");
  EXPECT_FALSE(std::filesystem::exists(dir / "config.json"));
}

TEST(ConfigFile, ReadsWhatTheFileGivesAndDefaultsTheRest) {
  Config token_only;
  token_only.token = "abc";
  Config with_dir;
  with_dir.game_dir = std::filesystem::path("/g");
  with_dir.send_hotfix = false;
  struct Case {
    const char* text;
    Config expected;
  } cases[] = {
      {R"({"token": "abc"})", token_only},
      {R"({"token": "abc", "foreign": {"a": [1, {"b": null}]}})", token_only},
      {R"({"foreign": 1, "foreign": 2, "token": "abc"})", token_only},
      // A number no double holds is skipped under a key the record does not know.
      {R"({"token": "abc", "foreign": 1e400, "more": [-1e999, {"x": 1E+400}]})", token_only},
      {" \r\n\t{\"token\":\"abc\"}\n ", token_only},
      {R"({"game_dir": "/g", "send_hotfix": false, "flavor": null})", with_dir},
      {R"({"Token": "abc"})", Config{}},
  };
  for (const auto& c : cases) EXPECT_EQ(config_from_json(c.text), c.expected) << c.text;
}

TEST(ConfigFile, AnyInvalidFileGivesTheWholeDefaultRecord) {
  const char* cases[] = {
      "",
      "   \n",
      "[]",
      "\"config\"",
      "null",
      R"({"token": "abc"}x)",
      R"({"token": "abc"} {})",
      R"({"token": "abc", "paused": null})",
      R"({"token": "abc", "paused": "yes"})",
      R"({"token": "abc", "paused": 0})",
      R"({"token": "abc", "paused": 1e400})",
      R"({"token": 1e400})",
      R"({"token": "abc", "flavor": -1e999})",
      R"({"token": 5})",
      R"({"token": "abc", "site": "a", "site": "b"})",
      R"({"token": "abc", "token": "abc"})",
      R"({"token": "abc", "foreign": })",
      "{\"token\": \"abc\", \"flavor\": \"\xff\"}",
      R"({"token": "abc", "game_dir": ["/g"]})",
      R"({"token": "abc")",
  };
  for (const char* text : cases) EXPECT_EQ(config_from_json(text), Config{}) << text;
}

// An older version, or a hand edit, may have stored such a token: kept, it would fail every
// request (before it is sent, or with 431 from the site), and no pass would ever register again.
TEST(ConfigFile, ATokenThatCannotBeUsedCountsAsNoneAndTheOtherFieldsStay) {
  Config others;
  others.game_dir = std::filesystem::path("/g");
  others.flavor = "_retail_";
  others.site = "https://site.example";
  others.install = "inst-1";
  others.auctionator = true;
  others.paused = true;
  others.send_hotfix = false;
  struct Case {
    std::string token;  // as stored
    std::optional<std::string> read;
  } cases[] = {
      {"t\x01u", std::nullopt},
      {"tok\r\nX-Evil: 1", std::nullopt},
      {"tok\n", std::nullopt},
      {std::string("t\0u", 3), std::nullopt},
      {"t\x7f", std::nullopt},
      {"\x1f", std::nullopt},
      // Tabs, blanks and bytes beyond ASCII go into a header as they are.
      {"t\tu \xc3\xa9~", "t\tu \xc3\xa9~"},
      {"", ""},
      // Longer than any header a site takes, counted in bytes.
      {std::string(kMaxTokenBytes, 'a'), std::string(kMaxTokenBytes, 'a')},
      {std::string(kMaxTokenBytes - 1, 'a') + "\xc3\xa9", std::nullopt},
      {std::string(kMaxTokenBytes + 1, 'a'), std::nullopt},
      {std::string(500'000, 'a'), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.token.substr(0, 40)) + ", " +
                 std::to_string(c.token.size()) + " bytes");
    TempDir dir;
    Config stored = others;
    stored.token = c.token;
    // The writer still writes any token, as older versions did.
    ASSERT_TRUE(save_config(stored, dir.path()).ok());
    Config expected = others;
    expected.token = c.read;
    EXPECT_EQ(load_config(dir.path()).value(), expected);
  }
  // A file that is invalid otherwise still gives the whole default record.
  EXPECT_EQ(config_from_json(R"({"token": "t\u0001", "paused": null})"), Config{});
}

// config.json holds a few KiB; a larger one is not read at all (a sparse file of a GiB would
// cost a GiB of memory on every pass). Nor is it taken for invalid: what it holds is unknown,
// the settings and the token may well be in it, so it is an error and nothing is saved over
// it. The writer never writes one: such a record would lock the program out of its own file.
TEST(ConfigFile, AFileOverTheSmallFileLimitIsAnErrorAndNeverWritten) {
  TempDir dir;
  Config config;
  config.token = "t";
  config.install = std::string(kMaxConfigBytes, 'i');
  const auto saved = save_config(config, dir.path());
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), "the record is larger than 1 MiB");
  EXPECT_FALSE(std::filesystem::exists(dir / "config.json"));

  // As an older version or a hand edit may have left it: every key valid.
  const std::string over = config_to_json(config).value();
  testing_support::write_file(dir / "config.json", over);
  const auto loaded = load_config(dir.path());
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error(), (dir / "config.json").string() + ": file too large (over 1 MiB)");
  EXPECT_EQ(testing_support::read_file(dir / "config.json"), over);

  Config small;
  small.token = "t";
  // The install key's null gives way to the id in two quotes.
  config.install = std::string(kMaxConfigBytes - config_to_json(small)->size() + 2, 'i');
  ASSERT_EQ(config_to_json(config)->size(), kMaxConfigBytes);
  ASSERT_TRUE(save_config(config, dir.path()).ok());
  EXPECT_EQ(load_config(dir.path()).value(), config);
}

// Only a missing file gives the defaults; one that is there but cannot be read is an error
// naming it (the kinds of such files: OwnFiles in engine_test.cpp).
TEST(ConfigFile, AMissingFileGivesDefaultsAndOneThatCannotBeReadAnError) {
  TempDir dir;
  EXPECT_EQ(load_config(dir.path()).value(), Config{});
  std::filesystem::create_directory(dir / "config.json");
  const auto loaded = load_config(dir.path());
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error(), (dir / "config.json").string() + ": Is a directory (os error 21)");
}

TEST(ConfigFile, SavedFileIsReadableByItsOwnerOnlyWhateverTheUmask) {
  TempDir dir;
  Config config;
  config.token = "secret";
  const mode_t old_mask = ::umask(0);
  // A left-over temporary file of this process with a wide mode must not widen the result.
  testing_support::write_file(dir / (".config.json." + std::to_string(::getpid()) + ".tmp"), "x");
  ::chmod((dir / (".config.json." + std::to_string(::getpid()) + ".tmp")).c_str(), 0666);
  auto saved = save_config(config, dir.path());
  ::umask(old_mask);
  ASSERT_TRUE(saved.ok()) << saved.error();
  struct stat info {};
  ASSERT_EQ(::stat((dir / "config.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(load_config(dir.path()).value(), config);
}

TEST(ConfigFile, DefaultFolderComesFromTheEnvironment) {
  TempDir dir;
  ScopedEnv home("QN_HOME", dir.path().string());
  Config config;
  config.flavor = "_classic_";
  ASSERT_TRUE(save_config(config).ok());
  EXPECT_TRUE(std::filesystem::exists(dir / "config.json"));
  EXPECT_EQ(load_config().value(), config);
}

TEST(SiteUrl, TakesTheFirstNonBlankSourceTrimmedAndWithoutFinalSlashes) {
  Config with_site;
  with_site.site = " https://mirror.test/base/ ";
  Config blank_site;
  blank_site.site = " \t ";
  struct Case {
    std::optional<std::string> qn_site;
    Config config;
    const char* expected;
  } cases[] = {
      {std::nullopt, Config{}, "https://vorazida.com"},
      {"  https://local.test:8080///  ", Config{}, "https://local.test:8080"},
      {" \t\n ", with_site, "https://mirror.test/base"},
      {" \t\n ", blank_site, "https://vorazida.com"},
      {"", with_site, "https://mirror.test/base"},
      {" /// ", with_site, ""},
      {"http://\xff", with_site, "https://mirror.test/base"},
      {"\u00a0\u3000http://u.test/\u2003", Config{}, "http://u.test"},
      {"http://x.test/a b", Config{}, "http://x.test/a b"},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> env;
    if (c.qn_site) env = *c.qn_site;
    EXPECT_EQ(site_url(c.config, env), c.expected) << c.qn_site.value_or("<unset>");
  }
}

TEST(SiteUrl, ReadsQnSiteFromTheEnvironment) {
  {
    ScopedEnv site("QN_SITE", "http://127.0.0.1:9/");
    EXPECT_EQ(site_url(Config{}), "http://127.0.0.1:9");
  }
  ScopedEnv unset("QN_SITE", std::nullopt);
  EXPECT_EQ(site_url(Config{}), "https://vorazida.com");
}

}  // namespace
}  // namespace upload

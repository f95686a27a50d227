/*
 * Tests how a Status record is written as JSON, and how build_status and build_unread_status fill
 * one from the upload engine and the worker's inputs. The writer is checked byte for byte: every
 * key appears in field order, empty optionals appear as null, and map keys are sorted. The
 * BuildStatus fixture makes an engine from a test environment, and each test changes its config,
 * state, queue or flavors and the StatusInputs before calling build(). Each field of the record
 * can thus be traced to where it came from.
 */
#include "app/status.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/build_info.hpp"
#include "json/json_io.hpp"
#include "support/engine_env.hpp"

namespace app {
namespace {

TEST(StatusJson, DefaultRecordHasEveryKeyInFieldOrder) {
  // A default record still writes every key: empty strings, zero counts, false flags, null for
  // each empty optional, and an empty array or object for each collection.
  EXPECT_EQ(write_status_json(Status{}),
            R"j({"version":"","site":"","game_dir":null,"flavors":[],"flavor":null,)j"
            R"j("addon_installed":false,"addon_version":null,"pack_version":null,"accounts":0,)j"
            R"j("queued":0,"refused":0,"registered":false,"install":null,"last_upload":null,)j"
            R"j("last_message":null,"totals":{},"last_counts":{},"batches_sent":0,)j"
            R"j("auctionator":false,"send_hotfix":false,"hotfix_last":null,"hotfix_message":null,)j"
            R"j("paused":false,"autostart":false,"busy":null,"retry_in":null,"errors":[],)j"
            R"j("update":null,"settings_unknown":false,"history_unknown":false})j");
}

// A record with every optional set and every collection filled, shared by the writing, round-trip
// and copy tests.
Status full_status() {
  Status s;
  s.version = "0.2.6";
  s.site = "https://site.example";
  s.game_dir = "/games/World of Warcraft";
  s.flavors = {
      {"_retail_", "/games/World of Warcraft/_retail_", true, true, true, "1.4.0", "2024.11"},
      {"_classic_", "/games/World of Warcraft/_classic_", false, false, false, std::nullopt,
       std::nullopt},
  };
  s.flavor = "_retail_";
  s.addon_installed = true;
  s.addon_version = "1.4.0";
  s.pack_version = "2024.11";
  s.accounts = 2;
  s.queued = 3;
  s.refused = 1;
  s.registered = true;
  s.install = "inst-1";
  s.last_upload = 1700000000;
  s.last_message = "Stored 2 batches";
  // Added out of order: written in byte order ("Z" before "a").
  s.totals = {{"loot", 5}, {"kills", 18446744073709551615ull}, {"Zeta", 1}};
  s.last_counts = {{"npcs", 2}};
  s.batches_sent = 7;
  s.auctionator = true;
  s.send_hotfix = true;
  // A negative value is written with its minus sign.
  s.hotfix_last = -5;
  // The quote and the newline must come out escaped in the JSON text.
  s.hotfix_message = "Item cache \"sent\"\n";
  s.paused = true;
  s.autostart = true;
  s.busy = "Sending";
  // Zero is kept apart from no value: it is written as 0, not null.
  s.retry_in = 0;
  s.errors = {"scan error", "Register: down (trying again at the next upload)"};
  // The spaces around the version are kept as given, and the writer does not trim them.
  s.update = Update{" 0.3.0 ", "https://dl.example/x.AppImage"};
  s.settings_unknown = true;
  s.history_unknown = true;
  return s;
}

TEST(StatusJson, FullRecordIsWrittenExactly) {
  EXPECT_EQ(
      write_status_json(full_status()),
      R"j({"version":"0.2.6","site":"https://site.example","game_dir":"/games/World of Warcraft",)j"
      R"j("flavors":[{"name":"_retail_","path":"/games/World of Warcraft/_retail_",)j"
      R"j("preferred":true,"selected":true,"addon_installed":true,"addon_version":"1.4.0",)j"
      R"j("pack_version":"2024.11"},{"name":"_classic_","path":"/games/World of Warcraft/_classic_",)j"
      R"j("preferred":false,"selected":false,"addon_installed":false,"addon_version":null,)j"
      R"j("pack_version":null}],"flavor":"_retail_","addon_installed":true,)j"
      R"j("addon_version":"1.4.0","pack_version":"2024.11","accounts":2,"queued":3,"refused":1,)j"
      R"j("registered":true,"install":"inst-1","last_upload":1700000000,)j"
      R"j("last_message":"Stored 2 batches","totals":{"Zeta":1,"kills":18446744073709551615,)j"
      R"j("loot":5},"last_counts":{"npcs":2},"batches_sent":7,"auctionator":true,)j"
      R"j("send_hotfix":true,"hotfix_last":-5,"hotfix_message":"Item cache \"sent\"\n",)j"
      R"j("paused":true,"autostart":true,"busy":"Sending","retry_in":0,)j"
      R"j("errors":["scan error","Register: down (trying again at the next upload)"],)j"
      R"j("update":{"version":" 0.3.0 ","url":"https://dl.example/x.AppImage"},)j"
      R"j("settings_unknown":true,"history_unknown":true})j");
}

TEST(StatusJson, IsValidJsonThatReadsBackToTheSameValues) {
  const std::string text = write_status_json(full_status());
  auto value = json::read_json(text);
  ASSERT_TRUE(value.ok()) << value.error();
  // retry_in was 0, so reading it back as an unsigned number shows it was written as a number and
  // not as null.
  EXPECT_EQ(value->find("retry_in")->as_unsigned(), 0u);
  EXPECT_EQ(value->find("update")->find("version")->as_string(), " 0.3.0 ");
  EXPECT_TRUE(value->find("busy")->is_string());
}

TEST(CopiedStatus, IsAnIndependentCopy) {
  Status original = full_status();
  // Copying a Status also copies its vectors and the optional Update, so the edits to the copy
  // below leave the original as it was.
  Status copy = original;
  EXPECT_EQ(copy, original);
  copy.flavors[0].name = "changed";
  copy.errors.push_back("more");
  copy.update->url = "other";
  EXPECT_EQ(original.flavors[0].name, "_retail_");
  EXPECT_EQ(original.errors.size(), 2u);
  EXPECT_EQ(original.update->url, "https://dl.example/x.AppImage");
}

class BuildStatus : public ::testing::Test {
 protected:
  // engine is an object of the fixture's own, built from env.engine(); tests change its fields
  // directly before build().
  BuildStatus() : engine(env.engine()) {}

  Status build() { return build_status(engine, inputs); }

  // The site is given with a trailing slash, and the built record shows it without one.
  testing_support::EngineEnv env{"https://site.example/"};
  upload::Engine engine;
  StatusInputs inputs;
};

// A preferred flavor is also marked as having the addon, at version 1.0. The top-level addon
// fields of a built status then show which flavor was selected.
game::Flavor flavor(std::string name, std::filesystem::path path, bool preferred) {
  game::Flavor f;
  f.name = std::move(name);
  f.path = std::move(path);
  f.preferred = preferred;
  f.addon_installed = preferred;
  if (preferred) f.addon_version = "1.0";
  return f;
}

TEST_F(BuildStatus, WithoutAGameFolderEveryFlavorFieldIsEmpty) {
  // With no game folder, no flavors and no account files, every field that comes from the game
  // search is empty or zero.
  engine.game_dir.reset();
  engine.flavors.clear();
  engine.account_files.clear();
  const Status s = build();
  EXPECT_EQ(s.version, base::kVersion);
  EXPECT_EQ(s.site, "https://site.example");  // site_url, computed at every build
  EXPECT_FALSE(s.game_dir.has_value());
  EXPECT_TRUE(s.flavors.empty());
  EXPECT_FALSE(s.flavor.has_value());
  EXPECT_FALSE(s.addon_installed);
  EXPECT_FALSE(s.addon_version.has_value());
  EXPECT_FALSE(s.pack_version.has_value());
  EXPECT_EQ(s.accounts, 0u);
  EXPECT_FALSE(s.busy.has_value());
  EXPECT_FALSE(s.retry_in.has_value());
  EXPECT_FALSE(s.update.has_value());
}

TEST_F(BuildStatus, TheFallbackPickDecidesWhichFlavorIsSelected) {
  engine.flavors = {flavor("_classic_", "/g/_classic_", false),
                    flavor("_retail_", "/g/_retail_", true), flavor("_ptr_", "/g/_ptr_", true)};
  // A configured flavor that is not among those found is passed over, and the first preferred
  // flavor is taken. _ptr_ is also preferred but comes later.
  engine.config.flavor = "_nonexistent_";
  const Status s = build();
  ASSERT_EQ(s.flavors.size(), 3u);
  EXPECT_EQ(s.flavor, "_retail_");  // the first preferred one
  EXPECT_FALSE(s.flavors[0].selected);
  EXPECT_TRUE(s.flavors[1].selected);
  EXPECT_FALSE(s.flavors[2].selected);
  EXPECT_TRUE(s.addon_installed);
  EXPECT_EQ(s.addon_version, "1.0");

  // A configured flavor that exists wins even though it is not preferred. The top-level addon
  // fields follow it, and _classic_ has no addon here.
  engine.config.flavor = "_classic_";
  const Status picked = build();
  EXPECT_EQ(picked.flavor, "_classic_");
  EXPECT_TRUE(picked.flavors[0].selected);
  EXPECT_FALSE(picked.flavors[1].selected);
  EXPECT_FALSE(picked.addon_installed);
  EXPECT_FALSE(picked.addon_version.has_value());
}

TEST_F(BuildStatus, PathsThatAreNotUtf8ShowReplacementCharacters) {
  // The stray byte makes the path invalid UTF-8, and in the shown text it becomes the replacement
  // character's three bytes.
  engine.game_dir = std::filesystem::path("/games/W\xffW");
  engine.flavors = {flavor("_retail_", "/games/W\xffW/_retail_", true)};
  const Status s = build();
  EXPECT_EQ(s.game_dir, "/games/W\xEF\xBF\xBDW");
  EXPECT_EQ(s.flavors[0].path, "/games/W\xEF\xBF\xBDW/_retail_");
}

TEST_F(BuildStatus, RetryInCountsWholeSecondsDownToZeroWhileDue) {
  const MonoTime now = MonoTime{} + std::chrono::hours(5);
  inputs.now = now;
  struct Case {
    std::optional<MonoClock::duration> from_now;
    std::optional<std::uint64_t> shown;
  };
  // Whole seconds are rounded down: 2999 ms shows 2 and 999 ms shows 0. A time that has already
  // passed shows 0 rather than a negative count, and no retry time shows no value.
  const Case cases[] = {
      {std::nullopt, std::nullopt},          {std::chrono::milliseconds(30'000), 30},
      {std::chrono::milliseconds(2'999), 2}, {std::chrono::milliseconds(999), 0},
      {MonoClock::duration::zero(), 0},      {-std::chrono::seconds(5), 0},
  };
  for (const auto& c : cases) {
    // Each row sets retry_at to now plus its offset, or clears it.
    inputs.retry_at = c.from_now ? std::optional<MonoTime>(now + *c.from_now) : std::nullopt;
    EXPECT_EQ(build().retry_in, c.shown)
        << (c.from_now ? std::to_string(c.from_now->count()) : std::string("none"));
  }
}

TEST_F(BuildStatus, CopiesTheEngineAndTheWorkersFields) {
  engine.scan_errors = {"scan 1", "scan 2"};
  const std::vector<std::string> startup = {"Register: x (trying again at the next upload)"};
  const std::optional<Update> offer = Update{"0.9.0", "https://u"};
  // startup_errors and offer point at the worker's own values, and the record gets what they point
  // to.
  inputs.startup_errors = &startup;
  inputs.offer = &offer;
  inputs.busy = "Reading";
  inputs.autostart = true;
  // With a token set, the record shows registered; the install is shown as it stands.
  engine.config.token = "t";
  engine.config.install = "i";
  engine.config.paused = true;
  engine.config.auctionator = true;
  engine.config.send_hotfix = false;
  // One bad batch and one queued entry give refused 1 and queued 1, the sizes of state.bad and the
  // queue.
  engine.state.bad["x"] = upload::BadBatch{1, 400, "no"};
  engine.state.totals = {{"loot", 3}};
  engine.state.last_counts = {{"kills", 1}};
  engine.state.batches_sent = 9;
  engine.state.last_upload = 100;
  engine.state.last_message = "Sent 1 batch";
  engine.state.hotfix_last = 200;
  engine.state.hotfix_message = "cache";
  engine.queue["a"] = upload::Queued{"VZ", json::JsonValue::empty_object()};
  const Status s = build();
  // The scan errors come first, then the startup errors, each group in its own order.
  EXPECT_EQ(s.errors, (std::vector<std::string>{"scan 1", "scan 2", startup[0]}));
  EXPECT_EQ(s.update, offer);
  EXPECT_EQ(s.busy, "Reading");
  EXPECT_TRUE(s.autostart);
  EXPECT_TRUE(s.registered);
  EXPECT_EQ(s.install, "i");
  EXPECT_TRUE(s.paused);
  EXPECT_TRUE(s.auctionator);
  EXPECT_FALSE(s.send_hotfix);
  EXPECT_EQ(s.refused, 1u);
  EXPECT_EQ(s.queued, 1u);
  EXPECT_EQ(s.totals, (std::map<std::string, std::uint64_t>{{"loot", 3}}));
  EXPECT_EQ(s.last_counts, (std::map<std::string, std::uint64_t>{{"kills", 1}}));
  EXPECT_EQ(s.batches_sent, 9u);
  EXPECT_EQ(s.last_upload, 100);
  EXPECT_EQ(s.last_message, "Sent 1 batch");
  EXPECT_EQ(s.hotfix_last, 200);
  EXPECT_EQ(s.hotfix_message, "cache");
}

// While the records cannot be read there is no engine, and no settings or history but what
// can be known without them: the record takes the settings from config.json as read alone,
// when it could be, the game that config names, and says what is not known.
TEST_F(BuildStatus, WithoutItsRecordsTheEngineShowsWhatConfigJsonAloneTellsAndNoHistory) {
  engine.flavors = {flavor("_retail_", "/g/_retail_", true),
                    flavor("_classic_", "/g/_classic_", false)};
  engine.state.last_message = "defaults";
  // A config as it would be read alone. It differs from the engine's own in flavor, install,
  // paused and send_hotfix, so each row shows whose settings the record took.
  upload::Config alone;
  alone.flavor = "_classic_";
  alone.install = "i-alone";
  alone.paused = true;
  alone.send_hotfix = false;
  struct Case {
    const char* name;
    std::optional<std::string> load_error;
    const upload::Config* config_alone;
    bool settings_unknown;
    bool history_unknown;
    std::optional<std::string> flavor;  // the pick follows whichever settings are shown
    std::optional<std::string> install;
    bool paused;
  };
  // If only state.json fails, the settings read alone from config.json are known and used, but the
  // history is not. If config.json fails, neither is known, and the default pick takes the first
  // preferred flavor.
  const Case cases[] = {
      {"records read", std::nullopt, nullptr, false, false, "_retail_", std::nullopt, false},
      // A config read alone is the worker's only while the records are unread.
      {"records read, a config alone left", std::nullopt, &alone, false, false, "_retail_",
       std::nullopt, false},
      {"state.json unread", "/q/state.json: Permission denied (os error 13)", &alone, false, true,
       "_classic_", "i-alone", true},
      {"config.json unread", "/q/config.json: Permission denied (os error 13)", nullptr, true, true,
       "_retail_", std::nullopt, false},
  };
  // The game search holds the same flavors as the engine, so the flavor picked differs only by
  // whose settings name it.
  game::GameSearch game_alone;
  game_alone.flavors = engine.flavors;
  for (const Case& c : cases) {
    inputs.config_alone = c.config_alone;
    const Status s =
        c.load_error ? build_unread_status(*c.load_error, game_alone, inputs) : build();
    EXPECT_EQ(s.settings_unknown, c.settings_unknown) << c.name;
    EXPECT_EQ(s.history_unknown, c.history_unknown) << c.name;
    EXPECT_EQ(s.flavor, c.flavor) << c.name;
    EXPECT_EQ(s.install, c.install) << c.name;
    EXPECT_EQ(s.paused, c.paused) << c.name;
    // Every row has paused and send_hotfix opposite, so this checks that both come from the same
    // settings.
    EXPECT_EQ(s.send_hotfix, !c.paused) << c.name;
    // The reason stays listed first.
    EXPECT_EQ(s.errors.empty(), !c.load_error) << c.name;
    if (c.load_error) {
      EXPECT_EQ(s.errors.front(), *c.load_error) << c.name;
    }
  }
}

}  // namespace
}  // namespace app

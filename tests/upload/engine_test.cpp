#include "upload/engine.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "base/build_info.hpp"
#include "game/flavors.hpp"
#include "hotfix/sent_rows.hpp"
#include "support/engine_env.hpp"
#include "support/fake_site.hpp"
#include "upload/queue_file.hpp"
#include "upload/state.hpp"
#include "upload/uploaded_lua.hpp"

namespace upload {
namespace {

using testing_support::EngineEnv;
using testing_support::FakeSite;
using testing_support::read_file;
using testing_support::write_file;
namespace fs = std::filesystem;

TEST(Engine, StartsFromDefaultsWithoutAnyFile) {
  EngineEnv env;
  auto built = build_engine();
  ASSERT_TRUE(built.ok()) << built.error();
  const Engine& e = *built;
  EXPECT_EQ(e.config, Config{});
  EXPECT_EQ(e.state, State{});
  EXPECT_TRUE(e.queue.empty());
  EXPECT_FALSE(e.dry_run);
  EXPECT_FALSE(e.game_dir.has_value());  // the private HOME holds no prefix
  EXPECT_TRUE(e.file_snapshots.empty());
  EXPECT_TRUE(e.cache_stamps.empty());
}

TEST(Engine, LoadsTheQueueUnchangedAndFindsTheConfiguredGame) {
  EngineEnv env;
  env.add_flavor("_retail_");
  write_file(env.qn_home() / "config.json", "{\"game_dir\": \"" + env.game().string() + "\"}");
  write_file(env.qn_home() / "state.json", R"({"uploaded": {"1-1": 5}})");
  write_file(env.qn_home() / "queue.json", R"({"batches": {"1-1": {"addon": "A", "batch": {}}}})");
  Engine e = load_engine();
  EXPECT_EQ(e.game_dir, env.game());
  ASSERT_EQ(e.flavors.size(), 1u);
  EXPECT_EQ(e.queue.size(), 1u);  // nothing here compares queue and state
  EXPECT_EQ(e.state.uploaded.size(), 1u);
}

TEST(Engine, EveryRequestCarriesTheUserAgent) {
  FakeSite site;
  EngineEnv env(site.url());
  Engine e = env.engine();
  HttpRequest request;
  request.url = site.url() + "/x";
  ASSERT_TRUE(e.client.send(request).ok());
  EXPECT_EQ(site.requests().at(0).header("User-Agent"),
            "VoviredaZazodeDedirizer/" + std::string(base::kVersion));
}

// A FIFO in the place of one of the program's own files would block its reader for ever (the
// worker with it), a link to /dev/zero would never end. Each is a file that cannot be read:
// the records fall back to their defaults, the files that are only written are replaced.
TEST(OwnFiles, AFifoOrALinkToDevZeroIsUnreadableAndNeverBlocks) {
  const auto fifo = [](const fs::path& p) { return ::mkfifo(p.c_str(), 0600) == 0; };
  const auto zero = [](const fs::path& p) {
    std::error_code ec;
    fs::create_symlink("/dev/zero", p, ec);
    return !ec;
  };
  struct Kind {
    const char* name;
    std::function<bool(const fs::path&)> make;
  } kinds[] = {{"FIFO", fifo}, {"link to /dev/zero", zero}};
  struct Case {
    const char* file;
    std::function<fs::path(EngineEnv&)> path;
    std::function<void(EngineEnv&, const fs::path&)> check;
  } cases[] = {
      {"config.json", [](EngineEnv& env) { return env.qn_home() / "config.json"; },
       [](EngineEnv&, const fs::path&) { EXPECT_EQ(load_config().value(), Config{}); }},
      {"state.json", [](EngineEnv& env) { return env.qn_home() / "state.json"; },
       [](EngineEnv&, const fs::path&) { EXPECT_EQ(load_state().value(), State{}); }},
      {"queue.json", [](EngineEnv& env) { return env.qn_home() / "queue.json"; },
       [](EngineEnv&, const fs::path&) { EXPECT_TRUE(load_queue().value().empty()); }},
      {"hotfix/<label>.bin", [](EngineEnv&) { return hotfix::sent_rows_path("_retail_/enUS"); },
       [](EngineEnv&, const fs::path&) {
         EXPECT_FALSE(hotfix::load_sent_rows("_retail_/enUS").has_value());
       }},
      {"Uploaded.lua",
       [](EngineEnv& env) {
         return game::addon_dir(env.add_flavor("_retail_")) / "Data" / "Uploaded.lua";
       },
       [](EngineEnv& env, const fs::path& path) {
         Engine e = env.engine();
         EXPECT_EQ(write_uploaded_lua(e, 1'718'003'600), std::vector<fs::path>{path});
         EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
       }},
      {"rejected/<id>.json", [](EngineEnv& env) { return env.qn_home() / "rejected" / "1-1.json"; },
       [](EngineEnv&, const fs::path& path) {
         State state;
         QueueMap queue{{"1-1", Queued{"VZ", json::JsonValue::object({})}}};
         const std::string bytes = queued_to_json(queue.at("1-1"));
         reject_batch(state, queue, "1-1", 422, "bad");
         EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
         EXPECT_EQ(read_file(path), bytes);
       }},
  };
  for (const Kind& kind : kinds) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.file) + " as a " + kind.name);
      EngineEnv env;
      const fs::path path = c.path(env);
      fs::create_directories(path.parent_path());
      ASSERT_TRUE(kind.make(path));
      c.check(env, path);
    }
  }
  // The whole engine over such files starts from the defaults.
  EngineEnv env;
  fs::create_directories(env.qn_home());
  for (const char* name : {"config.json", "state.json", "queue.json"})
    ASSERT_TRUE(fifo(env.qn_home() / name));
  const Engine e = load_engine();
  EXPECT_EQ(e.config, Config{});
  EXPECT_EQ(e.state, State{});
  EXPECT_TRUE(e.queue.empty());
}

TEST(FileStampTest, StampsWithoutATimeNeverMatch) {
  const FileStamp a{FileTime{5, 1}, 10};
  EXPECT_TRUE(a == (FileStamp{FileTime{5, 1}, 10}));
  EXPECT_FALSE(a == (FileStamp{FileTime{5, 2}, 10}));
  EXPECT_FALSE(a == (FileStamp{FileTime{5, 1}, 11}));
  EXPECT_FALSE((FileStamp{std::nullopt, 10}) == (FileStamp{std::nullopt, 10}));
}

}  // namespace
}  // namespace upload

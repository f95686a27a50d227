#include "upload/engine.hpp"

#include <gtest/gtest.h>

#include "support/engine_env.hpp"
#include "support/fake_site.hpp"
#include "upload/state.hpp"

namespace upload {
namespace {

using testing_support::EngineEnv;
using testing_support::FakeSite;
using testing_support::write_file;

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
  EXPECT_EQ(site.requests().at(0).header("User-Agent"), "VoviredaZazodeDedirizer/0.2.6");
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

#include "upload/uploaded_lua.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/build_info.hpp"
#include "base/file_read.hpp"
#include "support/engine_env.hpp"
#include "upload/atomic_file.hpp"
#include "upload/state.hpp"

namespace upload {
namespace {

using testing_support::EngineEnv;
using testing_support::read_file;
using testing_support::write_file;

constexpr std::int64_t kNow = 1'718'003'600;
const std::string kVersion(base::kVersion);

std::filesystem::path uploaded_path(const EngineEnv& env, const std::string& flavor) {
  return env.game() / flavor / "Interface" / "AddOns" / "VoviredaZazode" / "Data" / "Uploaded.lua";
}

TEST(UploadedLua, TextIsTheExactLine) {
  EXPECT_EQ(uploaded_lua_text(kNow, {"1717990000-1", "1717990500-12"}),
            "VoviredaZazode_Uploaded = { at = 1718003600, by = \"dedirizer\", companion = \"" +
                kVersion +
                "\", "
                "batches = { [\"1717990000-1\"] = true, [\"1717990500-12\"] = true } }\n");
  EXPECT_EQ(uploaded_lua_text(5, {}),
            "VoviredaZazode_Uploaded = { at = 5, by = \"dedirizer\", companion = \"" + kVersion +
                "\", batches = {} }\n");
  // Ids of any other form are never written.
  EXPECT_EQ(uploaded_lua_text(5, {"12345678-1", "123456789-1234567", "123456789-1-2", "abc"}),
            uploaded_lua_text(5, {}));
}

TEST(UploadedLua, DatedIdForm) {
  struct Case {
    const char* id;
    bool dated;
  } cases[] = {
      {"123456789-1", true},    {"12345678901-123456", true},
      {"12345678-1", false},    {"123456789012-1", false},
      {"123456789-", false},    {"123456789-1234567", false},
      {"123456789-1-2", false}, {"-1", false},
      {"12345678a-1", false},   {"+23456789-1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_dated_id(c.id), c.dated) << c.id;
}

TEST(UploadedLua, WritesOncePerFlavorAndKeepsAFreshFile) {
  EngineEnv env;
  env.add_flavor("_retail_");
  env.add_flavor("_classic_");
  env.add_flavor("_ptr_", false);
  Engine e = env.engine();
  ASSERT_EQ(e.flavors.size(), 3u);

  auto written = write_uploaded_lua(e, kNow);
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(read_file(uploaded_path(env, "_retail_")), uploaded_lua_text(kNow, {}));
  EXPECT_FALSE(std::filesystem::exists(uploaded_path(env, "_ptr_")));
  EXPECT_TRUE(std::filesystem::exists(env.qn_home() / "state.json"));

  // A minute later nothing changed: both files stay.
  EXPECT_TRUE(write_uploaded_lua(e, kNow + 60).empty());
  // Just under 12 hours: still fresh; at 12 hours: rewritten with the new time.
  EXPECT_TRUE(write_uploaded_lua(e, kNow + kFreshFor - 1).empty());
  EXPECT_EQ(write_uploaded_lua(e, kNow + kFreshFor).size(), 2u);
  EXPECT_EQ(read_file(uploaded_path(env, "_classic_")), uploaded_lua_text(kNow + kFreshFor, {}));

  // Each flavor's file is judged on its own: only the missing one is written.
  std::filesystem::remove(uploaded_path(env, "_classic_"));
  EXPECT_EQ(write_uploaded_lua(e, kNow + kFreshFor + 60),
            std::vector<std::filesystem::path>{uploaded_path(env, "_classic_")});

  // A new uploaded id rewrites at once.
  e.state.uploaded["1718000000-1"] = kNow;
  EXPECT_EQ(write_uploaded_lua(e, kNow + kFreshFor + 1).size(), 2u);
  EXPECT_NE(read_file(uploaded_path(env, "_retail_")).find("[\"1718000000-1\"] = true"),
            std::string::npos);
}

TEST(UploadedLua, ExistingFilesThatAreNotCurrentAreRewritten) {
  const std::string tail = ", batches = {} }\n";
  struct Case {
    std::string text;
    bool kept;
  } cases[] = {
      {uploaded_lua_text(kNow - 10, {}), true},
      {"VoviredaZazode_Uploaded = { at = " + std::to_string(kNow - 10) +
           ", by = \"dedirizer\", companion = \"" + kVersion + "-other\"" + tail,
       false},
      {"VoviredaZazode_Uploaded = { at = " + std::to_string(kNow - 10) +
           ", by = \"other\", companion = \"" + kVersion + "\"" + tail,
       false},
      {"VoviredaZazode_Uploaded = { at = " + std::to_string(kNow + 10) +
           ", by = \"dedirizer\", companion = \"" + kVersion + "\"" + tail,
       false},
      {"VoviredaZazode_Uploaded = { at = \"" + std::to_string(kNow) +
           "\", by = \"dedirizer\", companion = \"" + kVersion + "\"" + tail,
       false},
      {"VoviredaZazode_Uploaded = { at = " + std::to_string(kNow - 10) +
           ".9, by = \"dedirizer\", companion = \"" + kVersion + "\"" + tail,
       true},
      // The version is read from the key the line itself writes, not from "dedirizer".
      {"VoviredaZazode_Uploaded = { at = " + std::to_string(kNow - 10) +
           ", by = \"dedirizer\", dedirizer = \"" + kVersion + "\"" + tail,
       false},
      // A missing "by" counts as the empty text.
      {"VoviredaZazode_Uploaded = { at = " + std::to_string(kNow - 10) + ", companion = \"" +
           kVersion + "\"" + tail,
       false},
      // Times far outside the 64-bit range clamp instead of wrapping into the fresh window.
      {"VoviredaZazode_Uploaded = { at = 18446744073709551615, by = \"dedirizer\", "
       "companion = \"" +
           kVersion + "\"" + tail,
       false},
      {"VoviredaZazode_Uploaded = { at = 1e300, by = \"dedirizer\", companion = \"" + kVersion +
           "\"" + tail,
       false},
      {"VoviredaZazode_Uploaded = { at = -9223372036854775808, by = \"dedirizer\", "
       "companion = \"" +
           kVersion + "\"" + tail,
       false},
      {"VoviredaZazode_Uploaded = { at = -1e300, by = \"dedirizer\", companion = \"" + kVersion +
           "\"" + tail,
       false},
      {"VoviredaZazode_Uploaded = 5\n", false},
      {"VoviredaZazode_Uploaded = { at = \n", false},
      {"\xff\xfe", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EngineEnv env;
    env.add_flavor("_retail_");
    Engine e = env.engine();
    write_file(uploaded_path(env, "_retail_"), c.text);
    const auto written = write_uploaded_lua(e, kNow);
    EXPECT_EQ(written.empty(), c.kept) << c.text;
    if (!c.kept) {
      EXPECT_EQ(read_file(uploaded_path(env, "_retail_")), uploaded_lua_text(kNow, {}));
    }
  }
}

// A current file followed by zero bytes up to its size (sparse, so it costs no disk): at the
// limit it is read and kept, one byte over it counts as unreadable and is written anew. The
// limit is 1 MiB, or what the writer writes at most for the ids it may list: 45,000 uploaded
// ids (a few months of play) take more than 1 MiB.
TEST(UploadedLua, AnExistingFileIsReadUpToTheLongestItsWriterWritesForTheIds) {
  EXPECT_EQ(uploaded_lua_read_limit(0), base::kMaxSmallFileBytes);
  EXPECT_EQ(uploaded_lua_read_limit(1'000'000),
            uploaded_lua_text(std::numeric_limits<std::int64_t>::min(), {}).size() +
                1'000'000 * std::string(", [\"12345678901-123456\"] = true").size());
  for (const std::size_t count : {std::size_t{0}, std::size_t{45'000}}) {
    EngineEnv env;
    env.add_flavor("_retail_");
    Engine e = env.engine();
    std::set<std::string> ids;
    for (std::size_t i = 0; i < count; ++i) ids.insert("1718000000-" + std::to_string(i));
    for (const std::string& id : ids) e.state.uploaded[id] = kNow - 100;
    const std::string current = uploaded_lua_text(kNow - 10, ids);
    const std::uint64_t limit = uploaded_lua_read_limit(count);
    ASSERT_GE(limit, current.size()) << count;
    for (const std::uint64_t size : {std::uint64_t{current.size()}, limit, limit + 1}) {
      const std::string row = std::to_string(count) + " ids, " + std::to_string(size) + " bytes";
      const std::filesystem::path path = uploaded_path(env, "_retail_");
      write_file(path, current);
      std::filesystem::resize_file(path, size);
      const bool kept = size <= limit;
      EXPECT_EQ(write_uploaded_lua(e, kNow).empty(), kept) << row;
      EXPECT_EQ(std::filesystem::file_size(path), kept ? size : uploaded_lua_text(kNow, ids).size())
          << row;
    }
  }
}

TEST(UploadedLua, PrunesOldIdsThatNoFileHolds) {
  EngineEnv env;
  env.add_flavor("_retail_");
  Engine e = env.engine();
  const std::int64_t cutoff = kNow - kForgetAfter;
  e.state.uploaded = {
      {"100000000-1", cutoff - 1}, {"100000000-2", cutoff}, {"100000000-3", cutoff - 1}};
  e.state.bad = {{"100000000-4", BadBatch{cutoff - 1, 422, "no"}},
                 {"100000000-5", BadBatch{cutoff, 422, "no"}}};
  e.file_snapshots["x"].batch_ids = {"100000000-3"};

  write_uploaded_lua(e, kNow);
  EXPECT_EQ(e.state.uploaded.size(), 2u);
  EXPECT_FALSE(e.state.uploaded.contains("100000000-1"));
  EXPECT_EQ(e.state.bad.size(), 1u);
  EXPECT_TRUE(e.state.bad.contains("100000000-5"));
  // Refused ids are never listed; kept uploaded ones are.
  EXPECT_EQ(read_file(uploaded_path(env, "_retail_")),
            uploaded_lua_text(kNow, {"100000000-2", "100000000-3"}));
  // The pruned state was saved.
  EXPECT_EQ(load_state().value().uploaded, e.state.uploaded);

  // Once no snapshot holds it, the old id goes too and the file no longer lists it.
  e.file_snapshots.clear();
  EXPECT_EQ(write_uploaded_lua(e, kNow).size(), 1u);
  EXPECT_EQ(e.state.uploaded.size(), 1u);
  EXPECT_EQ(read_file(uploaded_path(env, "_retail_")), uploaded_lua_text(kNow, {"100000000-2"}));
}

// A listed saved-variables file that could not be read (for want of memory, say) may hold any
// id: none is forgotten until it is read, and none at all while a listing failed. The state
// is still saved.
TEST(UploadedLua, NoIdIsForgottenWhileWhatTheFilesHoldIsUnknown) {
  EngineEnv env;
  env.add_flavor("_retail_");
  Engine e = env.engine();
  const std::int64_t old = kNow - kForgetAfter - 1;
  e.state.uploaded = {{"100000000-1", old}};
  e.state.bad = {{"100000000-2", BadBatch{old, 422, "no"}}};
  e.account_files = {{env.game() / "a.lua", std::nullopt}, {env.game() / "b.lua", std::nullopt}};
  e.file_snapshots[env.game() / "a.lua"].batch_ids = {"100000000-9"};

  write_uploaded_lua(e, kNow);
  EXPECT_EQ(e.state.uploaded.size(), 1u);
  EXPECT_EQ(e.state.bad.size(), 1u);
  EXPECT_EQ(load_state().value().uploaded, e.state.uploaded);

  e.listing_error = "game: Cannot allocate memory (os error 12)";
  e.file_snapshots[env.game() / "b.lua"].batch_ids = {};
  EXPECT_TRUE(write_uploaded_lua(e, kNow + kFreshFor).empty());
  EXPECT_EQ(e.state.uploaded.size(), 1u);

  // Both read, the listing sound: the old ids go.
  e.listing_error.reset();
  write_uploaded_lua(e, kNow);
  EXPECT_TRUE(e.state.uploaded.empty());
  EXPECT_TRUE(e.state.bad.empty());
}

TEST(UploadedLua, HeldIdsTheFileListedStayListed) {
  EngineEnv env;
  env.add_flavor("_retail_");
  Engine e = env.engine();
  e.file_snapshots["x"].batch_ids = {"200000000-1", "200000000-2"};
  write_file(
      uploaded_path(env, "_retail_"),
      "VoviredaZazode_Uploaded = { at = 1, by = \"dedirizer\", companion = \"" + kVersion +
          "\", batches = "
          "{ [\"200000000-1\"] = true, [\"200000000-2\"] = false, [\"300000000-1\"] = true } }\n");
  ASSERT_EQ(write_uploaded_lua(e, kNow).size(), 1u);
  EXPECT_EQ(read_file(uploaded_path(env, "_retail_")), uploaded_lua_text(kNow, {"200000000-1"}));
}

// A file that is there but cannot be read lists ids nobody knows: written anew without them,
// it would tell the addon to keep batches long sent. It stays as it is, and the engine's saves
// say why, until a read succeeds. A failed write is said the same way.
TEST(UploadedLua, AFileThatCannotBeReadOrWrittenStaysAndIsSaid) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
    std::string why;
  } cases[] = {
      // Reading this process's memory at address 0 fails as a broken disk would.
      {"a read that fails",
       [](const std::filesystem::path& p) { std::filesystem::create_symlink("/proc/self/mem", p); },
       "it could not be read: Input/output error (os error 5)"},
      {"a folder at its name",
       [](const std::filesystem::path& p) { std::filesystem::create_directories(p / "x"); },
       "it could not be read: Is a directory (os error 21)"},
      {"a folder that cannot be written",
       [](const std::filesystem::path& p) {
         write_file(p.parent_path() /
                        ("." + p.filename().string() + "." + upload::writer_tag() + ".tmp") / "x",
                    "a folder where the temporary file goes");
       },
       "Is a directory (os error 21)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineEnv env;
    env.add_flavor("_retail_");
    Engine e = env.engine();
    e.file_snapshots["x"].batch_ids = {"200000000-1"};
    const std::filesystem::path path = uploaded_path(env, "_retail_");
    std::filesystem::create_directories(path.parent_path());
    c.make(path);
    const auto kind = std::filesystem::symlink_status(path).type();
    EXPECT_TRUE(write_uploaded_lua(e, kNow).empty());
    EXPECT_EQ(std::filesystem::symlink_status(path).type(), kind) << "the file was replaced";
    std::map<std::filesystem::path, std::string> said = {
        {path, "Couldn't save " + path.string() + ": " + c.why}};
    EXPECT_EQ(e.saves.failures(), said);

    // Once it can be read and written, it is, and the failure is no longer said.
    std::filesystem::remove_all(path);
    std::filesystem::remove_all(path.parent_path());
    EXPECT_EQ(write_uploaded_lua(e, kNow).size(), 1u);
    EXPECT_TRUE(e.saves.failures().empty());
  }
}

TEST(UploadedLua, AnUploadedIdOfAnotherFormRewritesOnEveryCallButIsNeverWritten) {
  EngineEnv env;
  env.add_flavor("_retail_");
  Engine e = env.engine();
  e.state.uploaded = {{"12345678-1", kNow}, {"123456789-1", kNow}};
  for (std::int64_t later : {0, 60, 120}) {
    EXPECT_EQ(write_uploaded_lua(e, kNow + later).size(), 1u) << later;
    EXPECT_EQ(read_file(uploaded_path(env, "_retail_")),
              uploaded_lua_text(kNow + later, {"123456789-1"}))
        << later;
  }
}

TEST(UploadedLua, NoInstalledFlavorStillPrunesAndSaves) {
  EngineEnv env;
  Engine e = env.engine();
  e.state.uploaded = {{"1-1", 0}};
  EXPECT_TRUE(write_uploaded_lua(e, kNow).empty());
  EXPECT_TRUE(e.state.uploaded.empty());
  EXPECT_TRUE(std::filesystem::exists(env.qn_home() / "state.json"));
}

}  // namespace
}  // namespace upload

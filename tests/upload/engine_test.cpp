#include "upload/engine.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/build_info.hpp"
#include "game/flavors.hpp"
#include "hotfix/sent_rows.hpp"
#include "support/engine_env.hpp"
#include "support/fake_site.hpp"
#include "support/hostile_files.hpp"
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

// A load's success or error, without its record.
template <class T>
base::Result<void> as_void(const base::Result<T>& loaded) {
  if (!loaded.ok()) return base::fail(loaded.error());
  return {};
}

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
  auto loaded = load_engine();
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  Engine& e = *loaded;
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
// worker with it), a link to /dev/zero would never end. Neither blocks: a record there is one
// that cannot be read, which is an error, and the files that are only written are replaced.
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
  const auto refused = [](const base::Result<void>& loaded, const fs::path& path) {
    ASSERT_FALSE(loaded.ok());
    EXPECT_EQ(loaded.error(), path.string() + ": not a regular file");
  };
  struct Case {
    const char* file;
    std::function<fs::path(EngineEnv&)> path;
    std::function<void(EngineEnv&, const fs::path&)> check;
  } cases[] = {
      {"config.json", [](EngineEnv& env) { return env.qn_home() / "config.json"; },
       [&](EngineEnv&, const fs::path& path) { refused(as_void(load_config()), path); }},
      {"state.json", [](EngineEnv& env) { return env.qn_home() / "state.json"; },
       [&](EngineEnv&, const fs::path& path) { refused(as_void(load_state()), path); }},
      {"queue.json", [](EngineEnv& env) { return env.qn_home() / "queue.json"; },
       [&](EngineEnv&, const fs::path& path) { refused(as_void(load_queue()), path); }},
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
}

// Only a record that is not there takes its defaults (and one whose content is invalid: the
// record tests). One that is there but cannot be read says nothing about what it holds: it is
// the error "{path}: {the system's description}", and there is no engine over it (so nothing
// that saves can be handed defaults in its place), for its caller to stop or try again.
TEST(OwnFiles, ARecordThatIsThereButCannotBeReadIsALoadErrorAndAMissingOneDefaults) {
  using Load = std::function<base::Result<void>(const fs::path& dir)>;
  struct Record {
    const char* name;
    Load load;
    std::uint64_t limit;
    std::string too_large;
  } records[] = {
      {"config.json", [](const fs::path& d) { return as_void(load_config(d)); }, kMaxConfigBytes,
       "file too large (over 1 MiB)"},
      {"state.json", [](const fs::path& d) { return as_void(load_state(d)); }, base::kMaxFileBytes,
       "file too large (over 1 GiB)"},
      {"queue.json", [](const fs::path& d) { return as_void(load_queue(d)); }, base::kMaxFileBytes,
       "file too large (over 1 GiB)"},
  };
  struct Fault {
    const char* name;
    // Makes the fault at `file` in `dir`; false when it cannot be made here.
    std::function<bool(const fs::path& file, std::uint64_t limit)> make;
    std::optional<std::string> error;  // for config.json: "too large" takes the record's text
  } faults[] = {
      {"nothing there", [](const fs::path&, std::uint64_t) { return true; }, std::nullopt},
      {"a dangling link",
       [](const fs::path& f, std::uint64_t) {
         fs::create_symlink(f.parent_path() / "nowhere", f);
         return true;
       },
       std::nullopt},
      {"a folder", [](const fs::path& f, std::uint64_t) { return fs::create_directory(f); },
       "Is a directory (os error 21)"},
      // Reading this process's memory at address 0 fails as a broken disk would.
      {"a file whose read fails",
       [](const fs::path& f, std::uint64_t) {
         fs::create_symlink("/proc/self/mem", f);
         return true;
       },
       "Input/output error (os error 5)"},
      {"a sparse file over the limit",
       [](const fs::path& f, std::uint64_t limit) {
         write_file(f, "{}");
         fs::resize_file(f, limit + 1);
         return true;
       },
       "too large"},
  };
  for (const Record& record : records) {
    for (const Fault& fault : faults) {
      const std::string row = std::string(record.name) + ", " + fault.name;
      testing_support::TempDir dir;
      const fs::path file = dir / record.name;
      ASSERT_TRUE(fault.make(file, record.limit)) << row;
      const base::Result<void> loaded = record.load(dir.path());
      if (!fault.error) {
        EXPECT_TRUE(loaded.ok()) << row << ": " << (loaded.ok() ? "" : loaded.error());
        continue;
      }
      const std::string why = *fault.error == "too large" ? record.too_large : *fault.error;
      ASSERT_FALSE(loaded.ok()) << row;
      EXPECT_EQ(loaded.error(), file.string() + ": " + why) << row;
    }
  }

  // A file its user may not read: only root reads it anyway, so the test takes another id.
  testing_support::TempDir tmp;
  testing_support::open_to_all(tmp.path());
  const fs::path file = tmp / "state.json";
  write_file(file, R"({"batches_sent": 5})");
  ASSERT_EQ(::chmod(file.c_str(), 0), 0);
  const uid_t stranger = testing_support::stranger_uid();
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(file.c_str(), stranger, stranger), 0);
  }
  const auto denied = [&] {
    const auto loaded = load_state(tmp.path());
    return loaded.ok() ? std::string("read") : loaded.error();
  };
  const std::string expected = file.string() + ": Permission denied (os error 13)";
  EXPECT_EQ(::geteuid() == 0 ? testing_support::as_stranger(tmp.path(), denied).value() : denied(),
            expected);

  // The engine over such a record.
  EngineEnv env;
  env.add_flavor("_retail_");
  write_file(env.qn_home() / "config.json", R"({"game_dir": ")" + env.game().string() + R"("})");
  fs::create_directories(env.qn_home() / "queue.json");
  const auto e = load_engine();
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error(), (env.qn_home() / "queue.json").string() + ": Is a directory (os error 21)");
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

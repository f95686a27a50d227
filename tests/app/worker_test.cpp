#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/commands.hpp"
#include "app/worker_steps.hpp"
#include "base/build_info.hpp"
#include "base/file_read.hpp"
#include "base/text.hpp"
#include "game/accounts.hpp"
#include "json/json_io.hpp"
#include "support/auctionator_file.hpp"
#include "support/child_process.hpp"
#include "support/countdown_new.hpp"
#include "support/engine_env.hpp"
#include "support/fake_shell.hpp"
#include "support/fake_site.hpp"
#include "support/faults.hpp"
#include "support/hostile_files.hpp"
#include "support/temp_dir.hpp"
#include "upload/config.hpp"
#include "upload/send.hpp"
#include "upload/state.hpp"

namespace app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::EngineEnv;
using testing_support::FakeAnswer;
using testing_support::FakeShell;
using testing_support::FakeSite;

constexpr const char* kUpload = "/api/addon/upload";
constexpr const char* kRegister = "/api/addon/register";
constexpr const char* kLatest = "/dedirizer/latest.json";

// A monotonic clock that moves only when the worker waits: a wait with no message ready jumps
// to the next scheduled message or to the deadline, whichever comes first. Real work (file
// reads, requests to the fake site) takes no time on it.
class ScriptedClock final : public WorkerClock {
 public:
  MonoTime now() override { return now_; }

  Received wait_message(WorkerReceiver& rx, MonoTime deadline) override {
    Received got = rx.try_recv();
    if (got.status != RecvStatus::Timeout) return got;
    if (!scheduled_.empty() && scheduled_.begin()->first <= deadline) {
      auto first = scheduled_.begin();
      now_ = std::max(now_, first->first);
      got.status = RecvStatus::Message;
      got.message = std::move(first->second);
      scheduled_.erase(first);
      return got;
    }
    now_ = std::max(now_, deadline);
    return got;
  }

  // The message arrives at `at` (as if sent from another thread then).
  void schedule(MonoTime at, WorkerMessage message) { scheduled_.emplace(at, std::move(message)); }

 private:
  MonoTime now_ = MonoTime{} + 1000h;
  std::multimap<MonoTime, WorkerMessage> scheduled_;
};

std::string saved_variables(const std::vector<std::string>& ids) {
  std::string batches;
  for (const auto& id : ids) batches += "\t\t[\"" + id + "\"] = { [\"loot\"] = { 1, 2 } },\n";
  return "VoviredaZazodeDB = {\n\t[\"addon\"] = \"VZ 2.4.1\",\n\t[\"batches\"] = {\n" + batches +
         "\t},\n}\n";
}

FakeAnswer stored(const std::vector<std::string>& ids) {
  std::string list;
  for (const auto& id : ids) list += (list.empty() ? "\"" : ",\"") + id + "\"";
  return {200, {}, R"({"stored":[)" + list + "]}"};
}

// One status event as the page sees it, with the clock's time when it was sent.
struct Seen {
  double at;         // seconds since the fixture's start
  std::string busy;  // "idle" for null
  json::JsonValue status;
};

class WorkerTest : public ::testing::Test {
 protected:
  WorkerTest() : env(site.url()), state(create_app_state()) {
    state.shared->set_pause_item(PauseItem{});
    env.add_flavor("_retail_");
    site.answer_always(kLatest, {404, {{"Content-Type", "text/plain"}}, "not here"});
    start_time = clock.now();
  }

  // The engine as load_engine gives it in this world, with a token unless `register_first`.
  void start(bool register_first = false) {
    upload::Engine engine = env.engine();
    if (!register_first) engine.config.token = "tok";
    engine.config.send_hotfix = send_hotfix;
    engine.config.paused = paused;
    start_with(std::move(engine));
  }

  // The worker over `engine` as it is, through its start-up.
  void start_with(base::Result<upload::Engine> engine) {
    WorkerOptions options;
    options.clock = clock_owner;
    options.update_source = UpdateSource{site.url() + kLatest, std::chrono::milliseconds(5000)};
    worker.emplace(make_worker(std::move(engine), AppHandle{&shell, state.shared},
                               state.seed.watch_tx, state.seed.status_copy, options));
    start_up(*worker);
    collect();
  }

  double since_start() { return std::chrono::duration<double>(clock.now() - start_time).count(); }
  MonoTime at(double seconds) const {
    return start_time +
           std::chrono::duration_cast<MonoClock::duration>(std::chrono::duration<double>(seconds));
  }

  // Records the events sent since the last call, stamped with the clock's time.
  void collect() {
    const auto events = shell.events();
    for (; taken < events.size(); ++taken) {
      EXPECT_EQ(events[taken].name, "status");
      auto value = json::read_json(events[taken].payload);
      EXPECT_TRUE(value.ok()) << events[taken].payload;
      if (!value.ok()) continue;
      const json::JsonView busy = value->find("busy");
      seen.push_back(
          {since_start(), busy->is_null() ? "idle" : std::string(busy->as_string()), *value});
    }
  }

  void turn() {
    ASSERT_TRUE(run_turn(*worker, state.seed.rx));
    collect();
  }
  // Turns until the clock reads `seconds` after the start or later.
  void run_until(double seconds) {
    while (since_start() < seconds) turn();
  }
  // Delivers the message now and runs the turn that takes it.
  void post(WorkerMessage message) {
    clock.schedule(clock.now(), std::move(message));
    turn();
  }

  std::vector<std::string> busy_since(std::size_t from) const {
    std::vector<std::string> out;
    for (std::size_t i = from; i < seen.size(); ++i) out.push_back(seen[i].busy);
    return out;
  }
  std::vector<double> times_of(std::string_view busy, std::size_t from = 0) const {
    std::vector<double> out;
    for (std::size_t i = from; i < seen.size(); ++i)
      if (seen[i].busy == busy) out.push_back(seen[i].at);
    return out;
  }
  const json::JsonValue& last_status() const { return seen.back().status; }

  fs::path write_account(const std::string& account, const std::vector<std::string>& ids) {
    return env.add_saved_variables("_retail_", account, saved_variables(ids));
  }

  FakeSite site;
  EngineEnv env;
  FakeShell shell;
  std::shared_ptr<ScriptedClock> clock_owner = std::make_shared<ScriptedClock>();
  ScriptedClock& clock = *clock_owner;
  AppState state;
  std::optional<Worker> worker;
  MonoTime start_time;
  bool send_hotfix = false;
  bool paused = false;
  std::size_t taken = 0;
  std::vector<Seen> seen;
};

using Texts = std::vector<std::string>;

TEST_F(WorkerTest, StartUpReadsSendsChecksTheCacheAndTheVersionThenGoesIdle) {
  send_hotfix = true;
  write_account("A", {"1700000000-1"});
  site.answer(kUpload, stored({"1700000000-1"}));
  start();
  EXPECT_EQ(busy_since(0),
            (Texts{"Starting", "Reading", "Sending", "Checking the item cache", "idle"}));
  // The version check is the last step before the idle status.
  const auto requests = site.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front().path, kUpload);
  EXPECT_EQ(requests.back().path, kLatest);
  EXPECT_EQ(last_status().find("queued")->as_unsigned(), 0u);
  EXPECT_EQ(last_status().find("version")->as_string(), base::kVersion);
  EXPECT_EQ(last_status().find("site")->as_string(), site.url());
  // Every event sets the tray's mark and leaves the copy the page can ask for.
  EXPECT_EQ(shell.pause_marks(), std::vector<bool>(seen.size(), false));
  EXPECT_EQ(write_status_json(state.shared->copy_status()), shell.events().back().payload);
}

// Prices too big for any request are left out of every one: the status that the window
// renders says so, and why, beside the batches that went.
TEST_F(WorkerTest, PricesThatFitNoRequestAreSaidToBeLeftOutInTheStatus) {
  const fs::path saved = write_account("A", {"1700000000-1"});
  testing_support::write_file(saved.parent_path() / "Auctionator.lua",
                              testing_support::many_auctionator_prices(80'000));
  site.answer(kUpload, stored({"1700000000-1"}));
  upload::Engine engine = env.engine();
  engine.config.token = "tok";
  engine.config.auctionator = true;
  start_with(std::move(engine));
  EXPECT_EQ(last_status().find("last_message")->as_string(),
            "Sent 1 batch; Auctionator prices left out: 9.28 MB is over the request limit of "
            "7.93 MB");
  const auto uploads = site.requests(kUpload);
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].inflated.value_or("").find("auctionator"), std::string::npos);
}

// Memory running out in the item-cache step ends it as it ends the rest of a pass: the status
// shows the memory message, and the next run, with memory back, sends the cache.
TEST_F(WorkerTest, RunningOutOfMemoryInTheItemCacheShowsTheMemoryMessage) {
  send_hotfix = true;
  const fs::path sample_cache = fs::path(TEST_DATA_DIR).parent_path().parent_path().parent_path() /
                                "examples" / "sample-install" / "_classic_beta_" / "Cache" / "ADB" /
                                "enUS" / "DBCache.bin";
  testing_support::write_file(env.game() / "_retail_" / "Cache" / "ADB" / "enUS" / "DBCache.bin",
                              testing_support::read_file(sample_cache));
  // On a thread of its own, which has made no compressor yet.
  std::thread([&] {
    testing_support::CompressorFails no_memory(1000);
    start();
  }).join();
  EXPECT_EQ(last_status().find("last_message")->as_string(), upload::kNoMemoryForPass);
  EXPECT_EQ(last_status().find("hotfix_message")->as_string(), upload::kNoMemoryForPass);
  EXPECT_TRUE(site.requests("/api/addon/hotfix").empty());

  site.answer("/api/addon/hotfix", {201, {}, R"({"stored":true})"});
  post(UploadNow{});
  EXPECT_EQ(site.requests("/api/addon/hotfix").size(), 1u);
  EXPECT_EQ(last_status().find("hotfix_message")->as_string(), "Sent the item cache (1 file)");
}

TEST_F(WorkerTest, StartUpWhilePausedReadsButSendsNothing) {
  paused = true;
  send_hotfix = true;
  write_account("A", {"1700000000-1"});
  start();
  EXPECT_EQ(busy_since(0), (Texts{"Starting", "Reading", "idle"}));
  EXPECT_TRUE(site.requests(kUpload).empty());
  EXPECT_EQ(last_status().find("queued")->as_unsigned(), 1u);
  EXPECT_EQ(shell.pause_marks().back(), true);
  EXPECT_TRUE(last_status().find("paused")->as_bool());
}

TEST_F(WorkerTest, AFailedRegistrationIsListedAfterTheScanErrors) {
  site.answer(kRegister, {500, {}, ""});
  env.add_saved_variables("_retail_", "B", "VoviredaZazodeDB = {");  // cannot be read
  start(/*register_first=*/true);
  const auto listed = last_status().find("errors")->elements();
  const std::vector<json::JsonView> errors(listed.begin(), listed.end());
  ASSERT_EQ(errors.size(), 2u) << json::write_compact(last_status());
  EXPECT_NE(errors[0].as_string().find("VoviredaZazode.lua"), std::string::npos);
  EXPECT_EQ(errors[1].as_string(),
            "Register: register: HTTP 500 (trying again at the next upload)");
  EXPECT_FALSE(last_status().find("registered")->as_bool());
}

TEST_F(WorkerTest, ARegistrationAtStartUpKeepsTheToken) {
  site.answer(kRegister, {200, {}, R"({"token":"fresh","install":"i-9"})"});
  start(/*register_first=*/true);
  EXPECT_TRUE(last_status().find("registered")->as_bool());
  EXPECT_EQ(last_status().find("install")->as_string(), "i-9");
  EXPECT_TRUE(last_status().find("errors")->empty());
}

// What a desktop program or pass killed during a save left behind goes at the start. (Which
// files stay is the clean-up's own test.)
TEST_F(WorkerTest, StartUpRemovesWhatKilledProcessesLeftBehind) {
  const pid_t gone = testing_support::gone_pid();
  const fs::path dead = env.qn_home() / (".queue.json." + std::to_string(gone) + ".tmp");
  const fs::path dead_rows =
      env.qn_home() / "hotfix" /
      ("._retail__enUS.bin." + std::to_string(gone) + "-0123456789abcdef.tmp");
  for (const fs::path& path : {dead, dead_rows}) testing_support::write_file(path, "left over");
  start();
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_FALSE(fs::exists(dead_rows));
}

// Every file under `root`, relative path -> content.
std::map<std::string, std::string> files_under(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.is_regular_file())
      files[fs::relative(entry.path(), root).string()] = testing_support::read_file(entry.path());
  return files;
}

// The worker over records of which state.json could not be read at the first load, for the
// reason `why`: `prepare` makes it so, `load` builds the engine (and whatever it needs to
// run the rest; it gives the failure, if any), `mend` puts it right before the records are
// tried again, 30 s after the start. Defaults in its place would be saved over the file by the
// first read, registration or setting; so the worker goes on without its records, lists why,
// does nothing that saves, and reads them again then.
class UnreadRecordsTest : public WorkerTest {
 protected:
  struct Cause {
    std::string why;
    std::function<void(const fs::path& state_json, const std::string& content)> prepare;
    std::function<std::string(const std::function<std::string(base::Result<upload::Engine>)>& rest)>
        load;
    std::function<void(const fs::path& state_json, const std::string& content)> mend;
  };

  void check(const Cause& cause) {
    const fs::path qn = env.qn_home();
    testing_support::write_file(qn / "config.json",
                                R"({"game_dir": ")" + env.game().string() +
                                    R"(", "install": "i-1", "send_hotfix": false})");
    // An id settled a minute ago, which nothing forgets yet.
    const std::string settled = std::to_string(std::time(nullptr) - 60);
    const std::string state_json =
        R"({"uploaded": {"1600000000-1": )" + settled + R"(}, "batches_sent": 7})";
    cause.prepare(qn / "state.json", state_json);
    testing_support::write_file(
        qn / "queue.json", R"({"batches": {"1700000000-0": {"addon": "VZ 2.4.1", "batch": 1}}})");
    write_account("A", {"1700000000-1"});
    site.answer(kRegister, {200, {}, R"({"token":"fresh","install":"i-2"})"});
    site.answer(kUpload, stored({"1700000000-0", "1700000000-1"}));
    const auto before = files_under(env.root());
    const std::string expected = (qn / "state.json").string() + ": " + cause.why;

    const std::string wrong = cause.load([&](base::Result<upload::Engine> engine) {
      std::string found;
      const auto check = [&](bool ok, const std::string& what) {
        if (!ok) found += what + "\n";
      };
      check(!engine.ok() && engine.error() == expected,
            "load error " + (engine.ok() ? std::string("none") : engine.error()));
      start_with(std::move(engine));
      check(busy_since(0) == Texts{"Starting", "idle"}, "the start-up read or sent");
      const json::JsonView errors = last_status().find("errors");
      check(errors == json::JsonValue(json::JsonArray{expected}),
            "status errors " + json::write_compact(errors));

      const WorkerMessage messages[] = {SetPaused{true},
                                        SetFlavor{"_classic_"},
                                        SetAuctionator{true},
                                        SetSendHotfix{true},
                                        SetGameDir{env.root()},
                                        UploadNow{},
                                        Refresh{}};
      for (const WorkerMessage& message : messages) {
        const std::size_t from = seen.size();
        post(message);
        check(busy_since(from) == Texts{"idle"}, describe(message) + " did some work");
      }
      run_until(29);
      check(files_under(env.root()) == before, "a file was written before the records were read");
      cause.mend(qn / "state.json", state_json);

      const std::size_t from = seen.size();
      run_until(30);
      check(busy_since(from) == (Texts{"Reading", "Sending", "idle"}), "not read again at 30 s");
      check(last_status().find("errors")->empty(), "the error is still listed");
      check(last_status().find("install")->as_string() == "i-2", "not registered");
      check(last_status().find("batches_sent")->as_unsigned() == 9, "the state was not taken");
      check(last_status().find("queued")->as_unsigned() == 0, "the queue was not sent");
      const auto saved = upload::load_state();
      check(saved.ok() && saved->uploaded.size() == 3, "state.json lost an id");
      return found;
    });
    EXPECT_EQ(wrong, "");
    // The site saw the requests: only the version check came before the records.
    std::vector<std::string> paths;
    for (const auto& request : site.requests()) paths.push_back(request.path);
    EXPECT_EQ(paths, (Texts{kLatest, kRegister, kUpload}));
  }
};

// The first load runs out of memory on a large state.json; the rescan has memory enough.
TEST_F(UnreadRecordsTest,
       ThoseThatMemoryRanOutForAreReadAgainAtTheRescanAndNothingIsSavedTillThen) {
  if (testing_support::kAddressSanitizer)
    GTEST_SKIP() << testing_support::kNoMemoryLimitUnderSanitizer;
  check({base::kNoMemoryToRead,
         [](const fs::path& path, const std::string& content) {
           // The same record with 20 MiB of text under a key it does not know.
           testing_support::write_file(path, content.substr(0, content.size() - 1) +
                                                 R"(, "pad": ")" +
                                                 std::string(std::size_t{20} << 20, 'x') + "\"}");
         },
         [](const std::function<std::string(base::Result<upload::Engine>)>& rest) {
           return testing_support::with_little_memory(std::size_t{16} << 20, [&] {
             base::Result<upload::Engine> engine = upload::load_engine();
             if (!testing_support::lift_memory_limit()) return std::string("the limit stays");
             return rest(std::move(engine));
           });
         },
         [](const fs::path&, const std::string&) {}});
}

// A folder stands at state.json's name until the user takes it away.
TEST_F(UnreadRecordsTest, ThoseThatCannotBeReadAreReadAgainAtTheRescanAndNothingIsSavedTillThen) {
  check({"Is a directory (os error 21)",
         [](const fs::path& path, const std::string&) { fs::create_directories(path); },
         [](const std::function<std::string(base::Result<upload::Engine>)>& rest) {
           return rest(upload::load_engine());
         },
         [](const fs::path& path, const std::string& content) {
           fs::remove(path);
           testing_support::write_file(path, content);
         }});
}

// While a record cannot be read the window shows what can be known without it: with
// config.json readable, the game it names (watched, so a game write tries the records again)
// and its settings; without it, neither. The records are tried again every 30 s, so a file put
// right is read within a minute, not at the next ten-minute rescan; nothing is written before,
// and once they are read the flavors are watched.
TEST_F(WorkerTest, RecordsThatCannotBeReadAreTriedAgainWithinAMinuteAndThenWatched) {
  struct Case {
    const char* unread;  // made a folder until 95 s after the start
    bool game_shown;     // while it is unread
  };
  const Case cases[] = {{"config.json", false}, {"state.json", true}, {"queue.json", true}};
  const fs::path qn = env.qn_home();
  env.add_flavor("_classic_");
  const std::string config =
      R"({"game_dir": ")" + env.game().string() +
      R"(", "flavor": "_classic_", "token": "tok", "auctionator": true, "send_hotfix": false})";
  write_account("A", {"1700000000-1"});
  site.answer_always(kUpload, stored({"1700000000-1"}));
  const std::vector<fs::path> flavor_dirs = {env.game() / "_classic_" / "WTF",
                                             env.game() / "_retail_" / "WTF"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.unread);
    for (const char* name : {"config.json", "state.json", "queue.json"}) fs::remove_all(qn / name);
    testing_support::write_file(qn / "config.json", config);
    fs::remove_all(qn / c.unread);
    fs::create_directories(qn / c.unread);
    const auto before = files_under(env.root());
    worker.reset();
    seen.clear();
    taken = shell.events().size();
    start_time = clock.now();
    start_with(upload::load_engine());

    const json::JsonValue unread = last_status();
    EXPECT_EQ(unread.find("settings_unknown")->as_bool(), !c.game_shown);
    EXPECT_TRUE(unread.find("history_unknown")->as_bool());
    EXPECT_EQ(unread.find("errors")->size(), 1u) << json::write_compact(unread);
    if (c.game_shown) {
      EXPECT_EQ(unread.find("game_dir")->as_string(), env.game().string());
      EXPECT_EQ(unread.find("flavor")->as_string(), "_classic_");
      EXPECT_TRUE(unread.find("auctionator")->as_bool());
      EXPECT_EQ(worker->watched_dirs, flavor_dirs);
    } else {
      EXPECT_TRUE(unread.find("game_dir")->is_null());
      EXPECT_TRUE(unread.find("flavors")->empty());
      EXPECT_FALSE(unread.find("auctionator")->as_bool());
      EXPECT_TRUE(worker->watched_dirs.empty());
    }

    // Tried at 30, 60 and 90 s: each try shows the same, and writes and sends nothing.
    run_until(95);
    EXPECT_EQ(busy_since(0), (Texts{"Starting", "idle", "idle", "idle", "idle"}));
    EXPECT_TRUE(last_status() == unread) << json::write_compact(last_status());
    EXPECT_TRUE(files_under(env.root()) == before) << "a file was written";
    fs::remove_all(qn / c.unread);
    if (std::string_view(c.unread) == "config.json")
      testing_support::write_file(qn / "config.json", config);

    run_until(125);
    EXPECT_EQ(times_of("Reading"), std::vector<double>{120.0});
    EXPECT_EQ(busy_since(5), (Texts{"Reading", "Sending", "idle"}));
    EXPECT_FALSE(last_status().find("settings_unknown")->as_bool());
    EXPECT_FALSE(last_status().find("history_unknown")->as_bool());
    EXPECT_TRUE(last_status().find("errors")->empty()) << json::write_compact(last_status());
    EXPECT_EQ(last_status().find("game_dir")->as_string(), env.game().string());
    EXPECT_EQ(last_status().find("queued")->as_unsigned(), 0u);
    EXPECT_TRUE(worker->watcher);
    EXPECT_EQ(worker->watched_dirs, flavor_dirs);
    EXPECT_FALSE(worker->records_retry_at);
    // Read, the records are not tried again on their own.
    run_until(200);
    EXPECT_EQ(times_of("Reading"), std::vector<double>{120.0});
  }
}

// Memory running out in a pass, here for Uploaded.lua's list of many uploaded ids, ends that
// pass with the memory message instead of the worker thread; state.json loses nothing, and
// the next pass, with memory back, does it all.
TEST_F(WorkerTest, RunningOutOfMemoryInAPassEndsItWithTheMemoryMessageAndTheWorkerGoesOn) {
  if (testing_support::kAddressSanitizer)
    GTEST_SKIP() << testing_support::kNoMemoryLimitUnderSanitizer;
  write_account("A", {"1700000000-1"});
  site.answer(kUpload, stored({"1700000000-1"}));
  start();
  upload::State& state_in_memory = worker->upload_engine->state;
  const std::int64_t settled = std::time(nullptr) - 60;
  for (int i = 0; i < 300'000; ++i)
    state_in_memory.uploaded["1710000000-" + std::to_string(i)] = settled;
  const std::size_t saved_before = upload::load_state()->uploaded.size();

  const std::string wrong = testing_support::in_child(
      [] { return true; },
      [&] {
        std::string found;
        const auto check = [&](bool ok, const std::string& what) {
          if (!ok) found += what + "\n";
        };
        if (!testing_support::limit_memory(std::size_t{4} << 20)) return std::string("no limit");
        clock.schedule(clock.now(), UploadNow{});
        const bool went_on = run_turn(*worker, state.seed.rx);
        if (!testing_support::lift_memory_limit()) return std::string("the limit stays");
        collect();
        check(went_on, "the loop ended");
        check(last_status().find("last_message")->as_string() == upload::kNoMemoryForPass,
              "last message " + json::write_compact(last_status().find("last_message")));
        check(upload::load_state()->uploaded.size() >= saved_before, "state.json lost ids");

        clock.schedule(clock.now(), UploadNow{});
        run_turn(*worker, state.seed.rx);
        collect();
        check(last_status().find("last_message")->as_string() == "Nothing new to send",
              "the next pass: " + json::write_compact(last_status().find("last_message")));
        check(upload::load_state()->uploaded.size() == saved_before + 300'000,
              "the next pass saved no state");
        return found;
      });
  EXPECT_EQ(wrong, "");
}

// Memory that runs out for good at any allocation of a turn (here an "Upload now" that reads,
// sends and saves) ends that pass, never the worker thread: no handler on the way may need
// memory itself, or a second std::bad_alloc would leave the thread and end the program. The
// records on disk stay whole, and the batch is queued or uploaded.
TEST_F(WorkerTest, MemoryRunningOutForGoodAtAnyAllocationOfATurnEndsThePassNotTheWorker) {
  base::choose_utf8_check();  // as the program does at its start
  const std::string id = "1700000000-1";
  write_account("A", {id});
  site.answer_always(kUpload, stored({id}));
  start();
  upload::Engine& engine = *worker->upload_engine;
  long long n = 0;
  for (;; ++n) {
    // The batch as never sent: the scan queues it again, the pass sends it.
    engine.state.uploaded.clear();
    engine.file_snapshots.clear();
    engine.queue.clear();
    clock.schedule(clock.now(), UploadNow{});
    bool went_on = false, threw = false, failed = false;
    {
      testing_support::FailAllocation no_memory(n, /*every_after=*/true);
      try {
        went_on = run_turn(*worker, state.seed.rx);
      } catch (const std::bad_alloc&) {
        threw = true;
      }
      failed = no_memory.failed();
    }
    if (!failed) break;
    ASSERT_FALSE(threw) << "from allocation " << n << ": the worker thread would end";
    EXPECT_TRUE(went_on) << "from allocation " << n;
    // Unless memory ran out before the file was read, which holds it still.
    EXPECT_TRUE(engine.queue.contains(id) || engine.state.uploaded.contains(id) ||
                engine.file_snapshots.empty())
        << "from allocation " << n << ": the batch is lost";
    const auto saved_state = upload::load_state();
    const auto saved_queue = upload::load_queue();
    EXPECT_TRUE(saved_state.ok() && saved_queue.ok()) << "from allocation " << n;
  }
  EXPECT_GT(n, 50);
  collect();
  EXPECT_EQ(last_status().find("last_message")->as_string(), "Sent 1 batch");
}

// A save that fails (here state.json's, on a full disk, after the upload) is listed with the
// record's path and the system's reason, as a record that cannot be read is, until a save of
// that file succeeds.
TEST_F(WorkerTest, ASaveThatFailsIsListedUntilASaveOfThatFileSucceeds) {
  write_account("A", {"1700000000-1"});
  site.answer(kUpload, stored({"1700000000-1"}));
  const std::string error = "Couldn't save " + (env.qn_home() / "state.json").string() +
                            ": No space left on device (os error 28)";
  {
    testing_support::SaveFails full("state.json", ENOSPC);
    start();
    EXPECT_EQ(last_status().find("errors"), json::JsonValue(json::JsonArray{error}));
    EXPECT_EQ(site.requests(kUpload).size(), 1u);
    EXPECT_FALSE(fs::exists(env.qn_home() / "state.json"));
  }
  post(UploadNow{});
  EXPECT_TRUE(last_status().find("errors")->empty()) << json::write_compact(last_status());
  const auto saved = upload::load_state();
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->uploaded.count("1700000000-1"), 1u);
}

// A listing of an account folder that fails for want of memory says nothing about its files:
// the status lists it, and nothing is read, forgotten or saved (the uploaded id that the file
// still holds stays) until a later listing succeeds, here the periodic rescan's.
TEST_F(WorkerTest, AListingThatFailsIsListedAndNothingIsForgottenUntilOneSucceeds) {
  write_account("A", {"1600000000-1", "1700000000-2"});
  testing_support::write_file(env.qn_home() / "state.json",
                              R"({"uploaded": {"1600000000-1": 1600000100}})");
  site.answer(kUpload, stored({"1700000000-2"}));
  const fs::path accounts = env.game() / "_retail_" / "WTF" / "Account";
  const auto before = files_under(env.root());
  {
    testing_support::ListingFails no_memory(accounts, ENOMEM);
    start();
    run_until(599);
  }
  const std::string error = game::display_path(accounts) + ": Cannot allocate memory (os error 12)";
  EXPECT_EQ(last_status().find("errors"), json::JsonValue(json::JsonArray{error}));
  EXPECT_EQ(last_status().find("queued")->as_unsigned(), 0u);
  EXPECT_TRUE(files_under(env.root()) == before) << "a file was written";
  EXPECT_TRUE(site.requests(kUpload).empty());

  run_until(601);
  EXPECT_TRUE(last_status().find("errors")->empty()) << json::write_compact(last_status());
  EXPECT_EQ(site.requests(kUpload).size(), 1u);
  const auto saved = upload::load_state();
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->uploaded.count("1600000000-1"), 1u);
  EXPECT_EQ(saved->uploaded.count("1700000000-2"), 1u);
}

TEST_F(WorkerTest, UploadNowWithAnEmptyQueueSaysSoWithoutSending) {
  start();
  const std::size_t from = seen.size();
  post(UploadNow{});
  EXPECT_EQ(busy_since(from), Texts{"idle"});
  EXPECT_EQ(last_status().find("last_message")->as_string(), "Nothing new to send");
  EXPECT_TRUE(site.requests(kUpload).empty());
}

TEST_F(WorkerTest, UploadNowSendsEvenWhilePausedAndRereadsEveryFile) {
  paused = true;
  send_hotfix = true;
  write_account("A", {"1700000000-1"});
  start();
  site.answer(kUpload, stored({"1700000000-1"}));
  const std::size_t from = seen.size();
  post(UploadNow{});
  // No "Reading": the scan is called directly.
  EXPECT_EQ(busy_since(from), (Texts{"Sending", "Checking the item cache", "idle"}));
  EXPECT_EQ(site.requests(kUpload).size(), 1u);
  EXPECT_EQ(last_status().find("queued")->as_unsigned(), 0u);
  EXPECT_EQ(last_status().find("batches_sent")->as_unsigned(), 1u);
}

TEST_F(WorkerTest, SettingsAreSavedAndAnswerWithOneIdleStatus) {
  start();
  struct Case {
    WorkerMessage message;
    std::string key;
    json::JsonValue shown;
  };
  const Case cases[] = {
      {SetFlavor{"_classic_"}, "flavor", "_classic_"},
      {SetAuctionator{true}, "auctionator", true},
      {SetSendHotfix{false}, "send_hotfix", false},
      {SetPaused{true}, "paused", true},
      {Refresh{}, "paused", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(describe(c.message));
    const std::size_t from = seen.size();
    post(c.message);
    EXPECT_EQ(busy_since(from), Texts{"idle"});
    const upload::Config saved = upload::load_config().value();
    if (c.key == "flavor") {
      EXPECT_EQ(saved.flavor, "_classic_");
      // No flavor of that name: the status shows selected_flavor's fallback.
      EXPECT_EQ(last_status().find("flavor")->as_string(), "_retail_");
    } else {
      EXPECT_EQ(*last_status().find(c.key), c.shown);
    }
  }
  const upload::Config saved = upload::load_config().value();
  EXPECT_TRUE(saved.auctionator);
  EXPECT_FALSE(saved.send_hotfix);
  EXPECT_TRUE(saved.paused);
}

TEST_F(WorkerTest, RefreshShowsTheNewAutostartState) {
  start();
  EXPECT_FALSE(last_status().find("autostart")->as_bool());
  shell.set_autostart_state(true);
  post(Refresh{});
  EXPECT_TRUE(last_status().find("autostart")->as_bool());
  shell.fail_autostart_query("no entry");
  post(Refresh{});
  EXPECT_FALSE(last_status().find("autostart")->as_bool());
}

TEST_F(WorkerTest, SendHotfixOnChecksTheCacheUnlessPaused) {
  start();
  std::size_t from = seen.size();
  post(SetSendHotfix{true});
  EXPECT_EQ(busy_since(from), (Texts{"Checking the item cache", "idle"}));
  post(SetPaused{true});
  from = seen.size();
  post(SetSendHotfix{true});
  EXPECT_EQ(busy_since(from), Texts{"idle"});
}

TEST_F(WorkerTest, ResumingSendsWhatWaits) {
  paused = true;
  write_account("A", {"1700000000-1"});
  start();
  site.answer(kUpload, stored({"1700000000-1"}));
  const std::size_t from = seen.size();
  post(SetPaused{false});
  EXPECT_EQ(busy_since(from), (Texts{"Sending", "idle"}));
  EXPECT_EQ(last_status().find("queued")->as_unsigned(), 0u);
  // With nothing left, resuming again sends nothing.
  post(SetPaused{true});
  const std::size_t again = seen.size();
  post(SetPaused{false});
  EXPECT_EQ(busy_since(again), Texts{"idle"});
}

TEST_F(WorkerTest, SetGameDirTakesTheFolderForgetsTheFlavorAndRereads) {
  start();
  post(SetFlavor{"_retail_"});
  const fs::path other = env.root() / "other";
  fs::create_directories(other / "_beta_" / "WTF" / "Account" / "A" / "SavedVariables");
  fs::create_directories(other / "_beta_" / "Interface" / "AddOns");
  testing_support::write_file(other / "_beta_/WTF/Account/A/SavedVariables/VoviredaZazode.lua",
                              saved_variables({"1700000000-7"}));
  site.answer(kUpload, stored({"1700000000-7"}));
  std::size_t from = seen.size();
  post(SetGameDir{other});
  EXPECT_EQ(busy_since(from), (Texts{"Reading", "Sending", "idle"}));
  EXPECT_EQ(last_status().find("game_dir")->as_string(), other.string());
  EXPECT_EQ(last_status().find("flavor")->as_string(), "_beta_");
  EXPECT_EQ(last_status().find("batches_sent")->as_unsigned(), 1u);
  const upload::Config saved = upload::load_config().value();
  EXPECT_EQ(saved.game_dir, other);
  EXPECT_EQ(saved.flavor, std::nullopt);
  EXPECT_EQ(worker->watched_dirs, std::vector<fs::path>{other / "_beta_" / "WTF"});

  // None: search again; the private home holds no game.
  from = seen.size();
  post(SetGameDir{std::nullopt});
  EXPECT_EQ(busy_since(from), (Texts{"Reading", "idle"}));
  EXPECT_TRUE(last_status().find("game_dir")->is_null());
  EXPECT_TRUE(last_status().find("flavors")->empty());
  EXPECT_EQ(upload::load_config().value().game_dir, std::nullopt);
  EXPECT_TRUE(worker->watched_dirs.empty());
}

TEST_F(WorkerTest, OneChangeGivesOneRescanFiveSecondsLater) {
  start();
  const std::size_t from = seen.size();
  clock.schedule(at(10), FileChanged{});
  run_until(40);
  // FileChanged itself emits nothing; the rescan emits "Reading" and idle.
  EXPECT_EQ(busy_since(from), (Texts{"Reading", "idle"}));
  const auto rescans = times_of("Reading", from);
  ASSERT_EQ(rescans.size(), 1u);
  EXPECT_GE(rescans[0], 15.0);
  EXPECT_LE(rescans[0], 16.0);
  // A send that nobody asked for, with nothing queued, leaves the last message alone.
  EXPECT_TRUE(last_status().find("last_message")->is_null());
}

TEST_F(WorkerTest, AChangeEveryTwoSecondsGivesOneRescanPerThirtySecondBurst) {
  start();
  const std::size_t from = seen.size();
  for (int k = 0; k < 30; ++k) clock.schedule(at(100 + 2 * k), FileChanged{});  // 100 .. 158
  run_until(200);
  const auto rescans = times_of("Reading", from);
  ASSERT_EQ(rescans.size(), 2u);
  EXPECT_DOUBLE_EQ(rescans[0], 130.0);  // 30 s after the first change
  // The second burst opened at 132; after the last change at 158 the rescan follows within
  // 5 s (plus the turn).
  EXPECT_GE(rescans[1], 158.0);
  EXPECT_LE(rescans[1], 164.0);
}

TEST_F(WorkerTest, AChangeLongAfterItsBurstOpenedRescansInTheSameTurn) {
  start();
  worker->first_change_at = clock.now() - 40s;  // a burst opened during a long step
  const std::size_t from = seen.size();
  post(FileChanged{});
  EXPECT_EQ(busy_since(from), (Texts{"Reading", "idle"}));
  EXPECT_FALSE(worker->debounce_at.has_value());
  EXPECT_FALSE(worker->first_change_at.has_value());
}

TEST_F(WorkerTest, FailedPassesBackOffFromThirtySecondsToAnHour) {
  write_account("A", {"1700000000-1"});
  paused = true;  // nothing sent at start-up
  start();
  site.answer_always(kUpload, {500, {}, ""});
  std::vector<std::uint64_t> waits;
  for (int i = 0; i < 9; ++i) {
    send_pending(*worker, true);
    ASSERT_TRUE(worker->retry_at.has_value());
    waits.push_back(static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(*worker->retry_at - clock.now()).count()));
  }
  EXPECT_EQ(waits, (std::vector<std::uint64_t>{30, 60, 120, 240, 480, 960, 1920, 3600, 3600}));
  EXPECT_EQ(worker->backoff_secs, 3600u);

  site.answer(kUpload, stored({"1700000000-1"}));
  send_pending(*worker, true);
  EXPECT_FALSE(worker->retry_at.has_value());
  EXPECT_EQ(worker->backoff_secs, 30u);
}

TEST_F(WorkerTest, TheSitesWaitIsClampedAndStillDoublesTheBackOff) {
  write_account("A", {"1700000000-1"});
  paused = true;
  start();
  struct Case {
    std::string retry_after;
    std::uint64_t wait;
    std::uint64_t backoff_after;
  };
  const Case cases[] = {
      {"0", 5, 60}, {"10", 10, 120}, {"7200", 3600, 240}, {"4", 5, 480}, {"3600", 3600, 960},
  };
  for (const auto& c : cases) {
    site.answer(kUpload, {503, {{"Retry-After", c.retry_after}}, ""});
    send_pending(*worker, true);
    ASSERT_TRUE(worker->retry_at.has_value()) << c.retry_after;
    EXPECT_EQ(
        std::chrono::duration_cast<std::chrono::seconds>(*worker->retry_at - clock.now()).count(),
        static_cast<std::int64_t>(c.wait))
        << c.retry_after;
    EXPECT_EQ(worker->backoff_secs, c.backoff_after) << c.retry_after;
  }
}

// While the wait the site asked for runs, what a rescan or a file change finds is queued and
// waits for the retry: sending it early would be answered with the same wait and push the
// retry back each time. Upload now sends at once all the same.
TEST_F(WorkerTest, TheSitesWaitHoldsRescansButNeitherTheRetryNorUploadNow) {
  const fs::path file = write_account("A", {"1700000000-1"});
  site.answer(kUpload, {503, {{"Retry-After", "3600"}}, ""});
  start();
  ASSERT_EQ(site.requests(kUpload).size(), 1u);
  EXPECT_EQ(last_status().find("retry_in")->as_unsigned(), 3600u);

  testing_support::write_file(file, saved_variables({"1700000000-1", "1700000000-2"}));
  fs::last_write_time(file, fs::last_write_time(file) + 2s);
  clock.schedule(at(300), FileChanged{});
  const std::size_t from = seen.size();
  run_until(1201);
  // The debounced rescans (after the watcher's report of the write, and at 305) and the
  // periodic ones at 600 and 1200 read, and send nothing.
  const std::vector<double> reads = times_of("Reading", from);
  for (const double t : {305.0, 600.0, 1200.0})
    EXPECT_NE(std::find(reads.begin(), reads.end(), t), reads.end()) << t;
  EXPECT_TRUE(times_of("Sending", from).empty());
  EXPECT_EQ(site.requests(kUpload).size(), 1u);
  EXPECT_EQ(last_status().find("queued")->as_unsigned(), 2u);
  EXPECT_EQ(last_status().find("retry_in")->as_unsigned(), 2400u);

  // The retry sends when the wait is over, and is answered with a wait again.
  site.answer(kUpload, {503, {{"Retry-After", "3600"}}, ""});
  run_until(3601);
  EXPECT_EQ(times_of("Sending", from), std::vector<double>{3600.0});
  ASSERT_EQ(site.requests(kUpload).size(), 2u);
  EXPECT_EQ(last_status().find("retry_in")->as_unsigned(), 3599u);

  site.answer(kUpload, stored({"1700000000-1", "1700000000-2"}));
  post(UploadNow{});
  EXPECT_EQ(site.requests(kUpload).size(), 3u);
  EXPECT_EQ(last_status().find("queued")->as_unsigned(), 0u);
  EXPECT_TRUE(last_status().find("retry_in")->is_null());
}

// A batch too big to send is refused as the scan reads it; the pass after that scan counts
// it as refused, as it did when the batch was queued until the pass refused it.
TEST_F(WorkerTest, TheNextPassCountsWhatTheScanRefusedAsItsOwnRefusal) {
  struct Case {
    const char* name;
    bool with_sendable;
    bool paused;
    std::string message;
  } cases[] = {
      {"beside a batch it sends", true, false, "Sent 1 batch, 1 refused"},
      {"alone", false, false, "Sent 0 batches, 1 refused"},
      {"alone, found while paused and counted once resumed", false, true,
       "Sent 0 batches, 1 refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineEnv world(site.url());
    world.add_flavor("_retail_");
    world.add_saved_variables(
        "_retail_", "A",
        "VoviredaZazodeDB = { addon = \"VZ\", batches = {\n"
        "  [\"1700000000-1\"] = { tooltips = \"" +
            std::string(8'000'000, 't') + "\" },\n" +
            (c.with_sendable ? "  [\"1700000000-2\"] = { loot = { 1 } },\n" : "") + "} }\n");
    site.answer(kUpload, stored({"1700000000-2"}));
    paused = c.paused;
    start_with([&] {
      upload::Engine engine = world.engine();
      engine.config.token = "tok";
      engine.config.paused = paused;
      return engine;
    }());
    EXPECT_EQ(last_status().find("refused")->as_unsigned(), 1u);
    if (c.paused) {
      EXPECT_TRUE(last_status().find("last_message")->is_null());
      post(SetPaused{false});
    }
    EXPECT_EQ(last_status().find("last_message")->as_string(), c.message);
    EXPECT_EQ(upload::load_state().value().last_message, c.message);
    EXPECT_EQ(site.requests(kUpload).size(), c.with_sendable ? 1u : 0u);
    site.clear_requests();
  }
}

TEST_F(WorkerTest, TheRetryTimerSendsAgainAndSuccessClearsIt) {
  write_account("A", {"1700000000-1"});
  site.answer(kUpload, {500, {}, ""});
  start();
  ASSERT_TRUE(worker->retry_at.has_value());
  EXPECT_EQ(last_status().find("retry_in")->as_unsigned(), 30u);
  site.answer(kUpload, stored({"1700000000-1"}));
  const std::size_t from = seen.size();
  run_until(40);
  EXPECT_EQ(busy_since(from), (Texts{"Sending", "idle"}));
  const auto sends = times_of("Sending", from);
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_DOUBLE_EQ(sends[0], 30.0);
  EXPECT_TRUE(last_status().find("retry_in")->is_null());
  EXPECT_EQ(worker->backoff_secs, 30u);
}

TEST_F(WorkerTest, UploadNowClearsThePendingRetry) {
  write_account("A", {"1700000000-1"});
  site.answer(kUpload, {500, {}, ""});
  start();
  ASSERT_TRUE(worker->retry_at.has_value());
  site.answer(kUpload, stored({"1700000000-1"}));
  post(UploadNow{});
  EXPECT_FALSE(worker->retry_at.has_value());
  EXPECT_TRUE(last_status().find("retry_in")->is_null());
}

// Between two events the page learns the wait only through get_status.
TEST_F(WorkerTest, GetStatusNinetySecondsAfterTheEventShowsNinetySecondsLess) {
  write_account("A", {"1700000000-1"});
  site.answer(kUpload, {503, {{"Retry-After", "3600"}}, ""});
  start();
  const auto get_status = [&] {
    std::string answered;
    EXPECT_TRUE(dispatch_command("get_status", json::JsonValue::empty_object(), state.shared, shell,
                                 clock.now(), [&](base::Result<std::string> answer) {
                                   ASSERT_TRUE(answer.ok());
                                   answered = answer.value();
                                 }));
    return answered;
  };
  const std::string event = shell.events().back().payload;
  EXPECT_EQ(last_status().find("retry_in")->as_unsigned(), 3600u);
  EXPECT_EQ(get_status(), event);

  const std::size_t events = shell.events().size();
  run_until(since_start() + 90);
  EXPECT_EQ(shell.events().size(), events);  // idle turns send nothing
  Status expected = state.shared->copy_status();
  EXPECT_EQ(write_status_json(expected), event);  // the copy stays as the event carried it
  expected.retry_in = 3510;
  EXPECT_EQ(get_status(), write_status_json(expected));

  // A pass that goes well clears the deadline together with the record.
  site.answer(kUpload, stored({"1700000000-1"}));
  post(UploadNow{});
  ASSERT_FALSE(worker->retry_at.has_value());
  run_until(since_start() + 90);
  auto answered = json::read_json(get_status());
  ASSERT_TRUE(answered.ok());
  EXPECT_TRUE(answered->find("retry_in")->is_null());
}

TEST_F(WorkerTest, DebounceAndRetryDueTogetherRunOnePerTurnAndShowTheDueRetryAsZero) {
  write_account("A", {"1700000000-1"});
  site.answer(kUpload, {500, {}, ""});
  start();  // retry due at 30
  post(SetPaused{true});
  clock.schedule(at(25), FileChanged{});  // debounce due at 30 as well
  const std::size_t from = seen.size();
  run_until(30);
  turn();  // the turn at 31
  // At 30 only the debounced rescan ran (paused: it sent nothing), leaving the retry due.
  ASSERT_GE(seen.size(), from + 2);
  EXPECT_EQ(busy_since(from), (Texts{"Reading", "idle", "idle"}));
  EXPECT_EQ(seen[from + 1].status.find("retry_in")->as_unsigned(), 0u);
  // The retry fired in the next turn; paused, it skipped the pass and set no new retry.
  EXPECT_TRUE(last_status().find("retry_in")->is_null());
  EXPECT_EQ(site.requests(kUpload).size(), 1u);
}

TEST_F(WorkerTest, PeriodicRescansComeEveryTenMinutesWhateverElseRuns) {
  start();
  const std::size_t from = seen.size();
  clock.schedule(at(300), FileChanged{});
  clock.schedule(at(900), UploadNow{});
  run_until(1250);
  const auto rescans = times_of("Reading", from);
  ASSERT_EQ(rescans.size(), 3u);
  EXPECT_DOUBLE_EQ(rescans[0], 305.0);  // the debounced one
  EXPECT_DOUBLE_EQ(rescans[1], 600.0);
  EXPECT_DOUBLE_EQ(rescans[2], 1200.0);
}

TEST_F(WorkerTest, PausedRescansQueueNewBatchesButSendNothing) {
  paused = true;
  const fs::path file = write_account("A", {"1700000000-1"});
  start();
  testing_support::write_file(file, saved_variables({"1700000000-1", "1700000000-2"}));
  fs::last_write_time(file, fs::last_write_time(file) + 2s);
  run_until(601);
  EXPECT_EQ(last_status().find("queued")->as_unsigned(), 2u);
  EXPECT_TRUE(site.requests(kUpload).empty());
}

TEST_F(WorkerTest, TheVersionCheckRunsWhenDueAndOffersANewerVersion) {
  start();
  ASSERT_EQ(site.requests(kLatest).size(), 1u);
  EXPECT_TRUE(last_status().find("update")->is_null());
  EXPECT_EQ(worker->next_update_check, at(0) + 21600s);

  site.answer(kLatest, {200, {}, R"({"version":" 9.0.0 "})"});
  worker->next_update_check = clock.now();
  const std::size_t from = seen.size();
  turn();
  EXPECT_EQ(busy_since(from), Texts{"idle"});
  EXPECT_EQ(site.requests(kLatest).size(), 2u);
  const json::JsonView update = last_status().find("update");
  ASSERT_TRUE(update->is_object());
  EXPECT_EQ(update->find("version")->as_string(), " 9.0.0 ");
  EXPECT_EQ(update->find("url")->as_string(), site.url() + "/addon?ref=companion-update#companion");
  EXPECT_EQ(shell.tooltips(), Texts{"Vorazida Divuri Dedirizer: version  9.0.0  is out"});
}

TEST_F(WorkerTest, ASavedVariablesChangeReachesTheWorkerThroughTheWatcher) {
  const fs::path file = write_account("A", {"1700000000-1"});
  paused = true;
  start();
  ASSERT_TRUE(worker->watcher);
  EXPECT_EQ(worker->watched_dirs, std::vector<fs::path>{env.game() / "_retail_" / "WTF"});
  testing_support::write_file(file, saved_variables({"1700000000-1", "1700000000-2"}));
  // The watcher's thread posts on its own time; the message waits in the channel.
  Received got;
  for (int i = 0; i < 500 && got.status != RecvStatus::Message; ++i) {
    std::this_thread::sleep_for(10ms);
    got = state.seed.rx.try_recv();
  }
  ASSERT_EQ(got.status, RecvStatus::Message);
  EXPECT_EQ(describe(got.message), "FileChanged");
}

TEST_F(WorkerTest, TheLoopEndsOnceEverySenderIsGoneInsteadOfSpinning) {
  start();
  auto [tx, rx] = make_worker_channel();
  ASSERT_TRUE(tx.send(UploadNow{}));
  tx = WorkerSender();
  // The message queued before the last sender went is still served ...
  EXPECT_TRUE(run_turn(*worker, rx));
  collect();
  EXPECT_EQ(last_status().find("last_message")->as_string(), "Nothing new to send");
  // ... then the turn reports the end.
  EXPECT_FALSE(run_turn(*worker, rx));
}

// Checks at every event that the copy the page can ask for is already the record being sent,
// and that the tray's mark was set before it.
class OrderCheckingShell final : public FakeShell {
 public:
  void emit_event(std::string_view name, std::string_view payload_json) override {
    if (shared != nullptr) {
      const auto calls_so_far = calls();
      if (write_status_json(shared->copy_status()) != payload_json) ++copy_behind;
      if (calls_so_far.empty() || calls_so_far.back() != "pause false") ++mark_missing;
    }
    FakeShell::emit_event(name, payload_json);
  }
  Shared* shared = nullptr;
  int copy_behind = 0;
  int mark_missing = 0;
};

TEST(EmitStatus, StoresTheCopyAndSetsTheMarkBeforeTheEventGoesOut) {
  FakeSite site;
  EngineEnv env(site.url());
  OrderCheckingShell shell;
  AppState state = create_app_state();
  state.shared->set_pause_item(PauseItem{});
  shell.shared = state.shared.get();
  WorkerOptions options;
  options.clock = std::make_shared<ScriptedClock>();
  Worker worker = make_worker(env.engine(), AppHandle{&shell, state.shared}, state.seed.watch_tx,
                              state.seed.status_copy, options);
  emit_status(worker, kBusyReading);
  worker.startup_errors.push_back("later");
  emit_status(worker, std::nullopt);
  ASSERT_EQ(shell.events().size(), 2u);
  EXPECT_EQ(shell.copy_behind, 0);
  EXPECT_EQ(shell.mark_missing, 0);
}

TEST(StartWorker, RunsTheWorkerOnItsOwnThreadAndServesThePostedMessages) {
  // The thread is never joined, so what it uses lives until the process ends.
  static FakeSite site;
  static EngineEnv env(site.url());
  static FakeShell shell;
  site.answer_always(kLatest, {404, {}, ""});
  site.answer_always(kRegister, {200, {}, R"({"token":"t","install":"i"})"});
  AppState state = create_app_state();
  state.shared->set_pause_item(PauseItem{});
  WorkerOptions options;
  options.update_source = UpdateSource{site.url() + kLatest, std::chrono::milliseconds(5000)};
  ASSERT_TRUE(start_worker(AppHandle{&shell, state.shared}, std::move(state.seed), options).ok());

  auto idle_count = [&] {
    std::size_t n = 0;
    for (const auto& e : shell.events())
      if (e.payload.find(R"("busy":null)") != std::string::npos) ++n;
    return n;
  };
  for (int i = 0; i < 1000 && idle_count() < 1; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(idle_count(), 1u);
  EXPECT_EQ(state.shared->copy_status().version, base::kVersion);
  EXPECT_TRUE(state.shared->copy_status().registered);

  send_worker_message(*state.shared, UploadNow{});
  for (int i = 0; i < 1000 && idle_count() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(idle_count(), 2u);
  EXPECT_EQ(state.shared->copy_status().last_message, "Nothing new to send");
}

}  // namespace
}  // namespace app

/*
 * Tests dispatch_command, which takes a command name and JSON arguments from the page, answers
 * once through a callback and may post messages to the worker channel or call the shell. Each test
 * runs one call against a FakeShell and waits for the shell's tasks so that answers given from a
 * task have arrived. It then drains the receiver and compares the posted messages as described
 * strings. Status reads come from the copy stored in Shared, with the fixture's `now` standing for
 * the time the call arrives.
 */
#include "app/commands.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "json/json_io.hpp"
#include "support/fake_shell.hpp"

namespace app {
namespace {

using testing_support::FakeShell;

// The answers of dispatched calls, in the order given.
struct Answers {
  // Guards `given`, because pick_folder answers from a shell task while `all()` reads from the
  // test thread.
  std::mutex mutex;
  std::vector<std::string> given;  // "ok <json>" or "err <text>"

  CommandAnswer answer() {
    // The callback captures `this`, so the Answers must outlive every call of it; `call()` keeps
    // it alive until the shell's tasks have finished.
    return [this](base::Result<std::string> result) {
      std::lock_guard lock(mutex);
      // An ok result becomes "ok " followed by its JSON text and an error becomes "err " followed
      // by its message, so each test compares a single string.
      given.push_back(result ? "ok " + result.value() : "err " + result.error());
    };
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mutex);
    return given;
  }
};

// A parse failure fails the test but still returns an empty object, so the call runs anyway; text
// such as "[]" parses and is passed through as an array.
json::JsonValue args_of(std::string_view text) {
  auto value = json::read_json(text);
  EXPECT_TRUE(value.ok()) << text;
  return value.ok() ? value.value() : json::JsonValue::empty_object();
}

class Commands : public ::testing::Test {
 protected:
  Commands() {
    // Only the receiver and a clone of the sender are kept, and the original `tx` goes out of
    // scope when the constructor ends, so Shared's clone is the sender every post goes through.
    auto [tx, channel_rx] = make_worker_channel();
    rx = std::move(channel_rx);
    shared = std::make_shared<Shared>(std::make_shared<StatusCopy>(), tx.clone());
  }

  // Runs one call; the answer it gave ("" when it gave none).
  std::string call(std::string_view name, std::string_view args = "{}") {
    Answers answers;
    // `handled` tells whether the name was recognised and is overwritten by each call.
    handled = dispatch_command(name, args_of(args), shared, shell, now, answers.answer());
    // Without this wait, an answer that a task gives later would be missed, and its posts would be
    // missing from `posted()`.
    shell.wait_for_tasks();
    auto all = answers.all();
    // A call may answer at most once; more than one answer fails here.
    EXPECT_LE(all.size(), 1u) << name;
    return all.empty() ? std::string() : all.front();
  }

  // Every message posted so far, described.
  std::vector<std::string> posted() {
    std::vector<std::string> out;
    // Reads until the status is anything other than Message, so this never blocks, and it empties
    // the channel before the next check.
    for (auto got = rx.try_recv(); got.status == RecvStatus::Message; got = rx.try_recv()) {
      out.push_back(describe(got.message));
    }
    return out;
  }

  void store(const Status& status, std::optional<MonoTime> retry_at = std::nullopt) {
    shared->store_status(status, retry_at);
  }

  WorkerReceiver rx;
  std::shared_ptr<Shared> shared;
  FakeShell shell;
  MonoTime now = MonoTime{} + std::chrono::hours(1000);  // the clock as a call arrives
  bool handled = false;
};

using Posts = std::vector<std::string>;

TEST_F(Commands, GetStatusBeforeTheFirstEventAnswersTheDefaultRecord) {
  EXPECT_EQ(call("get_status"), "ok " + write_status_json(Status{}));
  EXPECT_TRUE(handled);
  EXPECT_EQ(posted(), Posts{});
}

TEST_F(Commands, GetStatusAnswersTheStoredCopy) {
  Status s;
  s.version = "0.2.6";
  s.queued = 4;
  s.busy = "Reading";
  store(s);
  EXPECT_EQ(call("get_status"), "ok " + write_status_json(s));
}

// The page polls every 30 s while the worker may wait an hour before its next status.
TEST_F(Commands, GetStatusCountsTheRetryDownFromTheStoredDeadline) {
  using std::chrono::milliseconds;
  // With the deadline at emitted + 3600 s, 90.5 s later 3509.5 s remain and are shown as 3509, so
  // the count rounds down. At 3 599 001 ms, 0.999 s remain and show as 0. Once past the deadline
  // the value stays at 0 rather than wrapping the unsigned field.
  const MonoTime emitted = now;
  Status s;
  s.version = "0.2.6";
  s.queued = 2;
  s.last_message = "The site is busy";
  s.retry_in = 3600;
  store(s, emitted + std::chrono::seconds(3600));
  struct Case {
    milliseconds after_event;
    std::uint64_t retry_in;
  };
  const Case cases[] = {
      {milliseconds(0), 3600},      {milliseconds(90'000), 3510},
      {milliseconds(90'500), 3509}, {milliseconds(3'599'001), 0},
      {milliseconds(3'600'000), 0}, {milliseconds(3'700'000), 0},  // due, not yet run
  };
  for (const auto& c : cases) {
    now = emitted + c.after_event;
    Status expected = s;
    expected.retry_in = c.retry_in;
    EXPECT_EQ(call("get_status"), "ok " + write_status_json(expected)) << c.after_event.count();
  }
  // The stored copy, which the event carried, stays as it was built.
  EXPECT_EQ(shared->copy_status(), s);
}

// debug_log answers null like the others but posts no message, and none of the three calls the
// shell.
TEST_F(Commands, CommandsWithoutArgumentsPostTheirMessageAndAnswerNull) {
  struct Case {
    std::string name;
    Posts posts;
  };
  const Case cases[] = {
      {"upload_now", {"UploadNow"}},
      {"find_folder", {"SetGameDir(none)"}},
      {"debug_log", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.name), "ok null") << c.name;
    EXPECT_TRUE(handled) << c.name;
    EXPECT_EQ(posted(), c.posts) << c.name;
  }
  EXPECT_TRUE(shell.calls().empty());
}

TEST_F(Commands, SetFlavorPostsTheNameUnchanged) {
  // The name keeps its surrounding spaces and is not checked against any list of flavors.
  EXPECT_EQ(call("set_flavor", R"({"name":" No Such Flavor "})"), "ok null");
  EXPECT_EQ(posted(), Posts{"SetFlavor( No Such Flavor )"});
}

TEST_F(Commands, SetSettingPostsByKey) {
  struct Case {
    std::string args;
    Posts posts;
  };
  const Case cases[] = {
      {R"({"key":"paused","value":true})", {"SetPaused(true)"}},
      {R"({"key":"paused","value":false})", {"SetPaused(false)"}},
      {R"({"key":"auctionator","value":true})", {"SetAuctionator(true)"}},
      {R"({"key":"send_hotfix","value":false})", {"SetSendHotfix(false)"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call("set_setting", c.args), "ok null") << c.args;
    EXPECT_EQ(posted(), c.posts) << c.args;
  }
}

TEST_F(Commands, SetSettingRefusesKeysThatAreNotExactlyOneOfTheFour) {
  // Matching is exact and case-sensitive. The key is appended to the error as given, so an empty
  // key ends the text at "setting ".
  for (std::string key : {"Paused", " paused", "paused ", "AUTOSTART", "", "quit"}) {
    const std::string args = R"({"key":")" + key + R"(","value":true})";
    EXPECT_EQ(call("set_setting", args), "err unknown setting " + key) << key;
    EXPECT_EQ(posted(), Posts{}) << key;
  }
  EXPECT_TRUE(shell.autostart_switches().empty());
}

// autostart is switched through the shell rather than by a worker message, and each switch is
// followed by a Refresh post.
TEST_F(Commands, AutostartSwitchesTheEntryThenAsksForAFreshStatus) {
  EXPECT_EQ(call("set_setting", R"({"key":"autostart","value":true})"), "ok null");
  EXPECT_EQ(shell.autostart_switches(), std::vector<bool>{true});
  EXPECT_EQ(posted(), Posts{"Refresh"});
  EXPECT_EQ(call("set_setting", R"({"key":"autostart","value":false})"), "ok null");
  EXPECT_EQ(shell.autostart_switches(), (std::vector<bool>{true, false}));
  EXPECT_EQ(posted(), Posts{"Refresh"});
}

// The shell's text is answered as it is, and no Refresh follows a failed switch.
TEST_F(Commands, FailedAutostartSwitchAnswersItsTextAndPostsNothing) {
  shell.fail_autostart_switch("Permission denied (os error 13)");
  EXPECT_EQ(call("set_setting", R"({"key":"autostart","value":true})"),
            "err Permission denied (os error 13)");
  EXPECT_EQ(posted(), Posts{});
}

// Null, a wrong type, a key differing only in case and non-object arguments are all treated like a
// missing argument. The error must name both the argument and the command in backticks.
TEST_F(Commands, MissingOrIllTypedArgumentsNameTheArgumentAndTheCommand) {
  struct Case {
    std::string name;
    std::string args;
    std::string argument;
  };
  const Case cases[] = {
      {"set_flavor", "{}", "name"},
      {"set_flavor", R"({"name":null})", "name"},
      {"set_flavor", R"({"name":3})", "name"},
      {"set_flavor", R"({"Name":"x"})", "name"},
      {"set_flavor", "[]", "name"},
      {"set_setting", R"({"value":true})", "key"},
      {"set_setting", R"({"key":"paused"})", "value"},
      {"set_setting", R"({"key":"paused","value":"true"})", "value"},
      {"set_setting", R"({"key":"paused","value":1})", "value"},
      {"set_setting", R"({"key":true,"value":true})", "key"},
  };
  for (const auto& c : cases) {
    const std::string got = call(c.name, c.args);
    EXPECT_TRUE(handled) << c.args;
    EXPECT_TRUE(got.starts_with("err ")) << c.args << " gave " << got;
    EXPECT_NE(got.find("`" + c.argument + "`"), std::string::npos) << c.args << " gave " << got;
    EXPECT_NE(got.find("`" + c.name + "`"), std::string::npos) << c.args << " gave " << got;
    EXPECT_EQ(posted(), Posts{}) << c.args;
  }
}

// Only the exact names dispatch; a trailing space, a change of case, a prefix or an extension all
// leave `handled` false with no answer.
TEST_F(Commands, NamesOtherThanTheNineAreNotHandled) {
  for (std::string name : {"quit", "", "get_status ", "Get_status", "get_statu", "debug_logs"}) {
    EXPECT_EQ(call(name), "") << name;
    EXPECT_FALSE(handled) << name;
  }
  // A name with a NUL inside is one byte longer than the command it starts with.
  EXPECT_EQ(call(std::string_view("upload_now\0", 11)), "");
  EXPECT_FALSE(handled);
  EXPECT_EQ(posted(), Posts{});
  EXPECT_TRUE(shell.calls().empty());
}

TEST_F(Commands, OpenSiteOpensTheAddonPageOfTheStatusSite) {
  struct Case {
    std::string site;
    std::string url;
  };
  // An empty site uses a built-in default. A site with a path gets "/addon?ref=companion" appended
  // after it, with a single slash between.
  const Case cases[] = {
      {"", "https://vorazida.com/addon?ref=companion"},  // before the first status
      {"https://site.example", "https://site.example/addon?ref=companion"},
      {"https://site.example/base", "https://site.example/base/addon?ref=companion"},
  };
  for (const auto& c : cases) {
    Status s;
    s.site = c.site;
    store(s);
    EXPECT_EQ(call("open_site"), "ok null") << c.site;
    ASSERT_FALSE(shell.opened_urls().empty());
    EXPECT_EQ(shell.opened_urls().back(), c.url) << c.site;
  }
}

TEST_F(Commands, OpenSiteAnswersTheOpenersError) {
  shell.fail_open_url("no browser");
  EXPECT_EQ(call("open_site"), "err no browser");
}

TEST_F(Commands, OpenUpdateOpensTheOfferedUrlOrAnswersNoUpdate) {
  // Without an update in the stored status, the call answers an error and never reaches the shell.
  EXPECT_EQ(call("open_update"), "err no update");
  EXPECT_TRUE(shell.calls().empty());

  Status s;
  // The URL is opened exactly as stored, with its query and fragment intact.
  s.update = Update{"0.3.0", "https://dl.example/x?y=1#z"};
  store(s);
  EXPECT_EQ(call("open_update"), "ok null");
  EXPECT_EQ(shell.opened_urls(), std::vector<std::string>{"https://dl.example/x?y=1#z"});

  shell.fail_open_url("no browser");
  EXPECT_EQ(call("open_update"), "err no browser");
}

TEST_F(Commands, PickFolderRunsAsATaskAndPostsTheChosenFolder) {
  // The picker runs inside a shell task, which is the first call recorded, and the chosen path is
  // posted as SetGameDir.
  shell.answer_pick(std::filesystem::path("/games/wow"));
  EXPECT_EQ(call("pick_folder"), "ok true");
  EXPECT_EQ(shell.picker_titles(), std::vector<std::string>{"Pick the World of Warcraft folder"});
  EXPECT_EQ(shell.calls().front(), "task");
  EXPECT_EQ(posted(), Posts{"SetGameDir(/games/wow)"});
}

TEST_F(Commands, PickFolderCancelledAnswersFalseAndPostsNothing) {
  // A cancelled pick answers false instead of an error.
  shell.answer_pick(std::nullopt);
  EXPECT_EQ(call("pick_folder"), "ok false");
  EXPECT_EQ(posted(), Posts{});
}

TEST_F(Commands, PickFolderOfANonLocalItemAnswersTheShellsText) {
  shell.fail_pick("URL is not a valid path");
  EXPECT_EQ(call("pick_folder"), "err URL is not a valid path");
  EXPECT_EQ(posted(), Posts{});
}

TEST_F(Commands, PostsStillAnswerWhenTheWorkerIsGone) {
  // Replacing `rx` drops the only receiver, so posts can no longer be delivered, yet each command
  // still answers as if they had been.
  rx = WorkerReceiver();  // drops the receiving end
  EXPECT_EQ(call("upload_now"), "ok null");
  EXPECT_EQ(call("set_setting", R"({"key":"paused","value":true})"), "ok null");
  shell.answer_pick(std::filesystem::path("/games/wow"));
  EXPECT_EQ(call("pick_folder"), "ok true");
}

}  // namespace
}  // namespace app

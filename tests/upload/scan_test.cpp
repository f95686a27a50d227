#include "upload/scan.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "base/file_read.hpp"
#include "json/json_io.hpp"
#include "lua/assignment.hpp"
#include "support/child_process.hpp"
#include "support/engine_env.hpp"
#include "support/fake_site.hpp"
#include "support/noise.hpp"
#include "upload/queue_file.hpp"
#include "upload/send.hpp"
#include "upload/state.hpp"
#include "upload/uploaded_lua.hpp"

namespace upload {
namespace {

namespace fs = std::filesystem;
using testing_support::EngineEnv;
using testing_support::read_file;
using testing_support::write_file;

constexpr std::int64_t kNow = 1'718'003'600;

// A batch whose compact JSON is exactly `length` bytes (at least 10): {"s":["xx...","xx..."]}
// with strings of at most 4 KiB, as real batches hold many small values.
json::JsonValue batch_of_length(std::size_t length) {
  constexpr std::size_t kItem = 4096 + 2;
  json::JsonArray items;
  std::size_t rest = length - 8;  // {"s":[ and ]}
  for (bool first = true;; first = false) {
    const std::size_t left = rest - (first ? 0 : 1);
    if (left >= kItem + 3) {  // room for this item, a comma and one more
      items.emplace_back(std::string(kItem - 2, 'x'));
      rest = left - kItem;
    } else {
      items.emplace_back(std::string(left - 2, 'x'));
      break;
    }
  }
  return json::JsonValue::object({{"s", json::JsonValue(items)}});
}

// A queue entry that adds exactly `length` bytes to queue.json (at least 110): a batch
// {"s":["xx...", ...]} of strings of about 4 KiB, as real batches hold many small values.
Queued entry_of_length(std::string_view id, std::size_t length) {
  // An item of the array as written: a line of its own at indent 10, the quotes, a comma.
  constexpr std::size_t kItem = 4096;
  constexpr std::size_t kItemLine = 1 + 10 + 2 + kItem + 1;
  const std::size_t base = queue_entry_length(
      id,
      Queued{"", json::JsonValue::object(
                     {{"s", json::JsonValue(json::JsonArray{json::JsonValue(std::string())})}})});
  const std::size_t rest = length - base;
  json::JsonArray items(rest / kItemLine, json::JsonValue(std::string(kItem, 'x')));
  items.emplace_back(std::string(rest % kItemLine, 'x'));
  return Queued{"", json::JsonValue::object({{"s", json::JsonValue(std::move(items))}})};
}

std::string account_path_text(const EngineEnv& env, const std::string& flavor) {
  return (env.game() / flavor).string() +
         "/WTF/Account/<account>/SavedVariables/VoviredaZazode.lua";
}

// A saved-variables file as the game writes it, the batches given as Lua text.
std::string saved_variables(const std::string& batches, const std::string& addon = "\"VZ 2.4.1\"") {
  return "\nVoviredaZazodeDB = {\n\t[\"addon\"] = " + addon + ",\n\t[\"batches\"] = {\n" + batches +
         "\t},\n}\nVoviredaZazodeCharDB = {\n}\n";
}

// Moves the file's modification time on, so a scan without force sees it as changed even when
// the rewrite fell into the same clock tick.
void touch_later(const fs::path& path) {
  fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(1));
}

std::vector<std::string> ids_of(const QueueMap& queue) {
  std::vector<std::string> ids;
  for (const auto& [id, queued] : queue) ids.push_back(id);
  return ids;
}

TEST(BatchTime, ReadsTheTextBeforeTheFirstDash) {
  struct Case {
    const char* id;
    std::int64_t time;
  } cases[] = {
      {"1718000000-1", 1'718'000'000},
      {"100-1", 100},
      {"+100-1", 100},
      {"100", 100},
      {"100-2-3", 100},
      {"0007-1", 7},
      {"9223372036854775807-1", std::numeric_limits<std::int64_t>::max()},
      {"9223372036854775808-1", kNow},  // overflows
      {"abc", kNow},
      {"", kNow},
      {"-5", kNow},  // empty before the dash
      {"+-1", kNow},
      {"++1-1", kNow},
      {"12a-1", kNow},
      {" 12-1", kNow},
      {"1.5-1", kNow},
  };
  for (const auto& c : cases) EXPECT_EQ(batch_time(c.id, kNow), c.time) << "id " << c.id;
}

TEST(QueueCap, MeasuresTheCompactJsonLength) {
  for (std::size_t length : {10u, 11u, 100u, 4106u, 4107u, 4108u, 4109u, 8204u, 8205u, 100'000u})
    EXPECT_EQ(json::write_compact(batch_of_length(length)).size(), length) << length;
}

// Each entry counts as queue.json holds it: its id, its addon text (which every batch of a
// file carries) and its batch written with the file's indent, which for deeply nested values
// is most of their text.
TEST(QueueCap, CountsEachEntryAsQueueJsonHoldsIt) {
  std::string deep = "1";
  for (int i = 0; i < 40; ++i) deep = "[" + deep + ",{\"k\":1}]";
  struct Case {
    const char* name;
    std::string id;
    std::string addon;
    std::string batch;  // JSON
  } cases[] = {
      {"a small batch", "1718000000-1", "VZ 2.4.1", R"({"loot":[1,2],"zone":"Dornogal"})"},
      {"escapes in the id, the addon text and the batch", "1-\"\n", "VZ \"\x01\u00e9",
       R"({"s":"a\tb\u001f","x":-0.5})"},
      {"an empty batch and addon text", "2-1", "", "{}"},
      {"empty containers and scalars", "3-1", "A",
       R"({"a":[],"b":{},"c":null,"d":true,"e":1e+300})"},
      {"deep nesting", "4-1", "A", "{\"d\":" + deep + "}"},
      {"a batch that is not an object", "5-1", "A", "[1,[2,[3]]]"},
      {"a long addon text", "6-1", std::string(100'000, 'a'), R"({"n":1})"},
  };
  const QueueMap other = {{"0-0", Queued{"B", json::JsonValue::object({{"n", std::int64_t{1}}})}}};
  for (const auto& c : cases) {
    auto batch = json::read_json(c.batch);
    ASSERT_TRUE(batch.ok()) << c.name;
    const Queued entry{c.addon, std::move(batch).value()};
    QueueMap with = other;
    with.emplace(c.id, entry);
    EXPECT_EQ(queue_entry_length(c.id, entry),
              queue_to_json(with).size() - queue_to_json(other).size())
        << c.name;
  }
  for (std::size_t length : {110u, 4213u, 4214u, 4215u, 100'000u}) {
    const Queued entry = entry_of_length("100-1", length);
    EXPECT_EQ(queue_entry_length("100-1", entry), length) << length;
  }
}

TEST(QueueCap, DropsTheOldestBatchesWhileTheTotalIsAboveTheCap) {
  // The order of removal does not depend on the cap's value, so those rows use a small cap;
  // the rows at the real cap use entries of the full sizes.
  constexpr std::uint64_t kSmall = 1'000;
  struct Case {
    const char* name;
    std::uint64_t cap;
    std::vector<std::pair<std::string, std::size_t>> batches;  // id, length in queue.json
    std::vector<std::string> kept;
  } cases[] = {
      {"the earlier time goes",
       kQueueCap,
       {{"200-1", 40'000'000}, {"100-1", 30'000'000}},
       {"200-1"}},
      {"exactly the cap stays",
       kQueueCap,
       {{"1-1", kQueueCap - 200}, {"2-1", 200}},
       {"1-1", "2-1"}},
      {"one batch above the cap goes", kQueueCap, {{"5-1", kQueueCap + 1}}, {}},
      {"an unreadable time is now", kSmall, {{"abc", 500}, {"100-1", 501}}, {"abc"}},
      {"equal times go in id order", kSmall, {{"100-2", 500}, {"100-10", 501}}, {"100-2"}},
      {"a plus sign reads", kSmall, {{"+100-1", 500}, {"150-1", 501}}, {"150-1"}},
      {"later batches stay once under the cap",
       kSmall,
       {{"1-1", 500}, {"2-1", 400}, {"3-1", 150}},
       {"2-1", "3-1"}},
      {"a big late batch empties the queue before it goes",
       kSmall,
       {{"1-1", 150}, {"2-1", 150}, {"3-1", kSmall + 1}},
       {}},
      {"under the cap nothing goes", kSmall, {{"abc", 400}, {"1-1", 400}}, {"1-1", "abc"}},
  };
  for (const auto& c : cases) {
    QueueMap queue;
    for (const auto& [id, length] : c.batches) queue[id] = entry_of_length(id, length);
    const bool dropped = apply_queue_cap(queue, kNow, c.cap);
    EXPECT_EQ(ids_of(queue), c.kept) << c.name;
    EXPECT_EQ(dropped, c.kept.size() < c.batches.size()) << c.name;
  }
}

TEST(Scan, AFileIsReadOnceUntilItChanges) {
  EngineEnv env;
  env.add_flavor("_retail_");
  const fs::path file = env.add_saved_variables(
      "_retail_", "ACC1",
      saved_variables("\t\t[\"1718000000-1\"] = {\n\t\t\t[\"loot\"] = { 1, 2 },\n\t\t},\n"
                      "\t\t[\"1718000000-2\"] = {\n\t\t\t[\"kills\"] = {},\n\t\t},\n"));
  Engine e = env.engine();

  EXPECT_EQ(scan_saved_variables(e, false, kNow), 2u);
  ASSERT_EQ(ids_of(e.queue), (std::vector<std::string>{"1718000000-1", "1718000000-2"}));
  EXPECT_EQ(
      e.queue["1718000000-1"],
      (Queued{"VZ 2.4.1", json::JsonValue::object(
                              {{"loot", json::JsonArray{std::uint64_t{1}, std::uint64_t{2}}}})}));
  ASSERT_EQ(e.file_snapshots.size(), 1u);
  EXPECT_EQ(e.file_snapshots[file].batch_ids,
            (std::set<std::string>{"1718000000-1", "1718000000-2"}));
  EXPECT_EQ(e.file_snapshots[file].modified, file_modified(file));
  EXPECT_TRUE(e.scan_errors.empty());

  // Unchanged: nothing is read; forced: read again, equal batches count nothing.
  EXPECT_EQ(scan_saved_variables(e, false, kNow), 0u);
  EXPECT_EQ(scan_saved_variables(e, true, kNow), 0u);

  // A changed batch and a changed addon text each replace their entry.
  write_file(file,
             saved_variables("\t\t[\"1718000000-1\"] = {\n\t\t\t[\"loot\"] = { 1, 3 },\n\t\t},\n"
                             "\t\t[\"1718000000-2\"] = {\n\t\t\t[\"kills\"] = {},\n\t\t},\n"));
  touch_later(file);
  EXPECT_EQ(scan_saved_variables(e, false, kNow), 1u);
  write_file(file,
             saved_variables("\t\t[\"1718000000-1\"] = {\n\t\t\t[\"loot\"] = { 1, 3 },\n\t\t},\n"
                             "\t\t[\"1718000000-2\"] = {\n\t\t\t[\"kills\"] = {},\n\t\t},\n",
                             "\"VZ 2.4.2\""));
  touch_later(file);
  EXPECT_EQ(scan_saved_variables(e, false, kNow), 2u);
  EXPECT_EQ(e.queue["1718000000-2"].addon, "VZ 2.4.2");

  // A batch the addon dropped from its file stays queued.
  write_file(file, saved_variables(""));
  touch_later(file);
  EXPECT_EQ(scan_saved_variables(e, false, kNow), 0u);
  EXPECT_EQ(e.queue.size(), 2u);
  EXPECT_TRUE(e.file_snapshots[file].batch_ids.empty());
}

TEST(Scan, WhatAFileHoldsDecidesWhatIsQueued) {
  struct Case {
    const char* name;
    std::string text;
    std::uint64_t count;
    std::vector<std::pair<std::string, std::string>> queued;  // id, addon text
    std::set<std::string> batch_ids;
  } cases[] = {
      {"known ids stay out of the queue but are held",
       saved_variables(
           "\t\t[\"1-uploaded\"] = { [\"a\"] = 1 },\n\t\t[\"2-bad\"] = { [\"a\"] = 1 },\n"
           "\t\t[\"3-new\"] = { [\"a\"] = 1 },\n"),
       1,
       {{"3-new", "VZ 2.4.1"}},
       {"1-uploaded", "2-bad", "3-new"}},
      {"entries that are no table are ignored",
       saved_variables("\t\t[\"1-1\"] = 5,\n\t\t[\"1-2\"] = \"text\",\n\t\t[\"1-3\"] = true,\n"
                       "\t\t[\"1-4\"] = { [\"a\"] = 1 },\n"),
       1,
       {{"1-4", "VZ 2.4.1"}},
       {"1-4"}},
      {"a table of values only is no batch",
       saved_variables("\t\t[\"1-1\"] = { 1, 2 },\n\t\t[\"1-2\"] = {},\n"),
       0,
       {},
       {}},
      {"the table is a number", "VoviredaZazodeDB = 5\n", 0, {}, {}},
      {"the table has no batches", "VoviredaZazodeDB = { [\"addon\"] = \"x\" }\n", 0, {}, {}},
      {"batches is no object", "VoviredaZazodeDB = { [\"batches\"] = \"x\" }\n", 0, {}, {}},
      {"no table at all",
       "OtherAddonDB = { [\"batches\"] = { [\"1-1\"] = { a = 1 } } }\n",
       0,
       {},
       {}},
      {"an empty file", "", 0, {}, {}},
      {"an addon number gives the empty text",
       saved_variables("\t\t[\"1-1\"] = { [\"a\"] = 1 },\n", "7"),
       1,
       {{"1-1", ""}},
       {"1-1"}},
      {"no addon key gives the empty text",
       "VoviredaZazodeDB = { batches = { [\"1-1\"] = { a = 1 } } }\n",
       1,
       {{"1-1", ""}},
       {"1-1"}},
      {"invalid UTF-8 is replaced, not refused",
       "VoviredaZazodeDB = { addon = \"x\xff\", batches = { [\"1-1\"] = { a = \"\xc3\" } } }\n",
       1,
       {{"1-1", "x\xef\xbf\xbd"}},
       {"1-1"}},
  };
  for (const auto& c : cases) {
    EngineEnv env;
    env.add_flavor("_retail_");
    const fs::path file = env.add_saved_variables("_retail_", "ACC1", c.text);
    Engine e = env.engine();
    e.state.uploaded["1-uploaded"] = kNow;
    e.state.bad["2-bad"] = BadBatch{kNow, 422, "no"};

    EXPECT_EQ(scan_saved_variables(e, false, kNow), c.count) << c.name;
    std::vector<std::pair<std::string, std::string>> queued;
    for (const auto& [id, entry] : e.queue) queued.emplace_back(id, entry.addon);
    EXPECT_EQ(queued, c.queued) << c.name;
    ASSERT_TRUE(e.file_snapshots.contains(file)) << c.name;
    EXPECT_EQ(e.file_snapshots[file].batch_ids, c.batch_ids) << c.name;
    EXPECT_TRUE(e.scan_errors.empty()) << c.name;
  }
}

TEST(Scan, ABatchWithANumberBeyondTheDoubleRangeIsNotNewAgainAfterARestart) {
  EngineEnv env;
  env.add_flavor("_retail_");
  env.add_saved_variables("_retail_", "ACC1",
                          saved_variables("\t\t[\"1-1\"] = { x = 1e400, y = { -1e999, 2 } },\n"));
  // Each engine loads queue.json as a new process would, and has no snapshot of the file.
  const std::uint64_t expected[] = {1, 0, 0};
  for (std::uint64_t changes : expected) {
    Engine e = env.engine();
    EXPECT_EQ(scan_saved_variables(e, false, kNow), changes);
    ASSERT_EQ(ids_of(e.queue), std::vector<std::string>{"1-1"});
  }
}

TEST(Scan, ABrokenFileIsReportedAndReadAgain) {
  EngineEnv env;
  env.add_flavor("_retail_");
  const fs::path file = env.add_saved_variables(
      "_retail_", "ACC1", saved_variables("\t\t[\"1-1\"] = { [\"a\"] = 1 },\n"));
  Engine e = env.engine();
  ASSERT_EQ(scan_saved_variables(e, false, kNow), 1u);
  const FileSnapshot before = e.file_snapshots[file];

  write_file(file, "VoviredaZazodeDB = {\n");
  touch_later(file);
  const std::string message =
      account_path_text(env, "_retail_") + ": Lua parse error at byte 21: unfinished table";
  EXPECT_EQ(scan_saved_variables(e, false, kNow), 0u);
  EXPECT_EQ(e.scan_errors, std::vector<std::string>{message});
  // The snapshot keeps its old time, so the next scan reads the file again and says so again.
  EXPECT_EQ(e.file_snapshots[file].modified, before.modified);
  EXPECT_EQ(e.file_snapshots[file].batch_ids, before.batch_ids);
  EXPECT_EQ(scan_saved_variables(e, false, kNow), 0u);
  EXPECT_EQ(e.scan_errors, std::vector<std::string>{message});
  EXPECT_EQ(e.queue.size(), 1u);

  // A file that lists as a regular file but cannot be read, even by root.
  fs::remove(file);
  fs::create_symlink("/proc/self/mem", file);
  EXPECT_EQ(scan_saved_variables(e, false, kNow), 0u);
  EXPECT_EQ(e.scan_errors, std::vector<std::string>{account_path_text(env, "_retail_") +
                                                    ": Input/output error (os error 5)"});
  EXPECT_EQ(e.file_snapshots[file].batch_ids, before.batch_ids);

  // Mended: the errors of the last scan only.
  fs::remove(file);
  write_file(file, saved_variables(""));
  EXPECT_EQ(scan_saved_variables(e, false, kNow), 0u);
  EXPECT_TRUE(e.scan_errors.empty());
}

// Two flavors, listed in name order: "_a_" with the given saved variables and "_b_" with
// one batch, so the second file is read after the first.
struct TwoFlavors {
  EngineEnv env;
  fs::path first, second;
  explicit TwoFlavors(const std::string& first_text) {
    env.add_flavor("_a_");
    env.add_flavor("_b_");
    first = env.add_saved_variables("_a_", "ACC1", first_text);
    second =
        env.add_saved_variables("_b_", "ACC1", saved_variables("\t\t[\"1-1\"] = { a = 1 },\n"));
  }
};

TEST(Scan, AHugeFileIsThatFilesErrorAndTheOthersAreStillRead) {
  TwoFlavors world("");
  // Sparse: 64 GB that cost no disk, and that no reader may try to hold.
  fs::resize_file(world.first, std::uintmax_t{64} << 30);
  Engine e = world.env.engine();
  ASSERT_EQ(e.flavors.at(0).name, "_a_");
  EXPECT_EQ(scan_saved_variables(e, false, kNow), 1u);
  EXPECT_EQ(e.scan_errors, std::vector<std::string>{account_path_text(world.env, "_a_") +
                                                    ": file too large (over 1 GiB)"});
  EXPECT_EQ(ids_of(e.queue), std::vector<std::string>{"1-1"});
  EXPECT_FALSE(e.file_snapshots.contains(world.first));
  EXPECT_TRUE(e.file_snapshots.contains(world.second));
}

using testing_support::kAddressSanitizer;
using testing_support::kNoMemoryLimitUnderSanitizer;
using testing_support::with_little_memory;

// A dry-run scan of `world` with `headroom` bytes of address space, where the first file must
// fail for want of memory; `check` looks at the rest and returns what it found wrong.
std::string scan_with_little_memory(
    TwoFlavors& world, std::size_t headroom,
    const std::function<std::string(const Engine&, std::uint64_t)>& check) {
  const std::string expected = account_path_text(world.env, "_a_") + ": " + base::kNoMemoryToRead;
  return with_little_memory(headroom, [&] {
    Engine e = world.env.engine();
    e.dry_run = true;
    const std::uint64_t count = scan_saved_variables(e, false, kNow);
    std::string wrong;
    if (e.scan_errors != std::vector<std::string>{expected}) {
      wrong += "scan errors:";
      for (const std::string& error : e.scan_errors) wrong += " [" + error + "]";
      wrong += "\n";
    }
    return wrong + check(e, count);
  });
}

TEST(Scan, RunningOutOfMemoryOnOneFileIsThatFilesErrorAndTheOthersAreStillRead) {
  if (kAddressSanitizer) {
    GTEST_SKIP() << kNoMemoryLimitUnderSanitizer;
  }
  // 60 MB of text whose table of 30 million numbers takes several times that as values.
  std::string numbers;
  numbers.reserve(60'000'100);
  numbers += "VoviredaZazodeDB = { batches = { [\"2-1\"] = { ";
  while (numbers.size() < 60'000'000) numbers += "1,";
  numbers += "} } }\n";
  TwoFlavors world(numbers);
  numbers = std::string();
  const std::string found = scan_with_little_memory(
      world, std::size_t{160} << 20, [](const Engine& e, std::uint64_t count) -> std::string {
        if (count != 1 || ids_of(e.queue) != std::vector<std::string>{"1-1"})
          return "the second file's batch was not queued\n";
        return "";
      });
  EXPECT_EQ(found, "");
}

TEST(Scan, RunningOutOfMemoryWhileQueueingOneFileIsThatFilesErrorAndLeavesNoBrokenEntry) {
  if (kAddressSanitizer) {
    GTEST_SKIP() << kNoMemoryLimitUnderSanitizer;
  }
  // Three batches of 1.5 million ones: 3 MB of text and 18 MB of values each (19.5 MB each as
  // queue.json writes them, so the cap keeps all three), which the parse holds beside the
  // text (about 90 MB with its growth) and the queue copies one by one beside the file's tree
  // (108 MB for all three).
  constexpr std::size_t kPerBatch = 1'500'000;
  std::string text = "VoviredaZazodeDB = { batches = {\n";
  for (const char* id : {"2-1", "2-2", "2-3"}) {
    text += "[\"" + std::string(id) + "\"] = { ones = {";
    text.reserve(text.size() + 2 * kPerBatch + 16);
    for (std::size_t i = 0; i < kPerBatch; ++i) text += "1,";
    text += "} },\n";
  }
  text += "} }\n";
  TwoFlavors world(text);
  text = std::string();
  const std::string found = scan_with_little_memory(
      world, std::size_t{100} << 20, [&](const Engine& e, std::uint64_t count) {
        std::string wrong;
        if (!e.queue.contains("1-1")) wrong += "the second file's batch was not queued\n";
        if (e.queue.size() == 1) wrong += "memory ran out before the queueing\n";
        if (e.queue.size() == 4) wrong += "memory never ran out\n";
        if (count != e.queue.size()) wrong += "the count is not the queue's changes\n";
        for (const auto& [id, queued] : e.queue) {
          if (id == "1-1") continue;
          const json::JsonView ones = queued.batch.find("ones");
          if (!ones || !ones.is_array() || ones.size() != kPerBatch)
            wrong += "a broken entry " + id + " is queued\n";
        }
        if (e.file_snapshots.contains(world.first)) wrong += "the failed file has a snapshot\n";
        return wrong;
      });
  EXPECT_EQ(found, "");
}

TEST(Scan, TheLaterAccountWinsAndRemovedFlavorsLoseTheirSnapshots) {
  EngineEnv env;
  env.add_flavor("_retail_");
  env.add_flavor("_classic_");
  const fs::path first = env.add_saved_variables(
      "_classic_", "ACC1", saved_variables("\t\t[\"1-1\"] = { [\"who\"] = \"classic\" },\n"));
  const fs::path second = env.add_saved_variables(
      "_retail_", "ACC1", saved_variables("\t\t[\"1-1\"] = { [\"who\"] = \"retail\" },\n"));
  Engine e = env.engine();
  ASSERT_EQ(e.flavors.size(), 2u);
  ASSERT_EQ(e.flavors[0].name, "_classic_");

  EXPECT_EQ(scan_saved_variables(e, false, kNow), 2u);
  ASSERT_EQ(e.queue.size(), 1u);
  EXPECT_EQ(e.queue["1-1"].batch, json::JsonValue::object({{"who", "retail"}}));
  EXPECT_EQ(e.account_files.size(), 2u);

  fs::remove_all(env.game() / "_retail_");
  e.flavors = game::list_flavors(env.game()).value();
  EXPECT_EQ(scan_saved_variables(e, false, kNow), 0u);
  EXPECT_EQ(e.account_files.size(), 1u);
  EXPECT_TRUE(e.file_snapshots.contains(first));
  EXPECT_FALSE(e.file_snapshots.contains(second));
  EXPECT_EQ(e.queue["1-1"].batch, json::JsonValue::object({{"who", "retail"}}));
}

TEST(Scan, WritesQueueOnlyOnChangeAndUploadedLuaOnEveryScan) {
  EngineEnv env;
  env.add_flavor("_retail_");
  env.add_saved_variables("_retail_", "ACC1",
                          saved_variables("\t\t[\"1-1\"] = { [\"a\"] = 1 },\n"));
  const fs::path uploaded =
      env.game() / "_retail_" / "Interface" / "AddOns" / "VoviredaZazode" / "Data" / "Uploaded.lua";
  const fs::path queue_file = env.qn_home() / "queue.json";
  Engine e = env.engine();

  ASSERT_EQ(scan_saved_variables(e, false, kNow), 1u);
  EXPECT_EQ(load_queue().value(), e.queue);
  EXPECT_EQ(read_file(uploaded), uploaded_lua_text(kNow, {}));

  // Nothing changed: queue.json is not written again, while Uploaded.lua is judged again (and,
  // being gone, written).
  fs::remove(queue_file);
  fs::remove(uploaded);
  EXPECT_EQ(scan_saved_variables(e, true, kNow + 1), 0u);
  EXPECT_FALSE(fs::exists(queue_file));
  EXPECT_EQ(read_file(uploaded), uploaded_lua_text(kNow + 1, {}));
}

TEST(Scan, ADryRunCountsTheSameAndWritesNothing) {
  EngineEnv env;
  env.add_flavor("_retail_");
  env.add_saved_variables(
      "_retail_", "ACC1",
      saved_variables("\t\t[\"1-1\"] = { [\"a\"] = 1 },\n\t\t[\"1-2\"] = { [\"a\"] = 2 },\n"));
  Engine e = env.engine();
  e.dry_run = true;
  e.queue["1-2"] = Queued{"VZ 2.4.1", json::JsonValue::object({{"a", std::int64_t{3}}})};
  EXPECT_EQ(scan_saved_variables(e, false, kNow), 2u);
  EXPECT_EQ(e.queue.size(), 2u);
  EXPECT_FALSE(fs::exists(env.qn_home()));
  EXPECT_FALSE(
      fs::exists(env.game() / "_retail_" / "Interface" / "AddOns" / "VoviredaZazode" / "Data"));
}

TEST(Scan, WithoutAGameFolderStillCapsAndWritesUploadedState) {
  EngineEnv env;
  Engine e = env.engine();
  e.flavors.clear();
  e.file_snapshots[env.game() / "gone.lua"] = FileSnapshot{std::nullopt, {"1-1"}};
  e.queue["1-1"] = Queued{"", batch_of_length(kQueueCap + 1)};
  e.queue["2-1"] = Queued{"", batch_of_length(10)};
  EXPECT_EQ(scan_saved_variables(e, false, kNow), 1u);
  EXPECT_TRUE(e.account_files.empty());
  EXPECT_TRUE(e.file_snapshots.empty());
  EXPECT_EQ(ids_of(e.queue), std::vector<std::string>{"2-1"});
  EXPECT_EQ(load_queue().value(), e.queue);
  EXPECT_TRUE(fs::exists(env.qn_home() / "state.json"));  // written by the Uploaded.lua step
}

TEST(Scan, ACappedBatchIsQueuedAgainOnEveryRead) {
  EngineEnv env;
  env.add_flavor("_retail_");
  const fs::path file =
      env.add_saved_variables("_retail_", "ACC1",
                              saved_variables("\t\t[\"1718000000-1\"] = { [\"s\"] = \"" +
                                              std::string(200, 'x') + "\" },\n"));
  Engine e = env.engine();
  e.dry_run = true;
  // A later batch fills the queue to just below the cap, so the file's batch is the one to go.
  e.queue["1718009999-1"] = entry_of_length("1718009999-1", kQueueCap - 100);

  // One insert, plus one for the cap.
  EXPECT_EQ(scan_saved_variables(e, false, kNow), 2u);
  EXPECT_EQ(ids_of(e.queue), std::vector<std::string>{"1718009999-1"});
  EXPECT_EQ(e.file_snapshots[file].batch_ids, std::set<std::string>{"1718000000-1"});
  EXPECT_EQ(scan_saved_variables(e, false, kNow), 0u);
  EXPECT_EQ(scan_saved_variables(e, true, kNow), 2u);
  EXPECT_EQ(ids_of(e.queue), std::vector<std::string>{"1718009999-1"});
}

// The cap holds queue.json itself within 64 MiB: an addon text that every batch of a file
// carries, and the indent of deeply nested values, count as they are written there. Counted
// as batch JSON alone, 40 entries of a 2 MiB addon text made an 80 MiB file.
TEST(Scan, TheCapHoldsQueueJsonAsWrittenWithinItsSize) {
  const std::string deep_batch = "{ d = " + std::string(200, '{') + [] {
    std::string ones;
    for (int i = 0; i < 97'000; ++i) ones += "1,";
    return ones;
  }() + std::string(200, '}') + " }";
  struct Case {
    const char* name;
    std::string addon;
    std::vector<std::pair<std::string, std::string>> batches;  // id, Lua table
    std::vector<std::string> kept;
  };
  std::vector<Case> cases;
  {
    Case c{
        "a 2 MiB addon text in each of 40 batches", std::string(std::size_t{2} << 20, 'a'), {}, {}};
    for (int i = 10; i < 50; ++i) {
      const std::string id = "17000000" + std::to_string(i) + "-1";
      c.batches.emplace_back(id, "{ n = " + std::to_string(i) + " }");
      // 32 of them would be a few bytes over the cap.
      if (i >= 50 - 31) c.kept.push_back(id);
    }
    cases.push_back(std::move(c));
  }
  cases.push_back({"two batches that are mostly indent as written",
                   "VZ",
                   {{"1700000001-1", deep_batch}, {"1700000002-1", deep_batch}},
                   {"1700000002-1"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineEnv env;
    env.add_flavor("_retail_");
    std::string lua;
    for (const auto& [id, table] : c.batches) lua += "\t\t[\"" + id + "\"] = " + table + ",\n";
    env.add_saved_variables("_retail_", "ACC1", saved_variables(lua, "\"" + c.addon + "\""));
    Engine e = env.engine();
    EXPECT_EQ(scan_saved_variables(e, false, kNow), c.batches.size() + 1);
    EXPECT_EQ(ids_of(e.queue), c.kept);
    EXPECT_LE(fs::file_size(env.qn_home() / "queue.json"), kQueueCap);
  }
}

// A batch that no request can carry is refused where the scan finds it, so it never counts
// against the cap: kept in the queue, one above the cap alone emptied the queue before itself at
// every scan, and any such batch pushed sendable ones out until the upload pass refused it.
TEST(Scan, ABatchTooBigToSendAloneIsRefusedAndPushesNoOtherOut) {
  // Queued by an earlier session and in no file any more: sendable, and the first to go when
  // the cap takes any.
  const std::string earlier_id = "1600000000-1";
  constexpr std::size_t kEarlier = 7'000'000;
  const std::string big_id = "1700000009-1";  // the latest, so the cap would take it last
  struct Case {
    const char* name;
    std::size_t big;      // compact JSON length of the file's big batch
    bool big_was_queued;  // an older version had queued it already
  } cases[] = {
      {"above the cap alone", kQueueCap + (std::size_t{1} << 20), false},
      {"under the cap, but over it with the queue", 62'000'000, false},
      {"queued already by an older version", 8'000'000, true},
  };
  for (const auto& c : cases) {
    for (const bool dry_run : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (dry_run ? ", dry run" : ", sending"));
      testing_support::FakeSite site;
      EngineEnv env(site.url());
      env.add_flavor("_retail_");
      const std::string big_text(c.big - 8, 'x');  // {"s":"..."}
      env.add_saved_variables(
          "_retail_", "ACC1",
          saved_variables("\t\t[\"1700000000-1\"] = { [\"kills\"] = { 1 } },\n"
                          "\t\t[\"" +
                          big_id + "\"] = { [\"s\"] = \"" + big_text +
                          "\" },\n"
                          "\t\t[\"1700000000-2\"] = { [\"loot\"] = { 2 } },\n"));
      Engine e = env.engine();
      e.dry_run = dry_run;
      e.queue[earlier_id] = Queued{"Old", batch_of_length(kEarlier)};
      const std::vector<std::string> sendable = {earlier_id, "1700000000-1", "1700000000-2"};
      if (c.big_was_queued) e.queue[big_id] = Queued{"VZ 2.4.1", batch_of_length(c.big)};
      if (!dry_run) {
        ASSERT_TRUE(save_queue(e.queue).ok());
      }

      EXPECT_EQ(scan_saved_variables(e, false, kNow), 2u);
      EXPECT_EQ(ids_of(e.queue), sendable);
      EXPECT_EQ(e.scan_too_big, std::vector<std::string>{big_id});
      if (dry_run) {
        EXPECT_TRUE(e.state.bad.empty());
        EXPECT_FALSE(fs::exists(env.qn_home()));
        continue;
      }
      const std::map<std::string, BadBatch> bad = {
          {big_id, BadBatch{kNow, 413, "too big to send"}}};
      EXPECT_EQ(e.state.bad, bad);
      EXPECT_EQ(load_state().value().bad, bad);
      EXPECT_EQ(load_queue().value(), e.queue);
      // Its file holds the batch, unless the batch alone is more than rejected/ keeps.
      const fs::path refused_file = env.qn_home() / "rejected" / (big_id + ".json");
      if (c.big > kQueueCap) {
        EXPECT_FALSE(fs::exists(refused_file));
      } else {
        EXPECT_EQ(read_file(refused_file),
                  queued_to_json(Queued{
                      "VZ 2.4.1", json::JsonValue::object({{"s", json::JsonValue(big_text)}})}));
      }

      // All but the big one are sent.
      std::string stored = "{\"stored\":[";
      for (const std::string& id : sendable)
        stored += (stored.back() == '[' ? "\"" : ",\"") + id + "\"";
      site.answer_always("/api/addon/upload", {200, {}, stored + "]}"});
      e.config.token = "t";
      const SendOutcome sent = send_queue(e);
      // The scan's refusal is the pass's own.
      EXPECT_EQ(sent.message, "Sent " + std::to_string(sendable.size()) + " batches, 1 refused");
      EXPECT_EQ(sent.refused, 1u);
      EXPECT_TRUE(e.queue.empty());
      EXPECT_EQ(e.state.uploaded.size(), sendable.size());
      std::vector<std::string> posted;
      for (const auto& request : site.requests("/api/addon/upload")) {
        ASSERT_TRUE(request.inflated.has_value());
        const auto body = json::read_json(*request.inflated);
        ASSERT_TRUE(body.ok());
        for (const json::JsonView batch : body->find("batches").elements())
          posted.emplace_back(batch.find("id").as_string());
      }
      std::sort(posted.begin(), posted.end());
      EXPECT_EQ(posted, sendable);

      // Known now, it is neither listed nor refused again.
      EXPECT_EQ(scan_saved_variables(e, true, kNow + 1), 0u);
      EXPECT_TRUE(e.scan_too_big.empty());
      EXPECT_EQ(e.state.bad, bad);
    }
  }
}

using testing_support::noise;

// A batch within the JSON limit whose gzip body is over the gzip limit cannot be sent either:
// the scan refuses it too, rather than let it push sendable batches out under the cap.
TEST(Scan, ABatchOverTheGzipLimitAloneIsRefusedAndPushesNoOtherOut) {
  for (const bool dry_run : {true, false}) {
    SCOPED_TRACE(dry_run ? "dry run" : "sending");
    EngineEnv env;
    env.add_flavor("_retail_");
    env.add_saved_variables(
        "_retail_", "ACC1",
        saved_variables("\t\t[\"1700000000-1\"] = { [\"s\"] = \"" + noise(3'000'000, 1) +
                        "\" },\n"
                        "\t\t[\"1700000000-2\"] = { [\"kills\"] = { 1 } },\n"
                        "\t\t[\"1700000000-3\"] = { [\"s\"] = \"" +
                        noise(3'000'000, 2) + "\" },\n"));
    Engine e = env.engine();
    e.dry_run = dry_run;
    // Sendable batches of an earlier session that fill the queue to a little below the cap.
    std::vector<std::string> sendable;
    for (int i = 0; i < 9; ++i) {
      const std::string id = "160000000" + std::to_string(i) + "-1";
      e.queue[id] = entry_of_length(id, 7'000'000);
      sendable.push_back(id);
    }
    sendable.push_back("1700000000-2");

    EXPECT_EQ(scan_saved_variables(e, false, kNow), 1u);
    EXPECT_EQ(ids_of(e.queue), sendable);
    EXPECT_EQ(e.scan_too_big, (std::vector<std::string>{"1700000000-1", "1700000000-3"}));
    EXPECT_EQ(e.state.bad.size(), dry_run ? 0u : 2u);
    if (!dry_run) {
      EXPECT_EQ(e.state.bad.at("1700000000-3"), (BadBatch{kNow, 413, "too big to send"}));
    }
  }
}

// Refused, an id is known, so a later file that holds it queues nothing; a dry run records no
// refusal, yet its queue is the one a sending scan leaves.
TEST(Scan, AnIdFoundTooBigIsNotQueuedFromALaterFile) {
  for (const bool dry_run : {true, false}) {
    SCOPED_TRACE(dry_run ? "dry run" : "sending");
    // The second flavor's file holds 1-1 small.
    TwoFlavors world(saved_variables("\t\t[\"1-1\"] = { [\"s\"] = \"" +
                                     std::string(8'000'000, 'x') +
                                     "\" },\n"
                                     "\t\t[\"1-2\"] = { a = 2 },\n"));
    Engine e = world.env.engine();
    e.dry_run = dry_run;
    EXPECT_EQ(scan_saved_variables(e, false, kNow), 1u);
    EXPECT_EQ(ids_of(e.queue), std::vector<std::string>{"1-2"});
    EXPECT_EQ(e.scan_too_big, std::vector<std::string>{"1-1"});
    EXPECT_EQ(e.state.bad.size(), dry_run ? 0u : 1u);
  }
}

// The bench generator writes saved-variables files as the game does; it sits beside the program.
const fs::path kGenerator =
    fs::path(DEDIRIZER_BINARY).parent_path() / "bench" / "gen_saved_variables";

TEST(Scan, AGeneratedFileIsQueuedOnceAndOnlyChangesCountAfterwards) {
  EngineEnv env;
  env.add_flavor("_retail_");
  const fs::path file = env.add_saved_variables("_retail_", "ACC1", "");
  const std::string command = kGenerator.string() + " 0.5 '" + file.string() + "'";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::size_t batches = 0;
  ASSERT_EQ(std::fscanf(pipe, "%zu batches", &batches), 1) << command;
  ASSERT_EQ(::pclose(pipe), 0) << command;
  ASSERT_GT(batches, 20u);

  Engine e = env.engine();
  EXPECT_EQ(scan_saved_variables(e, false, kNow), batches);
  EXPECT_TRUE(e.scan_errors.empty());
  EXPECT_EQ(e.queue.size(), batches);
  EXPECT_EQ(e.file_snapshots[file].batch_ids.size(), batches);
  // Each queued batch is the file's batch as a reading of the whole table sees it.
  const auto whole = lua::find_lua_assignment(read_file(file), "VoviredaZazodeDB");
  ASSERT_TRUE(std::holds_alternative<json::JsonValue>(whole));
  const json::JsonView read_batches = std::get<json::JsonValue>(whole).find("batches");
  for (const auto& [id, queued] : e.queue) {
    EXPECT_EQ(queued.addon, "VoviredaZazode 2.4.1 (Retail)") << id;
    EXPECT_NE(queued.batch.find("character"), nullptr) << id;
    EXPECT_EQ(queued.batch, read_batches.find(id)) << id;
    EXPECT_EQ(json::write_compact(queued.batch), json::write_compact(read_batches.find(id))) << id;
  }

  // Unchanged modification time: the file is not read at all, not even when its bytes are
  // garbage behind the scan's back.
  const std::string text = read_file(file);
  const auto modified = fs::last_write_time(file);
  write_file(file, "VoviredaZazodeDB = {");
  fs::last_write_time(file, modified);
  EXPECT_EQ(scan_saved_variables(e, false, kNow), 0u);
  EXPECT_TRUE(e.scan_errors.empty());
  EXPECT_EQ(e.queue.size(), batches);

  // One batch changed: only its entry is replaced.
  std::string changed = text;
  const std::size_t at = changed.find("[\"client\"] = \"11.0.7\"");
  ASSERT_NE(at, std::string::npos);
  changed.replace(at, 21, "[\"client\"] = \"11.0.8\"");
  const std::size_t id_start = changed.rfind("\n\t\t[\"", at) + 5;
  const std::string id = changed.substr(id_start, changed.find('"', id_start) - id_start);
  ASSERT_TRUE(e.queue.contains(id)) << id;
  const QueueMap before = e.queue;
  write_file(file, changed);
  touch_later(file);
  EXPECT_EQ(scan_saved_variables(e, false, kNow), 1u);
  EXPECT_EQ(*e.queue[id].batch.find("client"), json::JsonValue("11.0.8"));
  for (const auto& [other, queued] : before) {
    if (other != id) {
      EXPECT_EQ(e.queue[other], queued) << other;
    }
  }
}

// A file whose one batch is nearly all of it (a dense array) hands that batch its own tree;
// the small batches beside it are copied as usual, and the next read finds them all equal.
TEST(Scan, ABatchThatIsMostOfItsFileIsQueuedWhole) {
  EngineEnv env;
  env.add_flavor("_retail_");
  std::string dense = "{";
  for (int i = 0; i < 200'000; ++i) dense += "1,";
  dense += "}";
  const fs::path file = env.add_saved_variables(
      "_retail_", "ACC1",
      "VoviredaZazodeDB = {\n addon = \"VZ\",\n batches = {\n"
      "  [\"1718000000-2\"] = { zone = \"Dornogal, the city of a long name\", n = 2 },\n"
      "  [\"1718000000-1\"] = { loot = " +
          dense +
          ", zone = \"Azj-Kahet\" },\n"
          "  [\"1718000000-3\"] = { \"a\", \"strings of some length\", { x = 1.5 } },\n"
          " },\n}\n");
  Engine e = env.engine();
  EXPECT_EQ(scan_saved_variables(e, false, kNow), 2u);  // the keyless table is no object
  ASSERT_EQ(e.queue.size(), 2u);
  const json::JsonValue& big = e.queue["1718000000-1"].batch;
  EXPECT_EQ(big.find("loot").size(), 200'000u);
  EXPECT_EQ(big.find("zone"), json::JsonValue("Azj-Kahet"));
  std::string expected = "{\"loot\":[";
  for (int i = 0; i < 200'000; ++i) expected += i == 0 ? "1" : ",1";
  expected += "],\"zone\":\"Azj-Kahet\"}";
  EXPECT_EQ(json::write_compact(big), expected);
  EXPECT_EQ(json::write_compact(e.queue["1718000000-2"].batch),
            R"({"n":2,"zone":"Dornogal, the city of a long name"})");
  EXPECT_EQ(e.queue["1718000000-1"].addon, "VZ");
  EXPECT_EQ(e.file_snapshots[file].batch_ids,
            (std::set<std::string>{"1718000000-1", "1718000000-2"}));

  const QueueMap before = e.queue;
  EXPECT_EQ(scan_saved_variables(e, true, kNow), 0u);
  EXPECT_EQ(e.queue, before);
}

}  // namespace
}  // namespace upload

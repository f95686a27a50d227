/*
 * Tests the saved state record: its exact JSON text and how it reads back, loading and saving
 * under the folder named by QN_HOME, is_known_batch, and reject_batch, which takes a batch out of
 * the queue, records it in State.bad and writes its text under rejected/. The reject_batch tests
 * cover file naming, ids not in the queue, failed writes, the cap on the folder's size, and memory
 * running out at each allocation of a refusal.
 */
#include "upload/state.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/text.hpp"
#include "json/json_value.hpp"
#include "support/countdown_new.hpp"
#include "support/sample_queue.hpp"
#include "support/temp_dir.hpp"
#include "upload/scan.hpp"

namespace upload {
namespace {

using json::JsonValue;
using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::two_batches;
using testing_support::write_file;

// Every field is set, with extreme values: a negative time, status 65535, the largest unsigned
// 64-bit total, the smallest signed 64-bit time, and a message with a quote and a newline.
State full_state() {
  State s;
  s.uploaded = {{"1700000000-2", 1700000100}, {"1700000000-10", -5}};
  s.bad = {{"1700000000-3", BadBatch{1700000200, 413, "too big to send"}},
           {"1700000000-4", BadBatch{-1, 65535, "bad \"batch\"\n"}}};
  s.last_upload = 1700000300;
  s.last_message = "Uploaded 2 batches";
  s.totals = {{"loot", 18446744073709551615ull}, {"kills", 0}};
  s.last_counts = {{"npcs", 7}};
  s.batches_sent = 12;
  s.auctionator_sent = std::string(64, 'a');
  s.hotfix_sent = {{"_retail_/enUS", "ff00"}};
  s.hotfix_last = -9223372036854775807LL - 1;
  s.hotfix_message = "Item cache sent";
  s.hotfix_retry_at = 1700000400;
  s.hotfix_wait = 600;
  return s;
}

// Fields keep a fixed order rather than a sorted one, while map keys are sorted as text, so
// "1700000000-10" comes before "1700000000-2"; each bad entry lists at, status and message in that
// order.
constexpr const char* kFullStateFile = R"({
  "uploaded": {
    "1700000000-10": -5,
    "1700000000-2": 1700000100
  },
  "bad": {
    "1700000000-3": {
      "at": 1700000200,
      "status": 413,
      "message": "too big to send"
    },
    "1700000000-4": {
      "at": -1,
      "status": 65535,
      "message": "bad \"batch\"\n"
    }
  },
  "last_upload": 1700000300,
  "last_message": "Uploaded 2 batches",
  "totals": {
    "kills": 0,
    "loot": 18446744073709551615
  },
  "last_counts": {
    "npcs": 7
  },
  "batches_sent": 12,
  "auctionator_sent": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
  "hotfix_sent": {
    "_retail_/enUS": "ff00"
  },
  "hotfix_last": -9223372036854775808,
  "hotfix_message": "Item cache sent",
  "hotfix_retry_at": 1700000400,
  "hotfix_wait": 600
})";

// Empty maps print as {} and unset optional fields as null; batches_sent is always written as a
// number.
constexpr const char* kDefaultStateFile = R"({
  "uploaded": {},
  "bad": {},
  "last_upload": null,
  "last_message": null,
  "totals": {},
  "last_counts": {},
  "batches_sent": 0,
  "auctionator_sent": null,
  "hotfix_sent": {},
  "hotfix_last": null,
  "hotfix_message": null,
  "hotfix_retry_at": null,
  "hotfix_wait": null
})";

TEST(StateFile, EveryFieldSetHasTheExactLayoutAndReadsBack) {
  EXPECT_EQ(state_to_json(full_state()), kFullStateFile);
  EXPECT_EQ(state_from_json(kFullStateFile), full_state());
}

TEST(StateFile, EmptyMapsStayOnTheLineOfTheirKey) {
  EXPECT_EQ(state_to_json(State{}), kDefaultStateFile);
  EXPECT_EQ(state_from_json(kDefaultStateFile), State{});
}

// Unknown keys are skipped whatever they hold, even repeated ones or numbers out of double range,
// and "Bad" differs from "bad" only by case, so it counts as unknown. A repeated id inside
// uploaded or bad keeps its last value, so "a" ends at 2 and "b" at its second entry.
TEST(StateFile, ReadsGivenFieldsAndDefaultsTheRest) {
  State five;
  five.batches_sent = 5;
  State later;
  later.uploaded = {{"a", 2}};
  later.bad = {{"b", BadBatch{3, 500, "second"}}};
  struct Case {
    const char* text;
    State expected;
  } cases[] = {
      {R"({"batches_sent": 5})", five},
      {R"({"foreign": {"x": [null]}, "batches_sent": 5, "Bad": null})", five},
      {R"({"foreign": 1, "foreign": 2, "batches_sent": 5})", five},
      // A number no double holds is skipped under a key the record does not know.
      {R"({"foreign": 1e400, "batches_sent": 5, "more": {"x": [-1e999]}})", five},
      {R"({"uploaded": {"a": 2}, "huge": 1e400,
           "bad": {"b": {"message": "second", "status": 500, "at": 3, "extra": -1e400}}})",
       later},
      {R"({"uploaded": {"a": 1, "a": 2},
           "bad": {"b": {"at": 1, "status": 400, "message": "first"},
                   "b": {"message": "second", "status": 500, "at": 3, "extra": true}}})",
       later},
      {"{}", State{}},
  };
  for (const auto& c : cases) EXPECT_EQ(state_from_json(c.text), c.expected) << c.text;
}

TEST(StateFile, AnyInvalidFileGivesTheWholeDefaultRecord) {
  // Each row also holds a valid "uploaded" entry, which must not survive.
  const char* cases[] = {
      "",
      "null",
      "[]",
      R"({"uploaded": {"x": 1}} trailing)",
      R"({"uploaded": null})",
      R"({"uploaded": {"x": 1}, "bad": null})",
      R"({"uploaded": {"x": 1}, "bad": {"b": {"at": 1, "status": 400}}})",
      R"({"uploaded": {"x": 1}, "bad": {"b": {"at": 1, "status": 70000, "message": "m"}}})",
      R"({"uploaded": {"x": 1}, "bad": {"b": {"at": 1, "status": -1, "message": "m"}}})",
      R"({"uploaded": {"x": 1}, "bad": {"b": {"at": 1, "at": 1, "status": 1, "message": "m"}}})",
      R"({"uploaded": {"x": 1}, "bad": {"b": 5}})",
      R"({"uploaded": {"x": 9223372036854775808}})",
      R"({"uploaded": {"x": 1}, "batches_sent": 1e400})",
      R"({"uploaded": {"x": 1e400}})",
      R"({"uploaded": {"x": 1}, "last_upload": -1e999})",
      R"({"uploaded": {"x": 1}, "bad": {"b": {"at": 1e400, "status": 400, "message": "m"}}})",
      R"({"uploaded": {"x": 1.0}})",
      R"({"uploaded": {"x": "1"}})",
      R"({"uploaded": {"x": 1}, "uploaded": {"x": 1}})",
      R"({"uploaded": {"x": 1}, "batches_sent": -1})",
      R"({"uploaded": {"x": 1}, "batches_sent": null})",
      R"({"uploaded": {"x": 1}, "batches_sent": 18446744073709551616})",
      R"({"uploaded": {"x": 1}, "totals": {"loot": -1}})",
      R"({"uploaded": {"x": 1}, "last_counts": null})",
      R"({"uploaded": {"x": 1}, "last_upload": "now"})",
      R"({"uploaded": {"x": 1}, "hotfix_wait": 1.5})",
      R"({"uploaded": {"x": 1}, "last_message": 3})",
      R"({"uploaded": {"x": 1}, "hotfix_sent": {"a": 1}})",
      R"({"uploaded": {"x": 1}, "auctionator_sent": false})",
  };
  // Each row must give State{}: trailing text, a top level that is not an object, null maps, an
  // entry with no message, a status outside 0..65535, a repeated field in an entry,
  // 9223372036854775808 or other numbers out of range, 1.0 or "1" where an integer is wanted, a
  // repeated top-level key, a negative or null batches_sent, and wrong types.
  for (const char* text : cases) EXPECT_EQ(state_from_json(text), State{}) << text;
}

TEST(StateFile, SaveAndLoadInTheDataFolder) {
  TempDir dir;
  // The home folder does not exist yet, so loading gives the defaults and saving has to create it.
  ScopedEnv home("QN_HOME", (dir / "home").string());
  EXPECT_EQ(load_state().value(), State{});
  ASSERT_TRUE(save_state(full_state()).ok());
  EXPECT_EQ(read_file(dir / "home" / "state.json"), kFullStateFile);
  EXPECT_EQ(load_state().value(), full_state());
}

// Only a missing file gives the defaults; one that is there but cannot be read is an error
// naming it (the kinds of such files: OwnFiles in engine_test.cpp).
TEST(StateFile, AMissingFileGivesDefaultsAndOneThatCannotBeReadAnError) {
  TempDir dir;
  EXPECT_EQ(load_state(dir.path()).value(), State{});
  // A directory at the file's path makes the read fail, and the error names the path.
  std::filesystem::create_directory(dir / "state.json");
  const auto loaded = load_state(dir.path());
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error(), (dir / "state.json").string() + ": Is a directory (os error 21)");
}

TEST(KnownBatch, IdsInUploadedOrBadAreKnown) {
  State state;
  state.uploaded["u"] = 1;
  state.bad["b"] = BadBatch{1, 400, "no"};
  EXPECT_TRUE(is_known_batch(state, "u"));
  EXPECT_TRUE(is_known_batch(state, "b"));
  EXPECT_FALSE(is_known_batch(state, "q"));
}

TEST(RejectBatch, FileNameKeepsLettersDigitsUnderscoreAndDash) {
  struct Case {
    const char* id;
    // rejected_file_name keeps only ASCII letters, digits, '_' and '-' and adds ".json", so
    // "../../etc/passwd" becomes "etcpasswd.json" and no id can name a file outside rejected/.
    const char* name;
  } cases[] = {
      {"1700000000-12", "1700000000-12.json"},
      {"..", ".json"},
      {"../../etc/passwd", "etcpasswd.json"},
      {"a_b-C 9/\xc3\xa9", "a_b-C9.json"},
      {"", ".json"},
  };
  for (const auto& c : cases) EXPECT_EQ(rejected_file_name(c.id), c.name) << c.id;
}

TEST(RejectBatch, MovesAQueuedBatchIntoItsOwnFile) {
  TempDir dir;
  State state;
  QueueMap queue = two_batches();
  // An earlier refusal of the same id is replaced by the new time, status and message.
  state.bad["1700000000-1"] = BadBatch{1, 500, "older"};
  reject_batch(state, queue, "1700000000-1", 400, "Invalid batch", dir.path(), 1700000500);
  EXPECT_EQ(queue.count("1700000000-1"), 0u);
  EXPECT_EQ(queue.size(), 1u);
  EXPECT_EQ(state.bad.at("1700000000-1"), (BadBatch{1700000500, 400, "Invalid batch"}));
  EXPECT_EQ(read_file(dir / "rejected" / "1700000000-1.json"),
            queued_to_json(two_batches().at("1700000000-1")));
  // The second sample batch is empty, so its text shows the layout: two-space indent, addon "" and
  // batch null.
  EXPECT_EQ(queued_to_json(two_batches().at("1700000000-2")),
            "{\n  \"addon\": \"\",\n  \"batch\": null\n}");
}

TEST(RejectBatch, IdOfOnlyRemovedCharactersWritesAHiddenFile) {
  TempDir dir;
  State state;
  QueueMap queue;
  queue[".."] = Queued{"a", JsonValue(true)};
  reject_batch(state, queue, "..", 413, "too big to send", dir.path(), 7);
  EXPECT_TRUE(queue.empty());
  // An id made only of removed characters still gets a file, named ".json".
  EXPECT_EQ(read_file(dir / "rejected" / ".json"), "{\n  \"addon\": \"a\",\n  \"batch\": true\n}");
  EXPECT_EQ(state.bad.at(".."), (BadBatch{7, 413, "too big to send"}));
}

TEST(RejectBatch, AnIdThatIsNotQueuedIsRecordedWithoutAFile) {
  TempDir dir;
  State state;
  QueueMap queue = two_batches();
  reject_batch(state, queue, "9-9", 413, "too big to send", dir.path(), 7);
  EXPECT_EQ(queue, two_batches());
  // With no batch to write, the rejected/ folder is not even created, yet the id becomes known.
  EXPECT_FALSE(std::filesystem::exists(dir / "rejected"));
  EXPECT_TRUE(is_known_batch(state, "9-9"));
}

TEST(RejectBatch, AFailedFileWriteStillRecordsTheRefusal) {
  TempDir dir;
  // A plain file where the folder should be makes the write fail.
  write_file(dir / "rejected", "a plain file where the folder should be");
  State state;
  QueueMap queue = two_batches();
  reject_batch(state, queue, "1700000000-2", 422, "nope", dir.path(), 8);
  EXPECT_EQ(queue.count("1700000000-2"), 0u);
  EXPECT_EQ(state.bad.at("1700000000-2"), (BadBatch{8, 422, "nope"}));
}

// A game file decides how many batches are refused and how large each is (one pass may refuse
// forty of 8 MB): each refusal holds rejected/ to the queue's cap, its oldest files going
// first, while every refusal stays in State.
TEST(RejectBatch, HoldsTheFolderToTheQueuesCapAndKeepsEveryRefusal) {
  TempDir dir;
  const std::filesystem::path folder = dir / "rejected";
  // What earlier refusals left: one file as long as the whole cap (sparse, so the test fills
  // no disk), and one short, newer one.
  State state;
  state.bad["1600000000-1"] = BadBatch{1600000000, 422, "no"};
  state.bad["1600000000-2"] = BadBatch{1600000001, 422, "no"};
  const std::filesystem::path old_file = folder / "1600000000-1.json";
  write_file(old_file, "");
  // Truncating the empty file to kQueueCap bytes makes it as long as the whole cap without writing
  // its bytes.
  ASSERT_EQ(::truncate(old_file.c_str(), static_cast<off_t>(kQueueCap)), 0);
  const timespec long_ago[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, old_file.c_str(), long_ago, 0), 0);
  write_file(folder / "1600000000-2.json", "{}");
  // One second newer than the old file, so the old one goes first.
  const timespec later[2] = {{1'600'000'001, 0}, {1'600'000'001, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (folder / "1600000000-2.json").c_str(), later, 0), 0);

  QueueMap queue = two_batches();
  reject_batch(state, queue, "1700000000-1", 413, kTooBigMessage, dir.path(), 1700000500);
  // The new file would take the folder over the cap, so the oldest file goes; the smaller, newer
  // one stays and is enough.
  EXPECT_FALSE(std::filesystem::exists(old_file));
  EXPECT_EQ(read_file(folder / "1600000000-2.json"), "{}");
  EXPECT_EQ(read_file(folder / "1700000000-1.json"),
            queued_to_json(two_batches().at("1700000000-1")));
  EXPECT_EQ(queue.size(), 1u);
  // The removed file's record stays in State.bad, which now holds 3 refusals.
  EXPECT_EQ(state.bad.size(), 3u);
  EXPECT_EQ(state.bad.at("1600000000-1"), (BadBatch{1600000000, 422, "no"}));
}

TEST(RejectBatch, DefaultFolderAndClock) {
  TempDir dir;
  ScopedEnv home("QN_HOME", dir.path().string());
  State state;
  QueueMap queue = two_batches();
  reject_batch(state, queue, "1700000000-2", 400, "no");
  EXPECT_TRUE(std::filesystem::exists(dir / "rejected" / "1700000000-2.json"));
  // Without a folder and time, reject_batch uses QN_HOME and the current clock.
  EXPECT_GT(state.bad.at("1700000000-2").at, 1700000000);
}

// Memory may run out at any allocation of a refusal (the message's copy, the batch's text, the
// file's name, the write, the record's node). Wherever it does, the batch is still queued as it
// was, or refused: the pass that ends there saves both records, and a batch in neither would
// be lost. The refused batch's file is whole or absent.
TEST(RejectBatch, MemoryRunningOutAtAnyAllocationLeavesTheBatchQueuedOrRefused) {
  base::choose_utf8_check();  // as the program does at its start
  TempDir dir;
  const std::string id = "1700000000-1";
  const std::string message(200, 'm');  // longer than any text kept without an allocation
  const Queued original = two_batches().at(id);
  const std::string file_text = queued_to_json(original);
  State state;
  QueueMap queue;
  // The first lambda resets state and queue before each run, the second runs the refusal, and the
  // third checks each outcome, given the allocation's number and whether the refusal threw.
  const long long failures = testing_support::fail_each_allocation(
      [&] {
        state = State{};
        state.bad["1600000000-1"] = BadBatch{1, 400, "older"};
        queue = two_batches();
        // Removing rejected/ each round keeps a file from an earlier round out of the file check
        // below.
        std::filesystem::remove_all(dir / "rejected");
      },
      [&] { reject_batch(state, queue, id, 400, message, dir.path(), 1700000500); },
      [&](long long n, bool threw) {
        const auto queued = queue.find(id);
        const auto refused = state.bad.find(id);
        // Still queued means unchanged: the entry must equal the original batch.
        const bool still_queued = queued != queue.end() && queued->second == original;
        const bool recorded =
            refused != state.bad.end() && refused->second == BadBatch{1700000500, 400, message};
        EXPECT_TRUE(still_queued || recorded) << "allocation " << n << ": the batch is lost";
        // Memory that ran out only for the file, which is not needed, refuses all the same.
        if (!threw) {
          EXPECT_TRUE(recorded && queued == queue.end()) << "allocation " << n;
        }
        // The other batch is never touched, whichever allocation fails.
        EXPECT_EQ(queue.count("1700000000-2"), 1u) << "allocation " << n;
        const auto file = dir / "rejected" / rejected_file_name(id);
        // A file, if present, must hold the whole text, never a partial write.
        if (std::filesystem::exists(file)) {
          EXPECT_EQ(read_file(file), file_text) << "allocation " << n;
        }
      });
  // The refusal must have been run with failures at more than five points.
  EXPECT_GT(failures, 5);
  // What the helper leaves behind must be a complete refusal.
  EXPECT_EQ(queue.count(id), 0u);
  EXPECT_EQ(state.bad.at(id), (BadBatch{1700000500, 400, message}));
}

}  // namespace
}  // namespace upload

#include "upload/state.hpp"

#include <gtest/gtest.h>

#include "json/json_io.hpp"
#include "support/temp_dir.hpp"

namespace upload {
namespace {

using json::JsonValue;
using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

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
  for (const char* text : cases) EXPECT_EQ(state_from_json(text), State{}) << text;
}

QueueMap two_batches() {
  QueueMap queue;
  queue["1700000000-1"] = Queued{
      "VoviredaZazode 1.2",
      JsonValue::object({{"npcs", JsonValue::object({{"123", JsonValue::object({
                                                              {"name", "Hogger"},
                                                              {"x", 0.25},
                                                              {"y", 1e16},
                                                          })}})},
                         {"loot", JsonValue(json::JsonArray{JsonValue(std::uint64_t{5}),
                                                            JsonValue(std::int64_t{-2})})},
                         {"realm", JsonValue::empty_object()},
                         {"auctions", JsonValue(json::JsonArray{})}})};
  queue["1700000000-2"] = Queued{"", JsonValue(nullptr)};
  return queue;
}

constexpr const char* kTwoBatchFile = R"({
  "batches": {
    "1700000000-1": {
      "addon": "VoviredaZazode 1.2",
      "batch": {
        "auctions": [],
        "loot": [
          5,
          -2
        ],
        "npcs": {
          "123": {
            "name": "Hogger",
            "x": 0.25,
            "y": 1e+16
          }
        },
        "realm": {}
      }
    },
    "1700000000-2": {
      "addon": "",
      "batch": null
    }
  }
})";

TEST(QueueFile, TwoBatchesHaveTheExactLayoutAndReadBack) {
  EXPECT_EQ(queue_to_json(two_batches()), kTwoBatchFile);
  EXPECT_EQ(queue_from_json(kTwoBatchFile), two_batches());
  EXPECT_EQ(queue_to_json(QueueMap{}), "{\n  \"batches\": {}\n}");
}

TEST(QueueFile, ReadingRules) {
  QueueMap second;
  second["a"] = Queued{"two", JsonValue(std::uint64_t{2})};
  struct Case {
    const char* text;
    QueueMap expected;
  } cases[] = {
      {R"({"batches": {"a": {"batch": 1}}})", {}},
      {R"({"batches": {"a": {"addon": "x"}}})", {}},
      {R"({"batches": {"a": {"addon": "x", "addon": "x", "batch": 1}}})", {}},
      {R"({"batches": {"a": {"addon": 1, "batch": 1}}})", {}},
      {R"({"batches": {"a": 5}})", {}},
      {R"({"batches": null})", {}},
      {R"({"batches": {}, "batches": {}})", {}},
      {R"({"other": {"a": {"addon": "x", "batch": 1}}})", {}},
      {R"({"batches": {"a": {"addon": "one", "batch": 1}, "a": {"addon": "two", "batch": 2}}})",
       second},
      {R"({"batches": {"a": {"batch": 2, "addon": "two", "note": []}}, "x": 0})", second},
      {R"({"batches": {"a": {"batch": 2, "addon": "two", "note": 1e400}}, "x": -1e999})",
       second},
      {R"({"batches": {"a": {"batch": 2, "addon": 1e400}}})", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(queue_from_json(c.text), c.expected) << c.text;
}

TEST(QueueFile, BatchKeysEndUpSortedWithTheLaterDuplicateKept) {
  auto queue = queue_from_json(
      R"({"batches": {"a": {"addon": "", "batch": {"z": 1, "b": [{"y": 1, "x": 2}], "z": 3}}}})");
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(json::write_compact(queue["a"].batch), R"({"b":[{"x":2,"y":1}],"z":3})");
  ASSERT_NE(queue["a"].batch.find("z"), nullptr);
  EXPECT_EQ(*queue["a"].batch.find("z"), JsonValue(std::uint64_t{3}));
}

// A number beyond the double range inside a batch loses nothing else: the batch is kept, the
// number is the infinite float it reads as, and it is written as null, as the body writer does.
TEST(QueueFile, ABatchNumberNoDoubleHoldsIsKeptAndWrittenAsNull) {
  auto queue = queue_from_json(
      R"({"batches": {"a": {"addon": "x", "batch": {"big": 1e400, "n": 1}}, "b": {"addon": "y", "batch": 2}}})");
  ASSERT_EQ(queue.size(), 2u);
  EXPECT_TRUE(queue["a"].batch.find("big").is_float());
  EXPECT_EQ(json::write_compact(queue["a"].batch), R"({"big":null,"n":1})");
  const QueueMap again = queue_from_json(queue_to_json(queue));
  EXPECT_EQ(queue_to_json(again), queue_to_json(queue));
}

TEST(QueueFile, EveryTruncationOfAValidFileGivesAnEmptyQueue) {
  const std::string text = kTwoBatchFile;
  for (std::size_t length = 0; length < text.size(); ++length)
    EXPECT_TRUE(queue_from_json(text.substr(0, length)).empty()) << length;
  EXPECT_EQ(queue_from_json(text + " \n\t\r"), two_batches());
}

// The reader finds the end of each entry itself before the JSON reader sees it, so ids and
// batches full of quotes, escapes and brackets must come through unchanged.
TEST(QueueFile, EntriesWithBracketsAndEscapesInsideStrings) {
  QueueMap queue;
  queue["a\"}b"] = Queued{"{[", JsonValue::object({{"t", "\\\"]}"}, {"u", "\\"}})};
  queue["\\"] = Queued{"\"", JsonValue(json::JsonArray{JsonValue("]"), JsonValue("}}")})};
  queue["\u00e9\u2603"] = Queued{"x", JsonValue(std::int64_t{-7})};
  queue["\x01\x1f"] = Queued{"", JsonValue(3.5)};
  const std::string text = queue_to_json(queue);
  EXPECT_EQ(queue_from_json(text), queue) << text;
  // The same ids written with other escapes read the same.
  EXPECT_EQ(queue_from_json(R"({"batches":{"\u0041\/":{"addon":"","batch":0}}})"),
            (QueueMap{{"A/", Queued{"", JsonValue(std::uint64_t{0})}}}));
}

TEST(QueueFile, OuterStructureMustBeWellFormed) {
  const char* cases[] = {
      R"({"batches": {}} x)",
      R"({"batches": {}}})",
      R"({"batches": {},})",
      R"({"batches": {"a": {"addon": "", "batch": 1},}})",
      R"({"batches": {"a" {"addon": "", "batch": 1}}})",
      R"({"batches": {a: {"addon": "", "batch": 1}}})",
      R"({batches: {}})",
      R"({"batches" {}})",
      R"({"batches": {"a": {"addon": "", "batch": 1}} "x": 1})",
      R"({"batches": {"a": {"addon": "", "batch": 1} "b": {"addon": "", "batch": 1}}})",
      "{\"batches\": {\"a\xff\": {\"addon\": \"\", \"batch\": 1}}}",
      "{\"batches\": {\"a\tb\": {\"addon\": \"\", \"batch\": 1}}}",
      R"({"batches": {"a": {"addon": "", "batch": 1}}, "x": tru})",
      R"({"batches": {"a": {"addon": "", "batch": 1}}, "x": 1 2})",
      R"({"batches": {"a": {"addon": "", "batch": 1}}, "x": [1, }]})",
      R"({"batches": {"a": {"addon": "", "batch": [1, 2}}}})",
      R"({"batches": {"a": {"addon": "", "batch": "\x"}}})",
      R"({"batches": {"a": {"addon": "", "batch": 1}}, "x": "\ud800"})",
      R"({"batches": [], "x": 1})",
      R"({"batches": "{}"})",
      R"([{"batches": {}}])",
      R"({"batches": {"a": {"addon": "", "batch": 1}})",
  };
  for (const char* text : cases) EXPECT_TRUE(queue_from_json(text).empty()) << text;

  QueueMap one{{"a", Queued{"", JsonValue(std::uint64_t{1})}}};
  const char* good[] = {
      R"({"batches":{"a":{"addon":"","batch":1}}})",
      " \n{ \"x\" : [ { } ] , \"batches\" : { \"a\" : { \"addon\" : \"\" , \"batch\" : 1 } } ,"
      " \"y\" : -1.5e3 , \"z\" : \"}\" } \r\n",
      R"({"batches": {"a": {"addon": "", "batch": 1}}, "last": 12})",
  };
  for (const char* text : good) EXPECT_EQ(queue_from_json(text), one) << text;
}

// The file is read through a window of about a megabyte: entries, escapes and numbers that
// straddle its edges must come through whole.
TEST(QueueFile, LargeFileReadsBackAcrossTheReadingWindow) {
  TempDir dir;
  for (std::size_t shift = 0; shift < 6; ++shift) {
    QueueMap queue;
    // The first entry pushes its escaped quote onto the window's edge, give or take a byte.
    std::string first(1 << 20, 'x');
    queue["1-1"] = Queued{"a", JsonValue::object({{"text", std::string(first)}})};
    const std::string probe = queue_to_json(queue);
    const std::size_t at = probe.find("xxx");
    std::string text(static_cast<std::size_t>((1 << 20) - at) - 3 + shift, 'x');
    text.append("\\\"\\\\\"");
    text.append(500, 'y');
    queue["1-1"].batch = JsonValue::object({{"text", std::string(text)}});
    for (int i = 2; i < 150; ++i) {
      queue["1-" + std::to_string(i)] =
          Queued{"a", JsonValue::object({{"n", JsonValue(std::uint64_t(i) * 1000003)},
                                         {"s", std::string(static_cast<std::size_t>(i * 37), '{')},
                                         {"x", JsonValue(0.1 * i)}})};
    }
    ASSERT_TRUE(save_queue(queue, dir.path()).ok());
    EXPECT_EQ(read_file(dir / "queue.json"), queue_to_json(queue));
    EXPECT_EQ(load_queue(dir.path()).value(), queue) << shift;
  }
}

TEST(QueueFile, NumberAtTheVeryEndOfAFileIsStillChecked) {
  TempDir dir;
  write_file(dir / "queue.json", R"({"batches": {"a": {"addon": "", "batch": 1}}, "n": 5)");
  EXPECT_TRUE(load_queue(dir.path()).value().empty());
  write_file(dir / "queue.json", R"({"batches": {"a": {"addon": "", "batch": 1}}, "n": 5})");
  EXPECT_EQ(load_queue(dir.path()).value().size(), 1u);
}

TEST(StateFiles, SaveAndLoadInTheDataFolder) {
  TempDir dir;
  ScopedEnv home("QN_HOME", (dir / "home").string());
  EXPECT_EQ(load_state().value(), State{});
  EXPECT_TRUE(load_queue().value().empty());
  ASSERT_TRUE(save_state(full_state()).ok());
  ASSERT_TRUE(save_queue(two_batches()).ok());
  EXPECT_EQ(read_file(dir / "home" / "state.json"), kFullStateFile);
  EXPECT_EQ(read_file(dir / "home" / "queue.json"), kTwoBatchFile);
  EXPECT_EQ(load_state().value(), full_state());
  EXPECT_EQ(load_queue().value(), two_batches());
}

TEST(StateFiles, UnreadableFilesGiveDefaults) {
  TempDir dir;
  std::filesystem::create_directory(dir / "state.json");
  std::filesystem::create_directory(dir / "queue.json");
  EXPECT_EQ(load_state(dir.path()).value(), State{});
  EXPECT_TRUE(load_queue(dir.path()).value().empty());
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
  state.bad["1700000000-1"] = BadBatch{1, 500, "older"};
  reject_batch(state, queue, "1700000000-1", 400, "Invalid batch", dir.path(), 1700000500);
  EXPECT_EQ(queue.count("1700000000-1"), 0u);
  EXPECT_EQ(queue.size(), 1u);
  EXPECT_EQ(state.bad.at("1700000000-1"), (BadBatch{1700000500, 400, "Invalid batch"}));
  EXPECT_EQ(read_file(dir / "rejected" / "1700000000-1.json"),
            queued_to_json(two_batches().at("1700000000-1")));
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
  EXPECT_EQ(read_file(dir / "rejected" / ".json"), "{\n  \"addon\": \"a\",\n  \"batch\": true\n}");
  EXPECT_EQ(state.bad.at(".."), (BadBatch{7, 413, "too big to send"}));
}

TEST(RejectBatch, AnIdThatIsNotQueuedIsRecordedWithoutAFile) {
  TempDir dir;
  State state;
  QueueMap queue = two_batches();
  reject_batch(state, queue, "9-9", 413, "too big to send", dir.path(), 7);
  EXPECT_EQ(queue, two_batches());
  EXPECT_FALSE(std::filesystem::exists(dir / "rejected"));
  EXPECT_TRUE(is_known_batch(state, "9-9"));
}

TEST(RejectBatch, AFailedFileWriteStillRecordsTheRefusal) {
  TempDir dir;
  write_file(dir / "rejected", "a plain file where the folder should be");
  State state;
  QueueMap queue = two_batches();
  reject_batch(state, queue, "1700000000-2", 422, "nope", dir.path(), 8);
  EXPECT_EQ(queue.count("1700000000-2"), 0u);
  EXPECT_EQ(state.bad.at("1700000000-2"), (BadBatch{8, 422, "nope"}));
}

TEST(RejectBatch, DefaultFolderAndClock) {
  TempDir dir;
  ScopedEnv home("QN_HOME", dir.path().string());
  State state;
  QueueMap queue = two_batches();
  reject_batch(state, queue, "1700000000-2", 400, "no");
  EXPECT_TRUE(std::filesystem::exists(dir / "rejected" / "1700000000-2.json"));
  EXPECT_GT(state.bad.at("1700000000-2").at, 1700000000);
}

}  // namespace
}  // namespace upload

#include "upload/queue_file.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "json/json_io.hpp"
#include "support/sample_queue.hpp"
#include "support/temp_dir.hpp"

namespace upload {
namespace {

using json::JsonValue;
using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::two_batches;
using testing_support::write_file;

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
      {R"({"batches": {"a": {"batch": 2, "addon": "two", "note": 1e400}}, "x": -1e999})", second},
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
  auto queue =
      queue_from_json(R"({"batches": {"a": {"addon": "x", "batch": {"big": 1e400, "n": 1}},)"
                      R"( "b": {"addon": "y", "batch": 2}}})");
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
      (" \n{ \"x\" : [ { } ] , \"batches\" : { \"a\" : { \"addon\" : \"\" , \"batch\" : 1 } } ,"
       " \"y\" : -1.5e3 , \"z\" : \"}\" } \r\n"),
      R"({"batches": {"a": {"addon": "", "batch": 1}}, "last": 12})",
  };
  for (const char* text : good) EXPECT_EQ(queue_from_json(text), one) << text;
}

// Each entry, and each value under a key the record does not know, is read on its own, so the
// JSON reader's nesting limit (1,024 levels) counts from there and not from the file's root:
// the outer objects do not count, and a file whose whole document is too deep is still taken.
TEST(QueueFile, NestingIsCountedFromEachEntryNotFromTheFile) {
  const auto nested = [](int depth) {
    return std::string(static_cast<std::size_t>(depth), '[') +
           std::string(static_cast<std::size_t>(depth), ']');
  };
  struct Case {
    int batch_depth;
    int foreign_depth;
    bool taken;
    bool whole_document_reads;
  } cases[] = {
      {1021, 1, true, true},  // the entry at 1,022 levels, the file at 1,024
      {1022, 1, true, false},  {1023, 1, true, false},  // the entry at the reader's limit of 1,024
      {1024, 1, false, false}, {1, 1023, true, true},
      {1, 1024, true, false},  {1, 1025, false, false},
  };
  for (const auto& c : cases) {
    const std::string text = R"({"x": )" + nested(c.foreign_depth) +
                             R"(, "batches": {"a": {"addon": "", "batch": )" +
                             nested(c.batch_depth) + "}}}";
    const QueueMap queue = queue_from_json(text);
    EXPECT_EQ(queue.size(), c.taken ? 1u : 0u) << c.batch_depth << " " << c.foreign_depth;
    if (c.taken) {
      EXPECT_EQ(queue.at("a").batch, json::read_json(nested(c.batch_depth)).value())
          << c.batch_depth;
    }
    EXPECT_EQ(json::read_json(text).ok(), c.whole_document_reads)
        << c.batch_depth << " " << c.foreign_depth;
  }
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

TEST(QueueFile, SaveAndLoadInTheDataFolder) {
  TempDir dir;
  ScopedEnv home("QN_HOME", (dir / "home").string());
  EXPECT_TRUE(load_queue().value().empty());
  ASSERT_TRUE(save_queue(two_batches()).ok());
  EXPECT_EQ(read_file(dir / "home" / "queue.json"), kTwoBatchFile);
  EXPECT_EQ(load_queue().value(), two_batches());
}

// Only a missing file gives an empty queue; one that is there but cannot be read is an error
// naming it (the kinds of such files: OwnFiles in engine_test.cpp).
TEST(QueueFile, AMissingFileGivesAnEmptyQueueAndOneThatCannotBeReadAnError) {
  TempDir dir;
  EXPECT_TRUE(load_queue(dir.path()).value().empty());
  std::filesystem::create_directory(dir / "queue.json");
  const auto loaded = load_queue(dir.path());
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error(), (dir / "queue.json").string() + ": Is a directory (os error 21)");
}

}  // namespace
}  // namespace upload

// Writes a queue.json of about the given size (default 64 MiB) into QN_HOME (or the data
// folder), made of batches shaped like the addon's: creatures, kills, loot, vendors, quests,
// auctions, tooltips and a character record. Deterministic: the same size gives the same file.
//   QN_HOME=/tmp/bench build/bench/gen_queue [megabytes]
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "json/json_io.hpp"
#include "upload/folders.hpp"
#include "upload/queue_file.hpp"

namespace {

using json::JsonArray;
using json::JsonMember;
using json::JsonValue;

// Builds one random batch object per call. Every draw in the helpers below advances the single
// engine `random_`, so the order of the calls inside `batch` fixes the output. A fresh `Maker`
// that is asked for the same number of batches therefore always yields the same ones.
class Maker {
 public:
  // Members are appended in a fixed order: header fields, the character, and then the npcs, kills,
  // loot, vendors, quests, auctions and tooltips sections. Each section is written even when its
  // drawn count is zero, so a batch can hold empty objects or arrays. Kill and loot times are
  // `time` plus 0 to 3600 seconds.
  JsonValue batch(std::uint64_t time) {
    std::vector<JsonMember> members;
    members.emplace_back("build", "10.2.7.54577");
    members.emplace_back("locale", "enUS");
    members.emplace_back("realm", pick(kRealms));
    members.emplace_back("time", JsonValue(time));
    members.emplace_back("character", JsonValue::object({
                                          {"class", pick(kClasses)},
                                          {"level", JsonValue(u64(1, 80))},
                                          {"name", word(5, 12)},
                                          {"race", pick(kRaces)},
                                      }));
    std::vector<JsonMember> npcs;
    // The count is drawn once and then counted down to zero. Npc ids are drawn independently, so
    // two entries of one object can share a key.
    for (auto i = u64(10, 40); i > 0; --i) {
      npcs.emplace_back(std::to_string(u64(1000, 230000)),
                        JsonValue::object({{"level", JsonValue(u64(1, 82))},
                                           {"name", words(1, 4)},
                                           {"react", JsonValue(int_(-1, 2))},
                                           {"x", coordinate()},
                                           {"y", coordinate()},
                                           {"zone", JsonValue(u64(1, 2400))}}));
    }
    members.emplace_back("npcs", JsonValue::object(std::move(npcs)));
    JsonArray kills;
    for (auto i = u64(5, 30); i > 0; --i) {
      kills.push_back(JsonValue::object({{"difficulty", JsonValue(u64(0, 16))},
                                         {"npc", JsonValue(u64(1000, 230000))},
                                         {"t", JsonValue(time + u64(0, 3600))},
                                         {"x", coordinate()},
                                         {"y", coordinate()},
                                         {"zone", JsonValue(u64(1, 2400))}}));
    }
    members.emplace_back("kills", JsonValue(std::move(kills)));
    JsonArray loot;
    for (auto i = u64(5, 25); i > 0; --i) {
      JsonArray items;
      // Each loot item is a two-element array of item id and count, with 1 to 6 of them per loot
      // entry.
      for (auto k = u64(1, 6); k > 0; --k)
        items.push_back(JsonValue(JsonArray{JsonValue(u64(2000, 220000)), JsonValue(u64(1, 20))}));
      loot.push_back(JsonValue::object({{"items", JsonValue(std::move(items))},
                                        {"kind", pick(kSources)},
                                        {"money", JsonValue(u64(0, 500000))},
                                        {"source", JsonValue(u64(1000, 230000))},
                                        {"t", JsonValue(time + u64(0, 3600))}}));
    }
    members.emplace_back("loot", JsonValue(std::move(loot)));
    std::vector<JsonMember> vendors;
    for (auto i = u64(0, 3); i > 0; --i) {
      JsonArray goods;
      // Each vendor good is a triple of item id, price and stock, where stock may be -1.
      for (auto k = u64(5, 30); k > 0; --k)
        goods.push_back(JsonValue(JsonArray{JsonValue(u64(2000, 220000)),
                                            JsonValue(u64(1, 2000000)), JsonValue(int_(-1, 20))}));
      vendors.emplace_back(std::to_string(u64(1000, 230000)), JsonValue(std::move(goods)));
    }
    members.emplace_back("vendors", JsonValue::object(std::move(vendors)));
    std::vector<JsonMember> quests;
    for (auto i = u64(0, 6); i > 0; --i) {
      quests.emplace_back(std::to_string(u64(1, 80000)),
                          JsonValue::object({{"giver", JsonValue(u64(1000, 230000))},
                                             {"level", JsonValue(u64(1, 80))},
                                             {"title", words(2, 6)}}));
    }
    members.emplace_back("quests", JsonValue::object(std::move(quests)));
    JsonArray auctions;
    // Only a draw of 0 out of 0..3 (one batch in four) fills 50 to 400 auctions, each a triple of
    // item, price and count. The others keep an empty array.
    if (u64(0, 3) == 0) {
      for (auto i = u64(50, 400); i > 0; --i)
        auctions.push_back(JsonValue(JsonArray{
            JsonValue(u64(2000, 220000)), JsonValue(u64(1, 90000000)), JsonValue(u64(1, 200))}));
    }
    members.emplace_back("auctions", JsonValue(std::move(auctions)));
    std::vector<JsonMember> tooltips;
    // Tooltip keys have the form `item:<id>`, and each value is a text of 8 to 40 words.
    for (auto i = u64(0, 12); i > 0; --i)
      tooltips.emplace_back("item:" + std::to_string(u64(2000, 220000)), words(8, 40));
    members.emplace_back("tooltips", JsonValue::object(std::move(tooltips)));
    return JsonValue::object(std::move(members));
  }

 private:
  static constexpr const char* kRealms[] = {"Stormrage",  "Area 52",         "Tichondrius",
                                            "Silvermoon", "Twisting Nether", "Draenor"};
  static constexpr const char* kClasses[] = {"MAGE",   "WARRIOR", "PRIEST", "DRUID",
                                             "HUNTER", "ROGUE",   "EVOKER", "MONK"};
  static constexpr const char* kRaces[] = {"Human",  "Orc",      "Dwarf",   "NightElf",
                                           "Tauren", "Dracthyr", "Pandaren"};
  static constexpr const char* kSources[] = {"npc", "object", "item", "fishing"};

  // The upper bound is `N - 1` because `uniform_int_distribution` includes both ends. With
  // `kSources`, N is 4 and the index is 0 to 3.
  template <std::size_t N>
  JsonValue pick(const char* const (&list)[N]) {
    return JsonValue(list[u64(0, N - 1)]);
  }
  // Both bounds are inclusive. For example, `u64(0, 3)` yields 0, 1, 2 or 3.
  std::uint64_t u64(std::uint64_t low, std::uint64_t high) {
    return std::uniform_int_distribution<std::uint64_t>(low, high)(random_);
  }
  std::int64_t int_(std::int64_t low, std::int64_t high) {
    return std::uniform_int_distribution<std::int64_t>(low, high)(random_);
  }
  // Gives a value from 0 to 1 in steps of 1/10000, with both ends reachable. For example, a draw
  // of 1234 gives 0.1234.
  JsonValue coordinate() { return JsonValue(static_cast<double>(u64(0, 10000)) / 10000.0); }
  // `low` must be at least 1, because `out[0]` is read unconditionally. Every call here passes 2
  // or 5.
  std::string word(std::uint64_t low, std::uint64_t high) {
    static constexpr char kLetters[] = "aeiounrstlmdkgbvhy";
    std::string out;
    // `sizeof kLetters - 2` excludes the terminating NUL, so indexes run from 0 to 17 over the 18
    // letters.
    for (auto i = u64(low, high); i > 0; --i) out.push_back(kLetters[u64(0, sizeof kLetters - 2)]);
    // Capitalises by shifting the ASCII offset. This is correct because every letter in `kLetters`
    // is lowercase.
    out[0] = static_cast<char>(out[0] - 'a' + 'A');
    return out;
  }
  JsonValue words(std::uint64_t low, std::uint64_t high) {
    std::string out;
    for (auto i = u64(low, high); i > 0; --i) {
      if (!out.empty()) out.push_back(' ');
      out.append(word(2, 9));
    }
    // One text in ten gets a suffix with a newline, double quotes and non-ASCII letters, so the
    // JSON writer's escaping is exercised.
    if (u64(0, 9) == 0) out.append("\n\"Quoted\" \u00e9l\u00e8ve");
    return JsonValue(std::move(out));
  }

  // The fixed seed is what makes the same size always give the same file.
  std::mt19937_64 random_{20240501};
};

}  // namespace

int main(int argc, char** argv) {
  // A missing argument means 64 MiB. A non-numeric argument reads as 0, and the loop then never
  // runs because `size` already exceeds the target, so an empty queue is saved.
  const double megabytes = argc > 1 ? std::atof(argv[1]) : 64.0;
  const auto target = static_cast<std::size_t>(megabytes * 1024 * 1024);
  Maker maker;
  upload::QueueMap queue;
  // `size` is a running estimate of the file size. The loop stops at the first batch that pushes
  // it to or past the target.
  std::size_t size = 28;  // the document around the batches
  std::string scratch;
  for (std::uint64_t n = 1; size < target; ++n) {
    // Times step by 7 seconds, so n = 1 gives 1700000007. The ids stay unique because the times
    // strictly increase.
    const std::uint64_t time = 1700000000 + n * 7;
    upload::Queued queued{"VoviredaZazode 2.1.0", maker.batch(time)};
    // The suffix cycles from 1 to 5. For example, n = 1 gives the id `1700000007-2`.
    const std::string id = std::to_string(time) + "-" + std::to_string(n % 5 + 1);
    scratch.clear();
    // Each batch is pretty-printed once, only to measure it. `scratch` is cleared rather than
    // recreated so its buffer is reused across batches.
    json::append_pretty(scratch, queued.batch, 6);
    // The constant 60 per entry stands for the text around each batch (id quoting, the addon field
    // and so on), so the final size is close to the target, not exact.
    size += scratch.size() + id.size() + 60;
    queue.emplace(id, std::move(queued));
  }
  const auto dir = upload::data_dir();
  // The queue is written as `queue.json` under the chosen data folder. Any failure is reported
  // with its message and exit status 1.
  auto saved = upload::save_queue(queue, dir);
  if (!saved.ok()) {
    std::fprintf(stderr, "gen_queue: %s\n", saved.error().c_str());
    return 1;
  }
  std::printf("%s: %zu batches\n", (dir / "queue.json").c_str(), queue.size());
  return 0;
}

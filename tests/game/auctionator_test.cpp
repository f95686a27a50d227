/*
 * Tests read_auctionator, which merges each account's AUCTIONATOR_PRICE_DATABASE into one JSON
 * object of realm, item and day-sorted [day, price] pairs. Small helpers build that Lua text from
 * realm, item and day entries. game_string turns raw CBOR bytes into the string literals that
 * realms and items may hold instead of tables. The table-driven test covers realms, day keys,
 * prices, the seven-day window and merging across accounts. Later tests read fixtures, broken or
 * odd CBOR, hostile sizes under a memory limit, and real player files when they are present.
 */
#include "game/auctionator.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/file_read.hpp"
#include "game/cbor.hpp"
#include "json/json_io.hpp"
#include "lua/assignment.hpp"
#include "support/child_process.hpp"
#include "support/real_files.hpp"
#include "support/temp_dir.hpp"

namespace game {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using testing_support::TempDir;
using testing_support::write_file;

// An Auctionator.lua whose price database holds the given Lua table entries.
std::string db(const std::string& entries) {
  return "\nAUCTIONATOR_PRICE_DATABASE = {\n" + entries + "\n}\n";
}
// One realm of items.
std::string realm(const std::string& name, const std::string& items) {
  // The name goes in unescaped, so it must hold no quote or backslash.
  return "[\"" + name + "\"] = {" + items + "},";
}
// One item given as a table with its day prices "h" and optionally its current price "m".
std::string item(const std::string& name, const std::string& days, const std::string& m = "") {
  return "[\"" + name + "\"] = { h = {" + days + "}" + (m.empty() ? "" : ", m = " + m) + " },";
}
// The price is raw Lua, so a quoted value such as "7" makes a string price.
std::string day(const std::string& key, const std::string& price) {
  return "[\"" + key + "\"] = " + price + ",";
}

// The path is set but nothing is written there, so reading it fails.
constexpr const char* kMissing = "(no such file)";

struct Case {
  std::string label;
  // Per account: none when it has no Auctionator.lua, kMissing when its path leads nowhere.
  std::vector<std::optional<std::string>> files;
  std::optional<std::string> expected;  // compact JSON
  // Passed as read_auctionator's first argument; false must give none even for a good file.
  bool enabled = true;
};

// Keys starting with two underscores are no realms, while "_R" and "_" are, and a realm that is no
// table is dropped. An item may be a table, or a string holding JSON or Lua text whose text after
// the first value is ignored. Day keys are whole decimal numbers within 64 bits, with spaces
// around them and a leading plus allowed. So " 100" and "+100" are one day, and the one written
// later wins.
TEST(Auctionator, ReadsTheLastSevenDaysOfEveryFile) {
  // One realm R with item i priced 5 on day 100, the base most cases reuse.
  const std::string simple = db(realm("R", item("i", day("100", "5"))));
  // Prices round halves up, 2.5 to 3 and 1.5 to 2, and are capped at 2^63-1. A price not above
  // zero, or a string price, drops its day, yet 0.4 stays and is written as 0. Only days within
  // six of a file's newest day stay, 94 to 100 when the newest is 100. An item without such a day
  // but with a numeric m gets m at the newest day, rounded, so 5.5 gives [100,6]. An item that
  // keeps a day ignores m. When accounts share a day, the earlier account wins.
  const Case cases[] = {
      {"flag off", {simple}, std::nullopt, false},
      {"one price", {simple}, R"({"R":{"i":[[100,5]]}})"},
      {"no file", {std::nullopt, std::nullopt}, std::nullopt},
      {"unreadable, broken or without the table",
       {kMissing, "AUCTIONATOR_PRICE_DATABASE = { [\"R\"] = ", "Other = {}\n",
        "AUCTIONATOR_PRICE_DATABASE = 5\n", db("1, 2, 3")},
       std::nullopt},
      {"later files still read",
       {kMissing, std::nullopt, "garbage {", simple},
       R"({"R":{"i":[[100,5]]}})"},
      {"not UTF-8 around the table", {"-- \xff\xfe\n" + simple}, R"({"R":{"i":[[100,5]]}})"},
      {"two underscores are no realm",
       {db(realm("__dbversion", item("i", day("100", "5"))) +
           realm("_R", item("i", day("100", "6"))) + realm("_", item("i", day("100", "7"))) +
           "[\"X\"] = 5,")},
       R"({"_":{"i":[[100,7]]},"_R":{"i":[[100,6]]}})"},
      {"item as JSON text, Lua text or table",
       {db(realm("R",
                 item("a", day("100", "5") + day("101", "6"), "9") +
                     R"(["b"] = " {\"h\":{\"100\":5,\"101\":6},\"m\":9} ",)" +
                     R"(["c"] = "\n{ h = { [\"100\"] = 5, [\"101\"] = 6 }, m = 9 } -- rest",)" +
                     R"(["d"] = "{h={[\"101\"]=6,[\"100\"]=5}}}}",)"))},
       R"({"R":{"a":[[100,5],[101,6]],"b":[[100,5],[101,6]],"c":[[100,5],[101,6]],"d":[[100,5],[101,6]]}})"},
      {"item values that give nothing",
       {db(realm("R", item("keep", day("100", "1")) + R"(["json-array"] = "[1]",)" +
                          R"(["empty"] = "{}",)" + R"(["positional"] = "{1, 2}",)" +
                          R"(["broken"] = "{h = {",)" + R"(["blank"] = "  ",)" +
                          R"(["number"] = 5,)" + R"(["h-not-table"] = { h = 5 },)"))},
       R"({"R":{"keep":[[100,1]]}})"},
      {"day keys",
       {db(realm(
           "R", item("i", day(" 19000 ", "1") + day("+18999", "2") + day("-3", "3") +
                              day("18998.5", "4") + day("18997x", "5") + day("", "6") +
                              day("+", "7") + day("9223372036854775808", "8") + day("1 2", "9"))))},
       R"({"R":{"i":[[18999,2],[19000,1]]}})"},
      {"equal days: the later key wins",
       {db(realm("R", item("i", day(" 100", "1") + day("+100", "2"))))},
       R"({"R":{"i":[[100,2]]}})"},
      {"prices",
       {db(realm("R", item("a", day("100", "2.5")) + item("b", day("100", "0.4")) +
                          item("c", day("100", "0") + day("99", "-3") + day("98", "-2.5")) +
                          item("d", day("100", "1e300")) + item("e", day("100", "\"7\"")) +
                          item("f", day("100", "1.5") + day("99", "3.49999")) +
                          item("g", day("100", "18446744073709551615"))))},
       R"({"R":{"a":[[100,3]],"b":[[100,0]],"d":[[100,9223372036854775807]],"f":[[99,3],[100,2]],)"
       R"("g":[[100,9223372036854775807]]}})"},
      {"only current prices",
       {db(realm("R", item("i", "", "5") + item("j", "", "6")))},
       std::nullopt},
      {"seven-day window",
       {db(realm("R", item("i", day("93", "1") + day("94", "2") + day("100", "3")) +
                          item("old-with-m", day("90", "4"), "5.5") + item("old", day("80", "6")) +
                          item("m-only", "", "7") + item("bad-m", day("1", "1"), "\"x\"") +
                          item("kept-with-m", day("95", "1"), "8")) +
           realm("Old", item("old", day("50", "1"))))},
       R"({"R":{"i":[[94,2],[100,3]],"kept-with-m":[[95,1]],"m-only":[[100,7]],"old-with-m":[[100,6]]}})"},
      {"negative days",
       {db(realm("R", item("i", day("-1", "1") + day("-9", "2")))),
        db(realm("Min", item("i", day("-9223372036854775808", "3"))))},
       R"({"Min":{"i":[[-9223372036854775808,3]]},"R":{"i":[[-1,1]]}})"},
      {"the earlier file wins a day",
       {db(realm("R", item("i", day("100", "1") + day("99", "2")))),
        db(realm("R", item("i", day("100", "9") + day("98", "8")) + item("j", day("100", "7"))) +
           realm("S", item("k", day("100", "6"))))},
       R"({"R":{"i":[[98,8],[99,2],[100,1]],"j":[[100,7]]},"S":{"k":[[100,6]]}})"},
      {"each file has its own window",
       {db(realm("R", item("i", day("93", "1") + day("94", "2") + day("100", "3")))),
        db(realm("R", item("i", day("100", "4") + day("193", "5") + day("194", "6") +
                                    day("200", "7"))))},
       R"({"R":{"i":[[94,2],[100,3],[194,6],[200,7]]}})"},
      {"everything dropped",
       {db(realm("R", item("i", day("100", "0"))) + realm("S", "")), db("")},
       std::nullopt},
  };
  // Each case gets fresh account folders numbered in its order, since that order decides which
  // file wins a shared day.
  for (const auto& c : cases) {
    TempDir tmp;
    std::vector<AccountFile> accounts;
    for (std::size_t i = 0; i < c.files.size(); ++i) {
      const fs::path folder = tmp / "WTF" / "Account" / std::to_string(i) / "SavedVariables";
      AccountFile account{folder / "VoviredaZazode.lua", std::nullopt};
      if (c.files[i]) {
        account.auctionator = folder / "Auctionator.lua";
        if (*c.files[i] != kMissing) write_file(*account.auctionator, *c.files[i]);
      }
      accounts.push_back(account);
    }
    const auto result = read_auctionator(c.enabled, accounts);
    // Comparing compact text lets none and a result be checked in one expectation.
    EXPECT_EQ(result ? std::optional(json::write_compact(*result)) : std::nullopt, c.expected)
        << c.label;
  }
}

// The value 2.0 is written as unsigned 2 and day 0 as unsigned, so only negative numbers take the
// signed kind. The checks compare kinds, which compact text would not show.
TEST(Auctionator, WritesDaysAndPricesAsIntegersOfTheirSign) {
  TempDir tmp;
  write_file(tmp / "Auctionator.lua", db(realm("R", item("i", day("-1", "2.0") + day("0", "3")))));
  const auto result =
      read_auctionator(true, {{tmp / "VoviredaZazode.lua", tmp / "Auctionator.lua"}});
  ASSERT_TRUE(result);
  const auto listed = result->find("R")->find("i")->elements();
  const std::vector<json::JsonView> pairs(listed.begin(), listed.end());
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0], json::JsonValue(json::JsonArray{std::int64_t{-1}, std::uint64_t{2}}));
  EXPECT_EQ(pairs[1], json::JsonValue(json::JsonArray{std::uint64_t{0}, std::uint64_t{3}}));
}

// The prices of one account's Auctionator.lua, as compact JSON, or none.
std::optional<std::string> prices_of(const fs::path& file) {
  const auto result = read_auctionator(true, {{file.parent_path() / "VoviredaZazode.lua", file}});
  if (!result) return std::nullopt;
  return json::write_compact(*result);
}

fs::path fixture(const std::string& name) { return fs::path(TEST_DATA_DIR) / name; }

// A Lua string literal of `bytes` as the game writes it: every byte raw but NUL, line feed,
// carriage return, quote and backslash.
std::string game_string(const std::string& bytes) {
  std::string out = "\"";
  for (const char c : bytes) {
    switch (c) {
      // Three digits, so that a following digit byte cannot be read into the decimal escape, which
      // Lua extends up to three digits.
      case '\0': out += "\\000"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

// The fixtures are written by tests/game/data/make_auctionator.py with Python's cbor2.
TEST(Auctionator, ReadsRealmsThatHoldCborAsTheirTables) {
  // A realm stored as a CBOR string and the same realm stored as tables must give identical JSON,
  // so both fixtures share one expectation.
  const std::string expected =
      R"({"Mal'Ganis":{"55408":[[1779,294666700],[1780,294000000]],"g:180155:271":[[1781,5000]],)"
      R"("old":[[1781,8]],"text-key":[[1781,70]],"é\ufffd":[[1781,3]]},)"
      R"("Tichondrius":{"10034":[[1776,10]],"mixed":[[1780,3]]}})";
  // The writer puts U+FFFD itself; JSON would take the escape only as text.
  std::string expected_text = expected;
  expected_text.replace(expected_text.find("\\ufffd"), 6, "\xef\xbf\xbd");
  EXPECT_EQ(prices_of(fixture("auctionator_v8.lua")), expected_text);
  EXPECT_EQ(prices_of(fixture("auctionator_v8_tables.lua")), expected_text);
}

TEST(Auctionator, ReadsAVersionSevenFileOfATableRealmBesideCborRealms) {
  // Table realms and CBOR realms in one database merge into one result.
  EXPECT_EQ(prices_of(fixture("auctionator_v7.lua")),
            R"({"Current":{"20":[[1781,40]],"21":[[1781,42]]},)"
            R"("Mal'Ganis":{"55408":[[1781,50]]}})");
}

TEST(Auctionator, ReadsItemsThatHoldCbor) {
  EXPECT_EQ(prices_of(fixture("auctionator_items.lua")),
            R"({"Mal'Ganis":{"55408":[[1780,60],[1781,61]],"table":[[1781,63]]}})");
}

TEST(Auctionator, ReadsTheBytesOfEveryEscapeTheGameWrites) {
  // The expected key carries a NUL, a line feed, a carriage return, a quote and a backslash, the
  // five bytes game_string escapes, so each escape must decode back to its byte.
  EXPECT_EQ(prices_of(fixture("auctionator_escapes.lua")),
            R"({"Escapes":{"nul\u0000lf\ncr\rquote\"back\\":[[1780,1543506445],[1781,168632924]],)"
            "\"\xc3\xa9t\xc3\xa9\":[[1781,8453888]]}}");
}

TEST(Auctionator, SkipsCborThatIsBrokenOrUnbounded) {
  // One item of day 100 at price 5, keyed "i", in CBOR.
  const std::string item =
      "\xa1\x41"
      "h\xa1\x43"
      "100\x05";
  // good is the map {i: item}, a realm with one priced item, which the broken cases cut, extend or
  // wrap.
  const std::string good =
      "\xa1\x41"
      "i" +
      item;
  std::string deep;  // 257 maps, each the "i" of the one around it
  for (int i = 0; i < 256; ++i)
    deep +=
        "\xa1\x41"
        "i";
  deep += "\xa0";
  // Each sequence must be refused whole: a cut end, a trailing byte, nesting past the limit, a map
  // or string whose stated count of 2^64 cannot be met, and a tag before the item.
  const std::pair<std::string, std::string> broken[] = {
      {"cut", good.substr(0, good.size() - 1)},
      {"trailing", good + std::string(1, '\0')},
      {"too deep", deep},
      {"claims 2^64 items",
       "\xbb\xff\xff\xff\xff\xff\xff\xff\xff\x41"
       "i" +
           item},
      {"claims a string of 2^64 bytes", "\xa1\x5b\xff\xff\xff\xff\xff\xff\xff\xff" + item},
      {"a tag",
       "\xa1\x41"
       "i\xc0" +
           item},
  };
  // Realm Good is the only valid one; each broken sequence is also placed as a realm string and,
  // under Items, as an item string.
  std::string realms = "[\"Good\"] = " + game_string(good) + ",\n";
  std::string items;
  for (const auto& [name, bytes] : broken) {
    realms += "[\"" + name + "\"] = " + game_string(bytes) + ",\n";
    // Dropping the first three bytes, the one-entry map head and its key "i", leaves the bytes
    // that stand where an item goes.
    items += "[\"" + name + "\"] = " + game_string(bytes.substr(3)) + ",\n";  // without "i"
  }
  TempDir tmp;
  write_file(tmp / "Auctionator.lua", db(realms + "[\"Items\"] = {\n" + items + "},\n"));
  // Items holds only broken items, so it adds no realm.
  EXPECT_EQ(prices_of(tmp / "Auctionator.lua"), R"({"Good":{"i":[[100,5]]}})");
}

// A CBOR byte string of fewer than 24 bytes.
std::string cbor_bytes(const std::string& bytes) {
  // The head is major type 2 with the length in its low five bits, which holds only below 24.
  return static_cast<char>(0x40 + bytes.size()) + bytes;
}

TEST(Auctionator, ReadsACborRealmBesideOneOddEntry) {
  // Item "a": day 100 at 5; the other entry is "b" at 6 where it is read at all.
  const std::string plain =
      "\x41"
      "a\xa1\x41"
      "h\xa1\x43"
      "100\x05";
  const std::string b_item =
      "\xa1\x41"
      "h\xa1\x43"
      "100\x06";
  const std::string a_only = R"({"R":{"a":[[100,5]]}})";
  const std::string both = R"({"R":{"a":[[100,5]],"b":[[100,6]]}})";
  // A map of two entries: "a" at 5, which every case keeps, then the entry under test.
  const auto beside = [&](const std::string& entry) { return "\xa2" + plain + entry; };
  // The self-described tag is skipped wherever it appears, even twice before the realm or inside
  // an item's byte string.
  const std::string self_described = "\xd9\xd9\xf7";
  struct RealmCase {
    std::string label;
    std::string realm;
    std::string expected;
  };
  // Other tags and unassigned or one-byte simple values drop what they carry, whether an item, an
  // item's days field or a single day, and its siblings stay. A key that is null, undefined, NaN,
  // infinite, simple, an array or a map drops its entry, among items, fields and days alike.
  const RealmCase cases[] = {
      {"a bignum item",
       beside("\x41"
              "b\xc2\x41\x01"),
       a_only},
      {"a negative bignum item",
       beside("\x41"
              "b\xc3\x41\x01"),
       a_only},
      {"a tagged date as the item",
       beside("\x41"
              "b\xc1" +
              b_item),
       a_only},
      {"a tagged date as one price",
       beside("\x41"
              "b\xa1\x41"
              "h\xa2\x42"
              "99\xc1\x07\x43"
              "100\x06"),
       both},
      {"a bignum as the current price",
       beside("\x41"
              "b\xa1\x41"
              "m\xc2\x41\x07"),
       a_only},
      {"a self-described item",
       beside("\x41"
              "b" +
              self_described + b_item),
       both},
      {"a self-described price",
       beside("\x41"
              "b\xa1\x41"
              "h\xa1\x43"
              "100" +
              self_described + "\x06"),
       both},
      {"a self-described realm",
       self_described + self_described +
           beside("\x41"
                  "b" +
                  b_item),
       both},
      {"a self-described item string",
       beside("\x41"
              "b" +
              cbor_bytes(self_described + b_item)),
       both},
      {"a tag on an item's key",
       beside("\xc1\x41"
              "b" +
              b_item),
       a_only},
      {"a self-described key",
       beside(self_described +
              "\x41"
              "b" +
              b_item),
       both},
      {"a tag on the key of an item's days",
       beside("\x41"
              "b\xa2\xc1\x41"
              "h\xa1\x43"
              "100\x06\x41"
              "m\x07"),
       R"({"R":{"a":[[100,5]],"b":[[100,7]]}})"},
      {"a tag on a day's key",
       beside("\x41"
              "b\xa1\x41"
              "h\xa2\xc1\x42"
              "99\x07\x43"
              "100\x06"),
       both},
      {"an unassigned simple item",
       beside("\x41"
              "b\xe0"),
       a_only},
      {"a one-byte simple item",
       beside("\x41"
              "b\xf8\xff"),
       a_only},
      {"an unassigned simple value beside the prices",
       beside("\x41"
              "b\xa2\x41"
              "x\xf0\x41"
              "h\xa1\x43"
              "100\x06"),
       both},
      {"an unassigned simple value as one price",
       beside("\x41"
              "b\xa1\x41"
              "h\xa2\x42"
              "99\xf0\x43"
              "100\x06"),
       both},
      {"a null key", beside("\xf6" + b_item), a_only},
      {"an undefined key", beside("\xf7" + b_item), a_only},
      {"a NaN key", beside("\xf9\x7e\x00"s + b_item), a_only},
      {"an infinite key", beside("\xf9\x7c\x00"s + b_item), a_only},
      {"a negative infinite key", beside("\xfa\xff\x80\x00\x00"s + b_item), a_only},
      {"a simple value as a key", beside("\xe5" + b_item), a_only},
      {"an array as a key", beside("\x82\x01\x02" + b_item), a_only},
      {"a map as a key", beside("\xa1\x01\xc1\x02" + b_item), a_only},
      {"odd keys among an item's days",
       beside("\x41"
              "b\xa1\x41"
              "h\xa4\xf6\x09\xf9\x7e\x00\x09\x81\x01\x09\x43"
              "100\x06"s),
       both},
      {"an odd key among an item's fields",
       beside("\x41"
              "b\xa2\xf7\x09\x41"
              "h\xa1\x43"
              "100\x06"),
       both},
  };
  // Each realm goes in as a CBOR string literal under key R of a fresh file.
  for (const auto& [label, realm_bytes, expected] : cases) {
    TempDir tmp;
    write_file(tmp / "Auctionator.lua", db("[\"R\"] = " + game_string(realm_bytes) + ","));
    EXPECT_EQ(prices_of(tmp / "Auctionator.lua"), expected) << label;
  }
}

TEST(Auctionator, AnOddEntryIsLeftOutAsThoughNeverWritten) {
  // An odd entry is left out as though never written: an earlier entry of its key stays. An
  // entry of the wrong type replaces it, as in a table.
  const std::string b5 =
      "\x41"
      "b\xa1\x41"
      "h\xa1\x43"
      "100\x05";
  const std::string b6 =
      "\x41"
      "b\xa1\x41"
      "h\xa1\x43"
      "100\x06";
  // In the first case a later good entry replaces the earlier one. The third and fifth give none
  // because the integer 1 replaces the item or its days and holds no price.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"\xa2" + b5 + b6, R"({"R":{"b":[[100,6]]}})"},
      {"\xa2" + b5 +
           "\x41"
           "b\xc1\x01",
       R"({"R":{"b":[[100,5]]}})"},
      {"\xa2" + b5 +
           "\x41"
           "b\x01",
       std::nullopt},
      {"\xa1\x41"
       "b\xa2\x41"
       "h\xa1\x43"
       "100\x05\x41"
       "h\xc1\x01",
       R"({"R":{"b":[[100,5]]}})"},
      {"\xa1\x41"
       "b\xa2\x41"
       "h\xa1\x43"
       "100\x05\x41"
       "h\x01",
       std::nullopt},
  };
  for (const auto& [realm_bytes, expected] : cases) {
    TempDir tmp;
    write_file(tmp / "Auctionator.lua", db("[\"R\"] = " + game_string(realm_bytes) + ","));
    // The bytes are printed, since these cases carry no labels.
    EXPECT_EQ(prices_of(tmp / "Auctionator.lua"), expected) << testing::PrintToString(realm_bytes);
  }
}

// A CBOR head of major type `major` with the argument `n` in eight bytes.
std::string cbor_head64(unsigned major, std::uint64_t n) {
  // Additional value 27 means the argument follows in eight big-endian bytes, so any count up to
  // 2^64-1 can be stated.
  std::string head(1, static_cast<char>(major << 5 | 27));
  for (int shift = 56; shift >= 0; shift -= 8) head += static_cast<char>(n >> shift & 0xff);
  return head;
}

TEST(Auctionator, ReadsARealmOfAnyContentInMemoryNearItsSize) {
  if (testing_support::kAddressSanitizer) {
    GTEST_SKIP() << testing_support::kNoMemoryLimitUnderSanitizer;
  }
  // Beside one plain item, content that holds no price: each realm about 16 MiB of CBOR.
  constexpr std::uint64_t n = 16u << 20;
  const std::string plain =
      "\x41"
      "a\xa1\x41"
      "h\xa1\x43"
      "100\x05";
  // An array of n empty maps, one byte each, so about n bytes of values that hold nothing.
  const std::string empty_maps = cbor_head64(4, n) + std::string(n, '\xa0');
  std::string days =
      "\x41"
      "b\xa1\x41"
      "h" +
      cbor_head64(5, n / 6);  // days 1000000 up, at 1
  for (std::uint64_t d = 0; d < n / 6; ++d) {
    days += "\x1a";
    for (int shift = 24; shift >= 0; shift -= 8) {
      days += static_cast<char>((1000000 + d) >> shift & 0xff);
    }
    days += "\x01";
  }
  // plain comes first, then n/6 integer keys, each with a null value and six bytes long.
  std::string unpriced = cbor_head64(5, n / 6 + 1) + plain;  // items without a price
  for (std::uint64_t i = 0; i < n / 6; ++i) {
    unpriced += "\x1a";
    for (int shift = 24; shift >= 0; shift -= 8) unpriced += static_cast<char>(i >> shift & 0xff);
    unpriced += "\xf6";
  }
  // Each further entry is a null key and 255 nested arrays, 256 bytes, so n/256 = 65536 entries
  // fill about n bytes.
  std::string deep = cbor_head64(5, n / 256 + 1) + plain;  // odd entries 256 containers deep
  for (std::uint64_t i = 0; i < n / 256; ++i) {
    deep += "\xf6" + std::string(254, '\x81') + "\x80";
  }
  const std::string a_only = R"({"R":{"a":[[100,5]]}})";
  std::string last_days = R"({"R":{"b":[)";  // the seven highest days; "a" lies before them
  // With n/6 = 2796202 the newest day is 3796201, so the kept days run from 3796195 to 3796201.
  for (std::uint64_t d = 1000000 + n / 6 - 7; d < 1000000 + n / 6; ++d) {
    last_days += '[';
    last_days += std::to_string(d);
    last_days += ",1],";
  }
  // The last comma becomes the closing bracket of b's list.
  last_days.back() = ']';
  last_days += "}}";
  struct Hostile {
    std::string label;
    std::string realm;
    std::string expected;
  };
  const Hostile cases[] = {
      {"an item of empty maps",
       "\xa2" + plain +
           "\x41"
           "b" +
           empty_maps,
       a_only},
      {"empty maps beside an item's prices",
       "\xa2" + plain +
           "\x41"
           "b\xa2\x41"
           "x" +
           empty_maps +
           "\x41"
           "m\x07",
       R"({"R":{"a":[[100,5]],"b":[[100,7]]}})"},
      {"an item string of empty maps",
       "\xa2" + plain +
           "\x41"
           "b" +
           cbor_head64(2, empty_maps.size() + 3) +
           "\xa1\x41"
           "x" +
           empty_maps,
       a_only},
      {"an item of many days", "\xa2" + plain + days, last_days},
      {"many items without a price", unpriced, a_only},
      {"many deep odd entries", deep, a_only},
  };
  for (const auto& [label, realm_bytes, expected] : cases) {
    TempDir tmp;
    const fs::path file = tmp / "Auctionator.lua";
    const std::string text = db("[\"R\"] = " + game_string(realm_bytes) + ",");
    write_file(file, text);
    // Four times the file for everything the reading holds at once, the file's bytes included.
    const std::string got = testing_support::with_little_memory(
        4 * text.size(), [&] { return prices_of(file).value_or("none"); });
    // The size is printed, so a failure shows how large a limit the case had.
    EXPECT_EQ(got, expected) << label << ", " << text.size() << " bytes";
  }
}

// Real files of players, kept outside the project; the test is skipped without them.
TEST(Auctionator, ReadsRealFilesOfVersionsSevenAndEight) {
  const fs::path folder = testing_support::real_files("savedvariables");
  if (!fs::is_directory(folder)) GTEST_SKIP() << testing_support::no_real_files(folder);
  struct RealFile {
    std::string prefix;
    std::size_t realms;
    std::size_t items;
  };
  // Counted apart from this program, with Python's cbor2, over the last seven days.
  const RealFile files[] = {{"012_", 2, 41348}, {"013_", 2, 66799}};
  // Each prefix picks the file whose name starts with it, and the counts cover every realm and
  // item in the result.
  for (const auto& [prefix, realms, items] : files) {
    std::optional<fs::path> path;
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (entry.path().filename().string().starts_with(prefix)) path = entry.path();
    }
    ASSERT_TRUE(path) << prefix;
    // The addon path is never read, so any path in the folder serves.
    const auto result = read_auctionator(true, {{folder / "VoviredaZazode.lua", *path}});
    ASSERT_TRUE(result) << *path;
    std::size_t count = 0;
    for (const auto& [realm, realm_items] : result->members()) count += realm_items.size();
    EXPECT_EQ(result->size(), realms) << *path;
    EXPECT_EQ(count, items) << *path;
  }

  // Version 7: every realm but the current, empty, one is CBOR; the one map among them holds
  // current prices only, which give no day, so the file gives no prices.
  const fs::path v7 = folder / "010_Auctionator__Emrin__WoW-Addons.lua";
  const auto bytes = base::read_file(v7);
  ASSERT_TRUE(bytes) << v7;
  const auto found =
      lua::find_lua_assignment(*bytes, "AUCTIONATOR_PRICE_DATABASE", lua::StringValues::Bytes);
  const auto* table = std::get_if<json::JsonValue>(&found);
  ASSERT_TRUE(table && table->is_object());
  const auto draenor = read_cbor_map(table->find("Draenor")->as_string());
  ASSERT_TRUE(draenor);
  EXPECT_EQ(draenor->size(), 1449u);
  for (const auto& [item, value] : draenor->members()) {
    EXPECT_TRUE(value.find("m")->is_unsigned() && value.find("h")->empty()) << item;
  }
  EXPECT_FALSE(read_cbor_map(table->find("Silvermoon")->as_string()));  // the empty array
  EXPECT_FALSE(read_cbor_map(table->find("Outland")->as_string()));
  EXPECT_FALSE(read_auctionator(true, {{folder / "VoviredaZazode.lua", v7}}));
}

}  // namespace
}  // namespace game

/*
 * Tests find_lua_assignment, which finds a global assignment to a given name in the text of a Lua
 * saved-variables file and converts its value to JSON, along with lua_quote and its round trip
 * through read_value. describe turns the three outcomes of an AssignmentResult (no assignment, a
 * JsonValue, or a ParseError with its position) into one comparable string. The cases fix which
 * lines count as the assignment, where errors are placed, how string bytes are read on request,
 * and that no truncation of a file yields an error outside the text.
 */
#include "lua/assignment.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>

#include "json/json_io.hpp"

namespace lua {
namespace {

using json::JsonValue;

// The name searched for unless a case passes another.
constexpr std::string_view kName = "VoviredaZazodeDB";

// "none", the value as compact JSON, or "error: MESSAGE at POSITION".
std::string describe(const AssignmentResult& result) {
  // NoAssignment and JsonValue are checked in turn, and whatever remains is taken as the
  // ParseError.
  if (std::holds_alternative<NoAssignment>(result)) return "none";
  if (const auto* value = std::get_if<JsonValue>(&result)) return json::write_compact(*value);
  const auto& error = std::get<ParseError>(result);
  return "error: " + error.message + " at " + std::to_string(error.position);
}

// A line counts only if it starts with the exact name, then optional spaces or tabs, then a single
// =. Leading whitespace, a longer name, local, ==, or a line break before = all disqualify it. An
// empty table reads as [], and errors give offsets into the whole text: in "VoviredaZazodeDB = {1
// 2}" the error is at 22, where the 2 stands in place of a comma.
TEST(FindLuaAssignment, TakesTheFirstAssignmentThatStartsALine) {
  const struct Case {
    std::string_view text;
    std::string_view expected;
  } cases[] = {
      {"VoviredaZazodeDB = { }", "[]"},
      {"Other = 1\r\nVoviredaZazodeDB = {x = 1}", R"({"x":1})"},
      {"Other = 1\rVoviredaZazodeDB = 3", "3"},
      {"Other = 1\nVoviredaZazodeDB = 3", "3"},
      {"VoviredaZazodeDB\t= 5", "5"},
      {"VoviredaZazodeDB=5", "5"},
      {"VoviredaZazodeDB \t = 5", "5"},
      {"VoviredaZazodeDB = -- the table\n{'a'}", R"(["a"])"},
      {"VoviredaZazodeDB = 1 and what follows is not looked at {", "1"},
      {"VoviredaZazodeDB = 1\nVoviredaZazodeDB = 2", "1"},
      {"VoviredaZazodeDBX = 1\nVoviredaZazodeDB = 2", "2"},
      {"VoviredaZazodeDB_old = 1\nVoviredaZazodeDB = 2", "2"},
      {"VoviredaZazodeDB == 1\nVoviredaZazodeDB = 2", "2"},
      {"  VoviredaZazodeDB = 1", "none"},
      {"\tVoviredaZazodeDB = 1", "none"},
      {"xVoviredaZazodeDB = 1", "none"},
      {"local VoviredaZazodeDB = 1", "none"},
      {"VoviredaZazodeDB\n= 1", "none"},
      {"VoviredaZazodeDB -- c\n= 1", "none"},
      {"VoviredaZazodeDB", "none"},
      {"Other = 1\nVoviredaZazodeDB", "none"},
      {"VoviredaZazodeDB  \t", "none"},
      {"VoviredaZazodeDB ==", "none"},
      {"", "none"},
      {"Other = {}", "none"},
      // Only the line start counts, not the Lua context around it.
      {"Other = [[\nVoviredaZazodeDB = 7\n]]", "7"},
      {"--[[\nVoviredaZazodeDB = 8\n]]", "8"},
      // The first matching line decides, even when a later one would read.
      {"VoviredaZazodeDB = {1 2}\nVoviredaZazodeDB = 2", "error: expected , or } at 22"},
      {"Other = 1\nVoviredaZazodeDB = {'a' 'b'}", "error: expected , or } at 34"},
      {"VoviredaZazodeDB =", "error: expected a value, found the end at 18"},
      {"VoviredaZazodeDB = ", "error: expected a value, found the end at 19"},
      {"VoviredaZazodeDB = {", "error: unfinished table at 20"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(describe(find_lua_assignment(c.text, kName)), c.expected)
        << "text: " << testing::PrintToString(std::string(c.text));
}

// Each name picks its own line out of the same text, a keyed table becomes an object, and an empty
// name finds nothing.
TEST(FindLuaAssignment, FindsEachCallersName) {
  const std::string_view text =
      "VoviredaZazode_Uploaded = {[\"1-1\"] = true}\n"
      "AUCTIONATOR_PRICE_DATABASE = {[\"__dbversion\"] = 6}\n"
      "VoviredaZazodeDB = {[\"addon\"] = \"v\"}\n";
  EXPECT_EQ(describe(find_lua_assignment(text, "VoviredaZazode_Uploaded")), R"({"1-1":true})");
  EXPECT_EQ(describe(find_lua_assignment(text, "AUCTIONATOR_PRICE_DATABASE")),
            R"({"__dbversion":6})");
  EXPECT_EQ(describe(find_lua_assignment(text, kName)), R"({"addon":"v"})");
  EXPECT_EQ(describe(find_lua_assignment(text, "")), "none");
}

// With StringValues::Bytes the value keeps its raw bytes, 0xA1 and the NUL from \000. The key's
// 0xFF byte is looked up under the replacement-character bytes instead.
TEST(FindLuaAssignment, ReadsStringValuesAsBytesWhenAsked) {
  const std::string_view text =
      "Other = 1\nAUCTIONATOR_PRICE_DATABASE = {[\"R\xff\"] = \"\xa1\\000\"}";
  const AssignmentResult found =
      find_lua_assignment(text, "AUCTIONATOR_PRICE_DATABASE", StringValues::Bytes);
  const auto* table = std::get_if<JsonValue>(&found);
  ASSERT_TRUE(table) << describe(found);
  EXPECT_EQ(table->find("R\xef\xbf\xbd")->as_string(), std::string_view("\xa1\0", 2));
}

// Tab, quote, backslash, newline and carriage return get short escapes, and other controls and DEL
// become three-digit decimal escapes (0x1B is \027). A NUL followed by the digit 1 therefore
// becomes \000 then 1, and bytes of 128 and up pass through.
TEST(LuaQuote, EscapesWhatAShortStringCannotHold) {
  const struct Case {
    std::string_view text;
    std::string_view quoted;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\tb\"c\\d", R"("a\tb\"c\\d")"},
      {"\n\r", R"("\n\r")"},
      {"\x01", R"("\001")"},
      {"\x1b[0m", R"("\027[0m")"},
      {"\x7f", R"("\127")"},
      {std::string_view("\0"
                        "1",
                        2),
       R"("\0001")"},
      {"'single'", R"("'single'")"},
      {"\xc3\xa9 \xe2\x82\xac \xf0\x9d\x84\x9e", "\"\xc3\xa9 \xe2\x82\xac \xf0\x9d\x84\x9e\""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(lua_quote(c.text), c.quoted) << testing::PrintToString(std::string(c.text));
}

// Reads one Lua value from the start of the literal and requires the reader to stop exactly at its
// end, so a quote that closes early or runs on fails. A non-string result gives a marker text
// instead.
std::string read_back(const std::string& literal) {
  LuaReader reader{literal, 0, 0};
  const ReadResult result = read_value(reader);
  EXPECT_EQ(reader.pos, literal.size()) << literal;
  if (const auto* value = std::get_if<JsonValue>(&result); value && value->is_string())
    return std::string(value->as_string());
  return "<not a string: " + literal + ">";
}

TEST(LuaQuote, ReadsBackToTheSameText) {
  // Every ASCII byte, alone and before each digit (a decimal escape takes up to three).
  for (int c = 0; c < 128; ++c) {
    // The digits after each byte check that an escape does not absorb the following character.
    for (const char* after : {"", "0", "9", "x"}) {
      const std::string text = std::string(1, static_cast<char>(c)) + after;
      EXPECT_EQ(read_back(lua_quote(text)), text) << "byte " << c << " then " << after;
    }
  }
  // Generated texts from the characters that matter, non-ASCII included.
  const std::string_view pieces[] = {
      "\t",
      "\n",
      "\r",
      "\r\n",
      "\"",
      "'",
      "\\",
      "\\z",
      "\\u{41}",
      "\x01",
      "\x1f",
      "\x7f",
      std::string_view("\0", 1),
      "0",
      "7",
      "a",
      " ",
      "[[",
      "]]",
      "--",
      "\xc3\xa9",
      "\xe2\x82\xac",
      "\xf0\x9d\x84\x9e",
      "\xef\xbf\xbd",
  };
  // The fixed seed makes the 5000 generated texts the same on every run, so a failure reproduces.
  std::mt19937 random(20240601);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1);
  std::uniform_int_distribution<int> length(0, 24);
  for (int round = 0; round < 5000; ++round) {
    std::string text;
    // Each text joins 0 to 24 random pieces, so pieces meet in pairs such as a NUL before a digit
    // or a backslash before a quote.
    for (int n = length(random); n > 0; --n) text += pieces[pick(random)];
    const std::string quoted = lua_quote(text);
    // ASSERT stops at the first mismatch instead of reporting every later round.
    ASSERT_EQ(read_back(quoted), text) << testing::PrintToString(quoted);
  }
}

// Every prefix of a saved-variables file gives none, a value or a ParseError inside it.
TEST(FindLuaAssignment, SurvivesEveryTruncation) {
  const std::string file =
      "\nVoviredaZazodeDB = {\n"
      "\t[\"addon\"] = \"VoviredaZazode\",\n"
      "\t[\"batches\"] = {\n"
      "\t\t[\"1733000000-1\"] = {\n"
      "\t\t\t[\"loot\"] = {\n"
      "\t\t\t\t{ [\"id\"] = 19019, [\"n\"] = \"Thunderfury\\, Blessed\" }, -- [1]\n"
      "\t\t\t},\n"
      "\t\t},\n"
      "\t},\n"
      "}\n"
      "VoviredaZazode_Uploaded = nil\n";
  // Every prefix from empty to the whole file is parsed, and any error must point inside the
  // prefix. Since file.find("\n}") + 1 is the index of the closing brace, any n beyond it includes
  // that brace and must give a JsonValue.
  for (std::size_t n = 0; n <= file.size(); ++n) {
    const std::string prefix = file.substr(0, n);
    const AssignmentResult result = find_lua_assignment(prefix, kName);
    if (const auto* error = std::get_if<ParseError>(&result)) {
      EXPECT_LE(error->position, prefix.size()) << n;
    } else if (n > file.find("\n}") + 1) {
      EXPECT_TRUE(std::holds_alternative<JsonValue>(result)) << n;
    }
  }
}

}  // namespace
}  // namespace lua

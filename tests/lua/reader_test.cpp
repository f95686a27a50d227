/*
 * Tests the Lua table reader by running read_value over a LuaReader and comparing its ReadResult
 * with expected text. A JsonValue is compared as compact JSON, and a ParseError as "error: MESSAGE
 * at POSITION". Most tests are tables of ValueCase or ErrorCase run through expect_values or
 * expect_errors, which also check where the reader's pos stops. Other tests compare numbers with
 * json::read_json, check the byte mode for string values and the nesting limit kMaxTableDepth, and
 * check positions counted from a later start. A final test makes sure damaged copies of one sample
 * document never read or report past the end of their text.
 */
#include "lua/reader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "json/json_io.hpp"

namespace lua {
namespace {

using json::JsonValue;

// All bits set. No input here is that long, so as ValueCase::end it can only mean "stop at the
// input's length".
constexpr std::size_t kWhole = static_cast<std::size_t>(-1);

// The value as compact JSON, or "error: MESSAGE at POSITION".
std::string describe(const ReadResult& result) {
  // get_if picks the value branch. Otherwise std::get takes the ParseError, and it throws if the
  // result holds anything else.
  if (const auto* value = std::get_if<JsonValue>(&result)) return json::write_compact(*value);
  const auto& error = std::get<ParseError>(result);
  return "error: " + error.message + " at " + std::to_string(error.position);
}

// The LuaReader fields set here are the text, the starting byte position and the starting table
// depth, with the string mode left at its default.
ReadResult read(std::string_view text, std::size_t* end = nullptr) {
  LuaReader reader{text, 0, 0};
  ReadResult result = read_value(reader);
  // pos is written even when reading fails, so a test can check where the reader stopped on an
  // error too.
  if (end != nullptr) *end = reader.pos;
  return result;
}

// json holds what describe should print, which may itself be an error string, as in the "nil5"
// case.
struct ValueCase {
  std::string_view input;
  std::string_view json;
  std::size_t end = kWhole;  // where the reader stops; kWhole for the input's length
};

// PrintToString escapes control and non-ASCII bytes, so failure messages stay readable for the
// damaged inputs below.
std::ostream& operator<<(std::ostream& out, const ValueCase& c) {
  return out << "input: " << testing::PrintToString(std::string(c.input));
}

// Each case checks both the rendered result and the stop position. For example, {"5 6", "5", 1}
// expects a stop at 1: trailing blanks are not consumed, while leading blanks and comments are.
void expect_values(const ValueCase* begin, const ValueCase* end) {
  for (const ValueCase* c = begin; c != end; ++c) {
    std::size_t stop = 0;
    EXPECT_EQ(describe(read(c->input, &stop)), c->json) << *c;
    // kWhole is turned into the input's own size here, so most cases need not count their bytes.
    EXPECT_EQ(stop, c->end == kWhole ? c->input.size() : c->end) << *c;
  }
}

// position is a byte offset from the start of the input, as ParseError reports it.
struct ErrorCase {
  std::string_view input;
  std::string_view message;
  std::size_t position;
};

// The expected text has the same form describe builds, so a case that wrongly reads as a value
// also fails.
void expect_errors(const ErrorCase* begin, const ErrorCase* end) {
  for (const ErrorCase* c = begin; c != end; ++c) {
    const std::string expected =
        "error: " + std::string(c->message) + " at " + std::to_string(c->position);
    EXPECT_EQ(describe(read(c->input)), expected)
        << "input: " << testing::PrintToString(std::string(c->input));
  }
}

TEST(LuaReader, BuildsArraysAndObjectsFromTables) {
  // An empty table gives [], and a table of positional items only gives an array. Any keyed entry
  // makes an object whose keys are sorted by byte, so "10" sorts before "2" and "B" before "a".
  // Positional items take the keys "1", "2" and so on, counting positional items only, and a
  // positional nil still takes its number. The later write to a key wins, whether it is positional
  // or keyed. Number keys keep their written form, such as "2.0", "1e+16" or 0x10 as "16", so [1]
  // and [1.0] stay separate.
  const ValueCase cases[] = {
      {"{}", "[]"},
      {"{ }", "[]"},
      {"{1, 2, x = 3}", R"({"1":1,"2":2,"x":3})"},
      {"{[1] = 'a', [2] = 'b'}", R"({"1":"a","2":"b"})"},
      {"{'a', [1] = 'b'}", R"({"1":"b"})"},
      {"{[1] = 'b', 'a'}", R"({"1":"a"})"},
      {"{x = 1, x = 2}", R"({"x":2})"},
      {"{[10] = 1, [2] = 2, [\"\xc3\xa9\"] = 3, B = 4, a = 5}",
       R"({"10":1,"2":2,"B":4,"a":5,"é":3})"},
      {"{1,}", "[1]"},
      {"{1; 2;}", "[1,2]"},
      {"{'a', 'b', y = 1, 'c'}", R"({"1":"a","2":"b","3":"c","y":1})"},
      {"{{}, {{}}, {1, {2}}}", "[[],[[]],[1,[2]]]"},
      {"{f = true, g = false, n = nil, nil, true}",
       R"({"1":null,"2":true,"f":true,"g":false,"n":null})"},
      {"{nan = 1, inf = 2, _x9 = 3}", R"({"_x9":3,"inf":2,"nan":1})"},
      {"{x\n=\n1}", R"({"x":1})"},
      {"{x --[[ c ]] = 1}", R"({"x":1})"},
      {"{ -- c\n 1 --[[ c ]] , 2 }", "[1,2]"},
      {"{[[long]], [==[x]==]}", R"(["long","x"])"},
      {"{[ [[k]] ] = 1}", R"({"k":1})"},
      {"{ [ 'k' ] = 1 }", R"({"k":1})"},
      {"{[2.0] = 1}", R"({"2.0":1})"},
      {"{[1e16] = 1}", R"({"1e+16":1})"},
      {"{[-3] = 1}", R"({"-3":1})"},
      {"{[0x10] = 1}", R"({"16":1})"},
      {"{[true] = 1, [false] = 0}", R"({"false":0,"true":1})"},
      {"{[0.5] = 1, [-0.0] = 2, [1e-6] = 3, [0.00001] = 4}",
       R"({"-0.0":2,"0.00001":4,"0.5":1,"1e-6":3})"},
      {"{[1] = 'a', [1.0] = 'b'}", R"({"1":"a","1.0":"b"})"},
  };
  expect_values(std::begin(cases), std::end(cases));
}

TEST(LuaReader, ReportsBrokenTables) {
  // A name not followed by "=" is read as a value, so "{x}" fails at the name itself. nil and true
  // are values, so their "=" lands where , or } is expected. An unsupported key is reported just
  // after the key: "{[1e999] = 1}" reads the key over bytes 2 to 6 and fails at 7. "{[[[x]]]}"
  // opens a long string at byte 1, not a bracketed key, and fails at the "]" in byte 7.
  const ErrorCase cases[] = {
      {"{,}", "expected a value", 1},
      {"{nil = 1}", "expected , or }", 5},
      {"{true = 1}", "expected , or }", 6},
      {"{x == 1}", "expected a value", 1},
      {"{x}", "expected a value", 1},
      {"{x = }", "expected a value", 5},
      {"{x=", "expected a value, found the end", 3},
      {"{[nil] = 1}", "unsupported table key", 5},
      {"{[nan] = 1}", "unsupported table key", 5},
      {"{[1e999] = 1}", "unsupported table key", 7},
      {"{[{}] = 1}", "unsupported table key", 4},
      {"{[{1}] = 1}", "unsupported table key", 5},
      {"{[1 = 2}", "expected ]", 4},
      {"{[1] 2}", "expected =", 5},
      {"{[1]", "expected =", 4},
      {"{[1] == 2}", "expected a value", 6},
      {"{[=1] = 2}", "expected a value", 2},
      {"{[[[x]]]}", "expected , or }", 7},
      {"{1 2}", "expected , or }", 3},
      {"{1", "expected , or }", 2},
      {"{x = 1 y = 2}", "expected , or }", 7},
      {"{{1 2}}", "expected , or }", 4},
      {"{", "unfinished table", 1},
      {"{1,", "unfinished table", 3},
      {"{1, -- c", "unfinished table", 8},
      {"{'a', {", "unfinished table", 7},
      // The "=" test after a name may meet a broken comment: it is dropped there, and the
      // name is then read as a value.
      {"{ x --[[ }", "expected a value", 2},
      {"{ nan --[[ }", "unfinished long bracket", 10},
      // The first error of a key or value inside a table is returned as it is.
      {"{a = {b = '\\u{}'}}", "bad \\u escape", 13},
  };
  expect_errors(std::begin(cases), std::end(cases));
}

TEST(LuaReader, ReadsNumbersIntoTheirKinds) {
  // Decimal integers stay integers while they fit a signed 64-bit value, with the minimum negative
  // value allowed, and they become floats past that. Floats always print with a fraction or an
  // exponent. Finite overflow such as 1e999 prints as null. An incomplete exponent or hex tail is
  // left unread: "1e" stops at 1 and "0x1g" stops at 3. "12ab" stops at 2, leaving the letters to
  // the caller.
  const ValueCase cases[] = {
      {"0", "0"},
      {"007", "7"},
      {"9223372036854775807", "9223372036854775807"},
      {"9223372036854775808", "9.223372036854776e+18"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"-9223372036854775809", "-9.223372036854776e+18"},
      {"00000000000000000000000000001", "1"},
      {"0x7FFFFFFFFFFFFFFF", "9223372036854775807"},
      {"0x000000000000000000001", "1"},
      {"0XaB", "171"},
      {"-0x10", "-16"},
      {"-0x0", "0"},
      {"-0", "0"},
      {"-0.0", "-0.0"},
      {"2.0", "2.0"},
      {"5.", "5.0"},
      {".5", "0.5"},
      {"-.5", "-0.5"},
      {"1.e2", "100.0"},
      {"1E+5", "100000.0"},
      {"2e-1", "0.2"},
      {"1.5e-7", "1.5e-7"},
      {"123.456", "123.456"},
      {"4.9e-324", "5e-324"},
      {"1e999", "null"},
      {"-1e999", "null"},
      {"0.1e400", "null"},
      {"1e-999", "0.0"},
      {"-1e-999", "-0.0"},
      {"0e99999999999999999999", "0.0"},
      {"nan", "null"},
      {"-nan", "null"},
      {"inf", "null"},
      {"-inf", "null"},
      {"1e", "1", 1},
      {"1e+", "1", 1},
      {"1.5E-", "1.5", 3},
      {"0x1g", "1", 3},
      {"12ab", "12", 2},
      {"5 6", "5", 1},
      {"  -- c\n  5", "5"},
  };
  expect_values(std::begin(cases), std::end(cases));

  // std::get throws if the read failed, and gtest then reports the test as failed.
  auto kind_of = [](std::string_view text) { return std::get<JsonValue>(read(text)).kind(); };
  // Non-negative integers, "-0" among them, are Unsigned, negative integers are Signed, and
  // decimal integers past the signed range are Float.
  EXPECT_EQ(kind_of("9223372036854775807"), json::Kind::Unsigned);
  EXPECT_EQ(kind_of("-0"), json::Kind::Unsigned);
  EXPECT_EQ(kind_of("-5"), json::Kind::Signed);
  EXPECT_EQ(kind_of("-0x10"), json::Kind::Signed);
  EXPECT_EQ(kind_of("2.0"), json::Kind::Float);
  EXPECT_EQ(kind_of("9223372036854775808"), json::Kind::Float);
  EXPECT_TRUE(std::signbit(std::get<JsonValue>(read("-0.0")).as_float()));
}

TEST(LuaReader, NumbersBeyondTheDoubleRangeReadAsTheJsonReaderReadsThem) {
  // Each text must read to an equal value of the same kind as json::read_json gives, and a float
  // must also keep the same sign.
  const char* numbers[] = {"1e999",  "-1e999",  "0.1e400", "1E+400",
                           "1e-999", "-1e-999", "2.5",     "-3"};
  std::vector<std::string> texts(std::begin(numbers), std::end(numbers));
  // A 401-digit integer, beyond both the 64-bit and the double range, with and without a minus
  // sign.
  texts.push_back(std::string("1").append(400, '0'));
  texts.push_back(std::string("-1").append(400, '0'));
  for (const std::string& text : texts) {
    const ReadResult lua_value = read(text);
    ASSERT_TRUE(std::holds_alternative<JsonValue>(lua_value)) << text;
    auto json_value = json::read_json(text);
    ASSERT_TRUE(json_value.ok()) << text;
    const JsonValue& got = std::get<JsonValue>(lua_value);
    EXPECT_EQ(got, *json_value) << text;
    EXPECT_EQ(got.kind(), json_value->kind()) << text;
    if (got.is_float() && json_value->is_float()) {
      EXPECT_EQ(std::signbit(got.as_float()), std::signbit(json_value->as_float())) << text;
    }
  }
  // Inside a table the overflowing numbers are kept as signed infinite floats, even though
  // describe shows them as null.
  const JsonValue infinite = std::get<JsonValue>(read("{1e999, -1e999}"));
  // The element range is copied into a vector so that its size can be checked and its items
  // indexed.
  const std::vector<json::JsonView> both(infinite.elements().begin(), infinite.elements().end());
  ASSERT_EQ(both.size(), 2u);
  EXPECT_TRUE(both[0].is_float() && std::isinf(both[0].as_float()) && both[0].as_float() > 0);
  EXPECT_TRUE(both[1].is_float() && std::isinf(both[1].as_float()) && both[1].as_float() < 0);
  // The words stay null: they are names, not numbers.
  EXPECT_TRUE(std::get<JsonValue>(read("inf")).is_null());
  EXPECT_TRUE(std::get<JsonValue>(read("-inf")).is_null());
}

TEST(LuaReader, ReportsBrokenNumbersAndWords) {
  // After "-", a name is read whole and only inf or nan are accepted, so "-nil" fails at 4 past
  // the name. Other failures to start a value report the value's first byte, 0, even when a minus
  // came first. Hex numbers fail at the end of their digits, both when there are no digits and
  // when the value passes the signed 64-bit maximum. Space, tab, CR, LF and form feed are skipped,
  // but a vertical tab is not.
  const ErrorCase cases[] = {
      {"-nil", "expected a number", 4},
      {"-infinity", "expected a number", 9},
      {"+1", "expected a value", 0},
      {".", "expected a value", 0},
      {"-.", "expected a value", 0},
      {"-", "expected a value", 0},
      {"-x", "expected a value", 0},
      {"- 1", "expected a value", 0},
      {".e5", "expected a value", 0},
      {"0x", "bad hex number", 2},
      {"-0x", "bad hex number", 3},
      {"0xg", "bad hex number", 2},
      {"0x8000000000000000", "bad hex number", 18},
      {"0x10000000000000000", "bad hex number", 19},
      {"0x1000000000000000F", "bad hex number", 19},
      {"-0x10000000000000000", "bad hex number", 20},
      {"0xFFFFFFFFFFFFFFFFFFFF1", "bad hex number", 23},
      {"x", "expected a value", 0},
      {"NaN", "expected a value", 0},
      {"True", "expected a value", 0},
      {"}", "expected a value", 0},
      {"=", "expected a value", 0},
      {"\xc3\xa9", "expected a value", 0},
      {"\v1", "expected a value", 0},
      {"[=x", "expected a value", 0},
      {"[ [x]]", "expected a value", 0},
      {"", "expected a value, found the end", 0},
      {" \t\r\n\f", "expected a value, found the end", 5},
      {"  -- c", "expected a value, found the end", 6},
      {"--[[ c ]]", "expected a value, found the end", 9},
  };
  expect_errors(std::begin(cases), std::end(cases));
}

TEST(LuaReader, ReadsEveryStringEscape) {
  const ValueCase cases[] = {
      {R"("")", R"("")"},
      {R"('it"s')", R"("it\"s")"},
      {R"("it's")", R"("it's")"},
      {R"("\65")", R"("A")"},
      {R"("\0659")", R"("A9")"},
      {R"("\0")", R"("\u0000")"},
      {R"("\255\1x")", "\"\xef\xbf\xbd\\u0001x\""},
      {R"("\x41\x6a")", R"("Aj")"},
      {R"("\xC3\xA9")", "\"\xc3\xa9\""},
      {R"("\xFF")", "\"\xef\xbf\xbd\""},
      {R"("\u{48}\u{49}")", R"("HI")"},
      {R"("\u{0000000048}")", R"("H")"},
      {R"("\u{e9}\u{20AC}\u{1D11E}")", "\"\xc3\xa9\xe2\x82\xac\xf0\x9d\x84\x9e\""},
      {R"("\u{10FFFF}")", "\"\xf4\x8f\xbf\xbf\""},
      {R"("\n\a\b\f\r\t\v")", R"("\n\u0007\b\f\r\t\u000b")"},
      {R"("\\\"\'\q")", R"("\\\"'q")"},
      {"\"\\\xc3\xa9\"", "\"\xc3\xa9\""},
      {"\"a\\\nb\"", R"("a\nb")"},
      {"\"a\\\r\nb\"", R"("a\nb")"},
      {"\"a\\\rb\"", R"("a\nb")"},
      {"\"a\\\n\rb\"", R"("a\n\rb")"},
      {"\"a\\z \n\t  b\"", R"("ab")"},
      {"\"a\\z\vb\"", R"("a\u000bb")"},
      {"\"line\nfeed\rreturn\"", R"("line\nfeed\rreturn")"},
      {"\"\xe2\x82\"", "\"\xef\xbf\xbd\""},
      {"\"\xff\xfe\"", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
      {"\"\xe2\x82\\x41\"",
       "\"\xef\xbf\xbd"
       "A\""},
      {"\"\\xE2\\x82\\xAC\"", "\"\xe2\x82\xac\""},
      {"\"\xc3\\xA9\"", "\"\xc3\xa9\""},
      {"'a' 'b'", R"("a")", 3},
      // Strings longer than a machine word, with the byte that matters at each place in it.
      {"\"0123456789\xff"
       "0123456789\"",
       "\"0123456789\xef\xbf\xbd"
       "0123456789\""},
      {"\"\xff"
       "0123456789abcdef\\n\"",
       "\"\xef\xbf\xbd"
       "0123456789abcdef\\n\""},
      {"\"abcdefgh\xe2\x82\" \"", "\"abcdefgh\xef\xbf\xbd\"", 12},
      {"'01234567\"89abcdef'", R"("01234567\"89abcdef")"},
      {R"("0123456\"89abcdef")", R"("0123456\"89abcdef")"},
      {R"("01234567\\9abcdef")", R"("01234567\\9abcdef")"},
      {"[[0123456789abcdef\xe2\x82]]", "\"0123456789abcdef\xef\xbf\xbd\""},
  };
  expect_values(std::begin(cases), std::end(cases));
}

// Like read, but StringValues::Bytes keeps the raw bytes of string values, with no replacement
// characters.
ReadResult read_bytes(std::string_view text) {
  LuaReader reader{text, 0, 0, StringValues::Bytes};
  return read_value(reader);
}

TEST(LuaReader, ReadsStringValuesAsTheirBytesWhenAsked) {
  using namespace std::string_literals;
  // std::string and the s suffix keep embedded NUL bytes, which a string_view from a plain literal
  // would cut off.
  const struct Case {
    std::string input;
    std::string bytes;
  } cases[] = {
      {R"("a\000b\n\r\"\\")", "a\0b\n\r\"\\"s},
      {"\"\xff\xc3\x80\xa0\"", "\xff\xc3\x80\xa0"},
      {R"("\xff\255\u{e9}\x41")",
       "\xff\xff\xc3\xa9"
       "A"},
      {"\"\xc3\\xa9\"", "\xc3\xa9"},
      {"\"\\\xff\\\xc3\"", "\xff\xc3"},
      {"\"\xe2\x82\\n\"", "\xe2\x82\n"},
      {"'\xff\"'", "\xff\""},
      {"[==[\xff\0]]]==]"s, "\xff\0]]"s},
      {"\"0123456789\xff"
       "0123456789\"",
       "0123456789\xff"
       "0123456789"},
  };
  for (const Case& c : cases) {
    const ReadResult result = read_bytes(c.input);
    const auto* value = std::get_if<JsonValue>(&result);
    ASSERT_TRUE(value && value->is_string()) << testing::PrintToString(c.input);
    EXPECT_EQ(value->as_string(), c.bytes) << testing::PrintToString(c.input);
  }
}

// Read as bytes, a table has the keys that reading the document made text gives, and its
// string values made text are what reading the text gives, but where an escape of a byte of
// 0x80 or more meets bytes that are not UTF-8.
TEST(LuaReader, GivesKeysReadAsBytesTheTextThatReadingTheTextGives) {
  // Each key goes into "{KEY = "v\255", "\xff"}". The positional key "1" sorts first in every case
  // here, so member one is the raw "\xff" item and member two is the keyed "v\255" entry.
  const std::string_view keys[] = {
      "[\"\xff\"]",      "[\"a\xff\\n\"]",  "[\"\\\xff\"]",       "[\"\\\xf0\x9f\x98x\"]",
      "[\"\\xc3\xa9\"]",  // escaped and raw bytes that are UTF-8 only together
      "[\"\xc3\\xa9\"]", "['\xe2\x82\\'']", "[ [=[\xff\xfe]=] ]", "[\"\xc3\xa9\\u{e9}\"]", "plain",
  };
  for (const std::string_view key : keys) {
    std::string text = "{";
    text.append(key).append(" = \"v\\255\", \"\xff\"}");
    const ReadResult as_bytes = read_bytes(text);
    // The text-mode side reads the whole document after a lossy conversion to UTF-8.
    const ReadResult as_text = read(base::to_utf8_lossy(text));
    EXPECT_EQ(describe(as_text).find("error"), std::string::npos) << describe(as_text);
    const auto* bytes_value = std::get_if<JsonValue>(&as_bytes);
    ASSERT_TRUE(bytes_value) << describe(as_bytes);
    const auto& text_value = std::get<JsonValue>(as_text);
    ASSERT_EQ(bytes_value->size(), 2u) << testing::PrintToString(std::string(key));
    auto b = bytes_value->members().begin();
    auto t = text_value.members().begin();
    EXPECT_EQ((*b).key, (*t).key) << testing::PrintToString(std::string(key));
    EXPECT_EQ((*b).value.as_string(), "\xff") << testing::PrintToString(std::string(key));
    ++b;
    ++t;
    EXPECT_EQ((*b).key, (*t).key) << testing::PrintToString(std::string(key));
    EXPECT_EQ((*b).value.as_string(), "v\xff") << testing::PrintToString(std::string(key));
    // The keyed value, read as bytes and then converted lossily, must equal the same value read in
    // text mode.
    EXPECT_EQ(base::to_utf8_lossy((*b).value.as_string()), (*t).value.as_string());
  }
}

TEST(LuaReader, ReportsBrokenStrings) {
  const ErrorCase cases[] = {
      {R"("\256")", "decimal escape too large", 5},
      {R"("\999")", "decimal escape too large", 5},
      {R"("\x4G")", "bad \\x escape", 3},
      {R"("\xG1")", "bad \\x escape", 3},
      {R"("\x+1")", "bad \\x escape", 3},
      {R"("\x4)", "bad \\x escape", 3},
      {R"("\x)", "bad \\x escape", 3},
      {R"("\u{D800}")", "bad \\u escape", 3},
      {R"("\u{DFFF}")", "bad \\u escape", 3},
      {R"("\u{110000}")", "bad \\u escape", 3},
      {R"("\u{100000000}")", "bad \\u escape", 3},
      {R"("\u{}")", "bad \\u escape", 3},
      {R"("\u48")", "bad \\u escape", 3},
      {R"("\u{48")", "bad \\u escape", 3},
      {R"("\u{4 8}")", "bad \\u escape", 3},
      {R"("\u{+48}")", "bad \\u escape", 3},
      {R"("\u)", "bad \\u escape", 3},
      {"\"abc", "unfinished string", 4},
      {"\"0123456789abcdef", "unfinished string", 17},
      {"\"", "unfinished string", 1},
      {"'a\"", "unfinished string", 3},
      {"\"a\\z  ", "unfinished string", 6},
      {"\"\\65", "unfinished string", 4},
      {"\"\\", "unfinished escape", 2},
      {"\"a\\n\\", "unfinished escape", 5},
  };
  expect_errors(std::begin(cases), std::end(cases));
}

TEST(LuaReader, ReadsLongBracketsAndComments) {
  // A long string closes only at a bracket of its own level. One line break right after the
  // opening is dropped, with CR LF counting as one, but "\n\r" leaves the CR. The content is taken
  // without escapes. "--[=" or "--[" followed by a newline is a line comment, because the long
  // bracket is never completed. "nil5" is one name, so it fails and pos stays at 0.
  const ValueCase cases[] = {
      {"[==[a]]b]==]", R"("a]]b")"},
      {"[[]]", R"("")"},
      {"[=[]]=]", R"("]")"},
      {"[=[a]==]b]=]", R"("a]==]b")"},
      {"[[\nx]]", R"("x")"},
      {"[[\r\nx]]", R"("x")"},
      {"[[\rx]]", R"("x")"},
      {"[[\n\rx]]", R"("\rx")"},
      {"[[\n\nx]]", R"("\nx")"},
      {"[[a\\n\"b]]", R"("a\\n\"b")"},
      {"[[\xc3\xa9\xff]]", "\"\xc3\xa9\xef\xbf\xbd\""},
      {"--[[ any ]] 5", "5"},
      {"--[==[ ]] ]=] ]==]5", "5"},
      {"-- line\n5", "5"},
      {"--\n5", "5"},
      {"--[=\n5", "5"},
      {"--[\n5", "5"},
      {"--[[\n]]--[[]]\n\t--x\r\n5", "5"},
      {"true", "true"},
      {"false", "false"},
      {"nil", "null"},
      {"nil5", "error: expected a value at 0", 0},
  };
  expect_values(std::begin(cases), std::end(cases));

  // An unfinished long bracket is reported just after its opening: byte 5 in "--[=[ x" and byte 3
  // in "[=[x".
  const ErrorCase errors[] = {
      {"--[=[ x", "unfinished long bracket", 5},  {"--[[\nx", "unfinished long bracket", 5},
      {"--[[\r\n", "unfinished long bracket", 6}, {"--[==[ ]=]", "unfinished long bracket", 6},
      {"[=[x", "unfinished long bracket", 3},     {"[[x]=]", "unfinished long bracket", 2},
      {"{1 --[[", "unfinished long bracket", 7},
  };
  expect_errors(std::begin(errors), std::end(errors));
}

TEST(LuaReader, CountsPositionsInTheWholeDocument) {
  // Reading starts at byte 3, but the error still reports byte 7 of the whole text, not byte 4 of
  // the part read.
  const std::string_view text = "x = {1 2}";
  LuaReader reader{text, 3, 0};
  EXPECT_EQ(describe(read_value(reader)), "error: expected , or } at 7");

  LuaReader tail{"x = 'abc", 4, 0};
  EXPECT_EQ(describe(read_value(tail)), "error: unfinished string at 8");

  // A start past the end is reported at the end of the text, 2, not at 7.
  LuaReader past_end{"ab", 7, 0};
  EXPECT_EQ(describe(read_value(past_end)), "error: expected a value, found the end at 2");
}

TEST(LuaReader, AcceptsTwoHundredFiftySixOpenTables) {
  // The reader must consume all the braces and come back to depth 0.
  std::string text(kMaxTableDepth, '{');
  text.append(kMaxTableDepth, '}');
  LuaReader reader{text, 0, 0};
  const ReadResult result = read_value(reader);
  ASSERT_TRUE(std::holds_alternative<JsonValue>(result)) << describe(result);
  EXPECT_EQ(reader.pos, text.size());
  EXPECT_EQ(reader.depth, 0u);
}

TEST(LuaReader, RejectsTheTwoHundredFiftySeventhTable) {
  std::string text(kMaxTableDepth + 1, '{');
  text.append(kMaxTableDepth + 1, '}');
  // The error at byte 256 is at the brace one past the limit, since braces 0 to 255 were accepted.
  EXPECT_EQ(describe(read(text)), "error: tables nested too deep at 256");

  // Bracketed keys are read with the same count, so they cannot deepen the recursion.
  std::string keys;
  for (int i = 0; i < 400; ++i) keys += "{[";
  // 256 "{[" pairs take bytes 0 to 511, so the 257th "{" at byte 512 is the one refused. Each "["
  // adds nothing to the depth.
  EXPECT_EQ(describe(read(keys)), "error: tables nested too deep at 512");

  // Tables that close again do not count.
  std::string wide = "{";
  for (int i = 0; i < 1000; ++i) wide += "{{}},";
  wide += "}";
  EXPECT_TRUE(std::holds_alternative<JsonValue>(read(wide)));

  // Depth counts on from the reader's starting depth.
  LuaReader reader{"{{}}", 0, kMaxTableDepth - 1};
  // The first brace reaches depth kMaxTableDepth, and the second, at byte 1, would go past it.
  EXPECT_EQ(describe(read_value(reader)), "error: tables nested too deep at 1");
}

TEST(LuaReader, ShowsParseErrorsWithPositionFirst) {
  // display_parse_error writes the byte position before the message. ParseError also compares with
  // ==, by message and position.
  EXPECT_EQ(display_parse_error(ParseError{"expected ]", 1234567}),
            "Lua parse error at byte 1234567: expected ]");
  const ReadResult failed = read("{1,");
  ASSERT_TRUE(std::holds_alternative<ParseError>(failed));
  EXPECT_EQ(std::get<ParseError>(failed), (ParseError{"unfinished table", 3}));
}

TEST(LuaReader, ReadsLargeTablesWithManyKeys) {
  // A table the size of a long play session: keys arrive in no order, some twice.
  std::string text = "{";
  const int count = 20000;
  for (int i = 0; i < count; ++i) {
    // 7919 and 10000 share no factor, so i from 0 to 9999 maps onto every key from 0 to 9999 once.
    // i + 10000 maps onto the same key again.
    const int key = (i * 7919) % (count / 2);
    text += "[\"k" + std::to_string(key) + "\"] = " + std::to_string(i) + ",\n";
  }
  text += "}";
  const ReadResult result = read(text);
  ASSERT_TRUE(std::holds_alternative<JsonValue>(result)) << describe(result);
  const auto members = std::get<JsonValue>(result).members();
  const std::vector<json::JsonView::Member> object(members.begin(), members.end());
  ASSERT_EQ(object.size(), static_cast<std::size_t>(count / 2));
  // Strictly increasing keys show that the object is sorted by string, with "k10" before "k2", and
  // that no key appears twice.
  for (std::size_t i = 1; i < object.size(); ++i) ASSERT_LT(object[i - 1].key, object[i].key);
  // Each key was written twice, at i and at i + count / 2; the later value wins.
  const json::JsonView k0 = std::get<JsonValue>(result).find("k0");
  ASSERT_NE(k0, nullptr);
  // Key "k0" is written at i = 0 and i = 10000, so its value must be 10000.
  EXPECT_EQ(*k0, JsonValue(std::uint64_t{count / 2}));
}

// A document with every construct the reader knows, for the damage loops below.
constexpr std::string_view kDocument =
    "-- saved variables\n"
    "{\n"
    "\t[\"addon\"] = \"VoviredaZazode 1.2\",\n"
    "\t[\"batches\"] = {\n"
    "\t\t[\"1733000000-1\"] = {\n"
    "\t\t\t[\"zone\"] = \"Dun Morogh \\\"North\\\"\\n\\\\ \\u{e9}\\x41\\65\\z\n   end\",\n"
    "\t\t\t[\"loot\"] = {\n"
    "\t\t\t\t{ [\"item\"] = 0x1F, [\"count\"] = -3, [\"chance\"] = 0.125e1 }, -- [1]\n"
    "\t\t\t\t{ item = 12345, 'two', [[long\nstring]], [==[a]]b]==] }, -- [2]\n"
    "\t\t\t},\n"
    "\t\t\t[1] = true, [2.5] = false, [-7] = nil, [1e20] = nan, [true] = -inf;\n"
    "\t\t\t--[=[ a long\n comment ]=]\n"
    "\t\t},\n"
    "\t},\n"
    "\t[\"r\\195\\169alm\"] = 'Kel\\'Thuzad',\n"
    "}\n";

// The reader stops after the closing brace, so the document's final newline is left unread.
// Infinite and nan values show as null, and [true] becomes the key "true".
TEST(LuaReader, ReadsTheSampleDocument) {
  std::size_t end = 0;
  const ReadResult result = read(kDocument, &end);
  ASSERT_TRUE(std::holds_alternative<JsonValue>(result)) << describe(result);
  EXPECT_EQ(end, kDocument.size() - 1);
  EXPECT_EQ(describe(result),
            R"({"addon":"VoviredaZazode 1.2","batches":{"1733000000-1":{"-7":null,"1":true,)"
            R"("1e+20":null,"2.5":false,"loot":[{"chance":1.25,"count":-3,"item":31},)"
            R"({"1":"two","2":"long\nstring","3":"a]]b","item":12345}],"true":null,)"
            R"("zone":"Dun Morogh \"North\"\n\\ éAAend"}},"réalm":"Kel'Thuzad"})");
}

// Every prefix and many damaged copies of a valid document give a value or a ParseError
// inside the text; none may crash (the sanitizer build runs this too).
TEST(LuaReader, SurvivesEveryTruncationAndDamage) {
  const std::string document(kDocument);
  // Whatever the result, the reader's pos and any error position must stay within the text.
  auto check = [](const std::string& text, const std::string& what) {
    LuaReader reader{text, 0, 0};
    const ReadResult result = read_value(reader);
    EXPECT_LE(reader.pos, text.size()) << what;
    if (const auto* error = std::get_if<ParseError>(&result)) {
      EXPECT_LE(error->position, text.size()) << what << ": " << error->message;
    }
  };
  for (std::size_t n = 0; n < document.size(); ++n) {
    const std::string prefix = document.substr(0, n);
    check(prefix, "prefix " + std::to_string(n));
    // A prefix cuts the table open, so only the whole document may read.
    if (n + 1 < document.size()) {
      EXPECT_TRUE(std::holds_alternative<ParseError>(read(prefix))) << "prefix " << n;
    }
  }
  // The replacement bytes can open or close strings, long brackets, tables and comments, and there
  // are also a NUL and a byte that is never valid UTF-8.
  const char replacements[] = {'\0', '"', '\'', '\\', '[', ']', '{', '}', '=', '-', '\n', '\xff'};
  for (std::size_t i = 0; i < document.size(); ++i) {
    for (const char r : replacements) {
      std::string damaged = document;
      damaged[i] = r;
      check(damaged, "byte " + std::to_string(i) + " set to " + std::to_string(r));
    }
  }
}

}  // namespace
}  // namespace lua

/*
 * Tests the JSON reader and writer: how format_float lays out numbers, which kind read_json gives
 * each number, and integers past 64 bits and numbers past the double range. It also covers refusal
 * of malformed documents, key order and duplicate keys, escaping, pretty layout, equality by kind,
 * and that compact_length matches the written text with compact_length_bound never below it. Most
 * tests read a text, check ok() before dereferencing it, then compare write_compact output or the
 * describe string. describe spells out each value's kind, so an infinity, a null and a zero stay
 * distinct.
 */
#include "json/json_io.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

namespace json {
namespace {

// Each case pairs a double with its exact text. Plain decimal with at least one fractional digit
// holds from 1e-5 up to 1e15, and exponent form is used outside that: 1e-5 stays "0.00001" but
// 1e-6 becomes "1e-6", and 1e15 keeps all sixteen digits plus ".0" while 1e16 becomes "1e+16".
TEST(JsonFloat, WritesShortestDigitsInTheFixedLayout) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {2.0, "2.0"},
      {0.5, "0.5"},
      {-1.25, "-1.25"},
      {0.1, "0.1"},
      {1e-5, "0.00001"},
      {1.5e-5, "0.000015"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {1e15, "1000000000000000.0"},
      {123456789012345.6, "123456789012345.6"},
      {1e16, "1e+16"},
      {1.2345e20, "1.2345e+20"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
      {-3e-300, "-3e-300"},
  };
  // Streaming c.text names the case that failed.
  for (const auto& c : cases) EXPECT_EQ(format_float(c.value), c.text) << c.text;
}

// Non-negative integers read as unsigned and negative ones as signed. Anything with a fraction or
// exponent, even 1.0 and 1e2, reads as float, and -0.0 keeps its sign bit.
TEST(JsonRead, NumbersTakeTheirKindBySign) {
  auto v = read_json(R"([0, 5, -5, 18446744073709551615, 1.0, -0.0, 1e2])");
  ASSERT_TRUE(v.ok()) << v.error();
  // Copies the element views into a vector so they can be indexed by position.
  const std::vector<json::JsonView> a(v->elements().begin(), v->elements().end());
  ASSERT_EQ(a.size(), 7u);
  EXPECT_TRUE(a[0].is_unsigned());
  EXPECT_TRUE(a[1].is_unsigned());
  EXPECT_TRUE(a[2].is_signed());
  // 2^64-1 is the largest integer that still reads as unsigned.
  EXPECT_EQ(a[3].as_unsigned(), 18446744073709551615ull);
  EXPECT_TRUE(a[4].is_float());
  EXPECT_TRUE(a[5].is_float() && std::signbit(a[5].as_float()));
  EXPECT_TRUE(a[6].is_float());
}

// One past the unsigned maximum and one below the signed minimum fall back to float, while the
// same digits inside a string stay text.
TEST(JsonRead, IntegersBeyondSixtyFourBitsAreFloats) {
  auto v = read_json(R"({"big": 18446744073709551616, "low": -9223372036854775809,)"
                     R"( "text": "18446744073709551616", "long": [100000000000000000000000, 1]})");
  ASSERT_TRUE(v.ok()) << v.error();
  // Keys come out sorted (big, long, low, text), and the fallback floats print in shortest
  // exponent form, so 2^64 shows as 1.8446744073709552e+19.
  EXPECT_EQ(write_compact(*v),
            R"({"big":1.8446744073709552e+19,"long":[1e+23,1],"low":-9.223372036854776e+18,)"
            R"("text":"18446744073709551616"})");
  // The plain 1 after an oversized integer still reads as unsigned: one fallback does not change
  // its neighbours' kind.
  EXPECT_TRUE((*std::next(v->find("long")->elements().begin())).is_unsigned());
  // An oversized integer does not hide a later syntax error; the leading zero in 01 still refuses
  // the document.
  EXPECT_FALSE(read_json("[18446744073709551616, 01]").ok());
}

// Magnitudes that overflow a double read as infinite floats and are written as null, while
// underflow such as 1e-400 reads as zero.
TEST(JsonRead, NumbersBeyondTheDoubleRangeAreInfiniteFloats) {
  struct Case {
    std::string text;
    std::string compact;  // infinities are written as null
  };
  // Besides exponents, the rows cover a very long integer part with a fraction and 400-digit
  // integers of both signs, which take the integer path; 1 followed by 30 zeros still fits a
  // double and prints as 1e+30.
  const Case cases[] = {
      {"1e400", "null"},
      {"-1e999", "null"},
      {"[1e308, 1.8e308, -1.8e308, 1E+400, 1e-400]", "[1e+308,null,null,null,0.0]"},
      {R"({"a": 1e400, "b": "1e400", "c": 18446744073709551616, "d": [2e400, 3]})",
       R"({"a":null,"b":"1e400","c":1.8446744073709552e+19,"d":[null,3]})"},
      {"100000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "000000000000000000000000000000000000000000000000000000000000.5",
       "null"},
      // Integers, too, beyond the 64-bit ranges and beyond the double range.
      {"[1" + std::string(400, '0') + ", -1" + std::string(400, '0') + ", 1" +
           std::string(30, '0') + "]",
       "[null,null,1e+30]"},
  };
  for (const Case& c : cases) {
    auto v = read_json(c.text);
    ASSERT_TRUE(v.ok()) << c.text << ": " << v.error();
    EXPECT_EQ(write_compact(*v), c.compact) << c.text;
  }
  // Apart from being written as null, the read value keeps the infinity and its sign.
  auto v = read_json("[-1e400, 1e400]");
  ASSERT_TRUE(v.ok());
  const std::vector<json::JsonView> a(v->elements().begin(), v->elements().end());
  EXPECT_TRUE(a[0].is_float() && std::isinf(a[0].as_float()) && a[0].as_float() < 0);
  EXPECT_TRUE(a[1].is_float() && std::isinf(a[1].as_float()) && a[1].as_float() > 0);
  // An infinity earlier in the array does not mask later errors, whether a bad number or a missing
  // closing bracket.
  EXPECT_FALSE(read_json("[1e400, 01]").ok());
  EXPECT_FALSE(read_json("[1e400").ok());
}

// Kind and value of every value, so an infinity, a null and a zero all differ:
// [f+inf,u7,s-2,n,"x"], objects as {key:value,...}.
std::string describe(JsonView v) {
  // Recurses into arrays and objects; a comma is added only once out holds more than its opening
  // bracket, so the first child gets none.
  switch (v.kind()) {
    case Kind::Null: return "n";
    case Kind::Bool: return v.as_bool() ? "true" : "false";
    case Kind::Unsigned: return std::string("u").append(std::to_string(v.as_unsigned()));
    case Kind::Signed: return std::string("s").append(std::to_string(v.as_signed()));
    case Kind::Float: {
      const double f = v.as_float();
      // Infinities get a fixed spelling by sign rather than going through format_float.
      if (std::isinf(f)) return f > 0 ? "f+inf" : "f-inf";
      return std::string("f").append(format_float(f));
    }
    case Kind::String: return std::string("\"").append(v.as_string()).append("\"");
    case Kind::Array: {
      std::string out = "[";
      for (const JsonView e : v.elements()) {
        if (out.size() > 1) out.push_back(',');
        out.append(describe(e));
      }
      out.push_back(']');
      return out;
    }
    case Kind::Object: {
      std::string out = "{";
      // Keys are written bare and unquoted, so an empty key shows as nothing before the colon, as
      // in {:f+inf,...}.
      for (const auto& [key, member] : v.members()) {
        if (out.size() > 1) out.push_back(',');
        out.append(key).append(":").append(describe(member));
      }
      out.push_back('}');
      return out;
    }
  }
  // Reached only if kind() returns a value outside the enumerators handled above.
  return "?";
}

// Oversized numbers must keep their place among their neighbours, and every malformed token or
// document around them must still be refused. Duplicate keys keep the later value, and escaped
// keys are decoded before sorting.
TEST(JsonRead, NumbersBeyondTheDoubleRangeStayInTheirPlaceAndBrokenOnesAreRefused) {
  struct Case {
    std::string text;
    std::string values;  // empty: the document is refused
  };
  const Case cases[] = {
      {"[1e400, -1e400, 7]", "[f+inf,f-inf,u7]"},
      {"[7, -8, 1e400, 2.5, null, -1e999]", "[u7,s-8,f+inf,f2.5,n,f-inf]"},
      {"1e400", "f+inf"},
      {" -1E+400 ", "f-inf"},
      {"[1e-400, 1e400, -1e-400]", "[f0.0,f+inf,f-0.0]"},
      {"[18446744073709551616, 1e400, 3]", "[f1.8446744073709552e+19,f+inf,u3]"},
      {R"({"b": -1e999, "a": [1, 1e400], "c": "1e400", "": 1e400})",
       R"({:f+inf,a:[u1,f+inf],b:f-inf,c:"1e400"})"},
      {R"(["", "s", "#1", "\"1e400\"", 1e400])", R"(["","s","#1",""1e400"",f+inf])"},
      {R"({"\u0023x": 1e400, "k\"": "v\\"})", R"({#x:f+inf,k":"v\"})"},
      {R"({"a": 1, "a": 1e400})", "{a:f+inf}"},
      {"[[[1e400]], {\"x\": {\"y\": [2e400, true]}}]", "[[[f+inf]],{x:{y:[f+inf,true]}}]"},
      // Broken numbers and broken documents around good oversized ones.
      {"[1e400e5, -1e400, 7]", ""},
      {"[1e400.5]", ""},
      {"[1e400x]", ""},
      {"[x1e400]", ""},
      {"[true1e400]", ""},
      {"[1e400true]", ""},
      {"[-1e400-]", ""},
      {"[--1e400]", ""},
      {"[+1e400]", ""},
      {"[1e+-400]", ""},
      {"[.1e400]", ""},
      {"[01e400]", ""},
      {"[1e400 5]", ""},
      {"[1e400,]", ""},
      {"[01, 1e400]", ""},
      {"[1e400", ""},
      {"1e400 1e400", ""},
      {"[1e400]x", ""},
      {"[1e400\"x\"]", ""},
      {"{1e400: 1}", ""},
      // The first number fails the first parse, so the key reaches the rewriting.
      {"[1e400, {1e400: 1}]", ""},
      {"{\"a\": 1e400 \"b\": 1}", ""},
      {"{\"a\" 1e400}", ""},
      {"[\"a\" 1e400]", ""},
      {"[\"unterminated, 1e400]", ""},
      {"[1e400, \"\\x\"]", ""},
      {"[1e400, \"\xff\"]", ""},
      {"[1e400, nul]", ""},
  };
  for (const Case& c : cases) {
    auto v = read_json(c.text);
    if (c.values.empty()) {
      // gtest evaluates the streamed describe(*v) only when the expectation fails, so a correctly
      // refused result is never dereferenced.
      EXPECT_FALSE(v.ok()) << c.text << " reads as " << describe(*v);
      continue;
    }
    ASSERT_TRUE(v.ok()) << c.text << ": " << v.error();
    EXPECT_EQ(describe(*v), c.values) << c.text;
    // The readers that keep objects as written see the same values.
    auto as_written = read_json(c.text, json::KeyOrder::AsWritten);
    ASSERT_TRUE(as_written.ok()) << c.text;
    // A JsonValue built from the as-written view must equal the default sorted reading, duplicates
    // included.
    EXPECT_EQ(JsonValue(as_written->view()), *v) << c.text;
  }
}

// The bad inputs are empty or blank input, content after the document, trailing commas, an invalid
// UTF-8 byte, lone surrogate escapes, a misspelled literal, a missing colon, a leading zero, and a
// raw newline inside a string.
TEST(JsonRead, RefusesWhatIsNotOneCleanDocument) {
  const char* bad[] = {
      "",         "   ",         "{} x",         "[1] [2]", "{\"a\":1,}",
      "\"\xff\"", "\"\\ud800\"", "\"\\udc00x\"", "nul",     "{\"a\" 1}",
      "[1,]",     "01",          "\"a\nb\"",
  };
  for (const char* text : bad) EXPECT_FALSE(read_json(text).ok()) << text;
  // All four JSON whitespace characters are accepted around a single document.
  EXPECT_TRUE(read_json(" \t\r\n{} \n").ok());
}

TEST(JsonRead, LaterOfEqualKeysWinsAndKeysComeOutInByteOrder) {
  auto v = read_json(R"({"b":1,"a":2,"b":3,"\u00e9":4,"Z":5})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(write_compact(*v), "{\"Z\":5,\"a\":2,\"b\":3,\"\xc3\xa9\":4}");
}

// AsWritten keeps members, duplicates included, in document order at every depth, as the inner "y"
// coming first shows.
TEST(JsonRead, AsWrittenKeepsDuplicatesInDocumentOrder) {
  auto v = read_json(R"({"b":1,"a":{"y":1,"x":2},"b":3})", json::KeyOrder::AsWritten);
  ASSERT_TRUE(v.ok());
  const std::vector<json::JsonView::Member> m(v->members().begin(), v->members().end());
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].key, "b");
  EXPECT_EQ((*m[1].value.members().begin()).key, "y");
  EXPECT_EQ(m[2].value.as_unsigned(), 3u);
  // A copy sorts every object and keeps the last of equal keys.
  EXPECT_EQ(write_compact(JsonValue(v->view())), R"({"a":{"x":2,"y":1},"b":3})");
}

// Three hundred levels of nested arrays must read without refusal.
TEST(JsonRead, FollowsDeepNesting) {
  std::string deep(300, '[');
  deep.append(300, ']');
  EXPECT_TRUE(read_json(deep).ok());
}

TEST(JsonWrite, EscapesOnlyQuoteBackslashAndControls) {
  JsonValue v(std::string("a\"b\\c/d\x01\x1f\n\t\xc3\xa9\x7f"));
  EXPECT_EQ(write_compact(v), "\"a\\\"b\\\\c/d\\u0001\\u001f\\n\\t\xc3\xa9\x7f\"");
}

// Each level indents by two spaces, a space follows each colon, and empty containers stay on one
// line as {} or [].
TEST(JsonWrite, PrettyLayout) {
  auto v = read_json(R"({"b":{},"a":[1,{"x":null,"y":[]}],"c":"t"})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(write_pretty(*v),
            "{\n"
            "  \"a\": [\n"
            "    1,\n"
            "    {\n"
            "      \"x\": null,\n"
            "      \"y\": []\n"
            "    }\n"
            "  ],\n"
            "  \"b\": {},\n"
            "  \"c\": \"t\"\n"
            "}");
  EXPECT_EQ(write_pretty(JsonValue::empty_object()), "{}");
}

// Unsigned 1, signed 1 and float 1.0 are all unequal. JsonValue::object sorts its members and
// keeps the last of equal keys, and find returns nullptr for a missing key.
TEST(JsonValue, EqualityIsByKind) {
  EXPECT_NE(JsonValue(std::uint64_t{1}), JsonValue(std::int64_t{1}));
  EXPECT_NE(JsonValue(std::uint64_t{1}), JsonValue(1.0));
  EXPECT_EQ(JsonValue(1.0), JsonValue(1.0));
  const JsonValue o = JsonValue::object(
      {{"b", JsonValue(true)}, {"a", JsonValue(nullptr)}, {"b", JsonValue(false)}});
  EXPECT_EQ(write_compact(o), R"({"a":null,"b":false})");
  ASSERT_NE(o.find("b"), nullptr);
  EXPECT_EQ(o.find("c"), nullptr);
}

// For every document, and for every value nested in it, compact_length must equal the size of
// write_compact's output and compact_length_bound must not be smaller.
TEST(JsonWrite, CompactLengthIsTheLengthOfTheWrittenTextAndItsBoundNeverLess) {
  const char* documents[] = {
      "{}",
      "[]",
      "[[],{},[{}]]",
      "null",
      "true",
      "false",
      "-0.0",
      "1e300",
      "0.1",
      "-17",
      "18446744073709551615",
      "-9223372036854775808",
      "[0,9,10,99,100,-1,-9,-10,1e400]",
      R"({"a":{"b":[1,2.5,"x\"y",null,false]},"\u00e9\u0001\t":""})",
      R"({"quote\"key":"line\nbreak","k":[[[["deep"]]]],"z":{"":{}},"\u007f":"\u2028"})",
      R"(["\b\f\r\u0000\u001f\\/", "1234567", "12345678"])",
      "[-2.2250738585072014e-308,-9223372036854775808,18446744073709551615]",
  };
  std::vector<std::string> texts(std::begin(documents), std::end(documents));
  // Members that write all the bound allows for a value and a key byte: the longest float under
  // keys of control characters that are written as six bytes each. Only the object's own
  // braces leave the bound 27 bytes over the length.
  std::vector<int> six_byte_controls;
  // Collects the 27 control bytes without a short escape: all 32 below 0x20 minus the five of
  // \b\t\n\f\r.
  for (int c = 0; c < 0x20; ++c)
    if (std::string_view("\b\t\n\f\r").find(static_cast<char>(c)) == std::string_view::npos)
      six_byte_controls.push_back(c);
  std::string widest = "{";
  for (std::size_t m = 0; m < 100; ++m) {
    char key[32];
    std::snprintf(key, sizeof key, "\"\\u%04x\\u%04x\":", six_byte_controls[m % 27],
                  six_byte_controls[m / 27]);
    if (m > 0) widest += ',';
    widest += key;
    widest += "-2.2250738585072014e-308";
  }
  texts.push_back(widest + "}");
  for (const std::string& document : texts) {
    auto value = read_json(document);
    ASSERT_TRUE(value.ok()) << document;
    EXPECT_EQ(compact_length(*value), write_compact(*value).size()) << document;
    // Every part too: the scan asks it of batches inside a file's tree.
    std::vector<JsonView> parts{value->view()};
    for (std::size_t i = 0; i < parts.size(); ++i) {
      EXPECT_GE(compact_length_bound(parts[i]), compact_length(parts[i]))
          << document << " at " << write_compact(parts[i]);
      for (const JsonView element : parts[i].elements()) parts.push_back(element);
      for (const auto& member : parts[i].members()) parts.push_back(member.value);
    }
  }
}

}  // namespace
}  // namespace json

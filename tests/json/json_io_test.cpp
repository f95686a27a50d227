#include "json/json_io.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace json {
namespace {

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
  for (const auto& c : cases) EXPECT_EQ(format_float(c.value), c.text) << c.text;
}

TEST(JsonRead, NumbersTakeTheirKindBySign) {
  auto v = read_json(R"([0, 5, -5, 18446744073709551615, 1.0, -0.0, 1e2])");
  ASSERT_TRUE(v.ok()) << v.error();
  const auto& a = v->as_array();
  EXPECT_TRUE(a[0].is_unsigned());
  EXPECT_TRUE(a[1].is_unsigned());
  EXPECT_TRUE(a[2].is_signed());
  EXPECT_EQ(a[3].as_unsigned(), 18446744073709551615ull);
  EXPECT_TRUE(a[4].is_float());
  EXPECT_TRUE(a[5].is_float() && std::signbit(a[5].as_float()));
  EXPECT_TRUE(a[6].is_float());
}

TEST(JsonRead, IntegersBeyondSixtyFourBitsAreFloats) {
  auto v = read_json(R"({"big": 18446744073709551616, "low": -9223372036854775809,)"
                     R"( "text": "18446744073709551616", "long": [100000000000000000000000, 1]})");
  ASSERT_TRUE(v.ok()) << v.error();
  EXPECT_EQ(write_compact(*v),
            R"({"big":1.8446744073709552e+19,"long":[1e+23,1],"low":-9.223372036854776e+18,)"
            R"("text":"18446744073709551616"})");
  EXPECT_TRUE(v->find("long")->as_array()[1].is_unsigned());
  EXPECT_FALSE(read_json("1e400").ok());
  EXPECT_FALSE(read_json("[18446744073709551616, 01]").ok());
}

TEST(JsonRead, RefusesWhatIsNotOneCleanDocument) {
  const char* bad[] = {
      "", "   ", "{} x", "[1] [2]", "{\"a\":1,}", "\"\xff\"", "\"\\ud800\"", "\"\\udc00x\"", "nul",
      "{\"a\" 1}", "[1,]", "01", "\"a\nb\"",
  };
  for (const char* text : bad) EXPECT_FALSE(read_json(text).ok()) << text;
  EXPECT_TRUE(read_json(" \t\r\n{} \n").ok());
}

TEST(JsonRead, LaterOfEqualKeysWinsAndKeysComeOutInByteOrder) {
  auto v = read_json(R"({"b":1,"a":2,"b":3,"\u00e9":4,"Z":5})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(write_compact(*v), "{\"Z\":5,\"a\":2,\"b\":3,\"\xc3\xa9\":4}");
}

TEST(JsonRead, AsWrittenKeepsDuplicatesInDocumentOrder) {
  auto v = read_json_as_written(R"({"b":1,"a":{"y":1,"x":2},"b":3})");
  ASSERT_TRUE(v.ok());
  const auto& m = v->as_object();
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].first, "b");
  EXPECT_EQ(m[1].second.as_object()[0].first, "y");
  EXPECT_EQ(m[2].second.as_unsigned(), 3u);
  v->sort_keys();
  EXPECT_EQ(write_compact(*v), R"({"a":{"x":2,"y":1},"b":3})");
}

TEST(JsonRead, FollowsDeepNesting) {
  std::string deep(300, '[');
  deep.append(300, ']');
  EXPECT_TRUE(read_json(deep).ok());
}

TEST(JsonWrite, EscapesOnlyQuoteBackslashAndControls) {
  JsonValue v(std::string("a\"b\\c/d\x01\x1f\n\t\xc3\xa9\x7f"));
  EXPECT_EQ(write_compact(v), "\"a\\\"b\\\\c/d\\u0001\\u001f\\n\\t\xc3\xa9\x7f\"");
}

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

TEST(JsonValue, EqualityIsByKind) {
  EXPECT_NE(JsonValue(std::uint64_t{1}), JsonValue(std::int64_t{1}));
  EXPECT_NE(JsonValue(std::uint64_t{1}), JsonValue(1.0));
  EXPECT_EQ(JsonValue(1.0), JsonValue(1.0));
  JsonValue o;
  o.set("b", JsonValue(true));
  o.set("a", JsonValue(nullptr));
  o.set("b", JsonValue(false));
  EXPECT_EQ(write_compact(o), R"({"a":null,"b":false})");
  ASSERT_NE(o.find("b"), nullptr);
  EXPECT_EQ(o.find("c"), nullptr);
}

}  // namespace
}  // namespace json

#include "json/json_value.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/json_builder.hpp"
#include "json/json_io.hpp"

namespace json {
namespace {

JsonValue parse(std::string_view text) {
  auto v = read_json(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : JsonValue();
}

// Documents that touch every kind of node: strings on both sides of the inline limit, keys
// repeated across objects, nested objects and arrays, the empty ones.
const char* const kDocuments[] = {
    "null",
    "true",
    R"("1234567")",
    R"("12345678")",
    "-0.0",
    "18446744073709551615",
    "-9223372036854775808",
    "[]",
    "{}",
    R"({"a":{"a":{"a":[{}]}},"b":["x","longer than seven",{"b":null}]})",
    R"([1,[2,[3,[4]]],{"k":"v","kk":"a string of some length","k3":[1.5,-2,true]}])",
    R"({"batches":{"1-1":{"loot":[1,2,3],"zone":"Dornogal"},"1-2":{"loot":[],"zone":"Azj-Kahet"}}})",
    // Trees with no long string, or no object at all, have empty arenas.
    R"({"x":{"y":[1,2]},"z":"short"})",
    "[[1],[2.5,[true]]]",
};

TEST(JsonValue, ACopyOfEveryPartEqualsThePartAndWritesTheSameBytes) {
  for (const char* text : kDocuments) {
    const JsonValue whole = parse(text);
    // Every value of the document, found by walking it.
    std::vector<JsonView> parts{whole.view()};
    for (std::size_t i = 0; i < parts.size(); ++i) {
      for (const JsonView element : parts[i].elements()) parts.push_back(element);
      for (const auto& [key, value] : parts[i].members()) parts.push_back(value);
    }
    for (std::size_t at = 0; at < parts.size(); ++at) {
      const JsonView part = parts[at];
      const JsonValue copy(part);
      EXPECT_EQ(copy, part) << text << " at " << write_compact(part);
      EXPECT_EQ(write_compact(copy), write_compact(part)) << text;
      EXPECT_EQ(copy.view().value_count(), part.value_count()) << text;

      JsonValue narrowed = whole;
      // The same place in a copy of the whole, found by the same walk.
      std::vector<JsonView> own{narrowed.view()};
      for (std::size_t i = 0; i < own.size(); ++i) {
        for (const JsonView element : own[i].elements()) own.push_back(element);
        for (const auto& [key, value] : own[i].members()) own.push_back(value);
      }
      narrowed.narrow_to(own[at]);
      EXPECT_EQ(narrowed, part) << text << " narrowed to " << write_compact(part);
      EXPECT_EQ(write_compact(narrowed), write_compact(part)) << text;
    }
  }
}

TEST(JsonValue, FindSeesEveryMemberInEveryKeyOrder) {
  const char* text = R"({"b":1,"a":{"d":2,"c":3},"b":4})";
  struct Case {
    KeyOrder order;
    std::size_t root_members;
    const char* inner_as_kept;
  };
  const Case cases[] = {
      {KeyOrder::Sorted, 2, R"({"c":3,"d":2})"},
      {KeyOrder::AsWritten, 3, R"({"d":2,"c":3})"},
      {KeyOrder::RootAsWritten, 3, R"({"c":3,"d":2})"},
  };
  for (const Case& c : cases) {
    const auto order = static_cast<int>(c.order);
    auto read = read_json(text, c.order);
    ASSERT_TRUE(read.ok()) << order;
    JsonValue v = *read;
    EXPECT_EQ(v.size(), c.root_members) << order;
    // Of equal keys the last counts, as in a sorted reading.
    EXPECT_EQ(v.find("b"), JsonValue(std::uint64_t{4})) << order;
    EXPECT_EQ(v.find("a").find("c"), JsonValue(std::uint64_t{3})) << order;
    EXPECT_EQ(v.find("a").find("d"), JsonValue(std::uint64_t{2})) << order;
    EXPECT_EQ(v.find("c"), nullptr) << order;
    EXPECT_EQ(v.find(""), nullptr) << order;

    // A part taken over keeps its members as they were kept, and is still found in.
    v.narrow_to(v.find("a"));
    EXPECT_EQ(write_compact(v), c.inner_as_kept) << order;
    EXPECT_EQ(v.find("c"), JsonValue(std::uint64_t{3})) << order;
    EXPECT_EQ(v.find("d"), JsonValue(std::uint64_t{2})) << order;
    EXPECT_EQ(v.find("b"), nullptr) << order;
  }
}

TEST(JsonValue, EqualityIsDeepAndByKind) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
    bool equal_as_stored;  // an infinity equals null, as it is written
  } cases[] = {
      {"0.0", "-0.0", true, true},
      {"1", "1.0", false, false},
      {"[1,[2]]", "[1,[2]]", true, true},
      {"[1,[2]]", "[1,[3]]", false, false},
      {"[1,2]", "[1,2,3]", false, false},
      {R"({"a":1,"b":2})", R"({"b":2,"a":1})", true, true},
      {R"({"a":1})", R"({"b":1})", false, false},
      {R"({"a":"12345678"})", R"({"a":"12345679"})", false, false},
      {R"({"a":{}})", R"({"a":[]})", false, false},
      {"1e400", "null", false, true},
      {"[-1e400, {\"a\": [1e400]}]", "[null, {\"a\": [null]}]", false, true},
      {"1e400", "-1e400", false, true},
      {"1e400", "1e400", true, true},
      {"1e400", "1.7976931348623157e308", false, false},
      {"null", "0", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse(c.a) == parse(c.b), c.equal) << c.a << " " << c.b;
    EXPECT_EQ(equal_as_stored(parse(c.a), parse(c.b)), c.equal_as_stored) << c.a << " " << c.b;
    EXPECT_EQ(equal_as_stored(parse(c.b), parse(c.a)), c.equal_as_stored) << c.b << " " << c.a;
  }
}

TEST(JsonValue, EqualityIsTheSameInEveryKeyOrderATreeKeeps) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {R"({"b":1,"a":2})", R"({"a":2,"b":1})", true},
      {R"({"b":{"d":1,"c":[{"y":1,"x":2}]},"a":2})", R"({"a":2,"b":{"c":[{"x":2,"y":1}],"d":1}})",
       true},
      // Of equal keys the last counts, as find and a sorted reading have it.
      {R"({"a":1,"a":2})", R"({"a":2})", true},
      {R"({"a":1,"b":2,"a":3})", R"({"b":2,"a":3})", true},
      {R"({"a":{"x":1,"x":2}})", R"({"a":{"x":2}})", true},
      {R"({"a":1,"a":2})", R"({"a":1})", false},
      {R"({"a":1,"a":2})", R"({"a":1,"a":2,"b":3})", false},
      {R"({"b":1,"a":2})", R"({"a":2,"b":2})", false},
      {R"({"b":1,"a":2})", R"({"a":2,"c":1})", false},
      {R"({"b":1,"a":2})", R"({"a":2})", false},
      {R"({"a":{"y":1,"x":1e400}})", R"({"a":{"x":null,"y":1}})", false},
  };
  const KeyOrder orders[] = {KeyOrder::Sorted, KeyOrder::AsWritten, KeyOrder::RootAsWritten};
  for (const Case& c : cases) {
    for (const KeyOrder left : orders) {
      for (const KeyOrder right : orders) {
        auto a = read_json(c.a, left);
        auto b = read_json(c.b, right);
        ASSERT_TRUE(a.ok() && b.ok()) << c.a << " " << c.b;
        const std::string row = std::string(c.a) + " read " + std::to_string(int(left)) + ", " +
                                c.b + " read " + std::to_string(int(right));
        EXPECT_EQ(*a == *b, c.equal) << row;
        EXPECT_EQ(*b == *a, c.equal) << row;
        // A part compares as its copy, which is sorted, does.
        EXPECT_EQ(a->find("a") == b->find("a"), JsonValue(a->find("a")) == JsonValue(b->find("a")))
            << row;
      }
    }
  }
  // Stored, an infinity is null: the last row's two sides are one value.
  auto as_written = read_json(R"({"a":{"y":1,"x":1e400}})", KeyOrder::AsWritten);
  ASSERT_TRUE(as_written.ok());
  EXPECT_TRUE(equal_as_stored(*as_written, parse(R"({"a":{"x":null,"y":1}})")));
}

TEST(JsonBuilder, SortsMembersAndKeepsTheLastOfEqualKeys) {
  // Both sides of the small-object sort, with a key given three times.
  for (const int count : {5, 16, 17, 300}) {
    JsonBuilder builder;
    builder.begin_object();
    for (int i = count - 1; i >= 0; --i) {
      std::string key = "k";
      key += std::to_string(i % (count - 2));
      builder.key(key);
      builder.number(std::uint64_t(i));
    }
    builder.end();
    const JsonValue value = builder.finish();
    ASSERT_EQ(value.size(), static_cast<std::size_t>(count - 2)) << count;
    std::string previous;
    for (const auto& [key, member] : value.members()) {
      EXPECT_LT(previous, key) << count;
      previous = key;
    }
    // "k0" came at i = count - 2 and last at i = 0.
    EXPECT_EQ(value.find("k0"), JsonValue(std::uint64_t{0})) << count;
    EXPECT_EQ(value.find("k1"), JsonValue(std::uint64_t{1})) << count;
    EXPECT_EQ(value.find("missing"), nullptr) << count;
  }
}

TEST(JsonBuilder, ATableIsAnArrayUntilAKeyMakesItAnObject) {
  struct Case {
    std::vector<std::string> keys;  // "" for a keyless entry
    const char* compact;
  } cases[] = {
      {{}, "[]"},
      {{"", "", ""}, "[0,1,2]"},
      {{"", "x", ""}, R"({"1":0,"2":2,"x":1})"},
      {{"a", "", "1"}, R"({"1":2,"a":0})"},  // a keyless entry then a key "1": the later wins
      {{"", "", "1"}, R"({"1":2,"2":1})"},
  };
  for (const auto& c : cases) {
    JsonBuilder builder;
    builder.begin_table();
    std::uint64_t n = 0;
    for (const std::string& key : c.keys) {
      if (!key.empty()) builder.key(key);
      builder.number(n++);
    }
    builder.end();
    EXPECT_EQ(write_compact(builder.finish()), c.compact) << c.compact;
  }
}

TEST(JsonBuilder, ManyDistinctKeysEachKeepTheirValue) {
  JsonBuilder builder;
  builder.begin_object();
  for (std::uint64_t i = 0; i < 5000; ++i) {
    std::string key = "key number ";
    key += std::to_string(i);
    builder.key(key);
    builder.begin_object();
    builder.key("n");
    builder.number(i);
    builder.end();
  }
  builder.end();
  const JsonValue value = builder.finish();
  ASSERT_EQ(value.size(), 5000u);
  for (std::uint64_t i = 0; i < 5000; i += 499) {
    std::string key = "key number ";
    key += std::to_string(i);
    EXPECT_EQ(value.find(key).find("n"), JsonValue(i)) << i;
  }
}

}  // namespace
}  // namespace json

/*
 * Checks read_cbor_map against byte documents built by hand, writing each result as compact JSON
 * so one string shows the accepted keys, their values and their order. Cases are tables of label,
 * bytes and expected JSON, run through expect, where no JSON means the document is refused. The
 * tests cover which kinds are read, how deep nesting may go, string values kept byte for byte, and
 * items left out because a table cannot hold them. They also cover malformed documents refused
 * whole, every truncation refused, and every single-byte damage returning without a crash.
 */
#include "game/cbor.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "json/json_io.hpp"

namespace game {
namespace {

using namespace std::string_literals;

// The document as compact JSON, or none.
std::optional<std::string> read(std::string_view bytes) {
  // A refused document gives an empty optional, which is passed on as none, so a refusal never
  // looks like an empty map "{}".
  const auto value = read_cbor_map(bytes);
  if (!value) return std::nullopt;
  return json::write_compact(*value);
}

// One table row; the label names the case in failure output.
struct Case {
  std::string label;
  std::string bytes;
  std::optional<std::string> json;  // none: the document is refused
};

// Takes a pointer range so each test can pass a local array. EXPECT_EQ does not stop the loop, so
// every case is checked even after one fails, and the bytes are printed escaped because most are
// unprintable.
void expect(const Case* begin, const Case* end) {
  for (const Case* c = begin; c != end; ++c) {
    EXPECT_EQ(read(c->bytes), c->json) << c->label << ": " << testing::PrintToString(c->bytes);
  }
}

// `depth` maps, each the value of the key "a" of the one around it, the innermost empty.
std::string nested_maps(std::size_t depth) {
  // Each of the depth minus one outer levels adds a one-entry map head and its key "a", and the
  // innermost empty map ends the bytes; depth 0 and depth 1 both give only the empty map.
  std::string bytes;
  for (std::size_t i = 1; i < depth; ++i)
    bytes +=
        "\xa1\x61"
        "a";
  return bytes + "\xa0";
}

// The cases show keys sorted by their bytes, numbers too large for a signed 64-bit integer
// becoming doubles, non-finite floats and undefined becoming null, and non-text keys written as
// text.
TEST(CborMap, ReadsItemsAsTheLuaTableOfTheSameData) {
  const Case cases[] = {
      {"empty map", "\xa0"s, "{}"},
      {"byte-string key",
       "\xa1\x44"
       "1779\x01"s,
       R"({"1779":1})"},
      {"text key",
       "\xa1\x61"
       "a\x01"s,
       R"({"a":1})"},
      {"keys in byte order, the later of equal keys kept",
       "\xa3\x61"
       "b\x01\x61"
       "a\x02\x41"
       "b\x03"s,
       R"({"a":2,"b":3})"},
      {"unsigned of every width",
       "\xa6\x61"
       "a\x17\x61"
       "b\x18\xff\x61"
       "c\x19\xff\xff\x61"
       "d\x1a\xff\xff\xff\xff"
       "\x61"
       "e\x1b\x7f\xff\xff\xff\xff\xff\xff\xff\x61"
       "f\x1b\xff\xff\xff\xff\xff\xff\xff\xff"s,
       R"({"a":23,"b":255,"c":65535,"d":4294967295,"e":9223372036854775807,)"
       R"("f":1.8446744073709552e+19})"},
      {"negative of every width",
       "\xa4\x61"
       "a\x20\x61"
       "b\x38\xff\x61"
       "c\x3b\x7f\xff\xff\xff\xff\xff\xff\xff"
       "\x61"
       "d\x3b\xff\xff\xff\xff\xff\xff\xff\xff"s,
       R"({"a":-1,"b":-256,"c":-9223372036854775808,"d":-1.8446744073709552e+19})"},
      {"floats of every width",
       "\xa4\x61"
       "a\xf9\x3e\x00\x61"
       "b\xfa\x40\x20\x00\x00"
       "\x61"
       "c\xfb\x40\x0c\x00\x00\x00\x00\x00\x00"
       "\x61"
       "d\xfb\x40\x00\x00\x00\x00\x00\x00\x00"s,
       R"({"a":1.5,"b":2.5,"c":3.5,"d":2.0})"},
      {"infinite and NaN floats are null",
       "\xa3\x61"
       "a\xf9\x7c\x00\x61"
       "b\xfa\xff\x80\x00\x00\x61"
       "c\xf9\x7e\x00"s,
       R"({"a":null,"b":null,"c":null})"},
      {"simple values",
       "\xa4\x61"
       "a\xf4\x61"
       "b\xf5\x61"
       "c\xf6\x61"
       "d\xf7"s,
       R"({"a":false,"b":true,"c":null,"d":null})"},
      {"arrays",
       "\xa3\x61"
       "a\x82\x01\x02\x61"
       "b\x9f\x03\x04\xff\x61"
       "c\x80"s,
       R"({"a":[1,2],"b":[3,4],"c":[]})"},
      {"indefinite maps",
       "\xbf\x61"
       "a\xbf\xff\x61"
       "b\xa0\xff"s,
       R"({"a":{},"b":{}})"},
      {"indefinite strings as keys and values",
       "\xa2\x7f\x61"
       "a\x62"
       "bc\xff\x5f\x41"
       "d\x40\xff\x5f\xff\x7f\xff"s,
       R"({"":"","abc":"d"})"},
      {"keys that a Lua table has as numbers and words",
       "\xa5\x19\x06\xf3\x01\x22\x02\xf9\x41\x00\x03"
       "\xfb\x3f\xf0\x00\x00\x00\x00\x00\x00\x04\xf5\x05"s,
       R"({"-3":2,"1.0":4,"1779":1,"2.5":3,"true":5})"},
      {"keys of invalid UTF-8", "\xa1\x43\xc3\xa9\xff\x01"s, "{\"\xc3\xa9\xef\xbf\xbd\":1}"},
      {"an item as Auctionator keeps it",
       "\xa1\x45"
       "55408\xa4\x41"
       "a\xa1\x44"
       "1779\x01\x41"
       "l\x80"
       "\x41"
       "h\xa1\x44"
       "1779\x1a\x11\x90\x41\xcc"
       "\x41"
       "m\x1a\x11\x90\x41\xcc"s,
       R"({"55408":{"a":{"1779":1},"h":{"1779":294666700},"l":[],"m":294666700}})"},
  };
  // std::size gives the element count, so the range covers every row.
  expect(cases, cases + std::size(cases));
}

// 256 nested levels are accepted and 257 are refused.
TEST(CborMap, ReadsAsDeepAsTheLuaReaderAndNoDeeper) {
  std::string json;
  // Builds the 255 openers; with the innermost {} and 255 closers below, this is what
  // nested_maps(256) reads as.
  for (int i = 1; i < 256; ++i) json += "{\"a\":";
  EXPECT_EQ(read(nested_maps(256)), json + "{}" + std::string(255, '}'));
  // One level past the limit refuses the whole document, not just its deepest part.
  EXPECT_EQ(read(nested_maps(257)), std::nullopt);
  // The outer map, one array and 255 maps make 257 levels, so an array counts toward the same
  // limit as a map.
  EXPECT_EQ(read("\xa1\x61"
                 "a\x81" +
                 nested_maps(255)),
            std::nullopt);  // arrays count too
}

// String values are checked through as_string rather than JSON, so bytes that are not UTF-8 and a
// zero byte are seen as stored.
TEST(CborMap, KeepsTheBytesOfStringValues) {
  const auto value = read_cbor_map(
      "\xa2\x61"
      "a\x42\xc3\xff\x61"
      "b\x63\x00\x0a\x80"s);
  ASSERT_TRUE(value);
  EXPECT_EQ(value->find("a")->as_string(), "\xc3\xff");
  // The s suffix keeps the leading zero byte; a plain literal would end the string there.
  EXPECT_EQ(value->find("b")->as_string(), "\x00\x0a\x80"s);
}

// Tags, bignums, keys a table cannot hold and unassigned simple values drop only their own entry
// or element; the rest of the map is still read.
TEST(CborMap, LeavesOutAloneWhatNoLuaTableHolds) {
  const Case cases[] = {
      {"a tag",
       "\xa2\x61"
       "a\xc1\x01\x61"
       "b\x02"s,
       R"({"b":2})"},
      {"tags of every head",
       "\xa5\x61"
       "a\xcc\x01\x61"
       "b\xd8\xff\x01\x61"
       "c\xda\x00\x01\x00\x00\x01"
       "\x61"
       "d\xdb\xff\xff\xff\xff\xff\xff\xff\xff\x01\x61"
       "e\x05"s,
       R"({"e":5})"},
      {"bignums",
       "\xa3\x61"
       "a\xc2\x41\x01\x61"
       "b\xc3\x41\x01\x61"
       "c\x03"s,
       R"({"c":3})"},
      {"tags on tags",
       "\xa2\x61"
       "a\xc1\xc1\xc1\x01\x61"
       "b\x02"s,
       R"({"b":2})"},
      {"a tagged element",
       "\xa1\x61"
       "a\x83\x01\xc1\x02\x03"s,
       R"({"a":[1,3]})"},
      {"a tagged key",
       "\xa2\xc1\x61"
       "a\x01\x61"
       "b\x02"s,
       R"({"b":2})"},
      {"self-described items and keys",
       "\xd9\xd9\xf7\xa2\xd9\xd9\xf7\x61"
       "a\xd9\xd9\xf7\x01\x61"
       "b\x81\xd9\xd9\xf7\x02"s,
       R"({"a":1,"b":[2]})"},
      {"an unassigned simple value",
       "\xa2\x61"
       "a\xe0\x61"
       "b\xf3"s,
       "{}"},
      {"a one-byte simple value",
       "\xa2\x61"
       "a\xf8\x20\x61"
       "b\xf8\xff"s,
       "{}"},
      {"an array key",
       "\xa2\x80\x01\x61"
       "b\x02"s,
       R"({"b":2})"},
      {"a map key",
       "\xa2\xa1\x01\x02\x01\x61"
       "b\x02"s,
       R"({"b":2})"},
      {"a null key",
       "\xa2\xf6\x01\x61"
       "b\x02"s,
       R"({"b":2})"},
      {"an undefined key",
       "\xa2\xf7\x01\x61"
       "b\x02"s,
       R"({"b":2})"},
      {"an infinite key",
       "\xa2\xf9\x7c\x00\x01\x61"
       "b\x02"s,
       R"({"b":2})"},
      {"a NaN key",
       "\xa2\xf9\x7e\x00\x01\x61"
       "b\x02"s,
       R"({"b":2})"},
      {"a simple value as a key",
       "\xa2\xe5\x01\x61"
       "b\x02"s,
       R"({"b":2})"},
      {"an odd key of an equal key's value",
       "\xa2\x61"
       "b\x02\xf6\x03"s,
       R"({"b":2})"},
      {"an odd value keeps an equal key's earlier value",
       "\xa2\x61"
       "b\x02\x61"
       "b\xc1\x03"s,
       R"({"b":2})"},
  };
  // The last two rows show that a dropped entry neither removes nor replaces an earlier entry with
  // an equal key.
  expect(cases, cases + std::size(cases));
}

// Anything that is not exactly one complete, well-formed map is refused whole, even when the fault
// sits in an item that would otherwise be dropped, such as a broken item under a tag.
TEST(CborMap, RefusesWhatIsNoWholeWellFormedMap) {
  // The count claims far more entries than the bytes could hold, with only one entry after it; the
  // case checks that such a count is refused.
  const std::string huge_count =
      "\xbb\xff\xff\xff\xff\xff\xff\xff\xff\x61"
      "a\x01"s;
  const Case cases[] = {
      {"nothing", "", std::nullopt},
      {"an array", "\x80"s, std::nullopt},
      {"a number", "\x01\x0a"s, std::nullopt},
      {"cut in the head", "\xb9\x01"s, std::nullopt},
      {"cut before the value",
       "\xa1\x61"
       "a"s,
       std::nullopt},
      {"cut in a string",
       "\xa1\x61"
       "a\x45"
       "ab"s,
       std::nullopt},
      {"fewer entries than claimed",
       "\xa2\x61"
       "a\x01"s,
       std::nullopt},
      {"an indefinite map not closed",
       "\xbf\x61"
       "a\x01"s,
       std::nullopt},
      {"bytes after the map", "\xa0\x00"s, std::nullopt},
      {"a reserved head",
       "\xa1\x61"
       "a\x1c"s,
       std::nullopt},
      {"an indefinite integer",
       "\xa1\x61"
       "a\x1f"s,
       std::nullopt},
      {"a break outside anything indefinite",
       "\xa1\x61"
       "a\xff"s,
       std::nullopt},
      {"a break between key and value",
       "\xbf\x61"
       "a\xff"s,
       std::nullopt},
      {"a text chunk in a byte string",
       "\xa1\x61"
       "a\x5f\x61"
       "b\xff"s,
       std::nullopt},
      {"an indefinite chunk",
       "\xa1\x61"
       "a\x5f\x5f\xff\xff"s,
       std::nullopt},
      {"a number in a byte string",
       "\xa1\x61"
       "a\x5f\x01\xff"s,
       std::nullopt},
      {"a one-byte simple value of a one-byte head",
       "\xa1\x61"
       "a\xf8\x14"s,
       std::nullopt},
      {"a reserved tag head",
       "\xa1\x61"
       "a\xdc\x01"s,
       std::nullopt},
      {"an indefinite tag",
       "\xa1\x61"
       "a\xdf\x01"s,
       std::nullopt},
      {"a tag head cut short",
       "\xa1\x61"
       "a\xd9\xd9"s,
       std::nullopt},
      {"a tag without its item",
       "\xa1\x61"
       "a\xc1"s,
       std::nullopt},
      {"a tag on a break",
       "\xbf\x61"
       "a\x01\xc1\xff"s,
       std::nullopt},
      {"a tag on an array", "\xc1\xa0"s, std::nullopt},
      {"a broken item under a tag",
       "\xa1\x61"
       "a\xc1\x5f\x01\xff"s,
       std::nullopt},
      {"too deep under an odd key", "\xa1" + std::string(256, '\x81') + "\x80\x01"s, std::nullopt},
      {"more entries claimed than bytes", huge_count, std::nullopt},
      {"more items claimed than bytes",
       "\xa1\x61"
       "a\x9b\xff\xff\xff\xff\xff\xff\xff\xff\x01"s,
       std::nullopt},
      {"a break after the most items a count can claim",
       "\xa1\x61"
       "a\x9b\xff\xff\xff\xff\xff\xff\xff\xff\xff"s,
       std::nullopt},
      {"a string longer than the bytes",
       "\xa1\x61"
       "a\x5b\xff\xff\xff\xff\xff\xff\xff\xf7\x01"s,
       std::nullopt},
      {"a text longer than the bytes",
       "\xa1\x61"
       "a\x7a\xff\xff\xff\xff"
       "abc"s,
       std::nullopt},
  };
  // Every row here expects none.
  expect(cases, cases + std::size(cases));
}

// Mixes indefinite and definite containers, negative and half-float numbers and a break, so cuts
// and damage land in many kinds of item.
TEST(CborMap, SurvivesEveryTruncationAndDamage) {
  const std::string document =
      "\xbf\x45"
      "55408\xa4\x41"
      "a\xa1\x44"
      "1779\x01\x41"
      "l\x80"
      "\x41"
      "h\xa2\x44"
      "1779\x1a\x11\x90\x41\xcc\x64"
      "1780\xf9\x3e\x00"
      "\x41"
      "m\x3a\x11\x90\x41\xcc\x7f\x61"
      "x\x61"
      "y\xff\x9f\xf5\xf6\xff\xff"s;
  // The whole document has to read, or the refused prefixes below would prove nothing.
  ASSERT_TRUE(read_cbor_map(document));
  // The final top-level break means even a prefix ending after a complete entry is incomplete, so
  // every proper prefix must be refused.
  for (std::size_t n = 0; n < document.size(); ++n) {
    EXPECT_FALSE(read_cbor_map(document.substr(0, n))) << "cut to " << n;
  }
  // Each position is overwritten in turn with each of a set of head bytes; a result may be a value
  // or none, and only returning at all is checked.
  for (std::size_t i = 0; i < document.size(); ++i) {
    for (const char byte : "\x00\x1b\x5b\x7f\x9f\xbb\xbf\xc0\xf8\xff"s) {
      // A fresh copy per damage, so only one byte differs from the document.
      std::string damaged = document;
      damaged[i] = byte;
      (void)read_cbor_map(damaged);  // a value or none, never a crash
    }
  }
}

}  // namespace
}  // namespace game

/*
 * Tests reading the game's item cache (DBCache.bin), using files built byte by byte with
 * DbCacheBuilder. find_item_caches finds the cache files, and validate_db_cache checks the header
 * and walks every entry to return the build. collect_rows then keeps, for each (table, record id)
 * key, the version and digest of the winning row, and is_new_row compares a row with a RowMap. A
 * row's digest is the first 16 hex digits, or 8 bytes, of the SHA-256 of its status byte followed
 * by its data.
 */
#include "hotfix/item_cache.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "hotfix/db_cache_builder.hpp"
#include "support/temp_dir.hpp"
#include "upload/digest.hpp"

namespace hotfix {
namespace {

using testing_support::DbCacheBuilder;
using testing_support::DbEntry;

// Two lowercase hex digits per byte, high nibble first, so the result can be compared with the hex
// text of sha256_hex.
std::string digest_hex(const RowDigest& d) {
  std::string out;
  for (std::uint8_t b : d) {
    out.push_back("0123456789abcdef"[b >> 4]);
    out.push_back("0123456789abcdef"[b & 15]);
  }
  return out;
}

// The digest a row of this status and data must carry.
std::string expected_digest(std::uint8_t status, const std::string& data) {
  // The status byte comes before the data, so the same data under status 1 and status 2 gives
  // different digests.
  return upload::sha256_hex(std::string(1, static_cast<char>(status)) + data).substr(0, 16);
}

// Only locale names of two lowercase then two uppercase letters are accepted, so enus, ENUS, EnUS,
// enUSx and enU are skipped. frFR's link to a real file counts. esES's dangling link, deDE's
// folder named DBCache.bin, koKR's missing file and the itIT file do not. _beta_, whose ADB is a
// file, and _none_, which has no folder, add nothing and cause no error. The results are sorted by
// label, so _classic_ comes first.
TEST(FindItemCaches, ListsLocaleFoldersWithARegularCacheSortedByLabel) {
  testing_support::TempDir dir;
  const auto adb = [&](const std::string& flavor) { return dir / flavor / "Cache" / "ADB"; };
  const std::string cache = DbCacheBuilder().bytes();
  for (const char* locale : {"enUS", "enus", "ENUS", "EnUS", "enUSx", "enU"}) {
    testing_support::write_file(adb("_retail_") / locale / "DBCache.bin", cache);
  }
  std::filesystem::create_directories(adb("_retail_") / "deDE" / "DBCache.bin");  // a folder
  std::filesystem::create_directories(adb("_retail_") / "koKR");                  // no file
  testing_support::write_file(dir / "elsewhere.bin", cache);
  std::filesystem::create_directories(adb("_retail_") / "frFR");
  std::filesystem::create_symlink(dir / "elsewhere.bin", adb("_retail_") / "frFR" / "DBCache.bin");
  std::filesystem::create_directories(adb("_retail_") / "esES");
  std::filesystem::create_symlink(dir / "missing.bin", adb("_retail_") / "esES" / "DBCache.bin");
  testing_support::write_file(adb("_retail_") / "itIT", "a file, not a folder");
  testing_support::write_file(adb("_classic_") / "zhTW" / "DBCache.bin", cache);
  testing_support::write_file(dir / "_beta_" / "Cache" / "ADB", "not a folder");

  const auto flavor = [&](const std::string& name) {
    game::Flavor f;
    f.name = name;
    f.path = dir / name;
    return f;
  };
  const auto caches = find_item_caches(
      {flavor("_retail_"), flavor("_beta_"), flavor("_none_"), flavor("_classic_")});
  const auto item = [&](const std::string& flavor_name, const std::string& locale) {
    // An ItemCache holds the label "flavor/locale", the locale, and the path to DBCache.bin.
    return ItemCache{flavor_name + "/" + locale, locale, adb(flavor_name) / locale / "DBCache.bin"};
  };
  ASSERT_TRUE(caches.ok()) << caches.error();
  EXPECT_EQ(*caches, (std::vector<ItemCache>{item("_classic_", "zhTW"), item("_retail_", "enUS"),
                                             item("_retail_", "frFR")}));
}

// Reads four bytes, lowest first. At offset 2 only three bytes remain, and 99 is past the end, so
// both give 0 rather than reading past the buffer.
TEST(ReadU32Le, ReadsLittleEndianAndNeverPastTheEnd) {
  const std::string bytes("\x01\x02\x03\x04\xff", 5);
  EXPECT_EQ(read_u32_le(bytes, 0), 0x04030201u);
  EXPECT_EQ(read_u32_le(bytes, 1), 0xff040302u);
  EXPECT_EQ(read_u32_le(bytes, 2), 0u);
  EXPECT_EQ(read_u32_le(bytes, 99), 0u);
}

TEST(ValidateDbCache, GivesTheBuildOrExactlyOneOfTheFiveTexts) {
  // A row entry with 10 data bytes. Its 32-byte entry header plus the data makes 42 bytes.
  const DbEntry ten = DbEntry().with(std::string(10, 'd'));
  std::string one_byte_off = DbCacheBuilder().bytes();
  // Changes only the fourth byte of the leading magic.
  one_byte_off[3] = 'X';
  const std::size_t after_one = DbCacheBuilder().entry(ten).size();  // 44 + 32 + 10 = 86
  // The header is 44 bytes: magic, format, build, and 32 bytes that are not read. Anything shorter
  // is "not a DBCache.bin". The format is checked before the build, and builds from 70000 to
  // 999999 pass. Each entry's end is reached by adding its size without wrapping, so the stop byte
  // can lie past the end. For example, 44 + 32 + 103 = 179 in a 79-byte file, and 44 + 32 +
  // 0x7fffffff = 2147483723. A second entry with a different magic stops the walk at its start: 86
  // of 44 + 42 + 32 + 42 = 160.
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;  // the build in decimal, or the error text
  } cases[] = {
      {"header only", DbCacheBuilder().bytes(), "100000"},
      {"43 bytes", DbCacheBuilder().bytes().substr(0, 43), "not a DBCache.bin"},
      {"empty", "", "not a DBCache.bin"},
      {"magic off by one byte", one_byte_off, "not a DBCache.bin"},
      {"format 8", DbCacheBuilder(100000, 8).bytes(),
       "DBCache.bin version 8: only version 9 is known"},
      {"format 4294967295", DbCacheBuilder(100000, 0xffffffff).bytes(),
       "DBCache.bin version 4294967295: only version 9 is known"},
      {"lowest build", DbCacheBuilder(70000).bytes(), "70000"},
      {"highest build", DbCacheBuilder(999999).bytes(), "999999"},
      {"build 69999", DbCacheBuilder(69999).bytes(),
       "build 69999 is not a Vorazida build the site takes"},
      {"build 1000000", DbCacheBuilder(1000000).bytes(),
       "build 1000000 is not a Vorazida build the site takes"},
      {"format checked before build", DbCacheBuilder(5, 8).bytes(),
       "DBCache.bin version 8: only version 9 is known"},
      {"two entries", DbCacheBuilder().entry(ten).entry(DbEntry().st(0)).bytes(), "100000"},
      {"ten stray bytes", DbCacheBuilder().entry(ten).raw(std::string(10, '\0')).bytes(),
       "the entries stop at byte " + std::to_string(after_one) + " of " +
           std::to_string(after_one + 10)},
      {"31 stray bytes", DbCacheBuilder().raw(std::string(31, 'X')).bytes(),
       "the entries stop at byte 44 of 75"},
      {"data 100 bytes past the end",
       DbCacheBuilder().entry(DbEntry().with("abc").size_field(103)).bytes(),
       "the entries stop at byte 179 of 79"},
      {"foreign second header",
       DbCacheBuilder().entry(ten).entry(DbEntry().magic_bytes("XFTh")).entry(ten).bytes(),
       "the entries stop at byte 86 of 160"},
      {"negative size", DbCacheBuilder().entry(ten).entry(DbEntry().size_field(-1)).bytes(),
       "an entry at byte 86 has a negative size"},
      {"largest size does not wrap",
       DbCacheBuilder().entry(DbEntry().size_field(0x7fffffff)).bytes(),
       "the entries stop at byte 2147483723 of 76"},
  };
  // A valid file gives its build, which is compared as decimal text. Any other file gives exactly
  // one error text.
  for (const auto& c : cases) {
    const auto r = validate_db_cache(c.bytes);
    EXPECT_EQ(r.ok() ? std::to_string(r.value()) : r.error(), c.want) << c.name;
  }
}

// Only cuts at an entry's end can pass. That means 44 for the header alone, 85 after the 9-byte
// "first row", or the full size 44 + 41 + 72 = 157. Every other length from 0 up is refused.
TEST(ValidateDbCache, EveryTruncationButTheEntryEndsIsRefused) {
  const DbCacheBuilder b = DbCacheBuilder()
                               .entry(DbEntry().key(7, 1).with("first row"))
                               .entry(DbEntry().st(2).with(std::string(40, 'q')));
  const std::vector<std::size_t> ends = {44, 44 + 32 + 9, b.size()};
  for (std::size_t n = 0; n <= b.size(); ++n) {
    const std::string cut = b.bytes().substr(0, n);
    const bool whole = std::find(ends.begin(), ends.end(), n) != ends.end();
    EXPECT_EQ(validate_db_cache(cut).ok(), whole) << n;
    // collect_rows keeps within the buffer whatever it is given.
    (void)collect_rows(cut);
  }
}

// Entries with status 0 and 3 are not kept, but their sizes are still used to step over them, so
// the rows after them are found. The negative version -3 is kept as it is.
TEST(CollectRows, DigestsStatusOneAndTwoAndWalksOverTheRest) {
  const std::string b = DbCacheBuilder()
                            .entry(DbEntry().key(1, 1).st(0).with("zero"))
                            .entry(DbEntry().key(1, 2).ver(-3).st(1))
                            .entry(DbEntry().key(1, 3).st(3).with("three"))
                            .entry(DbEntry().key(0xffffffff, 0).st(2).with("big"))
                            .entry(DbEntry().key(2, 0xffffffff).ver(7).st(2).with("row"))
                            .bytes();
  // The builder's file must be valid, so the rows below come from a well-formed walk.
  ASSERT_TRUE(validate_db_cache(b).ok());
  const RowMap rows = collect_rows(b);
  std::vector<RowKey> keys;
  for (const Row& r : rows) keys.push_back(r.key);
  // Keys in unsigned order, table first.
  EXPECT_EQ(keys, (std::vector<RowKey>{{1, 2}, {2, 0xffffffff}, {0xffffffff, 0}}));
  EXPECT_EQ(rows.find({1, 2})->version, -3);
  EXPECT_EQ(digest_hex(rows.find({1, 2})->digest), expected_digest(1, ""));
  EXPECT_EQ(rows.find({2, 0xffffffff})->version, 7);
  EXPECT_EQ(digest_hex(rows.find({2, 0xffffffff})->digest), expected_digest(2, "row"));
  EXPECT_EQ(digest_hex(rows.find({0xffffffff, 0})->digest), expected_digest(2, "big"));
}

// A header alone, or entries that are all of other statuses, gives an empty map.
TEST(CollectRows, HeaderOnlyOrNoRowEntriesGiveAnEmptyMap) {
  EXPECT_TRUE(collect_rows(DbCacheBuilder().bytes()).empty());
  EXPECT_TRUE(
      collect_rows(DbCacheBuilder().entry(DbEntry().st(0)).entry(DbEntry().st(9)).bytes()).empty());
}

// The later entry replaces the kept one when its version is equal or higher, compared as signed
// values, so -1 beats -2. Each case gives the version and data that must remain.
TEST(CollectRows, TheHigherVersionWinsAndEqualVersionsTakeTheLaterEntry) {
  struct Case {
    const char* name;
    std::int32_t first, second;
    std::int32_t version;
    std::string data;  // the data whose digest stays
  } cases[] = {
      {"5 then 4", 5, 4, 5, "first"},
      {"4 then 5", 4, 5, 5, "second"},
      {"5 and 5", 5, 5, 5, "second"},
      {"-1 then -2", -1, -2, -1, "first"},
  };
  for (const auto& c : cases) {
    const std::string b = DbCacheBuilder()
                              .entry(DbEntry().key(9, 9).ver(c.first).with("first"))
                              .entry(DbEntry().key(9, 9).ver(c.second).with("second"))
                              .bytes();
    const RowMap rows = collect_rows(b);
    ASSERT_EQ(rows.size(), 1u) << c.name;
    EXPECT_EQ(rows.find({9, 9})->version, c.version) << c.name;
    EXPECT_EQ(digest_hex(rows.find({9, 9})->digest), expected_digest(1, c.data)) << c.name;
  }
}

// The rule applied entry by entry into a node map, as a reference for the in-place version.
TEST(CollectRows, AgreesWithApplyingTheRuleEntryByEntry) {
  // A fixed-seed 64-bit linear congruential generator, so every run builds the same caches. The
  // high bits are reduced modulo bound.
  std::uint64_t seed = 12345;
  const auto next = [&seed](std::uint32_t bound) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<std::uint32_t>(seed >> 33) % bound;
  };
  // The last two caches are large enough to be hashed in parts on several threads.
  const std::pair<std::uint32_t, std::uint32_t> shapes[] = {
      {3, 5}, {40, 5}, {100000, 5}, {40, 6000}, {100000, 6000}};
  // keys bounds the record ids, which controls how often keys repeat among the 600 entries.
  // longest bounds each row's data length.
  for (const auto& [keys, longest] : shapes) {
    DbCacheBuilder b;
    std::map<RowKey, std::pair<std::int32_t, std::string>> want;
    for (int i = 0; i < 600; ++i) {
      // The table is 0 to 2 and the record id is 0 to keys - 1. With keys = 3 most of the 600
      // entries fall on the same nine keys, while 100000 makes repeats rare.
      const RowKey key{next(3), next(keys)};
      // Versions are -1 to 2, so equal versions and negative versions both come up often.
      const auto version = static_cast<std::int32_t>(next(4)) - 1;
      // Statuses are 0 to 3, so about half of the entries are not rows and the walk must step over
      // them.
      const auto status = static_cast<std::uint8_t>(next(4));
      const std::string data(next(longest), static_cast<char>('a' + next(3)));
      b.entry(DbEntry().key(key.table, key.record_id).ver(version).st(status).with(data));
      if (status != 1 && status != 2) continue;
      auto it = want.find(key);
      // The reference rule: a missing key, or a kept version that is lower or equal, takes the new
      // entry. This gives ties to the later entry.
      if (it == want.end() || it->second.first <= version) {
        want[key] = {version, expected_digest(status, data)};
      }
    }
    const RowMap rows = collect_rows(b.bytes());
    ASSERT_EQ(rows.size(), want.size()) << keys;
    auto w = want.begin();
    // RowMap is iterated in key order, which is the same order as std::map over RowKey, so the two
    // can be walked side by side.
    for (const Row& r : rows) {
      EXPECT_EQ(r.key, w->first) << keys;
      EXPECT_EQ(r.value.version, w->second.first) << keys;
      EXPECT_EQ(digest_hex(r.value.digest), w->second.second) << keys;
      ++w;
    }
  }
}

// Where keys are duplicated, the later pair wins: (2, 1) keeps version 3 with b, and (1, 9) keeps
// version 7 with c. begin() is the smallest key, and find returns nullptr for a missing key and
// for any key of an empty map.
TEST(RowMap, KeepsTheLaterOfEqualKeysAndFindsByKey) {
  const RowDigest a{1}, b{2}, c{3};
  const RowMap map{{{2, 1}, {5, a}}, {{1, 9}, {1, a}}, {{2, 1}, {3, b}}, {{1, 9}, {7, c}}};
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(*map.begin(), (Row{{1, 9}, {7, c}}));
  EXPECT_EQ(*map.find({2, 1}), (RowVersion{3, b}));
  EXPECT_EQ(map.find({2, 2}), nullptr);
  EXPECT_EQ(RowMap().find({0, 0}), nullptr);
}

// A row is new when its key is missing, when the kept version is lower by signed comparison (-1 is
// below 0), or when the versions are equal and the digests differ. A higher kept version means not
// new, even with another digest.
TEST(IsNewRow, ComparesVersionsSignedThenDigests) {
  const RowDigest a{1, 2, 3, 4, 5, 6, 7, 8};
  const RowDigest b{1, 2, 3, 4, 5, 6, 7, 9};
  const RowKey key{3, 4};
  struct Case {
    const char* name;
    RowMap map;
    RowVersion row;
    bool is_new;
  } cases[] = {
      {"missing key", {{{3, 5}, {0, a}}}, {0, a}, true},
      {"stored version lower", {{key, {1, a}}}, {2, a}, true},
      {"stored -1, row 0", {{key, {-1, a}}}, {0, a}, true},
      {"same version, other digest", {{key, {2, a}}}, {2, b}, true},
      {"same version and digest", {{key, {2, a}}}, {2, a}, false},
      {"stored version higher, other digest", {{key, {3, a}}}, {2, b}, false},
      {"stored 0, row -1", {{key, {0, a}}}, {-1, b}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_new_row(key, c.row, c.map), c.is_new) << c.name;
}

}  // namespace
}  // namespace hotfix

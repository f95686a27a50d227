/*
 * Tests the hotfix sent-rows store: how a label maps to a file under QN_HOME's hotfix folder, the
 * exact binary layout that loading accepts, saving through a per-process temporary file that is
 * then renamed into place, merging stored rows with current ones, counting new rows, and fetching
 * the site's gzipped row list. Records are built byte by byte so expected files can be compared as
 * strings. Each test points QN_HOME at its own TempDir through ScopedEnv before any path is
 * computed, since sent_rows_path reads it. Fault helpers (failing flock, a write limit, a lock
 * held elsewhere) drive the save error paths.
 */
#include "hotfix/sent_rows.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/fd.hpp"
#include "support/fake_site.hpp"
#include "support/faults.hpp"
#include "support/hostile_files.hpp"
#include "support/temp_dir.hpp"
#include "upload/atomic_file.hpp"
#include "upload/digest.hpp"

namespace hotfix {
namespace {

using testing_support::FakeAnswer;
using testing_support::FakeSite;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::WriteLimit;

// Writes v least significant byte first; for example 123456 (0x0001E240) becomes the bytes 0x40,
// 0xE2, 0x01, 0x00.
std::string u32(std::uint32_t v) {
  std::string out;
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
  return out;
}

// One 20-byte record: table, id and version as four little-endian bytes each, then 8 bytes of the
// digest character. A negative version goes in as its two's complement bit pattern through the
// cast.
std::string record(std::uint32_t table, std::uint32_t id, std::int32_t version, char digest) {
  return u32(table) + u32(id) + u32(static_cast<std::uint32_t>(version)) + std::string(8, digest);
}

// Sets every byte of the digest to c, so it compares equal to the digest field that record writes
// for the same character.
RowDigest digest_of(char c) {
  RowDigest d;
  d.fill(static_cast<std::uint8_t>(c));
  return d;
}

TEST(SentRowsName, MapsEveryOtherCharacterToOneUnderscore) {
  struct Case {
    std::string label, name;
  } cases[] = {
      {"_retail_/enUS", "_retail__enUS"},
      {"_classic-era_/deDE", "_classic-era__deDE"},
      {"a.b c/frFR", "a_b_c_frFR"},
      {"\xc3\xa9t\xc3\xa9/enUS", "_t__enUS"},            // two-byte characters
      {"\xe2\x82\xac\xf0\x9f\x98\x80/koKR", "___koKR"},  // three and four bytes
      {"x\xff\xfey/esES", "x__y_esES"},                  // invalid bytes count one each
      {"\xe2\x82/zhCN", "__zhCN"},                       // a cut sequence counts once
  };
  // Letters, digits, '-' and '_' stay as they are. Any other character becomes one underscore:
  // '/', '.', a space, each whole UTF-8 character, each invalid byte, and a cut sequence.
  // Streaming the label names the failing case.
  for (const auto& c : cases) EXPECT_EQ(sent_rows_name(c.label), c.name) << c.label;
}

TEST(SentRowsPath, LiesInTheDataFoldersHotfixFolder) {
  TempDir home;
  ScopedEnv env("QN_HOME", home.path().string());
  EXPECT_EQ(sent_rows_path("_retail_/enUS"), home / "hotfix" / "_retail__enUS.bin");
  // Labels that differ only in mapped characters share a file.
  EXPECT_EQ(sent_rows_path("_a.b_/enUS"), sent_rows_path("_a b_/enUS"));
}

TEST(LoadSentRows, TakesOnlyTheExactLayout) {
  TempDir home;
  ScopedEnv env("QN_HOME", home.path().string());
  // The 8-byte header is "QNR1" followed by the build. Only a length of 8 plus a multiple of 20 is
  // accepted: 7, 9, 27 and 29 bytes all fail, as does the site list's "QNK1" magic.
  const std::string head = "QNR1" + u32(123456);
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<SentRows> want;
  } cases[] = {
      {"header only", head, SentRows{123456, {}}},
      {"9 bytes", head + "x", std::nullopt},
      {"27 bytes", head + std::string(19, 'x'), std::nullopt},
      {"one record", head + record(1, 2, -3, 'a'),
       SentRows{123456, {{{1, 2}, {-3, digest_of('a')}}}}},
      {"one record and a byte", head + record(1, 2, 3, 'a') + "x", std::nullopt},
      {"site list magic", "QNK1" + u32(123456), std::nullopt},
      {"7 bytes", head.substr(0, 7), std::nullopt},
      {"any order, later duplicate wins",
       head + record(5, 1, 1, 'a') + record(2, 9, 1, 'b') + record(5, 1, 0, 'c'),
       SentRows{123456, {{{2, 9}, {1, digest_of('b')}}, {{5, 1}, {0, digest_of('c')}}}}},
  };
  // Every case overwrites the same file before loading, so no case sees bytes from an earlier one.
  for (const auto& c : cases) {
    testing_support::write_file(sent_rows_path("_retail_/enUS"), c.bytes);
    EXPECT_EQ(load_sent_rows("_retail_/enUS"), c.want) << c.name;
  }
  // A label whose file was never written loads as nullopt.
  EXPECT_EQ(load_sent_rows("_other_/enUS"), std::nullopt);
}

// The names in a folder, sorted.
std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename());
  // directory_iterator gives no order, so the names are sorted to make the comparison stable.
  std::sort(names.begin(), names.end());
  return names;
}

// The temporary file of this process's saves of the label's file.
std::string temp_of(const std::string& name) {
  // The temporary name comes from the final file name and this process's writer tag. The tests can
  // therefore predict, block or hold the exact file a save will use.
  return upload::temp_file_name(name + ".bin", upload::TempName::PerProcess, upload::writer_tag());
}

TEST(SaveSentRows, WritesSortedRecordsThroughATemporaryFileAndCreatesTheFolder) {
  TempDir home;
  // The data folder does not exist yet, so the save has to create both data and data/hotfix.
  ScopedEnv env("QN_HOME", (home / "data").string());
  // Rows read in another order come out in ascending key order.
  const auto loaded = decode_row_file("QNR1" + u32(70000) + record(0xffffffff, 0, 1, 'z') +
                                          record(2, 7, 4, 'y') + record(2, 3, -1, 'x'),
                                      kSentRowsMagic);
  // The input order is (0xffffffff,0), (2,7), (2,3). The saved file must list them as (2,3),
  // (2,7), (0xffffffff,0), which is ascending unsigned (table, id) order.
  ASSERT_TRUE(loaded);
  ASSERT_TRUE(save_sent_rows("_retail_/enUS", 70000, loaded->rows).ok());
  EXPECT_EQ(testing_support::read_file(home / "data" / "hotfix" / "_retail__enUS.bin"),
            "QNR1" + u32(70000) + record(2, 3, -1, 'x') + record(2, 7, 4, 'y') +
                record(0xffffffff, 0, 1, 'z'));
  // Only the final file is left; the temporary file has been renamed away.
  EXPECT_EQ(names_in(home / "data" / "hotfix"), std::vector<std::string>{"_retail__enUS.bin"});
  EXPECT_EQ(load_sent_rows("_retail_/enUS"), loaded);
}

// NFS without a lock manager: the file is saved all the same, and nothing is left beside it.
TEST(SaveSentRows, WhereTheFileSystemKeepsNoLocksTheFileIsSavedAndNothingLeft) {
  TempDir home;
  ScopedEnv env("QN_HOME", home.path().string());
  // The first save, made before the fault is installed, creates the folder and an existing file to
  // replace.
  ASSERT_TRUE(save_sent_rows("_retail_/enUS", 80000, {}).ok());
  testing_support::FlockFails no_locks(ENOLCK);
  // The second save shows that the first one left nothing behind that blocks a later save.
  for (int save = 0; save < 2; ++save) {
    const auto r = save_sent_rows("_retail_/enUS", 80001, {{{1, 1}, {1, digest_of('a')}}});
    ASSERT_TRUE(r.ok()) << r.error();
  }
  EXPECT_EQ(load_sent_rows("_retail_/enUS"),
            (SentRows{80001, RowMap{{{1, 1}, {1, digest_of('a')}}}}));
  EXPECT_EQ(names_in(home / "hotfix"), std::vector<std::string>{"_retail__enUS.bin"});
}

TEST(SaveSentRows, AFailureLeavesTheOldFileAndReturnsTheError) {
  TempDir home;
  ScopedEnv env("QN_HOME", home.path().string());
  ASSERT_TRUE(save_sent_rows("_retail_/enUS", 80000, {}).ok());
  // A folder in the temporary file's place makes the open fail.
  std::filesystem::create_directories(home / "hotfix" / temp_of("_retail__enUS"));
  const auto r = save_sent_rows("_retail_/enUS", 80001, {{{1, 1}, {1, digest_of('a')}}});
  ASSERT_FALSE(r.ok());
  // Errors read as the system message followed by "(os error N)"; here open fails with EISDIR.
  EXPECT_EQ(r.error(), "Is a directory (os error 21)");
  EXPECT_EQ(load_sent_rows("_retail_/enUS"), (SentRows{80000, {}}));

  // A write that fails as on a full disk. The failed save removes its temporary file, and the
  // old file stays.
  std::filesystem::remove(home / "hotfix" / temp_of("_retail__enUS"));
  {
    // While the limit is in scope, writing the save's bytes fails with EFBIG.
    WriteLimit limit(8);
    const auto full = save_sent_rows("_retail_/enUS", 80001, {{{1, 1}, {1, digest_of('a')}}});
    ASSERT_FALSE(full.ok());
    EXPECT_EQ(full.error(), "File too large (os error 27)");
  }
  // symlink_status also counts a dangling symlink as present, so this checks that nothing at all
  // is left at the temporary path.
  EXPECT_FALSE(std::filesystem::exists(
      std::filesystem::symlink_status(home / "hotfix" / temp_of("_retail__enUS"))));
  EXPECT_EQ(load_sent_rows("_retail_/enUS"), (SentRows{80000, {}}));

  TempDir blocked;
  // A plain file sits where the hotfix folder should be created.
  testing_support::write_file(blocked / "hotfix", "a file where the folder belongs");
  ScopedEnv env2("QN_HOME", blocked.path().string());
  const auto folder = save_sent_rows("_retail_/enUS", 80000, {});
  ASSERT_FALSE(folder.ok());
  // The folder is made as every folder of the program's files is: mkdir finds the file.
  EXPECT_EQ(folder.error(), "File exists (os error 17)");
}

// A save that finds its temporary file held (by a writer of another pid namespace whose name
// came out the same, say) gives up at once instead of writing into it (the bytes of two saves
// would mix, and the rename of either would publish the mix) or waiting for it.
TEST(SaveSentRows, ASaveWhileAnotherWriterHoldsTheTemporaryFileGivesUpAndLeavesIt) {
  TempDir home;
  ScopedEnv env("QN_HOME", home.path().string());
  ASSERT_TRUE(save_sent_rows("_retail_/enUS", 80000, {}).ok());
  const std::filesystem::path temp = home / "hotfix" / temp_of("_retail__enUS");
  testing_support::write_file(temp, "half of another save");
  base::Fd other(::open(temp.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(other.valid());
  // A second descriptor takes an exclusive flock on the temporary file, as another writer would.
  ASSERT_EQ(::flock(other.get(), LOCK_EX), 0);

  const auto r = save_sent_rows("_retail_/enUS", 80001, {{{1, 1}, {1, digest_of('a')}}});
  ASSERT_FALSE(r.ok());
  // EAGAIN shows that the save's lock attempt returned at once instead of waiting.
  EXPECT_EQ(r.error(), "Resource temporarily unavailable (os error 11)");
  // The other writer's bytes are untouched, so the save did not truncate the file before it was
  // refused.
  EXPECT_EQ(testing_support::read_file(temp), "half of another save");
  EXPECT_EQ(load_sent_rows("_retail_/enUS"), (SentRows{80000, {}}));

  // Once the other writer is done (here: gone without a rename), the next save goes through.
  ASSERT_EQ(other.close(), 0);
  ASSERT_TRUE(save_sent_rows("_retail_/enUS", 80001, {}).ok());
  EXPECT_EQ(load_sent_rows("_retail_/enUS"), (SentRows{80001, {}}));
  // After a successful save the temporary file is gone, renamed onto the final name.
  EXPECT_FALSE(std::filesystem::exists(temp));
}

// Without a home folder the data folder lies in the temporary folder, where another user may
// have made it: then the sent rows are neither read from it nor saved into it.
TEST(SentRowsFile, IsNotUsedInATemporaryFolderOfAnotherUser) {
  // Needs root, so the test is skipped otherwise.
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to run as a user without home folder and to give a folder to "
                    "another user";
  }
  TempDir tmp;
  testing_support::open_to_all(tmp.path());
  const std::filesystem::path folder = tmp / "com.vorazida.dedirizer";
  testing_support::write_file(folder / "hotfix" / "_retail__enUS.bin", "QNR1" + u32(80000));
  // The data folder and its hotfix folder are owned by root and left writable by everyone.
  for (const auto& f : {folder, folder / "hotfix"}) ASSERT_EQ(::chmod(f.c_str(), 0777), 0);
  // as_stranger runs the lambda as another user and returns its result as an optional.
  const auto got = testing_support::as_stranger(tmp.path(), [] {
    const bool loaded = load_sent_rows("_retail_/enUS").has_value();
    const auto saved = save_sent_rows("_retail_/enUS", 80001, {});
    return std::string(loaded ? "loaded" : "not loaded") + "; " +
           (saved.ok() ? std::string("saved") : saved.error());
  });
  ASSERT_TRUE(got);
  // Loading refuses quietly. Saving reports the folder and its owner's uid.
  EXPECT_EQ(*got, "not loaded; The temporary storage folder " + folder.string() +
                      " belongs to another user (uid 0)");
  // Root's file is unchanged, and no temporary file was written beside it.
  EXPECT_EQ(testing_support::read_file(folder / "hotfix" / "_retail__enUS.bin"),
            "QNR1" + u32(80000));
  EXPECT_FALSE(std::filesystem::exists(folder / "hotfix" / "_retail__enUS.tmp"));
}

TEST(MergeSentRows, KeepsHigherStoredVersionsAndDropsOtherBuilds) {
  const RowMap current{
      {{1, 1}, {5, digest_of('n')}}, {{1, 2}, {5, digest_of('n')}}, {{1, 3}, {5, digest_of('n')}}};
  const SentRows stored{90000,
                        {{{1, 0}, {1, digest_of('o')}},
                         {{1, 1}, {6, digest_of('o')}},
                         {{1, 2}, {5, digest_of('o')}},
                         {{1, 3}, {4, digest_of('o')}}}};
  // Same build: (1,0) exists only in the stored rows and is kept. For (1,1) the stored version 6
  // beats 5. For (1,2) the versions tie at 5 and the current digest 'n' wins. For (1,3) the
  // current version 5 beats the stored 4.
  EXPECT_EQ(merge_sent_rows(90000, current, stored), (RowMap{{{1, 0}, {1, digest_of('o')}},
                                                             {{1, 1}, {6, digest_of('o')}},
                                                             {{1, 2}, {5, digest_of('n')}},
                                                             {{1, 3}, {5, digest_of('n')}}}));
  // For a different build the stored rows are ignored completely.
  EXPECT_EQ(merge_sent_rows(90001, current, stored), current);
  EXPECT_EQ(merge_sent_rows(90000, current, std::nullopt), current);
}

TEST(CountNewRows, CountsRowsNewAgainstBothLists) {
  const RowMap rows{{{1, 1}, {2, digest_of('a')}},
                    {{1, 2}, {2, digest_of('a')}},
                    {{1, 3}, {2, digest_of('a')}},
                    {{1, 4}, {2, digest_of('a')}}};
  const RowMap sent{{{1, 1}, {2, digest_of('a')}}, {{1, 2}, {1, digest_of('a')}}};
  const RowMap site{{{1, 2}, {3, digest_of('b')}}, {{1, 3}, {2, digest_of('b')}}};
  // (1,1) matches the sent row exactly. (1,2) is covered by the site's version 3, even though the
  // sent version is lower and the site's digest differs.
  EXPECT_EQ(count_new_rows(rows, sent, site), 2u);  // (1,3) differs in digest, (1,4) is missing
  EXPECT_EQ(count_new_rows(rows, {}, {}), 4u);
  // With nothing sent, only (1,2) is covered, by the site's higher version, which leaves 3 of the
  // 4 rows.
  EXPECT_EQ(count_new_rows(rows, {}, site), 3u);
}

class FetchSiteRows : public ::testing::Test {
 protected:
  // Creating the client is assumed to succeed; value() is taken without a check.
  FetchSiteRows()
      : client_(
            std::move(upload::HttpClient::create("test-agent", std::chrono::seconds(10)).value())) {
  }

  // Points the config at the fake site and asks for the given build (100000 by default) with
  // locale enUS.
  std::optional<RowMap> fetch(std::uint32_t build = 100000) {
    upload::Config config;
    config.site = site_.url();
    return fetch_site_rows(client_, config, build, "enUS");
  }

  // site_ is declared before client_, so the site is constructed first.
  FakeSite site_;
  upload::HttpClient client_;
};

TEST_F(FetchSiteRows, ReadsAGzippedListOfTheAskedBuildWithoutToken) {
  // The site list uses the "QNK1" magic. Key (3,1) appears twice, and the later record (version 4,
  // digest 'c') wins.
  const std::string list =
      "QNK1" + u32(100000) + record(3, 1, 2, 'a') + record(1, 1, 7, 'b') + record(3, 1, 4, 'c');
  // The list is served at /api/hotfix-rows/<build>/<locale>.
  site_.answer("/api/hotfix-rows/100000/enUS",
               {200, {{"Content-Type", "application/octet-stream"}}, upload::gzip_bytes(list)});
  EXPECT_EQ(fetch(), (RowMap{{{1, 1}, {7, digest_of('b')}}, {{3, 1}, {4, digest_of('c')}}}));
  const auto requests = site_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/api/hotfix-rows/100000/enUS");
  EXPECT_FALSE(requests[0].header("Authorization"));
  EXPECT_TRUE(requests[0].body.empty());
}

TEST_F(FetchSiteRows, TellsAnEmptyListFromAnUnknownOne) {
  const std::string good = "QNK1" + u32(100000) + record(1, 1, 1, 'a');
  std::string bad_checksum = upload::gzip_bytes(good);
  // A gzip stream ends with an 8-byte trailer, CRC-32 then the input size. Flipping one bit of the
  // CRC's first byte breaks the checksum but leaves the length intact.
  bad_checksum[bad_checksum.size() - 8] ^= 1;  // the trailer's CRC-32
  struct Case {
    const char* name;
    FakeAnswer answer;
    std::optional<RowMap> want;
  } cases[] = {
      {"404", {404, {}, "not here"}, RowMap()},
      {"404 whose body breaks off", {404, {}, std::string(5000, 'x'), {}, false, 10}, std::nullopt},
      {"200 not gzipped", {200, {}, good}, std::nullopt},
      {"200 of another build", {200, {}, upload::gzip_bytes("QNK1" + u32(100001))}, std::nullopt},
      {"200 with the sent-rows magic",
       {200, {}, upload::gzip_bytes("QNR1" + u32(100000))},
       std::nullopt},
      {"200 with a cut record",
       {200, {}, upload::gzip_bytes(good.substr(0, good.size() - 1))},
       std::nullopt},
      {"200 corrupt gzip", {200, {}, upload::gzip_bytes(good).substr(0, 20)}, std::nullopt},
      {"200 with a checksum that does not match", {200, {}, bad_checksum}, std::nullopt},
      {"200 empty list", {200, {}, upload::gzip_bytes("QNK1" + u32(100000))}, RowMap()},
      {"201", {201, {}, upload::gzip_bytes(good)}, std::nullopt},
      {"401", {401, {}, ""}, std::nullopt},
      {"429", {429, {}, ""}, std::nullopt},
      {"503", {503, {}, ""}, std::nullopt},
  };
  // Only a complete 404 (meaning an empty list) and a 200 holding a well-formed, checksummed
  // "QNK1" list of the asked build give a map. Every other answer is unknown.
  for (auto& c : cases) {
    site_.answer("/api/hotfix-rows/100000/enUS", c.answer);
    EXPECT_EQ(fetch(), c.want) << c.name;
  }
}

TEST(FetchSiteRowsOffline, AnUnreachableSiteIsUnknown) {
  auto client = upload::HttpClient::create("test-agent", std::chrono::seconds(5));
  ASSERT_TRUE(client.ok());
  upload::Config config;
  // Nothing is expected to listen on port 1 of the loopback address, so the connection fails.
  config.site = "http://127.0.0.1:1";
  EXPECT_EQ(fetch_site_rows(*client, config, 100000, "enUS"), std::nullopt);
}

}  // namespace
}  // namespace hotfix

/*
 * Tests the upload of item caches. wait_text and next_wait compute the retry wording and the
 * back-off, and item_cache_summary chooses the message. run_item_cache and send_item_cache are run
 * against a fake site on a fixed clock. Each cache is settled by its stamp, by its digest in
 * hotfix_sent, or by the rows saved from an earlier upload of the same build. Otherwise the site's
 * row list for the build and locale is fetched once, and if new rows remain the file is POSTed
 * gzipped. Outside dry runs, automatic runs are held by the retry gate (hotfix_retry_at) and by
 * six hours since the last stored upload (hotfix_last), while forced runs pass the gate, and dry
 * runs write no state.
 */
#include "hotfix/run.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "game/accounts.hpp"
#include "hotfix/db_cache_builder.hpp"
#include "hotfix/sent_rows.hpp"
#include "support/fake_site.hpp"
#include "support/faults.hpp"
#include "support/temp_dir.hpp"
#include "upload/digest.hpp"
#include "upload/send.hpp"

namespace hotfix {
namespace {

using testing_support::DbCacheBuilder;
using testing_support::DbEntry;
using testing_support::FakeAnswer;
using testing_support::FakeSite;
using testing_support::ScopedEnv;
using testing_support::TempDir;

// The endpoint that receives cache uploads. Tests count the requests made to it with
// site_.requests(kPost).
constexpr const char* kPost = "/api/addon/hotfix";
constexpr const char* kRegister = "/api/addon/register";
// The fixed time the fixture's clock starts at. Expected times such as kNow + 3600 are built from
// it.
constexpr std::int64_t kNow = 1'700'000'000;

// Up to 60 s, including negative values, is "1 minute". Above that minutes are rounded up, to 49
// minutes at 2940 s. From 2941 s to 5400 s it is "an hour". Beyond that it is the nearest hour
// with exact halves going down: 9000 s, or 2.5 h, gives 2 hours and 9001 gives 3. INT64_MAX still
// gives a number, with no overflow.
TEST(WaitText, RoundsToMinutesAnHourOrHours) {
  struct Case {
    std::int64_t s;
    const char* text;
  } cases[] = {
      {-5, "1 minute"},     {0, "1 minute"},     {1, "1 minute"},
      {60, "1 minute"},     {61, "2 minutes"},   {90, "2 minutes"},
      {2940, "49 minutes"}, {2941, "an hour"},   {3600, "an hour"},
      {5400, "an hour"},    {5401, "2 hours"},   {9000, "2 hours"},
      {9001, "3 hours"},    {86400, "24 hours"}, {INT64_MAX, "2562047788015216 hours"},
  };
  for (const auto& c : cases) EXPECT_EQ(wait_text(c.s), c.text) << c.s;
}

// The site's wait is clamped to the range 60 to 86400: 30 becomes 60, and 200000 or UINT64_MAX
// becomes 86400. Without a site wait the previous wait is doubled up to 86400, starting at 3600. A
// forced run keeps the previous wait (57600 stays 57600), or uses 3600 when there is none.
TEST(NextWait, ClampsTheSitesWaitAndDoublesItsOwnUpToADay) {
  struct Case {
    std::optional<std::uint64_t> site;
    std::optional<std::int64_t> previous;
    bool force;
    std::int64_t wait;
  } cases[] = {
      {30, std::nullopt, false, 60},
      {200000, 7200, false, 86400},
      {600, 57600, true, 600},
      {UINT64_MAX, std::nullopt, false, 86400},
      {std::nullopt, std::nullopt, false, 3600},
      {std::nullopt, std::nullopt, true, 3600},
      {std::nullopt, 3600, false, 7200},
      {std::nullopt, 57600, false, 86400},
      {std::nullopt, 57600, true, 57600},
      {std::nullopt, INT64_MAX, false, 86400},
      // Negative waits from a hand-edited state.json double like any other, saturating: below
      // -2^62 the doubling gives what -2^62 gives.
      {std::nullopt, -5, false, -10},
      {std::nullopt, -(INT64_C(1) << 62), false, INT64_MIN},
      {std::nullopt, -(INT64_C(1) << 62) - 1, false, INT64_MIN},
      {std::nullopt, INT64_MIN, false, INT64_MIN},
      {std::nullopt, INT64_MIN, true, INT64_MIN},
  };
  // The expected values are printed on failure, with 0 or -1 standing in for an unset site or
  // previous wait.
  for (const auto& c : cases) {
    EXPECT_EQ(next_wait(c.site, c.previous, c.force), c.wait)
        << c.site.value_or(0) << " " << c.previous.value_or(-1) << " " << c.force;
  }
}

// The first matching rule wins. A stop message comes first, then no caches, then stored files with
// "; not sent:" and the errors added. Then come errors alone, then waiting, then already on the
// site, and finally "no new rows". Errors are joined with "; ". Because errors come before waiting
// and sent_before, a failing cache is never hidden behind a quieter message.
TEST(ItemCacheSummary, TakesTheFirstRuleThatApplies) {
  const auto counts = [](std::uint64_t stored, std::uint64_t sent_before, std::uint64_t waiting,
                         std::uint64_t on_site, std::vector<std::string> errors) {
    ItemCacheOutcome o;
    o.stored = stored;
    o.sent_before = sent_before;
    o.waiting = waiting;
    o.already_on_site = on_site;
    o.errors = std::move(errors);
    return o;
  };
  struct Case {
    ItemCacheOutcome o;
    bool none;
    std::optional<std::string> stop;
    const char* text;
  } cases[] = {
      {counts(1, 0, 0, 0, {}), false, "stopped", "stopped"},
      {counts(0, 0, 0, 0, {}), true, std::nullopt,
       "No item cache found yet: it appears once the game has run"},
      {counts(1, 0, 0, 0, {}), false, std::nullopt, "Sent the item cache (1 file)"},
      {counts(2, 0, 0, 0, {}), false, std::nullopt, "Sent the item cache (2 files)"},
      {counts(0, 0, 1, 1, {"a: x", "b: y"}), false, std::nullopt,
       "Item cache not sent: a: x; b: y"},
      {counts(0, 1, 1, 0, {}), false, std::nullopt,
       "The item cache has new rows: it goes up at most every 6 hours"},
      {counts(0, 0, 0, 1, {}), false, std::nullopt,
       "Other players have sent the item cache's new rows already"},
      {counts(0, 3, 0, 0, {}), false, std::nullopt,
       "The item cache has no new rows since it was sent"},
      // A cache that failed is named whatever the others did, even beside files sent before,
      // where the counts alone would say that nothing is left to send.
      {counts(1, 0, 0, 0, {"a: x"}), false, std::nullopt,
       "Sent the item cache (1 file); not sent: a: x"},
      {counts(2, 4, 1, 1, {"a: x", "b: y"}), false, std::nullopt,
       "Sent the item cache (2 files); not sent: a: x; b: y"},
      {counts(0, 3, 0, 0, {"a: x"}), false, std::nullopt, "Item cache not sent: a: x"},
      {counts(0, 1, 1, 0, {"a: x"}), false, std::nullopt, "Item cache not sent: a: x"},
      {counts(0, 1, 0, 2, {"a: x"}), false, std::nullopt, "Item cache not sent: a: x"},
  };
  for (const auto& c : cases) EXPECT_EQ(item_cache_summary(c.o, c.none, c.stop), c.text) << c.text;
}

// A data folder, a game folder and a fake site; runs at a fixed clock.
class ItemCacheRun : public ::testing::Test {
 protected:
  // QN_HOME points the saved state at dir_/data, and QN_SITE points requests at the fake site. The
  // members are declared so that dir_ and site_ are built before the environment variables that
  // use them. A token is set so that runs can post without registering first.
  ItemCacheRun()
      : home_env_("QN_HOME", (dir_ / "data").string()),
        site_env_("QN_SITE", site_.url()),
        client_(
            std::move(upload::HttpClient::create("test-agent", std::chrono::seconds(20)).value())) {
    config_.token = "tok";
  }

  // A valid cache whose rows are (1, first) .. (1, first + count - 1).
  static std::string cache_bytes(std::uint32_t first = 1, std::uint32_t count = 3,
                                 std::uint32_t build = 100000, char fill = 'd') {
    // Each row has version 2 and 10 fill bytes, making a 42-byte entry. The default three rows
    // give 44 + 3 * 42 = 170 bytes.
    DbCacheBuilder b(build);
    for (std::uint32_t i = 0; i < count; ++i) {
      b.entry(DbEntry().key(1, first + i).ver(2).with(std::string(10, fill)));
    }
    return b.bytes();
  }

  // Writes the bytes where a game folder would keep the cache, and labels it "flavor/locale" as
  // find_item_caches does.
  ItemCache cache(const std::string& flavor, const std::string& locale, const std::string& bytes) {
    ItemCache c{flavor + "/" + locale, locale,
                dir_ / "game" / flavor / "Cache" / "ADB" / locale / "DBCache.bin"};
    testing_support::write_file(c.path, bytes);
    return c;
  }

  ItemCacheOutcome run(const std::vector<ItemCache>& caches, bool dry_run = false,
                       bool force = false) {
    // Works on the fixture's config, state and stamps, so tests can read what the run changed. The
    // 401 test, for example, sees the new token in config_.
    return run_item_cache(config_, state_, caches, client_, stamps_, saves_, dry_run, force,
                          clock_);
  }

  // The answer to a POST, and the 201 the tests use most.
  void post_answer(FakeAnswer a) { site_.answer(kPost, std::move(a)); }
  // Each queued POST answer is used by one POST, in order. Tests that expect several POSTs queue
  // several answers.
  void stored() { post_answer({201, {}, R"({"stored":true})"}); }

  static std::string site_list(std::uint32_t build, const std::string& bytes) {
    // A row list made from the cache's own rows, so the site appears to hold every one of them
    // already.
    return upload::gzip_bytes(encode_row_file(kSiteRowsMagic, build, collect_rows(bytes)));
  }

  // Checks whether the run wrote state.json under the QN_HOME folder.
  bool state_saved() const { return std::filesystem::exists(dir_ / "data" / "state.json"); }
  upload::State saved_state() const { return upload::load_state(dir_ / "data").value(); }

  TempDir dir_;
  ScopedEnv home_env_;
  FakeSite site_;
  ScopedEnv site_env_;
  upload::HttpClient client_;
  upload::Config config_;
  upload::State state_;
  CacheStamps stamps_;
  upload::SaveLog saves_;
  std::int64_t now_ = kNow;
  // The run reads time through this clock, so tests move time by changing now_.
  Clock clock_ = [this] { return now_; };
};

// The retry time is already in the past. An empty run still saves its message and clears both the
// retry time and the wait, without asking the site for anything.
TEST_F(ItemCacheRun, WithoutCachesSavesTheMessageAndClearsTheGate) {
  state_.hotfix_retry_at = kNow - 1;
  state_.hotfix_wait = 3600;
  const ItemCacheOutcome out = run({});
  EXPECT_EQ(out.message, "No item cache found yet: it appears once the game has run");
  EXPECT_FALSE(out.failed);
  const upload::State saved = saved_state();
  EXPECT_EQ(saved.hotfix_message, out.message);
  EXPECT_EQ(saved.hotfix_retry_at, std::nullopt);
  EXPECT_EQ(saved.hotfix_wait, std::nullopt);
  EXPECT_TRUE(site_.requests().empty());
}

// One cache that fails beside one settled before: the summary, which is what the user is
// shown and what is saved, names the failure instead of "no new rows".
TEST_F(ItemCacheRun, ACacheThatFailsBesideOneSentBeforeIsNamedInTheSummary) {
  // Cache a is settled by its digest, and cache b fails in a different way in each case. make
  // writes b and returns the error text expected for it.
  struct Case {
    const char* name;
    std::function<std::string(const std::filesystem::path&)> make;  // gives the error
    std::optional<FakeAnswer> post;
  } cases[] = {
      {"over 16 MB",
       [](const std::filesystem::path& path) {
         testing_support::write_file(path, "");
         // Grows the file to one byte past the limit without writing data, so the size check alone
         // must catch it.
         EXPECT_EQ(::truncate(path.c_str(), static_cast<off_t>(kMaxCacheBytes + 1)), 0);
         return std::string("_b_/enUS: larger than 16 MB");
       },
       std::nullopt},
      {"not a cache",
       [](const std::filesystem::path& path) {
         testing_support::write_file(path, "not a cache");
         return std::string("_b_/enUS: not a DBCache.bin");
       },
       std::nullopt},
      {"refused by the site",
       [](const std::filesystem::path& path) {
         testing_support::write_file(path, cache_bytes(20, 3));
         return std::string("_b_/enUS: refused (HTTP 422) no");
       },
       FakeAnswer{422, {}, "no"}},
  };
  for (const Case& c : cases) {
    // Resets the state and stamps so each case starts from the same settled digest for a.
    state_ = upload::State{};
    stamps_.clear();
    const std::string settled = cache_bytes(1, 3);
    // The digest of the whole file, stored under its label, is what counts a as sent before.
    state_.hotfix_sent["_a_/enUS"] = upload::sha256_hex(settled);
    const ItemCache a = cache("_a_", "enUS", settled);
    const ItemCache b = cache("_b_", "enUS", "");
    const std::string error = c.make(b.path);
    // Only the refused case queues an answer. The other two must fail before any POST.
    if (c.post) post_answer(*c.post);

    const ItemCacheOutcome out = run({a, b});
    EXPECT_EQ(out.errors, std::vector<std::string>{error}) << c.name;
    EXPECT_EQ(out.sent_before, 1u) << c.name;
    EXPECT_EQ(out.message, "Item cache not sent: " + error) << c.name;
    // A per-file error is counted in errors and does not make the run fail.
    EXPECT_FALSE(out.failed) << c.name;
    EXPECT_EQ(saved_state().hotfix_message, out.message) << c.name;
  }
}

// Memory running out says nothing about a cache, nor about the site: the run stops as the
// upload pass stops, says so, and saves what it settled before; the back-off after the site's
// failures stays as it was, and the next run, with memory back, sends the cache.
TEST_F(ItemCacheRun, RunningOutOfMemoryStopsTheRunWithTheMemoryMessage) {
  const std::string settled = cache_bytes(1, 3);
  state_.hotfix_sent["_a_/enUS"] = upload::sha256_hex(settled);
  state_.hotfix_message = "before";
  // The gate has opened again after earlier site failures. The test checks below that memory
  // running out leaves both values as they were.
  state_.hotfix_retry_at = kNow - 10;  // the gate is open again
  state_.hotfix_wait = 7200;
  const std::vector<ItemCache> caches = {cache("_a_", "enUS", settled),
                                         cache("_b_", "enUS", cache_bytes(10, 3)),
                                         cache("_c_", "enUS", cache_bytes(20, 3))};
  ItemCacheOutcome out;
  {
    // The compressor runs out of memory while this guard lives, which happens before any POST is
    // made.
    const testing_support::CompressorFails no_memory(1000);
    out = run(caches);
  }
  EXPECT_TRUE(out.failed);
  EXPECT_EQ(out.message, upload::kNoMemoryForPass);
  EXPECT_TRUE(out.errors.empty());
  // Cache a was settled by its digest before the run reached the cache it ran out on.
  EXPECT_EQ(out.sent_before, 1u);
  EXPECT_TRUE(site_.requests(kPost).empty());
  // The cache it ran out on has no stamp: the next run looks at it again.
  EXPECT_EQ(stamps_.size(), 1u);
  const upload::State saved = saved_state();
  EXPECT_EQ(saved.hotfix_message, upload::kNoMemoryForPass);
  // Running out of memory is not a site failure, so no new back-off is saved.
  EXPECT_EQ(saved.hotfix_retry_at, kNow - 10);
  EXPECT_EQ(saved.hotfix_wait, 7200);

  // A dry run has nothing to save: there memory running out ends the pass it is part of.
  bool thrown = false;
  {
    const testing_support::CompressorFails no_memory(1000);
    // Without state to save, the dry run lets std::bad_alloc escape instead of turning it into a
    // message.
    try {
      (void)run(caches, /*dry_run=*/true, /*force=*/true);
    } catch (const std::bad_alloc&) {
      thrown = true;
    }
  }
  EXPECT_TRUE(thrown);

  stored();
  stored();
  out = run(caches, /*dry_run=*/false, /*force=*/true);  // forced: both within six hours
  EXPECT_FALSE(out.failed);
  EXPECT_EQ(out.message, "Sent the item cache (2 files)");
  // A run that ends without a stop clears the retry time.
  EXPECT_EQ(state_.hotfix_retry_at, std::nullopt);
}

// With retry time kNow + 90, an automatic run is turned away before reading anything. The 90 s
// round up to "2 minutes", added after the last saved message, or after "The site couldn't take
// it" when none was saved.
TEST_F(ItemCacheRun, TheRetryGateHoldsAutomaticRunsOnly) {
  const ItemCache c = cache("_retail_", "enUS", cache_bytes());
  state_.hotfix_retry_at = kNow + 90;
  state_.hotfix_wait = 3600;
  ItemCacheOutcome out = run({c});
  EXPECT_TRUE(out.failed);
  EXPECT_EQ(out.message, "The site couldn't take it (trying again in 2 minutes)");
  state_.hotfix_message = "The site is busy (HTTP 503)";
  EXPECT_EQ(run({c}).message, "The site is busy (HTTP 503) (trying again in 2 minutes)");
  EXPECT_TRUE(site_.requests().empty());
  // Being held by the gate neither saves state nor stamps any cache.
  EXPECT_FALSE(state_saved());
  EXPECT_TRUE(stamps_.empty());

  // A forced run passes and, ending without a stop, opens the gate.
  stored();
  // A forced run ignores the retry time. Ending without a stop clears both the retry time and the
  // wait.
  out = run({c}, false, true);
  EXPECT_FALSE(out.failed);
  EXPECT_EQ(out.stored, 1u);
  EXPECT_EQ(state_.hotfix_retry_at, std::nullopt);
  EXPECT_EQ(state_.hotfix_wait, std::nullopt);
}

// The run fetches the site's row list for build 100000 and enUS before it posts. The POST body
// inflates to the cache's exact bytes. After the upload, the file's SHA-256 is recorded under its
// label, hotfix_last is set to now, the rows are saved with their build, and the same state is
// written to state.json.
TEST_F(ItemCacheRun, PostsANewCacheAndSettlesIt) {
  const std::string bytes = cache_bytes();
  const ItemCache c = cache("_retail_", "enUS", bytes);
  stored();
  const ItemCacheOutcome out = run({c});
  EXPECT_EQ(out.message, "Sent the item cache (1 file)");
  EXPECT_EQ(out.stored, 1u);
  EXPECT_TRUE(out.errors.empty());

  const auto requests = site_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/api/hotfix-rows/100000/enUS");
  const auto& post = requests[1];
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.path, kPost);
  const std::string digest = upload::sha256_hex(bytes);
  std::vector<std::pair<std::string, std::string>> mine;
  // Only the run's own headers are compared, since the HTTP client may add others.
  for (const auto& [name, value] : post.headers) {
    if (name == "Authorization" || name == "Content-Type" || name == "Content-Encoding" ||
        name.rfind("X-QN-", 0) == 0) {
      mine.emplace_back(name, value);
    }
  }
  EXPECT_EQ(mine, (std::vector<std::pair<std::string, std::string>>{
                      {"Authorization", "Bearer tok"},
                      {"Content-Type", "application/octet-stream"},
                      {"Content-Encoding", "gzip"},
                      {"X-QN-Locale", "enUS"},
                      {"X-QN-Sha256", digest}}));
  EXPECT_EQ(post.inflated, bytes);

  EXPECT_EQ(state_.hotfix_sent.at("_retail_/enUS"), digest);
  EXPECT_EQ(state_.hotfix_last, kNow);
  EXPECT_EQ(load_sent_rows("_retail_/enUS"), (SentRows{100000, collect_rows(bytes)}));
  EXPECT_EQ(saved_state(), state_);

  // The same engine later: the stamp settles the file without reading it.
  site_.clear_requests();
  // 100000 s is well past six hours, so the interval does not hold this run. The stamp settles the
  // file, with no request.
  now_ += 100000;
  const ItemCacheOutcome again = run({c});
  EXPECT_EQ(again.sent_before, 1u);
  EXPECT_EQ(again.message, "The item cache has no new rows since it was sent");
  EXPECT_TRUE(site_.requests().empty());

  // After a restart (no stamps) the digest settles it, still without a request.
  stamps_.clear();
  EXPECT_EQ(run({c}).sent_before, 1u);
  EXPECT_TRUE(site_.requests().empty());
}

// The saved rows cover records 1 to 5, which include all three rows of the cache. The file is
// settled with no request, is stamped, and no digest is recorded for it.
TEST_F(ItemCacheRun, ACacheWhoseRowsWereAllSentNeedsNoRequest) {
  const std::string bytes = cache_bytes();
  ASSERT_TRUE(save_sent_rows("_retail_/enUS", 100000, collect_rows(cache_bytes(1, 5))).ok());
  const ItemCacheOutcome out = run({cache("_retail_", "enUS", bytes)});
  EXPECT_EQ(out.sent_before, 1u);
  EXPECT_TRUE(state_.hotfix_sent.empty());
  EXPECT_TRUE(site_.requests().empty());
  EXPECT_EQ(stamps_.size(), 1u);
}

// Rows saved for build 99999 say nothing about build 100000. The site is asked, the file is
// posted, and the saved rows are replaced with this build's.
TEST_F(ItemCacheRun, SentRowsOfAnOlderBuildCountEveryRowAndTheSiteIsAsked) {
  const std::string bytes = cache_bytes();
  ASSERT_TRUE(save_sent_rows("_retail_/enUS", 99999, collect_rows(bytes)).ok());
  stored();
  EXPECT_EQ(run({cache("_retail_", "enUS", bytes)}).stored, 1u);
  EXPECT_EQ(site_.requests("/api/hotfix-rows/100000/enUS").size(), 1u);
  // The saved rows are the current build's only.
  EXPECT_EQ(load_sent_rows("_retail_/enUS"), (SentRows{100000, collect_rows(bytes)}));
}

// Both caches share build 100000 and locale enUS, so a single row-list request serves both. Each
// is counted as already on the site and is settled by its digest, its saved rows and a stamp.
TEST_F(ItemCacheRun, RowsTheSiteHasSettleTheFileWithOneListPerBuildAndLocale) {
  const std::string bytes = cache_bytes();
  site_.answer("/api/hotfix-rows/100000/enUS", {200, {}, site_list(100000, bytes)});
  const std::vector<ItemCache> caches = {cache("_classic_", "enUS", bytes),
                                         cache("_retail_", "enUS", bytes)};
  const ItemCacheOutcome out = run(caches);
  EXPECT_EQ(out.already_on_site, 2u);
  EXPECT_EQ(out.message, "Other players have sent the item cache's new rows already");
  EXPECT_EQ(site_.requests().size(), 1u);
  EXPECT_EQ(state_.hotfix_sent.size(), 2u);
  EXPECT_EQ(load_sent_rows("_classic_/enUS"), (SentRows{100000, collect_rows(bytes)}));
  EXPECT_EQ(saved_state().hotfix_sent, state_.hotfix_sent);
  EXPECT_EQ(stamps_.size(), 2u);

  // The next run asks the site again.
  stamps_.clear();
  state_.hotfix_sent.clear();
  std::filesystem::remove_all(dir_ / "data" / "hotfix");
  site_.clear_requests();
  site_.answer("/api/hotfix-rows/100000/enUS", {200, {}, site_list(100000, bytes)});
  EXPECT_EQ(run(caches).already_on_site, 2u);
  EXPECT_EQ(site_.requests().size(), 1u);
}

// The site's list has cache _a_'s rows but not cache _b_'s fresh ones. The state is set up so that
// a real run would be held both by the interval and by the gate.
TEST_F(ItemCacheRun, ADryRunAsksTheSiteAndChangesNothingButStamps) {
  const std::string on_site = cache_bytes(1, 3);
  const std::string fresh = cache_bytes(10, 3);
  site_.answer("/api/hotfix-rows/100000/enUS", {200, {}, site_list(100000, on_site)});
  state_.hotfix_last = kNow - 10;  // would hold a real run back
  state_.hotfix_retry_at = kNow + 1000;
  state_.hotfix_wait = 7200;
  state_.hotfix_message = "before";
  const upload::State before = state_;
  const std::vector<ItemCache> caches = {cache("_a_", "enUS", on_site),
                                         cache("_b_", "enUS", fresh)};
  const ItemCacheOutcome out = run(caches, /*dry_run=*/true, /*force=*/true);
  EXPECT_EQ(out.already_on_site, 1u);
  ASSERT_EQ(out.would_send.size(), 1u);
  const std::string gz = upload::gzip_bytes(fresh);
  // A dry run's line gives the label, the raw size, the gzipped size and the SHA-256 of the file.
  EXPECT_EQ(out.would_send[0], "_b_/enUS: " + std::to_string(fresh.size()) + " bytes, " +
                                   std::to_string(gz.size()) + " gzipped, sha256 " +
                                   upload::sha256_hex(fresh));
  EXPECT_FALSE(out.failed);
  EXPECT_EQ(state_, before);
  EXPECT_FALSE(state_saved());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "data" / "hotfix"));
  EXPECT_EQ(site_.requests(kPost).size(), 0u);
  // Only the cache that needs no upload gets a stamp. The one that would be sent is looked at
  // again on the next run.
  EXPECT_EQ(stamps_.count(caches[0].path), 1u);
  EXPECT_EQ(stamps_.count(caches[1].path), 0u);

  // An automatic dry run is not held by the closed gate either.
  const ItemCacheOutcome again = run(caches, /*dry_run=*/true, /*force=*/false);
  EXPECT_FALSE(again.failed);
  EXPECT_EQ(again.sent_before, 1u);
  EXPECT_EQ(again.would_send, out.would_send);
  EXPECT_EQ(state_, before);
  EXPECT_FALSE(state_saved());
}

// 21599 s is one second short of six hours, so the file waits with no POST and no stamp. A
// hotfix_last in the future also holds the run, and exactly 21600 s lets the upload through.
TEST_F(ItemCacheRun, TheSixHourIntervalCountsFromTheLastStoredUpload) {
  const ItemCache c = cache("_retail_", "enUS", cache_bytes());
  state_.hotfix_last = kNow - 21599;
  ItemCacheOutcome out = run({c});
  EXPECT_EQ(out.waiting, 1u);
  EXPECT_EQ(out.message, "The item cache has new rows: it goes up at most every 6 hours");
  EXPECT_EQ(site_.requests(kPost).size(), 0u);
  EXPECT_TRUE(stamps_.empty());
  state_.hotfix_last = kNow + 5000;  // in the future: held until six hours after it
  EXPECT_EQ(run({c}).waiting, 1u);
  state_.hotfix_last = kNow - 21600;
  stored();
  EXPECT_EQ(run({c}).stored, 1u);
}

// state.json may be edited by hand: every stored time and wait gives a defined result, the one
// the nearest value that does not overflow gives. (The sanitizer build stops on an overflow.)
TEST_F(ItemCacheRun, StoredTimesAndWaitsOfAnySizeGiveDefinedResults) {
  const ItemCache c = cache("_retail_", "enUS", cache_bytes());
  // Each case gives the stored times, whether the run is forced, the POST answer if a POST is
  // expected, and the message, wait and retry time that must follow. A wait of INT64_MIN or below
  // -2^62 doubles to INT64_MIN. Its retry time kNow + INT64_MIN lies in the past and is shown as
  // "1 minute". Unforced, the highest wait is capped at a day. Forced, it is kept, and its retry
  // time stops at INT64_MAX.
  struct Case {
    const char* name;
    std::optional<std::int64_t> last, retry_at, wait;
    bool force;
    std::optional<FakeAnswer> post;  // none: no POST may be made
    std::string message;
    std::optional<std::int64_t> wait_after, retry_at_after;
  } cases[] = {
      {"last at the lowest time: long ago",
       INT64_MIN,
       {},
       {},
       false,
       FakeAnswer{201, {}, ""},
       "Sent the item cache (1 file)",
       {},
       {}},
      {"last as long ago as a time can say",
       kNow - INT64_MAX,
       {},
       {},
       false,
       FakeAnswer{201, {}, ""},
       "Sent the item cache (1 file)",
       {},
       {}},
      {"last at the highest time: held back",
       INT64_MAX,
       {},
       {},
       false,
       {},
       "The item cache has new rows: it goes up at most every 6 hours",
       {},
       {}},
      {"gate until the highest time",
       {},
       INT64_MAX,
       60,
       false,
       {},
       "The site couldn't take it (trying again in " + wait_text(INT64_MAX - kNow) + ")",
       60,
       INT64_MAX},
      {"gate since the lowest time",
       {},
       INT64_MIN,
       60,
       false,
       FakeAnswer{201, {}, ""},
       "Sent the item cache (1 file)",
       {},
       {}},
      {"the lowest wait doubles to itself",
       {},
       {},
       INT64_MIN,
       false,
       FakeAnswer{503, {}, ""},
       "The site is busy (HTTP 503) (trying again in 1 minute)",
       INT64_MIN,
       kNow + INT64_MIN},
      {"a wait below -2^62 doubles to the lowest",
       {},
       {},
       -(INT64_C(1) << 62) - 7,
       false,
       FakeAnswer{503, {}, ""},
       "The site is busy (HTTP 503) (trying again in 1 minute)",
       INT64_MIN,
       kNow + INT64_MIN},
      {"the lowest wait in a forced run",
       {},
       {},
       INT64_MIN,
       true,
       FakeAnswer{503, {}, ""},
       "The site is busy (HTTP 503) (trying again in 1 minute)",
       INT64_MIN,
       kNow + INT64_MIN},
      {"the highest wait",
       {},
       {},
       INT64_MAX,
       false,
       FakeAnswer{503, {}, ""},
       "The site is busy (HTTP 503) (trying again in 24 hours)",
       86400,
       kNow + 86400},
      {"the highest wait in a forced run",
       {},
       {},
       INT64_MAX,
       true,
       FakeAnswer{503, {}, ""},
       "The site is busy (HTTP 503) (trying again in " + wait_text(INT64_MAX) + ")",
       INT64_MAX,
       INT64_MAX},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    state_ = {};
    state_.hotfix_last = k.last;
    state_.hotfix_retry_at = k.retry_at;
    state_.hotfix_wait = k.wait;
    stamps_.clear();
    // Removes the saved state and sent rows so each case starts from nothing on disk.
    std::filesystem::remove_all(dir_ / "data");
    site_.clear_requests();
    if (k.post) post_answer(*k.post);
    const ItemCacheOutcome out = run({c}, false, k.force);
    EXPECT_EQ(out.message, k.message);
    EXPECT_EQ(site_.requests(kPost).size(), k.post ? 1u : 0u);
    EXPECT_EQ(state_.hotfix_wait, k.wait_after);
    EXPECT_EQ(state_.hotfix_retry_at, k.retry_at_after);
    // Every queued answer must be used up, so a case with a POST answer posts exactly once.
    EXPECT_EQ(site_.unused_answers(), 0u);
  }
}

// exact totals 16,000,000 bytes (44 + 32 + data) and is accepted, while over is one byte more.
// noise is 8,100,000 xorshift bytes that gzip cannot shrink enough, so it fails the gzipped limit
// instead.
TEST_F(ItemCacheRun, SizeLimitsAreErrorsThatTheStampKeepsFromRepeating) {
  DbCacheBuilder exact;
  exact.entry(DbEntry().with(std::string(16'000'000 - 44 - 32, '\0')));
  DbCacheBuilder over;
  over.entry(DbEntry().with(std::string(16'000'001 - 44 - 32, '\0')));
  std::string noise(8'100'000, '\0');
  std::uint64_t x = 88172645463325252ull;
  for (char& ch : noise) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    ch = static_cast<char>(x);
  }
  DbCacheBuilder incompressible;
  incompressible.entry(DbEntry().with(noise));
  const std::vector<ItemCache> caches = {cache("_a_", "enUS", exact.bytes()),
                                         cache("_b_", "enUS", over.bytes()),
                                         cache("_c_", "enUS", incompressible.bytes())};
  stored();
  ItemCacheOutcome out = run(caches);
  EXPECT_EQ(out.stored, 1u);
  EXPECT_EQ(out.errors, (std::vector<std::string>{"_b_/enUS: larger than 16 MB",
                                                  "_c_/enUS: larger than 8 MB gzipped"}));
  // Files that break a size limit are stamped too. The next run counts all three as sent before
  // and repeats no error.
  EXPECT_EQ(stamps_.size(), 3u);
  out = run(caches);
  EXPECT_TRUE(out.errors.empty());
  EXPECT_EQ(out.sent_before, 3u);
}

// Neither error produces a stamp, so both are reported again on every run. The 100-byte cut holds
// the header and one 42-byte entry, ending at 86, followed by 14 stray bytes.
TEST_F(ItemCacheRun, UnreadableAndInvalidFilesAreReportedByEveryRun) {
  ItemCache folder{"_a_/enUS", "enUS", dir_ / "a-folder"};
  std::filesystem::create_directories(folder.path);
  const ItemCache broken = cache("_b_", "deDE", cache_bytes().substr(0, 100));
  for (int i = 0; i < 2; ++i) {
    const ItemCacheOutcome out = run({folder, broken});
    EXPECT_EQ(out.errors,
              (std::vector<std::string>{"_a_/enUS: Is a directory (os error 21)",
                                        "_b_/deDE: the entries stop at byte 86 of 100"}))
        << i;
    EXPECT_EQ(out.message,
              "Item cache not sent: _a_/enUS: Is a directory (os error 21); "
              "_b_/deDE: the entries stop at byte 86 of 100");
    EXPECT_TRUE(stamps_.empty());
  }
}

// Only a JSON body with "stored" equal to false counts as sent before. The string "no" and a body
// that is not JSON both count as stored. All three files are settled by digest, and a's rows are
// saved as well.
TEST_F(ItemCacheRun, StoredFalseCountsAsSentBeforeAndAnyOtherBodyAsStored) {
  const ItemCache a = cache("_a_", "enUS", cache_bytes(1));
  const ItemCache b = cache("_b_", "enUS", cache_bytes(20));
  const ItemCache c = cache("_c_", "enUS", cache_bytes(40));
  post_answer({200, {}, R"({"stored": false})"});
  post_answer({200, {}, R"({"stored": "no"})"});
  post_answer({201, {}, "not json"});
  const ItemCacheOutcome out = run({a, b, c}, false, true);
  EXPECT_EQ(out.sent_before, 1u);
  EXPECT_EQ(out.stored, 2u);
  EXPECT_EQ(state_.hotfix_sent.size(), 3u);
  EXPECT_EQ(load_sent_rows("_a_/enUS"), (SentRows{100000, collect_rows(cache_bytes(1))}));

  // With only a "stored": false answer, hotfix_last stays unset, because nothing was actually
  // stored.
  state_.hotfix_last.reset();
  stamps_.clear();
  state_.hotfix_sent.clear();
  std::filesystem::remove_all(dir_ / "data" / "hotfix");
  post_answer({200, {}, R"({"stored": false})"});
  EXPECT_EQ(run({a}).sent_before, 1u);
  EXPECT_EQ(state_.hotfix_last, std::nullopt);
}

// The first 401 leads to one registration and a repost of the same body with the new token. The
// second 401, on cache b, stops the run with a one-hour wait. The saved message leaves out the
// "(trying again in ...)" part that the returned message has.
TEST_F(ItemCacheRun, AFirst401RegistersAgainAndASecondStopsTheRun) {
  const ItemCache a = cache("_a_", "enUS", cache_bytes(1));
  const ItemCache b = cache("_b_", "enUS", cache_bytes(20));
  post_answer({401, {}, ""});
  site_.answer(kRegister, {201, {}, R"({"token":"new","install":"i-2"})"});
  stored();
  post_answer({401, {}, ""});
  const ItemCacheOutcome out = run({a, b}, false, true);
  EXPECT_TRUE(out.failed);
  EXPECT_EQ(out.stored, 1u);
  EXPECT_EQ(out.message, "The site refused the token twice (trying again in an hour)");
  EXPECT_EQ(state_.hotfix_message, "The site refused the token twice");
  EXPECT_EQ(config_.token, "new");
  EXPECT_EQ(config_.install, "i-2");
  const auto posts = site_.requests(kPost);
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_EQ(posts[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(posts[1].header("Authorization"), "Bearer new");
  EXPECT_EQ(posts[1].inflated, posts[0].inflated);
  EXPECT_EQ(site_.requests(kRegister).size(), 1u);
}

// The refused token is cleared even though registering again failed, and nothing is settled. The
// saved file matches the state the run returns.
TEST_F(ItemCacheRun, ATokenRefusedOnceStaysDroppedWhenRegisteringAgainFails) {
  const ItemCache a = cache("_a_", "enUS", cache_bytes());
  post_answer({401, {}, ""});
  site_.answer(kRegister, {503, {}, ""});
  const ItemCacheOutcome out = run({a});
  EXPECT_TRUE(out.failed);
  EXPECT_EQ(out.message,
            "Couldn't register with the site: register: HTTP 503 (trying again in an hour)");
  EXPECT_EQ(config_.token, std::nullopt);
  EXPECT_EQ(site_.requests(kPost).size(), 1u);
  EXPECT_TRUE(state_.hotfix_sent.empty());
  EXPECT_TRUE(stamps_.empty());
  EXPECT_EQ(saved_state(), state_);
}

// Without a token the run registers first. A failed registration saves the message and a retry
// time of kNow + 3600.
TEST_F(ItemCacheRun, RegistrationFailureAndAnUnreachableSiteStop) {
  const ItemCache a = cache("_a_", "enUS", cache_bytes());
  config_.token.reset();
  site_.answer(kRegister, {500, {}, ""});
  ItemCacheOutcome out = run({a});
  EXPECT_TRUE(out.failed);
  EXPECT_EQ(out.message,
            "Couldn't register with the site: register: HTTP 500 (trying again in an hour)");
  EXPECT_EQ(saved_state().hotfix_message, "Couldn't register with the site: register: HTTP 500");
  EXPECT_EQ(saved_state().hotfix_retry_at, kNow + 3600);

  upload::Config offline;
  offline.token = "tok";
  // Port 1 on the loopback address is expected to refuse connections. A fresh config and fresh
  // stamps make the run go as far as the network.
  ScopedEnv no_site("QN_SITE", "http://127.0.0.1:1");
  CacheStamps stamps;
  out = run_item_cache(offline, state_, {a}, client_, stamps, saves_, false, true, clock_);
  EXPECT_TRUE(out.failed);
  EXPECT_EQ(out.message.rfind("The site can't be reached: ", 0), 0u) << out.message;
  EXPECT_EQ(state_.hotfix_wait, 3600);  // a forced run keeps the last wait
}

// The body is 250 two-byte characters, and the error keeps the first 200 characters (400 bytes),
// so the cut is made by characters, not bytes. A refused file is recorded by digest only, without
// saved rows or hotfix_last, and is not posted again while its bytes stay the same.
TEST_F(ItemCacheRun, RefusedFilesAreSettledWithoutTheirRows) {
  std::string body;
  for (int i = 0; i < 250; ++i) body += "\xc3\xa9";  // 250 two-byte characters
  std::string first200;
  for (int i = 0; i < 200; ++i) first200 += "\xc3\xa9";
  for (int status : {400, 413, 422}) {
    state_ = {};
    stamps_.clear();
    site_.clear_requests();
    const ItemCache a = cache("_a_", "enUS", cache_bytes());
    post_answer({status, {}, body});
    const ItemCacheOutcome out = run({a});
    EXPECT_EQ(out.errors, (std::vector<std::string>{"_a_/enUS: refused (HTTP " +
                                                    std::to_string(status) + ") " + first200}));
    EXPECT_FALSE(out.failed);
    EXPECT_EQ(state_.hotfix_sent.at("_a_/enUS"), upload::sha256_hex(cache_bytes()));
    EXPECT_EQ(load_sent_rows("_a_/enUS"), std::nullopt);
    EXPECT_EQ(state_.hotfix_last, std::nullopt);
    // Not posted again while the digest stays the same.
    stamps_.clear();
    EXPECT_EQ(run({a}).sent_before, 1u);
    EXPECT_EQ(site_.requests(kPost).size(), 1u);
  }
}

// A row list that cannot be read is ignored, and the file is posted anyway.
TEST_F(ItemCacheRun, AnUnknownSiteListSendsTheFileWithoutIt) {
  site_.answer("/api/hotfix-rows/100000/enUS", {200, {}, "not gzip"});
  stored();
  EXPECT_EQ(run({cache("_a_", "enUS", cache_bytes())}).stored, 1u);
}

// send_item_cache finds the caches under each of the engine's flavors, in label order, so
// _classic_ comes before _retail_ in a dry run.
TEST_F(ItemCacheRun, SendItemCacheTakesEveryFlavorOfTheEngine) {
  const ItemCache a = cache("_retail_", "enUS", cache_bytes(1));
  const ItemCache b = cache("_classic_", "frFR", cache_bytes(9));
  game::Flavor retail, classic;
  retail.name = "_retail_";
  retail.path = dir_ / "game" / "_retail_";
  classic.name = "_classic_";
  classic.path = dir_ / "game" / "_classic_";
  upload::Engine engine{.flavors = {retail, classic},
                        .config = config_,
                        .client = std::move(client_),
                        .dry_run = true};
  const ItemCacheOutcome out = send_item_cache(engine, true);
  ASSERT_EQ(out.would_send.size(), 2u);
  EXPECT_EQ(out.would_send[0].rfind("_classic_/frFR: ", 0), 0u);
  EXPECT_EQ(out.would_send[1].rfind("_retail_/enUS: ", 0), 0u);
}

// A listing of a flavor's caches that fails for want of memory says nothing about them: taken
// for "no cache", its summary "No item cache found yet" would be saved over the last one. The
// run looks at nothing, says why, and saves nothing.
TEST_F(ItemCacheRun, CachesThatCannotBeListedAreNoneAndNothingIsSaved) {
  cache("_retail_", "enUS", cache_bytes(1));
  game::Flavor retail;
  retail.name = "_retail_";
  retail.path = dir_ / "game" / "_retail_";
  state_.hotfix_message = "Sent the item cache (1 file)";
  upload::Engine engine{
      .state = state_, .flavors = {retail}, .config = config_, .client = std::move(client_)};
  const std::filesystem::path adb = retail.path / "Cache" / "ADB";
  const std::string error = game::display_path(adb) + ": Cannot allocate memory (os error 12)";
  ItemCacheOutcome out;
  {
    testing_support::ListingFails no_memory(adb, ENOMEM);
    out = send_item_cache(engine, true);
  }
  EXPECT_TRUE(out.failed);
  EXPECT_EQ(out.listing_error, error);
  EXPECT_EQ(out.message, "Item cache not looked at: " + error);
  // The engine's last message is kept as it was, and nothing is saved or requested.
  EXPECT_EQ(engine.state.hotfix_message, "Sent the item cache (1 file)");
  EXPECT_FALSE(state_saved());
  EXPECT_TRUE(site_.requests().empty());
}

// The first POST is stored and the second stops the run. A Retry-After header is clamped (30 to
// 60, 200000 to 86400), a missing one means 3600, and 204 also counts as a stop. The quota message
// appears only in the two 429 cases that have a Retry-After header.
TEST_F(ItemCacheRun, StopsTakeTheSitesWaitClampedAndLeaveLaterFilesAlone) {
  const std::vector<ItemCache> caches = {cache("_a_", "enUS", cache_bytes(1)),
                                         cache("_b_", "enUS", cache_bytes(20)),
                                         cache("_c_", "enUS", cache_bytes(40))};
  struct Case {
    FakeAnswer answer;
    const char* message;
    std::int64_t wait;
  } cases[] = {
      {{429, {{"Retry-After", "30"}}, "daily quota reached"},
       "The site has taken as many item caches from you as it takes in a day",
       60},
      {{429, {{"Retry-After", "200000"}}, "quota"},
       "The site has taken as many item caches from you as it takes in a day",
       86400},
      {{429, {}, "Quota"}, "The site is busy (HTTP 429)", 3600},
      {{503, {{"Retry-After", "120"}}, ""}, "The site is busy (HTTP 503)", 120},
      {{204, {}, ""}, "The site is busy (HTTP 204)", 3600},
  };
  for (const auto& c : cases) {
    state_ = {};
    stamps_.clear();
    std::filesystem::remove_all(dir_ / "data");
    site_.clear_requests();
    stored();
    post_answer(c.answer);
    const ItemCacheOutcome out = run(caches, false, true);
    EXPECT_TRUE(out.failed) << c.message;
    EXPECT_EQ(out.stored, 1u) << c.message;
    EXPECT_EQ(out.message, std::string(c.message) + " (trying again in " + wait_text(c.wait) + ")");
    EXPECT_EQ(state_.hotfix_wait, c.wait) << c.message;
    EXPECT_EQ(state_.hotfix_retry_at, kNow + c.wait) << c.message;
    EXPECT_EQ(saved_state(), state_) << c.message;
    // The third cache was not looked at.
    EXPECT_EQ(stamps_.size(), 1u) << c.message;
    EXPECT_EQ(state_.hotfix_sent.count("_c_/enUS"), 0u) << c.message;
    // All three caches share one build and locale, so the row list is fetched once even though the
    // run stops partway.
    EXPECT_EQ(site_.requests("/api/hotfix-rows/100000/enUS").size(), 1u) << c.message;
    EXPECT_EQ(site_.requests(kPost).size(), 2u) << c.message;
  }
}

// Each automatic 503 doubles the wait from 3600 up to a day. One second before the retry time the
// gate still holds, with "1 minute". The final second then reopens it for the next round.
TEST_F(ItemCacheRun, TheBackOffDoublesOverStoppedRunsUpToADay) {
  const ItemCache a = cache("_a_", "enUS", cache_bytes());
  site_.answer_always(kPost, {503, {}, ""});
  for (std::int64_t want : {3600, 7200, 14400, 28800, 57600, 86400, 86400}) {
    const ItemCacheOutcome out = run({a});
    EXPECT_TRUE(out.failed);
    EXPECT_EQ(state_.hotfix_wait, want);
    EXPECT_EQ(state_.hotfix_retry_at, now_ + want);
    now_ += want - 1;
    EXPECT_EQ(run({a}).message, "The site is busy (HTTP 503) (trying again in 1 minute)");
    now_ += 1;
  }
  // A forced run that stops keeps the last wait.
  run({a}, false, true);
  EXPECT_EQ(state_.hotfix_wait, 86400);
  // 503 after 57,600 s: a day unless forced.
  state_.hotfix_wait = 57600;
  state_.hotfix_retry_at.reset();
  // A forced run after 57600 keeps 57600, while the automatic run that follows doubles it, capped
  // at 86400.
  run({a}, false, true);
  EXPECT_EQ(state_.hotfix_wait, 57600);
  state_.hotfix_retry_at.reset();
  run({a});
  EXPECT_EQ(state_.hotfix_wait, 86400);
}

}  // namespace
}  // namespace hotfix

/*
 * Tests how queued batches become upload requests. build_upload_body writes the exact compact
 * JSON. build_requests groups batches by addon, adds ids and drops realms. encode_draft enforces
 * the JSON and gzip limits, splitting drafts or leaving out the Auctionator prices, and
 * prices_left_out_text reports what was left out. split_request and count_kinds are also covered.
 * Request bodies are gzipped, so tests inflate them and compare them with build_upload_body of the
 * same draft. Helpers build batches of an exact compact length, and incompressible noise, so sizes
 * can be placed on a limit to the byte.
 */
#include "upload/requests.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "base/build_info.hpp"
#include "json/json_io.hpp"
#include "support/noise.hpp"
#include "upload/digest.hpp"

namespace upload {
namespace {

// A parse failure is recorded as a test failure and gives a default value, so the test can go on.
json::JsonValue parse(std::string_view text) {
  auto v = json::read_json(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::JsonValue();
}

// A batch whose compact JSON is exactly `len` bytes (len >= 9): {"p":"xxx..."}.
json::JsonValue batch_of_length(std::size_t len, char fill = 'x') {
  // The wrapper {"p":""} is 8 bytes, so len 9 gives one fill character and len 3,000,000 gives
  // 2,999,992.
  return json::JsonValue::object({{"p", json::JsonValue(std::string(len - 8, fill))}});
}

using testing_support::noise;

std::string inflate(const std::string& gz) {
  // Inflated output is capped at 64 MiB (64 << 20 bytes), and a failure gives an empty string
  // after recording an error.
  auto r = gunzip_bytes(gz, 64u << 20);
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : std::string();
}

// Keys are sorted by bytes at both levels, so the batch's added "id" lands after "a" and "b". The
// é stays raw UTF-8, while the addon's quotes are escaped.
TEST(UploadBody, HasItsKeysInByteOrderAndCompact) {
  const json::JsonValue batch = parse(R"({"b":[1,2.5],"a":"\u00e9"})");
  // In field order, a draft holds the addon, the ids, pointers to the batches and the optional
  // Auctionator value.
  RequestDraft draft{"VZ 1.2 \"x\"", {"1-1"}, {&batch}, std::nullopt};
  EXPECT_EQ(
      build_upload_body(draft),
      R"({"addon":"VZ 1.2 \"x\"","batches":[{"a":"é","b":[1,2.5],"id":"1-1"}],"dedirizer":")" +
          std::string(base::kVersion) + R"(","v":1,"via":"dedirizer"})");
  // "auctionator" sorts between "addon" and "batches", and an empty draft still writes
  // "batches":[].
  draft.auctionator = parse(R"({"realm":{"1":2}})");
  draft.batches.clear();
  draft.ids.clear();
  EXPECT_EQ(
      build_upload_body(draft),
      R"({"addon":"VZ 1.2 \"x\"","auctionator":{"realm":{"1":2}},"batches":[],"dedirizer":")" +
          std::string(base::kVersion) + R"(","v":1,"via":"dedirizer"})");
}

// An id is added only when the object has none, so a numeric 5 is kept. A realm survives only
// beside auctions that are not null, [] or {}; false, 0 and "" still count as auctions.
// Non-objects pass through unchanged.
TEST(BuildRequests, AddsTheIdAndDropsTheRealmWithoutAuctions) {
  struct Case {
    const char* batch;
    const char* prepared;
  } cases[] = {
      {R"({"realm":"R"})", R"({"id":"7-1"})"},
      {R"({"id":5,"realm":"R"})", R"({"id":5})"},
      {R"({"auctions":null,"realm":"R"})", R"({"auctions":null,"id":"7-1"})"},
      {R"({"auctions":[],"realm":"R"})", R"({"auctions":[],"id":"7-1"})"},
      {R"({"auctions":{},"realm":"R"})", R"({"auctions":{},"id":"7-1"})"},
      {R"({"auctions":[1],"realm":"R"})", R"({"auctions":[1],"id":"7-1","realm":"R"})"},
      {R"({"auctions":{"a":1},"realm":"R"})", R"({"auctions":{"a":1},"id":"7-1","realm":"R"})"},
      {R"({"auctions":true,"realm":"R"})", R"({"auctions":true,"id":"7-1","realm":"R"})"},
      {R"({"auctions":false,"realm":"R"})", R"({"auctions":false,"id":"7-1","realm":"R"})"},
      {R"({"auctions":0,"realm":"R"})", R"({"auctions":0,"id":"7-1","realm":"R"})"},
      {R"({"auctions":"","realm":"R"})", R"({"auctions":"","id":"7-1","realm":"R"})"},
      {R"([1,2])", R"([1,2])"},
      {R"("text")", R"("text")"},
      {R"({})", R"({"id":"7-1"})"},
      {R"({"a":"x\"y","realm":"R","z":[1.5,-2]})", R"({"a":"x\"y","id":"7-1","z":[1.5,-2]})"},
  };
  for (const auto& c : cases) {
    QueueMap queue{{"7-1", Queued{"A", parse(c.batch)}}};
    RequestSet set = build_requests(queue, std::nullopt);
    ASSERT_EQ(set.requests.size(), 1u) << c.batch;
    const std::string body = inflate(set.requests[0].body);
    EXPECT_EQ(body, std::string(R"({"addon":"A","batches":[)") + c.prepared + R"(],"dedirizer":")" +
                        std::string(base::kVersion) + R"(","v":1,"via":"dedirizer"})")
        << c.batch;
    // json_len is the length of the body before gzip.
    EXPECT_EQ(set.requests[0].json_len, body.size()) << c.batch;
    // site_batch_length gives the prepared batch's compact length without changing the queued
    // batch.
    EXPECT_EQ(site_batch_length("7-1", queue.at("7-1").batch), std::string_view(c.prepared).size())
        << c.batch;
    // The queue itself is never changed.
    EXPECT_EQ(json::write_compact(queue.at("7-1").batch), json::write_compact(parse(c.batch)));
  }
}

// With no batches, no request is made to carry the prices, so they are dropped.
TEST(BuildRequests, EmptyQueueGivesNothingAndDropsTheAuctionatorValue) {
  RequestSet set = build_requests({}, parse(R"({"r":{}})"));
  EXPECT_TRUE(set.requests.empty());
  EXPECT_TRUE(set.too_big.empty());
}

// Requests come out with addon "A" before "B", even though a "B" batch is first in the queue. Ids
// keep queue order within each addon, and only the first request carries the prices.
TEST(BuildRequests, GroupsByAddonAndPutsTheAuctionatorValueOnTheFirstOnly) {
  QueueMap queue{{"1-1", {"B", parse(R"({"id":"1-1"})")}},
                 {"2-1", {"A", parse(R"({"id":"2-1"})")}},
                 {"3-1", {"B", parse(R"({"id":"3-1"})")}},
                 {"4-1", {"A", parse(R"({"id":"4-1"})")}}};
  RequestSet set = build_requests(queue, parse(R"({"realm":[1]})"));
  ASSERT_EQ(set.requests.size(), 2u);
  EXPECT_EQ(set.requests[0].addon, "A");
  EXPECT_EQ(set.requests[0].ids, (std::vector<std::string>{"2-1", "4-1"}));
  EXPECT_TRUE(set.requests[0].auctionator.has_value());
  EXPECT_EQ(set.requests[1].ids, (std::vector<std::string>{"1-1", "3-1"}));
  EXPECT_FALSE(set.requests[1].auctionator.has_value());
  const std::string body = inflate(set.requests[0].body);
  // draft_of rebuilds the draft from a request, so the gzipped body can be compared with a fresh
  // build.
  EXPECT_EQ(body, build_upload_body(draft_of(set.requests[0])));
  EXPECT_EQ(set.requests[0].json_len, body.size());
  EXPECT_NE(body.find("\"auctionator\":{\"realm\":[1]}"), std::string::npos);
}

// Two batches of 3,000,000 bytes make about 6 MB and fit under the 7,934,464-byte JSON limit, but
// three do not, so the third goes alone.
TEST(BuildRequests, CutsDraftsAtTheBudget) {
  QueueMap queue;
  for (const char* id : {"1-1", "1-2", "1-3"}) queue[id] = {"A", batch_of_length(3'000'000)};
  RequestSet set = build_requests(queue, std::nullopt);
  ASSERT_EQ(set.requests.size(), 2u);
  EXPECT_EQ(set.requests[0].ids.size(), 2u);
  EXPECT_EQ(set.requests[1].ids, std::vector<std::string>{"1-3"});
}

// Eleven batches of 3 MB give five requests of two and one of one. A different fill per batch
// makes a body that carries another request's batches fail the comparison.
TEST(BuildRequests, ManyDraftsComeOutInQueueOrderWithTheirOwnBodies) {
  // Enough drafts to be encoded side by side; each request must still hold its own batches.
  QueueMap queue;
  std::vector<std::string> ids;
  for (int i = 0; i < 11; ++i) {
    ids.push_back("1-" + std::to_string(10 + i));
    queue[ids.back()] = {"A", batch_of_length(3'000'000, static_cast<char>('a' + i))};
  }
  RequestSet set = build_requests(queue, parse(R"({"r":1})"));
  ASSERT_EQ(set.requests.size(), 6u);
  std::vector<std::string> sent;
  for (std::size_t k = 0; k < set.requests.size(); ++k) {
    const auto& request = set.requests[k];
    EXPECT_EQ(request.auctionator.has_value(), k == 0) << k;
    EXPECT_EQ(inflate(request.body), build_upload_body(draft_of(request))) << k;
    sent.insert(sent.end(), request.ids.begin(), request.ids.end());
  }
  EXPECT_EQ(sent, ids);
}

// too_big_alone counts the body that encode_draft would write for the batch alone, so the two
// agree at the limit itself, with the site's changes to the batch and an escaped addon text.
TEST(EncodeDraft, JsonLimitIsInclusiveAndTooBigAloneCountsTheSameBody) {
  struct Case {
    const char* name;
    const char* addon;
    // One JsonValue per length lets the size be tuned to the byte.
    std::function<json::JsonValue(std::size_t)> batch;  // one whose text grows with the length
  } cases[] = {
      {"an object that gets its id", "A", [](std::size_t n) { return batch_of_length(n); }},
      {"an object that keeps its own id and loses its realm", "VZ \"2\"\n\u00e9",
       [](std::size_t n) {
         // Here the batch keeps its own id and loses its realm, so the body differs from the
         // batch's own JSON. The addon needs escaping for its quotes, newline and é.
         return json::JsonValue::object({{"id", json::JsonValue(std::int64_t{5})},
                                         {"p", json::JsonValue(std::string(n, 'x'))},
                                         {"realm", json::JsonValue("Nowhere")}});
       }},
      {"a string", "A", [](std::size_t n) { return json::JsonValue(std::string(n, 'x')); }},
  };
  for (const auto& c : cases) {
    // The body around the batch adds a fixed overhead; size the batch so the body hits the limit.
    const json::JsonValue small = c.batch(100);
    // Each shape adds one body byte per unit of n, so the body is overhead + n; n = kMaxJsonBody -
    // overhead then makes the body exactly the limit.
    const std::size_t overhead =
        build_upload_body(RequestDraft{c.addon, {"1-1"}, {&small}, std::nullopt}).size() - 100;
    for (std::size_t extra : {0u, 1u}) {
      SCOPED_TRACE(std::string(c.name) + (extra == 0 ? ", at the limit" : ", one byte over"));
      const json::JsonValue batch = c.batch(kMaxJsonBody - overhead + extra);
      // too_big_alone must give the same verdict as encode_draft at the limit and one byte past
      // it.
      EXPECT_EQ(too_big_alone(c.addon, "1-1", batch), extra == 1);
      RequestSet set = encode_draft(RequestDraft{c.addon, {"1-1"}, {&batch}, std::nullopt});
      EXPECT_EQ(set.requests.size(), extra == 0 ? 1u : 0u);
      EXPECT_EQ(set.too_big.size(), extra == 0 ? 0u : 1u);
      if (extra == 0) {
        ASSERT_EQ(set.requests.size(), 1u);
        // At exactly the limit the request is still made, so the JSON limit is inclusive.
        EXPECT_EQ(set.requests[0].json_len, kMaxJsonBody);
      }
    }
  }
}

// too_big_alone compresses the body encode_draft would for a batch that could be over the gzip
// limit, so the two agree there too.
TEST(EncodeDraft, GzipLimitIsInclusiveAndTooBigAloneAgrees) {
  // One batch of incompressible text (six bits a character), whose gzip body grows by at most a
  // byte per character; search the lengths whose bodies are the limit and one byte more.
  const std::string text = noise(kMaxGzipBody * 3 / 2, 5);
  // Drafts hold pointers to batches, and std::map nodes do not move, so each batch stays valid at
  // a fixed address.
  std::map<std::size_t, json::JsonValue> batches;
  const auto draft_of_length = [&](std::size_t length) {
    json::JsonValue& b = batches[length];
    b = json::JsonValue::object({{"p", json::JsonValue(text.substr(0, length))}});
    return RequestDraft{"A", {"1-1"}, {&b}, std::nullopt};
  };
  std::map<std::size_t, std::size_t> sizes;
  // Sizes are memoized per length, because each lookup builds and gzips a body of about 2.6 MB.
  const auto gzip_size = [&](std::size_t length) {
    auto [it, fresh] = sizes.try_emplace(length, 0);
    if (fresh) it->second = gzip_bytes(build_upload_body(draft_of_length(length))).size();
    return it->second;
  };
  // At six bits a character, gzip is about 3/4 of the length, so the search starts at 4/3 of the
  // limit. Each of three steps adds 4/3 of the remaining gap, or subtracts 4/3 of the overshoot.
  std::size_t fits = kMaxGzipBody * 4 / 3;
  for (int step = 0; step < 3; ++step) {
    const auto size = static_cast<std::int64_t>(gzip_size(fits));
    fits = static_cast<std::size_t>(static_cast<std::int64_t>(fits) +
                                    (static_cast<std::int64_t>(kMaxGzipBody) - size) * 4 / 3);
  }
  while (gzip_size(fits) > kMaxGzipBody) fits -= 8;
  // The loops above step down by 8 until the length fits, then up by 8 until it no longer does, so
  // the answer lies between fits and over.
  std::size_t over = fits + 8;
  while (gzip_size(over) <= kMaxGzipBody) fits = over, over += 8;
  // Bisection leaves fits as the longest length at or under the limit and over as fits + 1.
  while (over - fits > 1) {
    const std::size_t mid = fits + (over - fits) / 2;
    (gzip_size(mid) <= kMaxGzipBody ? fits : over) = mid;
  }
  // Gzip size can skip a byte value, so landing exactly on the limit is asserted, not assumed.
  ASSERT_EQ(gzip_size(fits), kMaxGzipBody) << "no length gives the limit exactly";
  ASSERT_EQ(gzip_size(over), kMaxGzipBody + 1) << "the size jumps past the limit";
  // Keeping the JSON body under its own limit means only the gzip limit decides the second case.
  ASSERT_LT(build_upload_body(draft_of_length(over)).size(), kMaxJsonBody);

  RequestSet at_limit = encode_draft(draft_of_length(fits));
  ASSERT_EQ(at_limit.requests.size(), 1u);
  // The gzip body equal to kMaxGzipBody is accepted, so that limit is inclusive too.
  EXPECT_EQ(at_limit.requests[0].body.size(), kMaxGzipBody);
  RequestSet too_big = encode_draft(draft_of_length(over));
  EXPECT_TRUE(too_big.requests.empty());
  EXPECT_EQ(too_big.too_big, std::vector<std::string>{"1-1"});
  EXPECT_FALSE(too_big_alone("A", "1-1", batches[fits]));
  EXPECT_TRUE(too_big_alone("A", "1-1", batches[over]));
}

TEST(EncodeDraft, TooBigSingleBatchIsTriedOnceMoreWithoutTheAuctionatorValue) {
  const json::JsonValue huge = batch_of_length(kMaxJsonBody + 10);
  RequestDraft draft{"A", {"1-1"}, {&huge}, parse("{}")};
  // The batch is over the limit even without prices, so dropping them cannot help and its id goes
  // to too_big.
  RequestSet set = encode_draft(draft);
  EXPECT_TRUE(set.requests.empty());
  EXPECT_EQ(set.too_big, std::vector<std::string>{"1-1"});

  // A batch that fits alone but not with a large Auctionator value goes out without it.
  const json::JsonValue big_prices =
      json::JsonValue::object({{"r", json::JsonValue(noise(2'700'000, 9))}});
  const json::JsonValue small = parse(R"({"x":1})");
  RequestDraft with_prices{"A", {"1-1"}, {&small}, big_prices};
  // About 2.7 MB of noise gzips to roughly 2 MB, over the 1,983,616-byte gzip limit, so only
  // dropping the prices lets the batch go out.
  set = encode_draft(with_prices);
  ASSERT_EQ(set.requests.size(), 1u);
  EXPECT_FALSE(set.requests[0].auctionator.has_value());
}

// Where a draft drops its prices, what the pass and the report tell of them is measured: the
// prices' own JSON, the body of the prices beside the one batch they were tried with, and the
// gzip of that body when it was the gzip limit that the body went over.
TEST(EncodeDraft, PricesThatFitNoRequestAreMeasuredWhereTheyAreLeftOut) {
  // Wraps the given text as prices of the form {"r": text}.
  const auto prices_of = [](std::string text) {
    return json::JsonValue::object({{"r", json::JsonValue(std::move(text))}});
  };
  const json::JsonValue small = parse(R"({"x":1})");
  const json::JsonValue huge = batch_of_length(kMaxJsonBody + 10);
  const json::JsonValue half = batch_of_length(kMaxJsonBody / 2, 'y');
  struct Case {
    const char* name;
    const json::JsonValue* batch;
    json::JsonValue prices;
    bool by_gzip;  // the body was within the JSON limit, not its gzip
  } cases[] = {
      {"prices over the JSON limit alone", &small, prices_of(std::string(kMaxJsonBody, 'p')),
       false},
      {"prices within it, but not beside the batch", &half,
       prices_of(std::string(kMaxJsonBody * 3 / 4, 'p')), false},
      {"prices whose gzip is too large", &small, prices_of(noise(2'700'000, 9)), true},
      {"a batch over the JSON limit alone", &huge, parse("{}"), false},
  };
  for (const Case& c : cases) {
    const RequestDraft draft{"A", {"1-1"}, {c.batch}, c.prices};
    const std::string body = build_upload_body(draft);
    const RequestSet set = encode_draft(draft);
    ASSERT_TRUE(set.prices_left_out.has_value()) << c.name;
    // prices_json_len is the prices' own compact JSON, while request_json_len is the whole body
    // with the prices beside the one batch.
    EXPECT_EQ(set.prices_left_out->prices_json_len, json::write_compact(c.prices).size()) << c.name;
    EXPECT_EQ(set.prices_left_out->request_json_len, body.size()) << c.name;
    // A gzip length is reported only when the gzip limit was the one exceeded, and nullopt
    // otherwise.
    EXPECT_EQ(set.prices_left_out->request_gzip_len,
              c.by_gzip ? std::optional<std::uint64_t>(gzip_bytes(body).size()) : std::nullopt)
        << c.name;
    // Whatever requests do go out, none of them carries the dropped prices.
    for (const UploadRequest& request : set.requests)
      EXPECT_FALSE(request.auctionator.has_value()) << c.name;
  }

  // Prices that ride along leave nothing to tell, and so does a draft without any.
  const RequestDraft carried{"A", {"1-1"}, {&small}, prices_of("p")};
  // Small prices fit, so nothing is left out and nothing is reported.
  EXPECT_FALSE(encode_draft(carried).prices_left_out.has_value());
  // The batch is too big, but the draft has no prices, so there is nothing to report.
  EXPECT_FALSE(encode_draft({"A", {"1-1"}, {&huge}, std::nullopt}).prices_left_out.has_value());

  // build_requests keeps what the first draft, the one the prices went on, told.
  QueueMap queue;
  for (const char* id : {"1-1", "1-2", "1-3"}) queue[id] = {"A", batch_of_length(3'000'000)};
  const RequestSet set = build_requests(queue, prices_of(std::string(kMaxJsonBody, 'p')));
  ASSERT_EQ(set.requests.size(), 3u);  // the first draft split, looking for room for them
  ASSERT_TRUE(set.prices_left_out.has_value());
  // The report measures the prices beside batch 1-1 alone, the single batch they were last tried
  // with.
  EXPECT_EQ(set.prices_left_out->request_json_len,
            build_upload_body(
                {"A", {"1-1"}, {&queue.at("1-1").batch}, prices_of(std::string(kMaxJsonBody, 'p'))})
                .size());
}

// Sizes are in millions of bytes: two decimals under 10 MB, one under 100 MB, none above.
// 9,996,000 rounds up into the one-decimal form as "10.0". When the prices alone exceed the limit,
// the shorter "is over" form is used. When size and limit would read alike, as 7934465 and 7934464
// both reading 7.93, both are given in bytes.
TEST(PricesLeftOut, SayHowFarOverWhichLimitTheyAre) {
  struct Case {
    PricesLeftOut left_out;
    const char* text;
  } cases[] = {
      {{23'400'000, 23'400'500, std::nullopt},
       "Auctionator prices left out: 23.4 MB is over the request limit of 7.93 MB"},
      {{123'456'789, 123'457'000, std::nullopt},
       "Auctionator prices left out: 123 MB is over the request limit of 7.93 MB"},
      {{9'996'000, 9'996'500, std::nullopt},
       "Auctionator prices left out: 10.0 MB is over the request limit of 7.93 MB"},
      {{7'500'000, 8'500'000, std::nullopt},
       "Auctionator prices left out: 7.50 MB with one batch is 8.50 MB, over the request limit of "
       "7.93 MB"},
      {{420'000, 9'000'000, std::nullopt},
       "Auctionator prices left out: 0.42 MB with one batch is 9.00 MB, over the request limit of "
       "7.93 MB"},
      {{6'000'000, 6'100'000, 2'300'000},
       "Auctionator prices left out: 6.00 MB with one batch is 2.30 MB gzipped, over the request "
       "limit of 1.98 MB gzipped"},
      // Rounded to one text, the size and the limit are given in bytes.
      {{kMaxJsonBody + 1, kMaxJsonBody + 100, std::nullopt},
       "Auctionator prices left out: 7934465 bytes is over the request limit of 7934464 bytes"},
      {{7'000'000, kMaxJsonBody + 500, std::nullopt},
       "Auctionator prices left out: 7.00 MB with one batch is 7934964 bytes, over the request "
       "limit of 7934464 bytes"},
      {{6'000'000, 6'100'000, kMaxGzipBody + 1},
       "Auctionator prices left out: 6.00 MB with one batch is 1983617 bytes gzipped, over the "
       "request limit of 1983616 bytes gzipped"},
  };
  for (const Case& c : cases) EXPECT_EQ(prices_left_out_text(c.left_out), c.text);
}

TEST(EncodeDraft, SplitsDepthFirstWhenTheGzipBodyIsTooLarge) {
  // Five batches of 600,000 bytes at 6 bits a byte: 2.25 MB of gzip is too much, halves of
  // two (0.9 MB) and three (1.35 MB) fit.
  RequestDraft draft{"A", {}, {}, std::nullopt};
  std::vector<json::JsonValue> batches(5);
  for (int i = 0; i < 5; ++i) {
    draft.ids.push_back("1-" + std::to_string(i));
    auto& b = batches[static_cast<std::size_t>(i)];
    b = json::JsonValue::object(
        {{"id", json::JsonValue(draft.ids.back())},
         {"p", json::JsonValue(noise(600'000, static_cast<std::uint32_t>(i)))}});
    draft.batches.push_back(&b);
  }
  // At about 2.25 MB of gzip the whole draft is too big. The first half takes floor(5/2) = 2
  // batches and the second takes 3, and each half fits, so nothing splits further.
  RequestSet set = encode_draft(draft);
  ASSERT_EQ(set.requests.size(), 2u);
  EXPECT_EQ(set.requests[0].ids, (std::vector<std::string>{"1-0", "1-1"}));
  EXPECT_EQ(set.requests[1].ids, (std::vector<std::string>{"1-2", "1-3", "1-4"}));
  for (const auto& r : set.requests) EXPECT_LE(r.body.size(), kMaxGzipBody);
}

TEST(SplitRequest, FirstHalfKeepsTheAuctionatorValue) {
  const json::JsonValue a = 1.0, b = 2.0, c = 3.0;
  RequestDraft draft{"A", {"a", "b", "c"}, {&a, &b, &c}, parse("{}")};
  // With three batches, the first half gets one and the second gets two. Only the first keeps the
  // prices, so they are sent at most once.
  auto [first, second] = split_request(draft);
  EXPECT_EQ(first.ids, std::vector<std::string>{"a"});
  EXPECT_EQ(second.ids, (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(second.batches.size(), 2u);
  EXPECT_TRUE(first.auctionator.has_value());
  EXPECT_FALSE(second.auctionator.has_value());
  EXPECT_EQ(second.addon, "A");
}

TEST(CountKinds, CountsKnownKindsOnly) {
  // Arrays count their elements and objects their keys, while a non-null scalar counts 1. The
  // result has no entry for zone, the empty kills object or the null character, and a non-object
  // gives an empty map.
  KindCounts counts = count_kinds(parse(
      R"({"loot":[1,2,3],"kills":{},"npcs":0,"character":null,"zone":"z","quests":{"a":1,"b":2},"tooltips":"t"})"));
  EXPECT_EQ(counts, (KindCounts{{"loot", 3}, {"npcs", 1}, {"quests", 2}, {"tooltips", 1}}));
  EXPECT_TRUE(count_kinds(parse("[1]")).empty());
}

}  // namespace
}  // namespace upload

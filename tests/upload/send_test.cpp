/*
 * Tests send_queue, which posts queued batches to a fake site and acts on its answer. Each test
 * builds an Engine from EngineEnv aimed at a FakeSite, queues batches and scripts answers by path.
 * It then runs one or more passes and checks the SendOutcome, the queue and state in memory, the
 * requests the site saw, and what load_queue and load_state read back. Answers scripted for one
 * path are served in the order they were given, so a table row's answers spell out the exact
 * sequence of requests a pass must make.
 */
#include "upload/send.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/build_info.hpp"
#include "json/json_io.hpp"
#include "support/engine_env.hpp"
#include "support/fake_site.hpp"
#include "support/faults.hpp"
#include "upload/config.hpp"
#include "upload/queue_file.hpp"
#include "upload/state.hpp"

namespace upload {
namespace {

using testing_support::EngineEnv;
using testing_support::FakeAnswer;
using testing_support::FakeSite;

constexpr const char* kUpload = "/api/addon/upload";
constexpr const char* kRegister = "/api/addon/register";

// Batch ids share one prefix and differ by the number: id(3) is "1700000000-3".
std::string id(int n) { return "1700000000-" + std::to_string(n); }

// Each batch is {"loot":[1,2],"kills":[i]}; the counts checked later come from the array lengths,
// so one batch counts 2 loot and 1 kill.
void queue_batches(Engine& e, int n) {
  for (int i = 1; i <= n; ++i) {
    e.queue[id(i)] =
        Queued{"VZ", *json::read_json(R"({"loot":[1,2],"kills":[)" + std::to_string(i) + "]}")};
  }
}

// The first id goes in without a comma because out is still just "[" (size 1); {1,2} gives
// ["1700000000-1","1700000000-2"] and {} gives [].
std::string ids_json(std::initializer_list<int> ns) {
  std::string out = "[";
  for (int n : ns) out += (out.size() > 1 ? ",\"" : "\"") + id(n) + "\"";
  return out + "]";
}

// A 200 answer naming stored and skipped ids; with no skipped ids it still carries "skipped":[].
FakeAnswer stored(std::initializer_list<int> s, std::initializer_list<int> k = {}) {
  return {200, {}, R"({"stored":)" + ids_json(s) + R"(,"skipped":)" + ids_json(k) + "}"};
}

// A stored list of batches 1 and 2 with no skipped key; cut after 5 bytes it is no longer JSON.
std::string stored_body() { return R"({"stored":[")" + id(1) + R"(",")" + id(2) + R"("]})"; }

const FakeAnswer kToken{200, {}, R"({"token":"new-token","install":"i-1"})"};

// One row of the table: how many batches are queued, whether an old token is set, the answers in
// the order they are served, and the expected outcome, counters and ids left queued.
struct Case {
  const char* name;
  int batches;
  bool has_token;
  std::vector<std::pair<const char*, FakeAnswer>> answers;
  SendNext next;
  std::uint64_t wait;
  std::string message;
  // requests counts upload requests only: the row with a 401, a registration and a second upload
  // expects 2, and a failed registration with no token expects 0.
  std::uint64_t requests, stored, already_there, refused;
  std::vector<int> left_queued;
};

TEST(SendQueue, ActsOnEachAnswerAsTheTableSays) {
  // The last row narrows refusals down: a 422 for all four batches leads to a request for {1,2},
  // which are stored, then {3,4} gets a 422, then {3} alone gets a 422 and is refused, and {4} is
  // stored; that makes 5 requests, 3 stored and 1 refused. Other rows show that 201 counts like
  // 200, that non-string ids are ignored, that an id both stored and skipped counts as stored
  // only, that Retry-After " +120 " reads as 120 seconds, and that a date in it falls back to
  // Backoff.
  const Case cases[] = {
      {"stored and skipped",
       3,
       true,
       {{kUpload, stored({1, 2}, {3})}},
       SendNext::Done,
       0,
       "Sent 2 batches, 1 already there",
       1,
       2,
       1,
       0,
       {}},
      {"one stored, one in both lists, one unanswered",
       3,
       true,
       {{kUpload, stored({1, 2}, {2})}},
       SendNext::Done,
       0,
       "Sent 2 batches",
       1,
       2,
       0,
       0,
       {3}},
      {"single batch stored",
       1,
       true,
       {{kUpload, {201, {}, R"({"stored":[")" + id(1) + R"(",5]})"}}},
       SendNext::Done,
       0,
       "Sent 1 batch",
       1,
       1,
       0,
       0,
       {}},
      {"200 that is not JSON keeps every batch",
       3,
       true,
       {{kUpload, {200, {}, "<html>"}}},
       SendNext::Done,
       0,
       "Sent 0 batches",
       1,
       0,
       0,
       0,
       {1, 2, 3}},
      {"busy with Retry-After",
       2,
       true,
       {{kUpload, {503, {{"Retry-After", " +120 "}}, ""}}},
       SendNext::ServerWait,
       120,
       "The site is busy (HTTP 503); trying again later",
       1,
       0,
       0,
       0,
       {1, 2}},
      {"busy without Retry-After",
       2,
       true,
       {{kUpload, {429, {}, ""}}},
       SendNext::Backoff,
       0,
       "The site is busy (HTTP 429); trying again later",
       1,
       0,
       0,
       0,
       {1, 2}},
      {"busy with a date",
       2,
       true,
       {{kUpload, {500, {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}, ""}}},
       SendNext::Backoff,
       0,
       "The site is busy (HTTP 500); trying again later",
       1,
       0,
       0,
       0,
       {1, 2}},
      {"other status with Retry-After",
       1,
       true,
       {{kUpload, {404, {{"Retry-After", "60"}}, ""}}},
       SendNext::ServerWait,
       60,
       "The site answered HTTP 404; trying again later",
       1,
       0,
       0,
       0,
       {1}},
      {"other status",
       1,
       true,
       {{kUpload, {204, {}, ""}}},
       SendNext::Backoff,
       0,
       "The site answered HTTP 204; trying again later",
       1,
       0,
       0,
       0,
       {1}},
      {"401, registration, then stored",
       2,
       true,
       {{kUpload, {401, {}, ""}}, {kRegister, kToken}, {kUpload, stored({1, 2})}},
       SendNext::Done,
       0,
       "Sent 2 batches",
       2,
       2,
       0,
       0,
       {}},
      {"401 twice",
       2,
       true,
       {{kUpload, {401, {}, ""}}, {kRegister, kToken}, {kUpload, {401, {}, ""}}},
       SendNext::Backoff,
       0,
       "The site refused the token twice",
       2,
       0,
       0,
       0,
       {1, 2}},
      {"401 and registration fails",
       2,
       true,
       {{kUpload, {401, {}, ""}}, {kRegister, {500, {}, ""}}},
       SendNext::Backoff,
       0,
       "The site refused the token, and registering again failed: register: HTTP 500",
       1,
       0,
       0,
       0,
       {1, 2}},
      {"no token: registration first",
       1,
       false,
       {{kRegister, kToken}, {kUpload, stored({1})}},
       SendNext::Done,
       0,
       "Sent 1 batch",
       1,
       1,
       0,
       0,
       {}},
      {"no token and registration fails",
       2,
       false,
       {{kRegister, {404, {}, ""}}},
       SendNext::Backoff,
       0,
       "Couldn't register with the site: register: HTTP 404",
       0,
       0,
       0,
       0,
       {1, 2}},
      {"refusals narrow down to the refused batch",
       4,
       true,
       {{kUpload, {422, {}, "bad"}},
        {kUpload, stored({1, 2})},
        {kUpload, {422, {}, "bad"}},
        {kUpload, {422, {}, "batch 3 is broken"}},
        {kUpload, stored({4})}},
       SendNext::Done,
       0,
       "Sent 3 batches, 1 refused",
       5,
       3,
       0,
       1,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSite site;
    EngineEnv env(site.url());
    Engine e = env.engine();
    // Rows without a token must register before any upload.
    if (c.has_token) e.config.token = "old-token";
    queue_batches(e, c.batches);
    for (const auto& [path, answer] : c.answers) site.answer(path, answer);

    const SendOutcome o = send_queue(e);
    EXPECT_EQ(o.next, c.next);
    // server_wait is only set by the table for ServerWait rows, so it is not checked for the
    // others.
    if (c.next == SendNext::ServerWait) {
      EXPECT_EQ(o.server_wait, c.wait);
    }
    EXPECT_EQ(o.message, c.message);
    EXPECT_EQ(o.requests, c.requests);
    EXPECT_EQ(o.stored, c.stored);
    EXPECT_EQ(o.already_there, c.already_there);
    EXPECT_EQ(o.refused, c.refused);
    // Every scripted answer must have been asked for, so a pass that stops early or skips a retry
    // fails here.
    EXPECT_EQ(site.unused_answers(), 0u);

    std::vector<std::string> expected_left;
    for (int n : c.left_queued) expected_left.push_back(id(n));
    std::vector<std::string> left;
    // The ids come out in the queue's iteration order; the expected lists are ascending and
    // single-digit, so their text order matches.
    for (const auto& [k, v] : e.queue) left.push_back(k);
    EXPECT_EQ(left, expected_left);
    // Whatever happened is on disk: the queue and the state's message.
    EXPECT_EQ(load_queue().value().size(), e.queue.size());
    const State saved = load_state().value();
    EXPECT_EQ(saved.last_message, c.message);
    // uploaded holds stored and already-there ids alike, so "stored and skipped" leaves 2 + 1 = 3
    // entries; batches_sent counts only the stored ones, and last_upload is set once anything was
    // settled.
    EXPECT_EQ(saved.uploaded.size(), c.stored + c.already_there);
    EXPECT_EQ(saved.bad.size(), c.refused);
    EXPECT_EQ(saved.batches_sent, c.stored);
    EXPECT_EQ(saved.last_upload.has_value(), c.stored + c.already_there > 0);
  }
}

// Stored, such a token would fail every later pass (before sending, or with 431 from the site),
// and with no 401 ever coming back the installation would never register again.
TEST(SendQueue, AnUnusableTokenIsAFailedRegistrationAndTheNextPassRegistersAgain) {
  struct TokenCase {
    std::string token;  // as the site hands it out, JSON-escaped
    std::string why;
  } cases[] = {
      {"t\\r\\nX-Evil: 1", "the token holds a character that an HTTP header cannot carry"},
      {std::string(kMaxTokenBytes + 1, 't'), "the token is longer than 4096 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    FakeSite site;
    EngineEnv env(site.url());
    Engine e = env.engine();
    queue_batches(e, 1);
    // Only a registration is scripted, so an upload with the bad token would show up in the check
    // below.
    site.answer(kRegister, {200, {}, R"({"token":")" + c.token + R"(","install":"i-0"})"});

    const SendOutcome first = send_queue(e);
    EXPECT_EQ(first.next, SendNext::Backoff);
    EXPECT_EQ(first.message,
              "Couldn't register with the site: register: unusable answer: " + c.why);
    // The unusable token is kept neither in memory nor in the saved config, so the next pass
    // starts without a token and registers again.
    EXPECT_FALSE(e.config.token.has_value());
    EXPECT_FALSE(e.config.install.has_value());
    EXPECT_FALSE(load_config().value().token.has_value());
    EXPECT_EQ(e.queue.size(), 1u);
    EXPECT_TRUE(site.requests(kUpload).empty());

    site.answer(kRegister, kToken);
    site.answer(kUpload, stored({1}));
    const SendOutcome second = send_queue(e);
    EXPECT_EQ(second.message, "Sent 1 batch");
    // Two registrations in all: the refused one and the one that succeeds.
    EXPECT_EQ(site.requests(kRegister).size(), 2u);
    const auto uploads = site.requests(kUpload);
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].header("Authorization"), "Bearer new-token");
  }
}

TEST(SendQueue, PostsTheGzippedBodyWithTheToken) {
  FakeSite site;
  EngineEnv env(site.url());
  Engine e = env.engine();
  e.config.token = "secret";
  queue_batches(e, 1);
  site.answer(kUpload, stored({1}));
  send_queue(e);
  const auto requests = site.requests(kUpload);
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.header("Authorization"), "Bearer secret");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("Content-Encoding"), "gzip");
  EXPECT_EQ(r.header("User-Agent"), "VoviredaZazodeDedirizer/" + std::string(base::kVersion));
  // The inflated body lists its keys in sorted order, both in the envelope and in the batch, where
  // the id sits beside the batch's own keys.
  EXPECT_EQ(
      r.inflated,
      R"({"addon":"VZ","batches":[{"id":"1700000000-1","kills":[1],"loot":[1,2]}],"dedirizer":")" +
          std::string(base::kVersion) + R"(","v":1,"via":"dedirizer"})");
  // Counts of stored batches go to the totals and the last counts.
  EXPECT_EQ(e.state.totals, (KindCounts{{"kills", 1}, {"loot", 2}}));
  // totals started empty, so after one pass they equal the counts of that pass.
  EXPECT_EQ(e.state.last_counts, e.state.totals);
}

// No memory for the compressor fails the pass as an unreachable site does: nothing goes out
// (an empty body would be refused, and its batches with it), every batch stays queued, and
// the next pass, with memory back, makes the compressor and sends them.
TEST(SendQueue, RunningOutOfMemoryForTheCompressorFailsThePassAndTheNextOneSends) {
  FakeSite site;
  EngineEnv env(site.url());
  Engine e = env.engine();
  e.config.token = "secret";
  queue_batches(e, 2);
  site.answer(kUpload, stored({1, 2}));
  {
    // The guard lasts only for this block, so the second pass has its compressor back.
    testing_support::CompressorFails no_memory(1000);
    const SendOutcome failed = send_queue(e);
    EXPECT_EQ(failed.message, kNoMemoryForPass);
    EXPECT_EQ(failed.next, SendNext::Backoff);
    // Nothing went out, so the site saw no request and no batch was marked bad.
    EXPECT_EQ(failed.requests, 0u);
    EXPECT_EQ(e.queue.size(), 2u);
    EXPECT_EQ(load_queue()->size(), 2u);
    EXPECT_EQ(load_state()->last_message, kNoMemoryForPass);
    EXPECT_TRUE(e.state.bad.empty());
  }
  const SendOutcome sent = send_queue(e);
  EXPECT_EQ(sent.message, "Sent 2 batches");
  EXPECT_TRUE(e.queue.empty());
  const auto requests = site.requests(kUpload);
  ASSERT_EQ(requests.size(), 1u);
  // value_or("") makes a missing inflated body fail the comparison instead of throwing.
  EXPECT_EQ(requests[0].inflated.value_or("").substr(0, 26), R"({"addon":"VZ","batches":[{)");
}

TEST(SendQueue, EmptyQueueSendsNothingAndRecordsNothing) {
  FakeSite site;
  EngineEnv env(site.url());
  Engine e = env.engine();
  const SendOutcome o = send_queue(e);
  EXPECT_EQ(o.next, SendNext::Done);
  // An empty queue is not a pass worth recording: last_message stays unset.
  EXPECT_EQ(o.message, "Nothing new to send");
  EXPECT_EQ(o.requests, 0u);
  EXPECT_TRUE(site.requests().empty());
  EXPECT_FALSE(e.state.last_message.has_value());
}

TEST(SendQueue, TooBigBatchesAreRefusedWithoutAnyRequest) {
  FakeSite site;
  EngineEnv env(site.url());
  Engine e = env.engine();
  for (int i = 1; i <= 3; ++i) {
    // Each batch holds 8,000,000 characters and is refused with 413 before any request, with its
    // file written under rejected/ in the data folder.
    const json::JsonValue b =
        json::JsonValue::object({{"p", json::JsonValue(std::string(8'000'000, 'x'))}});
    e.queue[id(i)] = Queued{"VZ", b};
  }
  const SendOutcome o = send_queue(e);
  EXPECT_EQ(o.message, "Sent 0 batches, 3 refused");
  // Nothing is left to retry, so the pass ends as Done even though every batch was refused.
  EXPECT_EQ(o.next, SendNext::Done);
  EXPECT_TRUE(site.requests().empty());
  ASSERT_EQ(e.state.bad.size(), 3u);
  EXPECT_EQ(e.state.bad.at(id(1)).status, 413);
  EXPECT_EQ(e.state.bad.at(id(1)).message, "too big to send");
  EXPECT_TRUE(std::filesystem::exists(env.qn_home() / "rejected" / (id(2) + ".json")));
  EXPECT_TRUE(e.queue.empty());
}

TEST(SendQueue, RefusalOfOneBatchKeepsTheFirst300Characters) {
  FakeSite site;
  EngineEnv env(site.url());
  Engine e = env.engine();
  e.config.token = "t";
  queue_batches(e, 1);
  std::string body;
  // 400 two-byte UTF-8 characters make 800 bytes; the kept message is the first 600 bytes, which
  // is 300 whole characters, so the cut is counted in characters.
  for (int i = 0; i < 400; ++i) body += "\xc3\xa9";
  site.answer(kUpload, {400, {}, body});
  send_queue(e);
  ASSERT_EQ(e.state.bad.size(), 1u);
  EXPECT_EQ(e.state.bad.at(id(1)).status, 400);
  EXPECT_EQ(e.state.bad.at(id(1)).message, body.substr(0, 600));
}

TEST(SendQueue, UnreachableSiteKeepsEverythingQueued) {
  // Nothing is expected to answer on port 1 of the loopback address, so the connection fails; the
  // attempt still counts as one request.
  EngineEnv env("http://127.0.0.1:1");
  Engine e = env.engine();
  e.config.token = "t";
  queue_batches(e, 2);
  const SendOutcome o = send_queue(e);
  EXPECT_EQ(o.next, SendNext::Backoff);
  // rfind with position 0 is a starts-with test on the message.
  EXPECT_EQ(o.message.rfind("The site can't be reached: ", 0), 0u) << o.message;
  EXPECT_EQ(o.requests, 1u);
  EXPECT_EQ(e.queue.size(), 2u);
  EXPECT_EQ(load_state().value().last_message, o.message);
}

// Whatever goes wrong on the wire, every batch the site did not settle stays queued on disk.
TEST(SendQueue, SiteFaultsNeverLoseABatch) {
  struct Fault {
    const char* name;
    std::vector<FakeAnswer> answers;
    const char* message_start;
    // The client's time-out; only the stall row shortens it, to 1000 ms against a 3000 ms delay.
    std::chrono::milliseconds timeout = std::chrono::seconds(60);
  } faults[] = {
      {"stall past the time-out",
       {{200, {}, "{}", std::chrono::milliseconds(3000)}},
       "The site can't be reached: ",
       std::chrono::milliseconds(1000)},
      {"reset", {{200, {}, "", {}, true}, {200, {}, "", {}, true}}, "The site can't be reached: "},
      {"body cut off", {{200, {}, stored_body(), {}, false, 5}}, "Sent 0 batches"},
      {"huge body", {{200, {}, std::string(100u << 20, ' ')}}, "Sent 0 batches"},
      {"401 forever", {{401, {}, ""}, {401, {}, ""}}, "The site refused the token twice"},
  };
  for (const auto& f : faults) {
    SCOPED_TRACE(f.name);
    FakeSite site;
    EngineEnv env(site.url());
    Engine e = env.engine();
    // The client is replaced by one made with the row's time-out and the usual user agent.
    e.client = std::move(HttpClient::create(user_agent(), f.timeout)).value();
    e.config.token = "t";
    queue_batches(e, 2);
    for (const auto& a : f.answers) site.answer(kUpload, a);
    // The registration answer is used only by the 401 row.
    site.answer("/api/addon/register", kToken);
    const SendOutcome o = send_queue(e);
    EXPECT_EQ(o.message.rfind(f.message_start, 0), 0u) << o.message;
    EXPECT_EQ(load_queue().value().size(), 2u);
    EXPECT_EQ(load_state().value().last_message, o.message);
  }
}

// An engine whose one account has Auctionator prices for one realm and item.
Engine engine_with_prices(EngineEnv& env) {
  // The Lua table's h entry maps "100" to 5, which the upload carries as the pair [100,5] under
  // realm R and item i.
  env.add_flavor("_retail_");
  const auto sv = env.add_saved_variables("_retail_", "ACC", "VoviredaZazodeDB = {}\n");
  testing_support::write_file(
      sv.parent_path() / "Auctionator.lua",
      "AUCTIONATOR_PRICE_DATABASE = { [\"R\"] = { [\"i\"] = { h = { [\"100\"] = 5 } } } }\n");
  Engine e = env.engine();
  e.config.auctionator = true;
  e.config.token = "t";
  return e;
}

TEST(SendQueue, SendsAuctionatorPricesOnceUntilTheyChange) {
  FakeSite site;
  EngineEnv env(site.url());
  Engine e = engine_with_prices(env);
  queue_batches(e, 1);
  site.answer(kUpload, stored({1}));
  EXPECT_EQ(send_queue(e).message, "Sent 1 batch");
  auto first = site.requests(kUpload);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_NE(first[0].inflated->find(R"("auctionator":{"R":{"i":[[100,5]]}})"), std::string::npos);
  ASSERT_TRUE(e.state.auctionator_sent.has_value());
  // The prices count as one under "auctionator" in both the totals and the last counts.
  EXPECT_EQ(e.state.totals.at("auctionator"), 1u);
  EXPECT_EQ(e.state.last_counts.at("auctionator"), 1u);

  // Same prices: the next batch goes out without them.
  site.clear_requests();
  // An empty batch, so the second body can only hold "auctionator" if the prices were sent again.
  e.queue[id(2)] = Queued{"VZ", *json::read_json("{}")};
  site.answer(kUpload, stored({2}));
  send_queue(e);
  auto second = site.requests(kUpload);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].inflated->find("auctionator"), std::string::npos);
}

TEST(SendQueue, RefusedPricesAreDroppedAndTheBatchesSentAgain) {
  FakeSite site;
  EngineEnv env(site.url());
  Engine e = engine_with_prices(env);
  queue_batches(e, 2);
  // The 413 answers the request carrying prices; the pass drops them and sends the same two
  // batches again without them.
  site.answer(kUpload, {413, {}, "too large"});
  site.answer(kUpload, stored({1, 2}));
  const SendOutcome o = send_queue(e);
  EXPECT_EQ(o.message, "Sent 2 batches");
  EXPECT_EQ(o.requests, 2u);
  const auto requests = site.requests(kUpload);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].inflated->find("auctionator"), std::string::npos);
  EXPECT_EQ(requests[1].inflated->find("auctionator"), std::string::npos);
  // The sent-prices record is set and no count is added, even though the prices never reached the
  // site.
  EXPECT_TRUE(e.state.auctionator_sent.has_value());
  EXPECT_FALSE(e.state.totals.contains("auctionator"));
}

TEST(AnswerIdList, TakesStringElementsOfTheArrayOnly) {
  auto v = json::read_json(R"({"stored":["b","a",1,null,"a"],"skipped":"a"})");
  // Only string elements are kept, in a set, so the duplicate "a" collapses; a key that is not an
  // array, a missing key and a null value all give an empty set.
  EXPECT_EQ(answer_id_list(*v, "stored"), (std::set<std::string>{"a", "b"}));
  EXPECT_TRUE(answer_id_list(*v, "skipped").empty());
  EXPECT_TRUE(answer_id_list(*v, "none").empty());
  EXPECT_TRUE(answer_id_list(json::JsonValue(), "stored").empty());
}

}  // namespace
}  // namespace upload

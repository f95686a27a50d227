// Upload requests: turns the session queue (and the Auctionator value that may ride along)
// into gzipped bodies within the site's limits, and counts batches by data kind.
// Pure computation on values in memory; runs on the engine's thread.
//
// Drafts and requests point at the batches in the queue instead of copying them (a queue may
// hold 64 MiB of batches): the queue must outlive them and keep those entries while they are
// used. The site's form of a batch (its id added, a realm without auctions left out) is made
// only while a body is written.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json_value.hpp"
#include "upload/queue_file.hpp"
#include "upload/state.hpp"

namespace upload {

// The largest uncompressed body the site takes, and the batch budget of one draft.
inline constexpr std::uint64_t kMaxJsonBody = 7'934'464;
// The largest gzip body the site takes.
inline constexpr std::uint64_t kMaxGzipBody = 1'983'616;

inline constexpr std::array<std::string_view, 11> data_kinds = {
    "loot",   "kills",    "npcs",     "vendors",   "trainers",   "quests",
    "givers", "auctions", "tooltips", "character", "auctionator"};

struct RequestDraft {
  std::string addon;
  std::vector<std::string> ids;
  std::vector<const json::JsonValue*> batches;  // same order and length as ids; never null
  std::optional<json::JsonValue> auctionator;
};

struct UploadRequest {
  std::string addon;
  std::vector<std::string> ids;
  std::vector<const json::JsonValue*> batches;  // as the draft's
  std::optional<json::JsonValue> auctionator;
  std::string body;  // the gzip member of the JSON body
  std::uint64_t json_len = 0;
};

// Why the Auctionator value rides in no request: beside the one batch it was tried with (the
// first of the first draft), the request was over a limit. Lengths in bytes.
struct PricesLeftOut {
  std::uint64_t prices_json_len = 0;   // the value's compact JSON
  std::uint64_t request_json_len = 0;  // the JSON body of the prices and that batch
  // Set when that body was within kMaxJsonBody and its gzip member was not.
  std::optional<std::uint64_t> request_gzip_len;
  friend bool operator==(const PricesLeftOut&, const PricesLeftOut&) = default;
};

struct RequestSet {
  std::vector<UploadRequest> requests;  // in sending order
  std::vector<std::string> too_big;     // ids that cannot be sent even alone
  // Set when a draft had the Auctionator value and had to drop it.
  std::optional<PricesLeftOut> prices_left_out;
};

RequestSet build_requests(const QueueMap& queue, std::optional<json::JsonValue> auctionator);

// Encodes one draft, splitting depth first (first half before second) while it is too big.
RequestSet encode_draft(RequestDraft draft);

// First half [0, n/2) keeps the Auctionator value; the second half gets none.
std::pair<RequestDraft, RequestDraft> split_request(RequestDraft draft);

// The compact JSON upload body of a draft.
std::string build_upload_body(const RequestDraft& draft);

// The length of a queued batch as the site wants it (an object gets "id", the queue id, unless
// it has one, and loses "realm" unless its "auctions" is a non-empty container or a scalar
// other than null), counted without writing it.
std::uint64_t site_batch_length(std::string_view id, json::JsonView batch);

// Whether a batch cannot be sent even alone, by the limits encode_draft applies: the JSON body
// of a request of this batch only, without Auctionator prices, is longer than kMaxJsonBody, or
// its gzip member longer than kMaxGzipBody. Only a body that could compress to more than
// kMaxGzipBody is written and compressed; any other is judged by its length, counted.
bool too_big_alone(std::string_view addon, std::string_view id, json::JsonView batch);

KindCounts count_kinds(json::JsonView batch);

// What the user is told of prices that no request carries, their size against the limit:
// "Auctionator prices left out: 23.4 MB is over the request limit of 7.93 MB". Sizes are in
// decimal megabytes, or in bytes where the two would read the same.
std::string prices_left_out_text(const PricesLeftOut& left_out);

// The draft a request was encoded from (for re-encoding after a refusal).
RequestDraft draft_of(const UploadRequest& request);

}  // namespace upload

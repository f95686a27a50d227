#include "upload/requests.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "base/build_info.hpp"
#include "base/parallel.hpp"
#include "json/json_io.hpp"
#include "upload/digest.hpp"

namespace upload {
namespace {

// Threads that encode drafts at once, the calling one included.
constexpr unsigned kMaxEncodeThreads = 4;

bool is_empty_container(json::JsonView v) {
  return (v.is_array() && v.empty()) || (v.is_object() && v.empty());
}

bool keeps_realm(json::JsonView batch) {
  const json::JsonView auctions = batch.find("auctions");
  return auctions && !auctions->is_null() && !is_empty_container(auctions);
}

void append_id_member(std::string& out, std::string_view id) {
  out.append("\"id\":");
  json::append_quoted(out, id);
}

// Appends a queued batch as the site wants it: an object gets "id" (the queue id) unless it
// has one, and loses "realm" unless its "auctions" is a non-empty container or a scalar
// other than null.
void append_site_batch(std::string& out, std::string_view id, json::JsonView batch) {
  if (!batch.is_object()) {
    json::append_compact(out, batch);
    return;
  }
  const bool add_id = !batch.find("id");
  const bool keep_realm = keeps_realm(batch);
  bool first = true;
  bool id_written = !add_id;
  const auto separate = [&] {
    if (!first) out.push_back(',');
    first = false;
  };
  out.push_back('{');
  // Members are in byte order, and so must the added "id" be.
  for (const auto& [key, value] : batch.members()) {
    if (!id_written && key > std::string_view("id")) {
      separate();
      append_id_member(out, id);
      id_written = true;
    }
    if (key == "realm" && !keep_realm) continue;
    separate();
    json::append_quoted(out, key);
    out.push_back(':');
    json::append_compact(out, value);
  }
  if (!id_written) {
    separate();
    append_id_member(out, id);
  }
  out.push_back('}');
}

// A draft's JSON body and where each batch's text stands in it. The halves of a draft that was
// too big are cut from these texts rather than written from the trees again: most large
// drafts are split once, by the gzip limit.
struct WrittenBody {
  std::string json;
  std::vector<std::size_t> starts;  // of each batch's text, in draft order
  std::vector<std::size_t> ends;
};

// Keys in byte order: addon, auctionator, batches, dedirizer, v, via.
void append_body_head(std::string& out, std::string_view addon,
                      const std::optional<json::JsonValue>& auctionator) {
  out.append("{\"addon\":");
  json::append_quoted(out, addon);
  if (auctionator) {
    out.append(",\"auctionator\":");
    json::append_compact(out, *auctionator);
  }
  out.append(",\"batches\":[");
}

void append_body_head(std::string& out, const RequestDraft& draft) {
  append_body_head(out, draft.addon, draft.auctionator);
}

void append_body_tail(std::string& out) {
  out.append("],\"dedirizer\":");
  json::append_quoted(out, base::kVersion);
  out.append(",\"v\":1,\"via\":\"dedirizer\"}");
}

WrittenBody write_body(const RequestDraft& draft) {
  WrittenBody body;
  body.json.reserve(128);
  append_body_head(body.json, draft);
  for (std::size_t i = 0; i < draft.batches.size(); ++i) {
    if (i > 0) body.json.push_back(',');
    body.starts.push_back(body.json.size());
    append_site_batch(body.json, draft.ids[i], *draft.batches[i]);
    body.ends.push_back(body.json.size());
  }
  append_body_tail(body.json);
  return body;
}

// The body of `draft`, whose batches are those of `parent` from `first` on, cut from the
// parent's text: the same bytes write_body would give.
WrittenBody cut_body(const RequestDraft& draft, const WrittenBody& parent, std::size_t first) {
  const std::size_t count = draft.batches.size();
  if (count == 0) return write_body(draft);
  WrittenBody body;
  const std::size_t from = parent.starts[first];
  const std::size_t to = parent.ends[first + count - 1];
  body.json.reserve(parent.starts[0] + (to - from) + 64);
  append_body_head(body.json, draft);
  const std::size_t shift = body.json.size();
  body.json.append(parent.json, from, to - from);
  body.starts.reserve(count);
  body.ends.reserve(count);
  for (std::size_t k = 0; k < count; ++k) {
    body.starts.push_back(parent.starts[first + k] - from + shift);
    body.ends.push_back(parent.ends[first + k] - from + shift);
  }
  append_body_tail(body.json);
  return body;
}

UploadRequest to_request(RequestDraft draft, std::string body, std::uint64_t json_len) {
  return UploadRequest{std::move(draft.addon),       std::move(draft.ids), std::move(draft.batches),
                       std::move(draft.auctionator), std::move(body),      json_len};
}

}  // namespace

std::string build_upload_body(const RequestDraft& draft) { return write_body(draft).json; }

std::uint64_t site_batch_length(std::string_view id, json::JsonView batch) {
  if (!batch.is_object()) return json::compact_length(batch);
  const bool keep_realm = keeps_realm(batch);
  std::uint64_t length = 2;  // braces
  std::uint64_t members = 0;
  std::string scratch;
  for (const auto& [key, value] : batch.members()) {
    if (key == "realm" && !keep_realm) continue;
    scratch.clear();
    json::append_quoted(scratch, key);
    length += scratch.size() + 1 + json::compact_length(value);
    ++members;
  }
  if (!batch.find("id")) {
    scratch.clear();
    append_id_member(scratch, id);
    length += scratch.size();
    ++members;
  }
  return length + (members > 0 ? members - 1 : 0);  // commas
}

namespace {

// The JSON body of a request of this batch alone, without Auctionator prices, around the batch.
std::string lone_frame(std::string_view addon) {
  std::string frame;
  append_body_head(frame, addon, std::nullopt);
  append_body_tail(frame);
  return frame;
}

// At least the length of that body, from the batch's size alone: the site form is the batch's
// compact form at most with the id member and its comma added.
std::uint64_t lone_body_bound(std::size_t frame, std::string_view id, json::JsonView batch) {
  std::string id_member;
  append_id_member(id_member, id);
  return frame + id_member.size() + 1 + json::compact_length_bound(batch);
}

// Whether the JSON body of a request of this batch alone is over kMaxJsonBody, counted
// without writing the batch. Nearly every batch is far below it, which its size alone shows.
bool over_json_limit_alone(std::string_view addon, std::string_view id, json::JsonView batch) {
  const std::string frame = lone_frame(addon);
  if (lone_body_bound(frame.size(), id, batch) <= kMaxJsonBody) return false;
  return frame.size() + site_batch_length(id, batch) > kMaxJsonBody;
}

// What a one-batch draft whose Auctionator value did not fit beside its batch tells of it:
// `body` is its JSON body when it was written (none when the batch alone was over the JSON
// limit), `gz` that body's gzip member when it was compressed (empty otherwise).
PricesLeftOut measure_left_out(const RequestDraft& draft, const WrittenBody* body,
                               const std::string& gz) {
  constexpr std::string_view kPricesMember = ",\"auctionator\":";
  PricesLeftOut left_out;
  left_out.prices_json_len = json::compact_length(*draft.auctionator);
  left_out.request_json_len = body != nullptr
                                  ? body->json.size()
                                  : lone_frame(draft.addon).size() +
                                        site_batch_length(draft.ids[0], *draft.batches[0]) +
                                        kPricesMember.size() + left_out.prices_json_len;
  if (body != nullptr && body->json.size() <= kMaxJsonBody && !gz.empty())
    left_out.request_gzip_len = gz.size();
  return left_out;
}

}  // namespace

bool too_big_alone(std::string_view addon, std::string_view id, json::JsonView batch) {
  // The scan asks this of every batch it finds, nearly all of them far below both limits, so
  // each step is taken only when the cheaper one before it cannot tell: the batch's size, then
  // its body's length counted, and only for a body that could compress to more than the gzip
  // limit, the compressed body itself.
  const std::string frame = lone_frame(addon);
  if (gzip_bound(lone_body_bound(frame.size(), id, batch)) <= kMaxGzipBody) return false;
  const std::uint64_t json_len = frame.size() + site_batch_length(id, batch);
  if (json_len > kMaxJsonBody) return true;
  if (gzip_bound(json_len) <= kMaxGzipBody) return false;
  std::string body;
  body.reserve(static_cast<std::size_t>(json_len));
  append_body_head(body, addon, std::nullopt);
  append_site_batch(body, id, batch);
  append_body_tail(body);
  return gzip_bytes(body).size() > kMaxGzipBody;
}

std::pair<RequestDraft, RequestDraft> split_request(RequestDraft draft) {
  const std::size_t mid = draft.ids.size() / 2;
  const auto at = [mid](auto& v) { return v.begin() + static_cast<std::ptrdiff_t>(mid); };
  RequestDraft second{
      draft.addon,
      {std::make_move_iterator(at(draft.ids)), std::make_move_iterator(draft.ids.end())},
      {std::make_move_iterator(at(draft.batches)), std::make_move_iterator(draft.batches.end())},
      std::nullopt};
  draft.ids.erase(at(draft.ids), draft.ids.end());
  draft.batches.erase(at(draft.batches), draft.batches.end());
  return {std::move(draft), std::move(second)};
}

RequestSet encode_draft(RequestDraft draft) {
  // Beside each draft waiting: a body its batches can be cut from, if any, and where they
  // start in it.
  using Source = std::pair<std::shared_ptr<const WrittenBody>, std::size_t>;
  RequestSet out;
  std::deque<RequestDraft> work;
  std::deque<Source> sources;
  work.push_back(std::move(draft));
  sources.emplace_back(nullptr, 0);
  while (!work.empty()) {
    RequestDraft current = std::move(work.front());
    work.pop_front();
    Source source = std::move(sources.front());
    sources.pop_front();
    // A batch beyond the JSON limit on its own is known to be too big without writing its
    // body.
    bool fits = current.ids.size() != 1 ||
                !over_json_limit_alone(current.addon, current.ids[0], *current.batches[0]);
    std::shared_ptr<const WrittenBody> body;
    if (fits) {
      body = std::make_shared<const WrittenBody>(
          source.first ? cut_body(current, *source.first, source.second) : write_body(current));
      fits = body->json.size() <= kMaxJsonBody;
    }
    source.first.reset();
    std::string gz;
    if (fits) {
      gz = gzip_bytes(body->json);
      fits = gz.size() <= kMaxGzipBody;
    }
    if (fits) {
      const std::size_t json_len = body->json.size();
      out.requests.push_back(to_request(std::move(current), std::move(gz), json_len));
    } else if (current.ids.size() >= 2) {
      const std::size_t half = current.ids.size() / 2;
      auto [first, second] = split_request(std::move(current));
      work.push_front(std::move(second));
      sources.emplace_front(body, half);
      work.push_front(std::move(first));
      sources.emplace_front(body, 0);
    } else if (current.auctionator) {
      out.prices_left_out = measure_left_out(current, body.get(), gz);
      current.auctionator.reset();
      work.push_front(std::move(current));
      sources.emplace_front(body, 0);
    } else {
      for (auto& id : current.ids) out.too_big.push_back(std::move(id));
    }
  }
  return out;
}

RequestSet build_requests(const QueueMap& queue, std::optional<json::JsonValue> auctionator) {
  // Grouped by addon text (byte order); the queue's id order is kept inside each group.
  std::map<std::string_view, std::vector<QueueMap::const_iterator>> groups;
  for (auto it = queue.begin(); it != queue.end(); ++it) groups[it->second.addon].push_back(it);

  // Each batch's length is measured on its own, so a large queue is measured on a few threads.
  std::vector<QueueMap::const_iterator> in_order;
  in_order.reserve(queue.size());
  for (const auto& group : groups)
    in_order.insert(in_order.end(), group.second.begin(), group.second.end());
  std::vector<std::uint64_t> lengths(in_order.size());
  base::parallel_for(in_order.size(), kMaxEncodeThreads, [&](std::size_t k) {
    lengths[k] = site_batch_length(in_order[k]->first, in_order[k]->second.batch);
  });

  std::vector<RequestDraft> drafts;
  std::size_t measured = 0;
  for (const auto& [addon, entries] : groups) {
    RequestDraft draft{std::string(addon), {}, {}, std::nullopt};
    std::uint64_t size = 0;
    for (const auto& entry : entries) {
      const std::uint64_t json_len = lengths[measured++];
      if (!draft.ids.empty() && size + json_len > kMaxJsonBody) {
        drafts.push_back(std::move(draft));
        draft = RequestDraft{std::string(addon), {}, {}, std::nullopt};
        size = 0;
      }
      draft.ids.push_back(entry->first);
      draft.batches.push_back(&entry->second.batch);
      size += json_len + 1;
    }
    if (!draft.ids.empty()) drafts.push_back(std::move(draft));
  }
  if (!drafts.empty() && auctionator) drafts.front().auctionator = std::move(auctionator);

  // Compressing is most of the work and drafts are independent, so a large queue's drafts are
  // encoded on a few threads of their own; the results keep the drafts' order.
  std::vector<RequestSet> parts(drafts.size());
  base::parallel_for(drafts.size(), kMaxEncodeThreads,
                     [&](std::size_t k) { parts[k] = encode_draft(std::move(drafts[k])); });

  RequestSet out;
  for (auto& part : parts) {
    for (auto& request : part.requests) out.requests.push_back(std::move(request));
    for (auto& id : part.too_big) out.too_big.push_back(std::move(id));
    if (part.prices_left_out) out.prices_left_out = part.prices_left_out;
  }
  return out;
}

KindCounts count_kinds(json::JsonView batch) {
  KindCounts counts;
  if (!batch.is_object()) return counts;
  for (std::string_view kind : data_kinds) {
    const json::JsonView value = batch.find(kind);
    if (!value || value->is_null()) continue;
    const std::uint64_t n = value.is_array() || value.is_object() ? value.size() : 1;
    if (n > 0) counts[std::string(kind)] = n;
  }
  return counts;
}

namespace {

// Megabytes of 1,000,000 bytes, to three significant figures: "0.42 MB", "7.93 MB", "23.4 MB",
// "123 MB".
std::string megabytes_text(std::uint64_t bytes) {
  const auto digit = [](std::uint64_t n) { return static_cast<char>('0' + n % 10); };
  if (const std::uint64_t hundredths = (bytes + 5'000) / 10'000; hundredths < 1'000) {
    return std::to_string(hundredths / 100) + '.' + digit(hundredths / 10) + digit(hundredths) +
           " MB";
  }
  if (const std::uint64_t tenths = (bytes + 50'000) / 100'000; tenths < 1'000)
    return std::to_string(tenths / 10) + '.' + digit(tenths) + " MB";
  return std::to_string((bytes + 500'000) / 1'000'000) + " MB";
}

// A size over a limit and the limit, both in megabytes unless that rounds them to one text.
std::pair<std::string, std::string> over_limit_texts(std::uint64_t size, std::uint64_t limit) {
  std::string a = megabytes_text(size);
  std::string b = megabytes_text(limit);
  if (a != b) return {std::move(a), std::move(b)};
  return {std::to_string(size) + " bytes", std::to_string(limit) + " bytes"};
}

}  // namespace

std::string prices_left_out_text(const PricesLeftOut& left_out) {
  std::string why;
  if (left_out.request_gzip_len) {
    const auto [size, limit] = over_limit_texts(*left_out.request_gzip_len, kMaxGzipBody);
    why = megabytes_text(left_out.prices_json_len) + " with one batch is " + size +
          " gzipped, over the request limit of " + limit + " gzipped";
  } else if (left_out.prices_json_len > kMaxJsonBody) {
    const auto [size, limit] = over_limit_texts(left_out.prices_json_len, kMaxJsonBody);
    why = size + " is over the request limit of " + limit;
  } else {
    const auto [size, limit] = over_limit_texts(left_out.request_json_len, kMaxJsonBody);
    why = megabytes_text(left_out.prices_json_len) + " with one batch is " + size +
          ", over the request limit of " + limit;
  }
  return "Auctionator prices left out: " + why;
}

RequestDraft draft_of(const UploadRequest& request) {
  return RequestDraft{request.addon, request.ids, request.batches, request.auctionator};
}

}  // namespace upload

#include "upload/requests.hpp"

#include <deque>
#include <map>
#include <utility>

#include "base/build_info.hpp"
#include "json/json_io.hpp"
#include "upload/digest.hpp"

namespace upload {
namespace {

struct PreparedBatch {
  std::string id;
  json::JsonValue batch;
  std::uint64_t json_len = 0;
};

bool is_empty_container(const json::JsonValue& v) {
  return (v.is_array() && v.as_array().empty()) || (v.is_object() && v.as_object().empty());
}

// The site wants every batch to name its id, and a realm only where there are auctions.
json::JsonValue prepare(const std::string& id, const json::JsonValue& queued) {
  json::JsonValue batch = queued;
  if (!batch.is_object()) return batch;
  if (batch.find("id") == nullptr) batch.set("id", json::JsonValue(id));
  const json::JsonValue* auctions = batch.find("auctions");
  if (auctions == nullptr || auctions->is_null() || is_empty_container(*auctions)) {
    auto& members = batch.as_object();
    std::erase_if(members, [](const json::JsonMember& m) { return m.first == "realm"; });
  }
  return batch;
}

UploadRequest to_request(RequestDraft draft, std::string body, std::uint64_t json_len) {
  return UploadRequest{std::move(draft.addon),       std::move(draft.ids),
                       std::move(draft.batches),     std::move(draft.auctionator),
                       std::move(body),              json_len};
}

}  // namespace

std::string build_upload_body(const RequestDraft& draft) {
  std::string out;
  out.reserve(128);
  // Keys in byte order: addon, auctionator, batches, dedirizer, v, via.
  out.append("{\"addon\":");
  json::append_quoted(out, draft.addon);
  if (draft.auctionator) {
    out.append(",\"auctionator\":");
    json::append_compact(out, *draft.auctionator);
  }
  out.append(",\"batches\":[");
  for (std::size_t i = 0; i < draft.batches.size(); ++i) {
    if (i > 0) out.push_back(',');
    json::append_compact(out, draft.batches[i]);
  }
  out.append("],\"dedirizer\":");
  json::append_quoted(out, base::kVersion);
  out.append(",\"v\":1,\"via\":\"dedirizer\"}");
  return out;
}

std::pair<RequestDraft, RequestDraft> split_request(RequestDraft draft) {
  const std::size_t mid = draft.ids.size() / 2;
  const auto at = [mid](auto& v) { return v.begin() + static_cast<std::ptrdiff_t>(mid); };
  RequestDraft second{draft.addon,
                      {std::make_move_iterator(at(draft.ids)), std::make_move_iterator(draft.ids.end())},
                      {std::make_move_iterator(at(draft.batches)),
                       std::make_move_iterator(draft.batches.end())},
                      std::nullopt};
  draft.ids.erase(at(draft.ids), draft.ids.end());
  draft.batches.erase(at(draft.batches), draft.batches.end());
  return {std::move(draft), std::move(second)};
}

RequestSet encode_draft(RequestDraft draft) {
  RequestSet out;
  std::deque<RequestDraft> work;
  work.push_back(std::move(draft));
  while (!work.empty()) {
    RequestDraft current = std::move(work.front());
    work.pop_front();
    std::string json = build_upload_body(current);
    bool fits = json.size() <= kMaxJsonBody;
    std::string gz;
    if (fits) {
      gz = gzip_bytes(json);
      fits = gz.size() <= kMaxGzipBody;
    }
    if (fits) {
      out.requests.push_back(to_request(std::move(current), std::move(gz), json.size()));
    } else if (current.ids.size() >= 2) {
      auto [first, second] = split_request(std::move(current));
      work.push_front(std::move(second));
      work.push_front(std::move(first));
    } else if (current.auctionator) {
      current.auctionator.reset();
      work.push_front(std::move(current));
    } else {
      for (auto& id : current.ids) out.too_big.push_back(std::move(id));
    }
  }
  return out;
}

RequestSet build_requests(const QueueMap& queue, std::optional<json::JsonValue> auctionator) {
  // Grouped by addon text (byte order); the queue's id order is kept inside each group.
  std::map<std::string, std::vector<PreparedBatch>> groups;
  for (const auto& [id, queued] : queue) {
    PreparedBatch prepared{id, prepare(id, queued.batch), 0};
    prepared.json_len = json::write_compact(prepared.batch).size();
    groups[queued.addon].push_back(std::move(prepared));
  }

  std::vector<RequestDraft> drafts;
  for (auto& [addon, batches] : groups) {
    RequestDraft draft{addon, {}, {}, std::nullopt};
    std::uint64_t size = 0;
    for (auto& prepared : batches) {
      if (!draft.ids.empty() && size + prepared.json_len > kMaxJsonBody) {
        drafts.push_back(std::move(draft));
        draft = RequestDraft{addon, {}, {}, std::nullopt};
        size = 0;
      }
      draft.ids.push_back(std::move(prepared.id));
      draft.batches.push_back(std::move(prepared.batch));
      size += prepared.json_len + 1;
    }
    if (!draft.ids.empty()) drafts.push_back(std::move(draft));
  }
  if (!drafts.empty() && auctionator) drafts.front().auctionator = std::move(auctionator);

  RequestSet out;
  for (auto& draft : drafts) {
    RequestSet part = encode_draft(std::move(draft));
    for (auto& request : part.requests) out.requests.push_back(std::move(request));
    for (auto& id : part.too_big) out.too_big.push_back(std::move(id));
  }
  return out;
}

KindCounts count_kinds(const json::JsonValue& batch) {
  KindCounts counts;
  if (!batch.is_object()) return counts;
  for (std::string_view kind : data_kinds) {
    const json::JsonValue* value = batch.find(kind);
    if (value == nullptr || value->is_null()) continue;
    std::uint64_t n = 1;
    if (value->is_array()) n = value->as_array().size();
    if (value->is_object()) n = value->as_object().size();
    if (n > 0) counts[std::string(kind)] = n;
  }
  return counts;
}

RequestDraft draft_of(const UploadRequest& request) {
  return RequestDraft{request.addon, request.ids, request.batches, request.auctionator};
}

}  // namespace upload

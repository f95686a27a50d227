#include "upload/send.hpp"

#include <deque>
#include <new>
#include <optional>
#include <utility>

#include "base/text.hpp"
#include "game/auctionator.hpp"
#include "json/json_io.hpp"
#include "upload/clock.hpp"
#include "upload/digest.hpp"
#include "upload/register.hpp"
#include "upload/requests.hpp"
#include "upload/uploaded_lua.hpp"

namespace upload {
namespace {

constexpr std::size_t kRefusalChars = 300;

std::uint64_t auctionator_items(json::JsonView value) {
  std::uint64_t n = 0;
  if (!value.is_object()) return n;
  for (const auto& [realm, items] : value.members()) {
    if (items.is_object()) {
      n += items.size();
    } else if (items.is_array()) {
      n += items.size();
    } else if (!items.is_null()) {
      n += 1;
    }
  }
  return n;
}

void add_counts(KindCounts& into, const KindCounts& counts) {
  for (const auto& [kind, n] : counts) into[kind] += n;
}

std::string sent_message(const SendOutcome& o) {
  std::string m = "Sent " + std::to_string(o.stored) + " batch" + (o.stored == 1 ? "" : "es");
  if (o.already_there > 0) m += ", " + std::to_string(o.already_there) + " already there";
  if (o.refused > 0) m += ", " + std::to_string(o.refused) + " refused";
  return m;
}

// Records the end of a pass in State and writes state.json and queue.json.
void finish_round(Engine& engine, const SendOutcome& outcome, const KindCounts& round_counts) {
  if (outcome.stored + outcome.already_there > 0) {
    engine.state.last_upload = unix_now();
    engine.state.last_counts = round_counts;
  }
  engine.state.last_message = outcome.message;
  save_state(engine.state, engine.saves);
  save_queue(engine.queue, engine.saves);
}

// The working state of one pass.
class Pass {
 public:
  explicit Pass(Engine& engine) : e_(engine) {}

  SendOutcome run() {
    try {
      return send();
    } catch (const std::bad_alloc&) {
      // Only noted: the unwinding freed what the pass held, and the end of the pass below
      // allocates. Memory running out there too ends it through the caller's handler, with
      // every file whole.
    }
    // The batches of the requests not answered stay queued, whole; what was answered is in
    // State already.
    stop(kNoMemoryForPass, SendNext::Backoff);
    finish_round(e_, out_, round_counts_);
    return out_;
  }

 private:
  SendOutcome send() {
    std::optional<json::JsonValue> prices =
        game::read_auctionator(e_.config.auctionator, e_.account_files);
    // The batches the scans refused since the last pass are this pass's refusals, as they were
    // when it refused them itself; they alone make a pass worth its message.
    out_.refused = std::exchange(e_.scan_refused, 0);
    if (e_.queue.empty() && out_.refused == 0) {
      out_.message = kNothingNewToSend;
      return out_;
    }
    if (prices) {
      digest_ = sha256_hex(json::write_compact(*prices));
      if (e_.state.auctionator_sent == digest_) prices.reset();
    }
    RequestSet set = build_requests(e_.queue, std::move(prices));
    // Prices that fit no request are dropped from every one, pass after pass while they stay
    // the same; the message says so, or the user would take them for sent.
    if (set.prices_left_out) prices_left_out_ = prices_left_out_text(*set.prices_left_out);
    refuse_too_big(set.too_big, kTooBigStatus);
    url_ = site_url(e_.config) + "/api/addon/upload";
    pending_.assign(std::make_move_iterator(set.requests.begin()),
                    std::make_move_iterator(set.requests.end()));

    while (!pending_.empty() && !stopped_) {
      if (!e_.config.token) {
        auto registered = register_install(e_.config, e_.client, e_.saves);
        if (!registered.ok()) {
          stop("Couldn't register with the site: " + registered.error(), SendNext::Backoff);
          break;
        }
      }
      UploadRequest request = std::move(pending_.front());
      pending_.pop_front();
      ++out_.requests;
      auto answer = read_answer(e_.client.send(http_request(request)));
      if (!answer.ok()) {
        stop("The site can't be reached: " + answer.error(), SendNext::Backoff);
      } else {
        act_on(*answer, std::move(request));
      }
    }
    if (out_.message.empty()) out_.message = sent_message(out_);
    if (!prices_left_out_.empty()) out_.message += "; " + prices_left_out_;
    finish_round(e_, out_, round_counts_);
    return out_;
  }

  HttpRequest http_request(const UploadRequest& request) const {
    HttpRequest r;
    r.method = "POST";
    r.url = url_;
    r.bearer_token = e_.config.token;
    r.headers = {{"Content-Type", "application/json"}, {"Content-Encoding", "gzip"}};
    r.body = request.body;
    return r;
  }

  void stop(std::string message, SendNext next, std::uint64_t wait = 0) {
    out_.message = std::move(message);
    out_.next = next;
    out_.server_wait = wait;
    stopped_ = true;  // pending requests are dropped; their batches stay queued
  }

  void refuse_too_big(const std::vector<std::string>& ids, std::uint16_t status) {
    const std::int64_t now = unix_now();
    for (const auto& id : ids) {
      reject_too_big(e_.state, e_.queue, id, status, now);
      ++out_.refused;
    }
  }

  void push_front(RequestSet set) {
    for (auto it = set.requests.rbegin(); it != set.requests.rend(); ++it)
      pending_.push_front(std::move(*it));
  }

  void save() {
    save_state(e_.state, e_.saves);
    save_queue(e_.queue, e_.saves);
  }

  void act_on(const Answer& answer, UploadRequest request) {
    const std::uint16_t s = answer.status;
    if (s == 200 || s == 201) {
      accept(answer, request);
    } else if (s == 400 || s == 413 || s == 422) {
      refuse(answer, std::move(request));
    } else if (s == 401) {
      token_refused(std::move(request));
    } else {
      const bool busy = s == 429 || (s >= 500 && s <= 599);
      std::string message =
          busy ? "The site is busy (HTTP " + std::to_string(s) + "); trying again later"
               : "The site answered HTTP " + std::to_string(s) + "; trying again later";
      if (answer.retry_after) {
        stop(std::move(message), SendNext::ServerWait, *answer.retry_after);
      } else {
        stop(std::move(message), SendNext::Backoff);
      }
    }
  }

  void accept(const Answer& answer, const UploadRequest& request) {
    auto parsed = json::read_json(answer.body);
    const json::JsonValue body = parsed.ok() ? std::move(parsed).value() : json::JsonValue();
    const std::set<std::string> stored = answer_id_list(body, "stored");
    const std::set<std::string> skipped = answer_id_list(body, "skipped");
    const std::int64_t now = unix_now();
    for (std::size_t i = 0; i < request.ids.size(); ++i) {
      const std::string& id = request.ids[i];
      if (stored.contains(id)) {
        // Counted before the queue lets the batch go: the request only points at it. Recorded
        // before it leaves the queue, so that memory running out leaves it in one of the two.
        const KindCounts counts = count_kinds(*request.batches[i]);
        e_.state.uploaded[id] = now;
        e_.queue.erase(id);
        ++out_.stored;
        ++e_.state.batches_sent;
        add_counts(e_.state.totals, counts);
        add_counts(round_counts_, counts);
      } else if (skipped.contains(id)) {
        e_.state.uploaded[id] = now;
        e_.queue.erase(id);
        ++out_.already_there;
      }
    }
    if (request.auctionator) {
      e_.state.auctionator_sent = digest_;
      const std::uint64_t items = auctionator_items(*request.auctionator);
      e_.state.totals["auctionator"] += items;
      round_counts_["auctionator"] += items;
    }
    save();
  }

  void refuse(const Answer& answer, UploadRequest request) {
    if (request.auctionator) {
      // This price set is not offered again until it changes.
      e_.state.auctionator_sent = digest_;
      RequestDraft draft = draft_of(request);
      draft.auctionator.reset();
      RequestSet set = encode_draft(std::move(draft));
      refuse_too_big(set.too_big, kTooBigStatus);
      push_front(std::move(set));
    } else if (request.ids.size() >= 2) {
      auto [first, second] = split_request(draft_of(request));
      RequestSet a = encode_draft(std::move(first));
      RequestSet b = encode_draft(std::move(second));
      refuse_too_big(a.too_big, answer.status);
      refuse_too_big(b.too_big, answer.status);
      for (auto& r : b.requests) a.requests.push_back(std::move(r));
      push_front(std::move(a));
    } else {
      const std::string text = std::string(base::first_characters(answer.body, kRefusalChars));
      for (const auto& id : request.ids) {
        reject_batch(e_.state, e_.queue, id, answer.status, text);
        ++out_.refused;
      }
      save();
    }
  }

  void token_refused(UploadRequest request) {
    if (reregistered_) {
      stop("The site refused the token twice", SendNext::Backoff);
      return;
    }
    e_.config.token.reset();  // config.json keeps the old token until a registration succeeds
    auto registered = register_install(e_.config, e_.client, e_.saves);
    if (!registered.ok()) {
      stop("The site refused the token, and registering again failed: " + registered.error(),
           SendNext::Backoff);
      return;
    }
    reregistered_ = true;
    pending_.push_front(std::move(request));
  }

  Engine& e_;
  SendOutcome out_;
  std::string digest_;
  std::string prices_left_out_;  // what the message adds when no request carries the prices
  std::string url_;
  std::deque<UploadRequest> pending_;
  KindCounts round_counts_;
  bool reregistered_ = false;
  bool stopped_ = false;
};

}  // namespace

std::set<std::string> answer_id_list(json::JsonView answer, std::string_view key) {
  std::set<std::string> ids;
  const json::JsonView list = answer.find(key);
  if (!list || !list->is_array()) return ids;
  for (const auto& element : list->elements())
    if (element.is_string()) ids.emplace(element.as_string());
  return ids;
}

SendOutcome send_queue(Engine& engine) {
  SendOutcome outcome = Pass(engine).run();
  write_uploaded_lua(engine);
  return outcome;
}

}  // namespace upload

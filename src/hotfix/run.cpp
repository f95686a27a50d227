#include "hotfix/run.hpp"

#include <chrono>
#include <limits>
#include <new>
#include <utility>

#include "base/file_read.hpp"
#include "base/text.hpp"
#include "hotfix/sent_rows.hpp"
#include "json/json_io.hpp"
#include "upload/digest.hpp"
#include "upload/send.hpp"

namespace hotfix {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Stored times and waits come from state.json, which may be edited by hand: every sum,
// difference and doubling saturates, so any value gives what the nearest one that does not
// overflow would give.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? kMax : kMin;
  return sum;
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t difference = 0;
  if (__builtin_sub_overflow(a, b, &difference)) return b < 0 ? kMax : kMin;
  return difference;
}

// A 200 or 201 counts as stored unless its body is an object whose "stored" is false.
bool answer_says_stored(const std::string& body) {
  const auto parsed = json::read_json(body);
  if (!parsed.ok()) return true;
  const json::JsonView stored = parsed->find("stored");
  return !(stored.is_bool() && !stored.as_bool());
}

// One run's working data; dropped when the run ends.
class Run {
 public:
  Run(upload::Config& config, upload::State& state, upload::HttpClient& client, CacheStamps& stamps,
      upload::SaveLog& saves, bool dry_run, bool force, const Clock& now)
      : config_(config),
        state_(state),
        client_(client),
        stamps_(stamps),
        saves_(saves),
        dry_run_(dry_run),
        force_(force),
        now_(now),
        post_url_(upload::site_url(config) + "/api/addon/hotfix") {}

  ItemCacheOutcome run(const std::vector<ItemCache>& caches) {
    for (const ItemCache& cache : caches) {
      // Memory running out says nothing about the cache, nor about the site: the run stops as
      // the upload pass does, and what it settled so far is saved by finish. A dry run has
      // nothing to save, so there it ends the pass as anywhere else in it.
      bool out_of_memory = false;
      try {
        handle(cache);
      } catch (const std::bad_alloc&) {
        if (dry_run_) throw;
        out_of_memory = true;
      }
      if (out_of_memory) stop_ = Stop{upload::kNoMemoryForPass, std::nullopt, true};
      if (stop_) break;  // the caches after a stop are not looked at
    }
    return finish(caches.empty());
  }

 private:
  struct Stop {
    std::string message;
    std::optional<std::uint64_t> site_wait;
    // Memory ran out: no verdict on the site, so the back-off stays as it was, and the message
    // already says that the run tries again.
    bool no_memory = false;
  };

  void handle(const ItemCache& cache) {
    // The stamp; one that cannot be taken never matches later.
    const std::optional<upload::FileStamp> current = upload::file_stamp(cache.path);
    const upload::FileStamp stamp = current.value_or(upload::FileStamp{});
    const auto record_stamp = [&] { stamps_[cache.path] = stamp; };
    if (current) {
      // An unchanged file costs one metadata read; a huge one is never read.
      if (const auto it = stamps_.find(cache.path); it != stamps_.end() && it->second == stamp) {
        ++out_.sent_before;
        return;
      }
      if (stamp.len > kMaxCacheBytes) {
        out_.errors.push_back(cache.label + ": larger than 16 MB");
        record_stamp();
        return;
      }
    }
    // The game may rewrite the file at any time; what was read is what is judged, and a file
    // that grew past the limit meanwhile is not read further.
    auto read = base::read_file_pages(cache.path, kMaxCacheBytes);
    if (!read && read.error() == base::kNoMemoryToRead) throw std::bad_alloc();
    if (!read && read.too_large()) {
      out_.errors.push_back(cache.label + ": larger than 16 MB");
      record_stamp();
      return;
    }
    if (!read) {
      out_.errors.push_back(cache.label + ": " + read.error());
      return;
    }
    const std::string_view bytes(read->data(), read->size());
    // A half-written cache fails here and is read again by the next run.
    const auto build = validate_db_cache(bytes);
    if (!build) {
      out_.errors.push_back(cache.label + ": " + build.error());
      return;
    }
    // The same file as last settled with the site.
    const std::string digest = upload::sha256_hex(bytes);
    if (const auto it = state_.hotfix_sent.find(cache.label);
        it != state_.hotfix_sent.end() && it->second == digest) {
      record_stamp();
      ++out_.sent_before;
      return;
    }
    // Nothing new against the rows sent before.
    const RowMap rows = collect_rows(bytes);
    const std::optional<SentRows> sent = load_sent_rows(cache.label);
    static const RowMap kNoRows;
    const RowMap& usable = sent && sent->build == *build ? sent->rows : kNoRows;
    if (sent && count_new_rows(rows, usable, kNoRows) == 0) {
      record_stamp();
      ++out_.sent_before;
      return;
    }
    // The site has every new row. One GET per (build, locale) and run, unknown lists included.
    const auto key = std::make_pair(*build, cache.locale);
    auto site = site_rows_.find(key);
    if (site == site_rows_.end()) {
      site = site_rows_.emplace(key, fetch_site_rows(client_, config_, *build, cache.locale)).first;
    }
    if (site->second && count_new_rows(rows, usable, *site->second) == 0) {
      if (!dry_run_) {
        settle(cache, digest);
        merge_and_save(cache, *build, rows);
        upload::save_state(state_, saves_);
      }
      record_stamp();
      ++out_.already_on_site;
      return;
    }
    // Without memory to compress it the run stops; the cache is looked at again by the next.
    std::string gz = upload::gzip_bytes(bytes);
    if (gz.size() > kMaxGzipBytes) {
      out_.errors.push_back(cache.label + ": larger than 8 MB gzipped");
      record_stamp();
      return;
    }
    if (dry_run_) {
      out_.would_send.push_back(cache.label + ": " + std::to_string(bytes.size()) + " bytes, " +
                                std::to_string(gz.size()) + " gzipped, sha256 " + digest);
      return;
    }
    // Six hours from the last upload the site stored, not from the last attempt.
    if (!force_ && state_.hotfix_last &&
        saturating_sub(now_(), *state_.hotfix_last) < kSendInterval) {
      ++out_.waiting;
      return;
    }
    post(cache, *build, digest, rows, std::move(gz), record_stamp);
  }

  template <class RecordStamp>
  void post(const ItemCache& cache, std::uint32_t build, const std::string& digest,
            const RowMap& rows, std::string gz, const RecordStamp& record_stamp) {
    for (;;) {
      if (!config_.token) {
        if (auto registered = upload::register_install(config_, client_, saves_); !registered) {
          stop_ = Stop{"Couldn't register with the site: " + registered.error(), std::nullopt};
          upload::save_state(state_, saves_);
          return;
        }
      }
      // The body is kept for a second attempt after a refused token.
      auto answer = post_item_cache(client_, post_url_, *config_.token, cache.locale, digest,
                                    token_renewed_ ? std::move(gz) : gz);
      if (!answer) {
        stop_ = Stop{"The site can't be reached: " + answer.error(), std::nullopt};
      } else if (answer->status == 401 && !token_renewed_) {
        // The token is dropped in memory only; registering again saves the new one.
        config_.token.reset();
        token_renewed_ = true;
        continue;
      } else if (answer->status == 401) {
        stop_ = Stop{"The site refused the token twice", std::nullopt};
      } else if (answer->status == 200 || answer->status == 201) {
        if (answer_says_stored(answer->body)) {
          ++out_.stored;
          state_.hotfix_last = now_();
        } else {
          ++out_.sent_before;
        }
        settle(cache, digest);
        merge_and_save(cache, build, rows);
        record_stamp();
      } else if (answer->status == 400 || answer->status == 413 || answer->status == 422) {
        out_.errors.push_back(cache.label + ": refused (HTTP " + std::to_string(answer->status) +
                              ") " + std::string(base::first_characters(answer->body, 200)));
        settle(cache, digest);
        record_stamp();
      } else if (answer->status == 429 && answer->body.find("quota") != std::string::npos) {
        stop_ = Stop{"The site has taken as many item caches from you as it takes in a day",
                     answer->retry_after};
      } else {
        stop_ = Stop{"The site is busy (HTTP " + std::to_string(answer->status) + ")",
                     answer->retry_after};
      }
      upload::save_state(state_, saves_);
      return;
    }
  }

  void settle(const ItemCache& cache, const std::string& digest) {
    state_.hotfix_sent[cache.label] = digest;
  }

  // The sent-rows file is read again here: another cache with the same file name may have
  // changed it since the count.
  void merge_and_save(const ItemCache& cache, std::uint32_t build, const RowMap& rows) {
    const RowMap merged = merge_sent_rows(build, rows, load_sent_rows(cache.label));
    (void)save_sent_rows(cache.label, build, merged);
  }

  ItemCacheOutcome finish(bool no_caches) {
    std::int64_t wait = 0;
    if (!dry_run_ && !(stop_ && stop_->no_memory)) {
      if (stop_) {
        wait = next_wait(stop_->site_wait, state_.hotfix_wait, force_);
        state_.hotfix_wait = wait;
        state_.hotfix_retry_at = saturating_add(now_(), wait);
      } else {
        state_.hotfix_wait.reset();
        state_.hotfix_retry_at.reset();
      }
    }
    const std::optional<std::string> stop_message =
        stop_ ? std::optional<std::string>(stop_->message) : std::nullopt;
    out_.failed = stop_.has_value();
    out_.no_memory = stop_ && stop_->no_memory;
    out_.message = item_cache_summary(out_, no_caches, stop_message);
    if (!dry_run_) {
      state_.hotfix_message = out_.message;
      upload::save_state(state_, saves_);
      if (stop_ && !stop_->no_memory) out_.message += " (trying again in " + wait_text(wait) + ")";
    }
    return std::move(out_);
  }

  upload::Config& config_;
  upload::State& state_;
  upload::HttpClient& client_;
  CacheStamps& stamps_;
  upload::SaveLog& saves_;
  const bool dry_run_;
  const bool force_;
  const Clock& now_;
  const std::string post_url_;
  std::map<std::pair<std::uint32_t, std::string>, std::optional<RowMap>> site_rows_;
  bool token_renewed_ = false;
  std::optional<Stop> stop_;
  ItemCacheOutcome out_;
};

}  // namespace

ItemCacheOutcome send_item_cache(upload::Engine& engine, bool force) {
  auto caches = find_item_caches(engine.flavors);
  if (!caches) {
    // Which caches there are is unknown: nothing is judged, summed up or saved.
    ItemCacheOutcome unlisted;
    unlisted.failed = true;
    unlisted.message = "Item cache not looked at: " + caches.error();
    unlisted.errors.push_back(caches.error());
    unlisted.listing_error = caches.error();
    return unlisted;
  }
  return run_item_cache(engine.config, engine.state, *caches, engine.client, engine.cache_stamps,
                        engine.saves, engine.dry_run, force);
}

ItemCacheOutcome run_item_cache(upload::Config& config, upload::State& state,
                                const std::vector<ItemCache>& caches, upload::HttpClient& client,
                                CacheStamps& stamps, upload::SaveLog& saves, bool dry_run,
                                bool force, const Clock& now) {
  // The retry gate: after a stopped run, automatic runs only report until the wait is over.
  if (!force && !dry_run && state.hotfix_retry_at) {
    const std::int64_t t = now();
    if (*state.hotfix_retry_at > t) {
      ItemCacheOutcome held;
      held.failed = true;
      held.message = state.hotfix_message.value_or("The site couldn't take it") +
                     " (trying again in " + wait_text(saturating_sub(*state.hotfix_retry_at, t)) +
                     ")";
      return held;
    }
  }
  return Run(config, state, client, stamps, saves, dry_run, force, now).run(caches);
}

base::Result<upload::Answer> post_item_cache(upload::HttpClient& client, std::string_view url,
                                             std::string_view token, std::string_view locale,
                                             std::string_view digest, std::string gz) {
  upload::HttpRequest request;
  request.method = "POST";
  request.url = std::string(url);
  request.timeout = std::chrono::seconds(900);
  request.bearer_token = std::string(token);
  request.headers = {{"Content-Type", "application/octet-stream"},
                     {"Content-Encoding", "gzip"},
                     {"X-QN-Locale", std::string(locale)},
                     {"X-QN-Sha256", std::string(digest)}};
  request.body = std::move(gz);
  return upload::read_answer(client.send(request));
}

std::string wait_text(std::int64_t s) {
  if (s < 2941) {
    const std::int64_t n = std::max<std::int64_t>(1, (s + 59) / 60);
    return std::to_string(n) + (n >= 2 ? " minutes" : " minute");
  }
  if (s < 5401) return "an hour";
  // s / 3600 rounded half down, written so that s near the maximum cannot overflow.
  return std::to_string(s / 3600 + (s % 3600 + 1799) / 3600) + " hours";
}

std::int64_t next_wait(std::optional<std::uint64_t> site_wait, std::optional<std::int64_t> previous,
                       bool force) {
  if (site_wait) {
    return static_cast<std::int64_t>(
        std::clamp<std::uint64_t>(*site_wait, kShortestWait, kLongestWait));
  }
  if (!previous) return kFirstWait;
  if (force) return *previous;
  return std::min(saturating_add(*previous, *previous), kLongestWait);
}

std::string item_cache_summary(const ItemCacheOutcome& outcome, bool no_caches,
                               const std::optional<std::string>& stop) {
  if (stop) return *stop;
  if (no_caches) return "No item cache found yet: it appears once the game has run";
  // A cache that failed is named whatever the others did: beside files sent before, "no new
  // rows" would say that nothing is left to send.
  std::string failed;
  for (const std::string& e : outcome.errors) {
    if (!failed.empty()) failed += "; ";
    failed += e;
  }
  if (outcome.stored > 0) {
    return "Sent the item cache (" + std::to_string(outcome.stored) +
           (outcome.stored == 1 ? " file)" : " files)") +
           (failed.empty() ? "" : "; not sent: " + failed);
  }
  if (!failed.empty()) return "Item cache not sent: " + failed;
  if (outcome.waiting > 0) return "The item cache has new rows: it goes up at most every 6 hours";
  if (outcome.already_on_site > 0)
    return "Other players have sent the item cache's new rows already";
  return "The item cache has no new rows since it was sent";
}

}  // namespace hotfix

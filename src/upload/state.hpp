// The engine's memory between runs besides its queue (queue_file.hpp): State (state.json) and
// the refused-batch files under rejected/. Called from the thread that owns the engine.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "upload/queue_file.hpp"
#include "upload/record_fields.hpp"

namespace upload {

// Counts by data kind name ("loot", "kills", ...); keys in byte order, an uncounted kind absent.
using KindCounts = std::map<std::string, std::uint64_t>;

// One batch the site refused, or that can never be sent.
struct BadBatch {
  std::int64_t at = 0;       // unix seconds of the refusal
  std::uint16_t status = 0;  // HTTP status of the refusal, 413 when too big before any answer
  std::string message;

  bool operator==(const BadBatch&) const = default;
};

struct State {
  std::map<std::string, std::int64_t> uploaded;  // batch id -> time the site settled it
  std::map<std::string, BadBatch> bad;           // batch id -> refusal
  std::optional<std::int64_t> last_upload;
  std::optional<std::string> last_message;
  KindCounts totals;
  KindCounts last_counts;
  std::uint64_t batches_sent = 0;
  std::optional<std::string> auctionator_sent;     // hex SHA-256 of the Auctionator data
  std::map<std::string, std::string> hotfix_sent;  // cache label -> hex SHA-256
  std::optional<std::int64_t> hotfix_last;
  std::optional<std::string> hotfix_message;
  std::optional<std::int64_t> hotfix_retry_at;
  std::optional<std::int64_t> hotfix_wait;

  bool operator==(const State&) const = default;
};

inline constexpr std::string_view kStateFileName = "state.json";
inline constexpr std::string_view kRejectedFolderName = "rejected";

// The record from file bytes; anything invalid gives the whole default record. Running out of
// memory is no verdict on the bytes: it throws std::bad_alloc.
State state_from_json(std::string_view bytes);
// The exact bytes the writer puts into state.json.
std::string state_to_json(const State& state);

// Reads `dir`/state.json: a missing file, one whose content is invalid, or one in a temporary
// folder that is not this user's alone (check_fallback_dir) gives the default record,
// silently. A file that is there but cannot be read (no permission, an I/O error, a folder at
// its name, larger than base::kMaxFileBytes, memory running out while it is read or parsed)
// says nothing about what it holds: the error "{path}: {why}" (record_load_error). The caller
// then has no record, so it cannot save an empty one over the uploaded ids.
base::Result<State> load_state(const std::filesystem::path& dir);
// The same in data_dir().
base::Result<State> load_state();

// Writes `dir`/state.json with write_atomic; not a record whose file would be larger than
// base::kMaxFileBytes, which load_state could not read back.
base::Result<void> save_state(const State& state, const std::filesystem::path& dir);
// The same in data_dir().
base::Result<void> save_state(const State& state);
// save_state in data_dir(), its outcome kept in `log`; whether it succeeded.
bool save_state(const State& state, SaveLog& log);

// True when the id is a key of State.uploaded or State.bad.
bool is_known_batch(const State& state, std::string_view id);

// The refused-batch file name of an id: only ASCII letters, digits, "_" and "-" kept, ".json".
std::string rejected_file_name(std::string_view id);

// Records BadBatch{now, status, message} in state.bad, queued or not, and takes the id out of
// the queue (writing its entry to `dir`/rejected/<name> first, with write_rejected_file, which
// holds that folder to its cap; the write's result ignored). Saves neither state.json nor
// queue.json. The queue changes last: memory running out (std::bad_alloc) anywhere in here
// leaves the batch queued as it was, or refused.
void reject_batch(State& state, QueueMap& queue, const std::string& id, std::uint16_t status,
                  std::string_view message, const std::filesystem::path& dir, std::int64_t now);
// The same in data_dir() at unix_now().
void reject_batch(State& state, QueueMap& queue, const std::string& id, std::uint16_t status,
                  std::string_view message);

// How a batch that no request can carry is refused: its status is kTooBigStatus when it was
// too big before any answer, else the status of the answer that refused the request it was in.
inline constexpr std::uint16_t kTooBigStatus = 413;
inline constexpr std::string_view kTooBigMessage = "too big to send";

// reject_batch in data_dir() with kTooBigMessage.
void reject_too_big(State& state, QueueMap& queue, const std::string& id, std::uint16_t status,
                    std::int64_t now);

}  // namespace upload

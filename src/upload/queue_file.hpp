// The session queue, the batches waiting to be sent, and queue.json that keeps it between runs:
// its records, its reader (which streams the file) and its writer (which streams to it).
// Called from the thread that owns the engine.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "json/json_value.hpp"
#include "upload/record_fields.hpp"

namespace upload {

// One batch waiting to be sent.
struct Queued {
  std::string addon;      // the saved-variables table's addon text, "" when it had none
  json::JsonValue batch;  // keys sorted (as JsonValue objects always are outside the readers)

  bool operator==(const Queued&) const = default;
};

// Batch id -> queued batch, ids in byte order. The engine keeps this map as its `queue`.
using QueueMap = std::map<std::string, Queued>;

inline constexpr std::string_view kQueueFileName = "queue.json";

// The queue from file bytes; anything invalid gives an empty queue. The two outer objects are
// walked here and each entry is read on its own, so the verdict is that of a reading of the
// whole document but for the JSON reader's limits, which apply to each entry (and to each
// value under a key the record does not know) instead of to the file: nesting is counted from
// the entry, so a batch nested 1,022 or 1,023 levels deep is taken where the whole document is
// too deep, and a file too large for one tree is taken when each entry fits one. Running out
// of memory is no verdict on the bytes: it throws std::bad_alloc.
QueueMap queue_from_json(std::string_view bytes);
// The exact bytes the writer puts into queue.json.
std::string queue_to_json(const QueueMap& queue);
// The exact bytes of one entry written on its own: the file of a refused batch.
std::string queued_to_json(const Queued& queued);
// The bytes that the entry of `id` adds to queue.json beside other entries (its key, its addon
// text and its batch as written, and the comma before it), counted without writing them.
std::uint64_t queue_entry_length(std::string_view id, const Queued& queued);

// Reads `dir`/queue.json, as queue_from_json does but from the file in pieces: a missing file,
// one whose content is invalid, or one in a temporary folder that is not this user's alone
// (check_fallback_dir) gives an empty queue, silently. A file that is there but cannot be read,
// at the open or midway (no permission, an I/O error, a folder at its name, larger than
// base::kMaxFileBytes, memory running out while it is read or parsed), says nothing about the
// batches it holds: the error "{path}: {why}" (record_load_error). The caller then has no
// queue, so it cannot save an empty one over the queued batches.
base::Result<QueueMap> load_queue(const std::filesystem::path& dir);
// The same in data_dir().
base::Result<QueueMap> load_queue();

// Writes `dir`/queue.json with an AtomicWriter, a piece at a time; not a queue whose file would
// be larger than base::kMaxFileBytes, which load_queue could not read back (the file stays as
// it was).
base::Result<void> save_queue(const QueueMap& queue, const std::filesystem::path& dir);
// The same in data_dir().
base::Result<void> save_queue(const QueueMap& queue);
// save_queue in data_dir(), its outcome kept in `log`; whether it succeeded.
bool save_queue(const QueueMap& queue, SaveLog& log);

}  // namespace upload

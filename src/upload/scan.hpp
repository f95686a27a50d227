// The saved-variables scan: reads every account's VoviredaZazode.lua that changed since the last
// scan, queues the batches that were neither uploaded nor refused, keeps the per-file snapshots
// and holds the queue under its size cap. Runs on the thread that owns the engine.
#pragma once

#include <cstdint>
#include <string_view>

#include "json/json_value.hpp"
#include "upload/engine.hpp"
#include "upload/queue_file.hpp"
#include "upload/state.hpp"

namespace upload {

// The most the queue's entries may take in queue.json, summed over all of them: 64 MiB. Each
// entry counts as written there (pretty, with its addon text, which every batch of a file
// carries), so queue.json stays within the cap and far below the limit it is read with.
inline constexpr std::uint64_t kQueueCap = 67'108'864;

// The saved-variables table the addon writes.
inline constexpr std::string_view kSavedVariablesTable = "VoviredaZazodeDB";

// The time of a batch id: the text before its first "-" (the whole id without one) as a signed
// 64-bit decimal, a leading "+" allowed; `now` when that text is empty, not all digits after
// the sign, or out of range.
std::int64_t batch_time(std::string_view id, std::int64_t now);

// Drops the queue's oldest batches (by batch time, then id in byte order) while the sum of
// queue_entry_length over all entries is above `cap`. Each entry is measured once. Returns
// whether anything was dropped.
bool apply_queue_cap(QueueMap& queue, std::int64_t now, std::uint64_t cap = kQueueCap);

// Lists the account files of every flavor, reads each one whose modification time changed
// (every one when `force`), queues its new or changed batches, applies the cap and, unless the
// engine is in a dry run, saves queue.json (only when something changed) and rewrites
// Uploaded.lua, each failed save kept in the engine's saves. Per-file problems replace the
// engine's scan_errors. A batch too big to send
// even alone (too_big_alone) is not queued: it goes to the engine's scan_too_big and, unless in
// a dry run, is refused as the upload pass refuses one (State.bad with kTooBigStatus and
// kTooBigMessage, its rejected/ file written, state.json saved with Uploaded.lua) and counted
// in the engine's scan_refused for the next upload pass to report. Returns the number of queue
// entries inserted or replaced, plus 1 when the cap dropped any. After a listing that failed
// (Engine::listing_error) it lists the game again first (find_game_dir); while a listing
// fails, the scan changes nothing and returns 0, with listing_error set.
std::uint64_t scan_saved_variables(Engine& engine, bool force);
// The same with the clock read once by the caller (the cap's time of unreadable ids and the
// Uploaded.lua writer's time).
std::uint64_t scan_saved_variables(Engine& engine, bool force, std::int64_t now);

}  // namespace upload

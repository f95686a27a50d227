// The upload pass: posts the session queue to the site request by request, moves stored and
// skipped batches into State, records refused ones, and says whether and when to try again.
// Runs synchronously on the engine's thread (worker or command-line pass).
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "json/json_value.hpp"
#include "upload/engine.hpp"

namespace upload {

enum class SendNext {
  Backoff = 0,     // stopped on a failure; the caller retries with its own back-off
  ServerWait = 1,  // stopped on an answer with Retry-After; retry after server_wait seconds
  Done = 2,        // ended normally
};

struct SendOutcome {
  SendNext next = SendNext::Done;
  std::uint64_t server_wait = 0;  // meaningful with ServerWait only
  std::string message;
  std::uint64_t requests = 0;  // POSTs attempted, transport failures included
  std::uint64_t stored = 0;
  std::uint64_t already_there = 0;
  std::uint64_t refused = 0;
};

// The message of a pass with nothing to send.
inline constexpr char kNothingNewToSend[] = "Nothing new to send";

// The message of a pass that ran out of memory, which says nothing about the batches: they
// stay queued, and the pass fails like one that could not reach the site.
inline constexpr char kNoMemoryForPass[] =
    "Not enough memory to finish the pass; trying again later";

// One upload pass over the engine's queue. Its `refused` starts with the engine's
// scan_refused, which it takes (and so clears); with an empty queue and none of those it says
// kNothingNewToSend and records nothing. Ignores Config.paused and dry_run: whether a pass
// runs at all is the caller's decision. Running out of memory while the requests are built or
// answered ends the pass with kNoMemoryForPass and Backoff; in its last saves it throws
// std::bad_alloc. Every save's outcome goes to the engine's saves.
SendOutcome send_queue(Engine& engine);

// The string elements of the array under `key` of an answer object; empty otherwise.
std::set<std::string> answer_id_list(json::JsonView answer, std::string_view key);

}  // namespace upload

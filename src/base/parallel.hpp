// parallel_for: independent pieces of one computation spread over a few short-lived threads,
// for the passes over a whole queue of batches (measuring, encoding). Called from any thread;
// returns only when every piece is done.
#pragma once

#include <cstddef>
#include <functional>

namespace base {

// Runs work(i) once for every i in [0, count) on up to `max_threads` threads, the calling one
// included, each taking the next index as it finishes one. `work` must be safe to run at once
// for distinct indices. When no thread can be started the calling thread does everything. An
// exception from `work` (running out of memory) stops the pieces not yet started and is
// thrown again on the calling thread once every thread has stopped.
void parallel_for(std::size_t count, unsigned max_threads,
                  const std::function<void(std::size_t)>& work);

}  // namespace base

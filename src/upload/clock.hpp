// The wall clock in Unix seconds: every time stored in the program's files, and every
// comparison of stored times, comes from here. Stateless, any thread.
#pragma once

#include <chrono>
#include <cstdint>

namespace upload {

// Whole seconds since the Unix epoch, fraction dropped; a time before the epoch gives 0.
std::int64_t unix_seconds(std::chrono::system_clock::time_point time);
// unix_seconds of the real-time clock now.
std::int64_t unix_now();

}  // namespace upload

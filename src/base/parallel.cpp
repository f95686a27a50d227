#include "base/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace base {

void parallel_for(std::size_t count, unsigned max_threads,
                  const std::function<void(std::size_t)>& work) {
  std::atomic<std::size_t> next{0};
  std::mutex failure_lock;
  std::exception_ptr failure;
  const auto run = [&] {
    try {
      for (std::size_t i = next++; i < count; i = next++) work(i);
    } catch (...) {
      // The rest is not started; the first failure goes to the caller once all have stopped.
      next = count;
      const std::lock_guard<std::mutex> lock(failure_lock);
      if (!failure) failure = std::current_exception();
    }
  };
  const std::size_t wanted = std::min<std::size_t>(
      count, std::clamp(std::thread::hardware_concurrency(), 1u, std::max(max_threads, 1u)));
  {
    std::vector<std::jthread> threads;
    for (std::size_t k = 1; k < wanted; ++k) {
      try {
        threads.emplace_back(run);
      } catch (const std::system_error&) {
        break;  // no thread to be had: this one does the rest
      }
    }
    run();
  }  // joins
  if (failure) std::rethrow_exception(failure);
}

}  // namespace base

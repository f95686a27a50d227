#include "base/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

namespace base {

void parallel_for(std::size_t count, unsigned max_threads,
                  const std::function<void(std::size_t)>& work) {
  std::atomic<std::size_t> next{0};
  const auto run = [&] {
    for (std::size_t i = next++; i < count; i = next++) work(i);
  };
  const std::size_t wanted = std::min<std::size_t>(
      count, std::clamp(std::thread::hardware_concurrency(), 1u, std::max(max_threads, 1u)));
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

}  // namespace base

// Loads queue.json from QN_HOME and saves it back, as the engine does at start and after a
// scan. Compare with queue_roundtrip_rapidjson on the same file (see README, Performance).
//   QN_HOME=/tmp/bench build/bench/queue_roundtrip
#include <cstdio>
#include <cstdlib>

#include "upload/folders.hpp"
#include "upload/queue_file.hpp"

int main() {
  if (!upload::home_override()) {
    std::fprintf(stderr, "queue_roundtrip: set QN_HOME to the folder of queue.json\n");
    return 2;
  }
  upload::QueueMap queue = upload::load_queue().value();
  if (queue.empty()) {
    std::fprintf(stderr, "queue_roundtrip: no queue read (run gen_queue first)\n");
    return 1;
  }
  auto saved = upload::save_queue(queue);
  if (!saved.ok()) {
    std::fprintf(stderr, "queue_roundtrip: %s\n", saved.error().c_str());
    return 1;
  }
  std::printf("%zu batches\n", queue.size());
  return 0;
}

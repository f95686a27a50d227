// Times the saved-variables scan over a game folder, in a dry run (nothing is written): the
// first scan (every file read), a rescan of the unchanged files, and a forced rescan; prints
// the queue's size and the process's peak memory after each.
//
//   scan_saved_variables GAME_FOLDER
//
// HOME and QN_HOME should point at empty folders, so that no queue.json or state.json is read.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "upload/engine.hpp"
#include "upload/scan.hpp"

namespace {

// Resident now, from /proc/self/statm (pages).
long resident_kib() {
  long size = 0;
  long resident = 0;
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return -1;
  if (std::fscanf(statm, "%ld %ld", &size, &resident) != 2) resident = -1;
  std::fclose(statm);
  return resident < 0 ? -1 : resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

long peak_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void timed(const char* what, upload::Engine& engine, bool force) {
  const auto start = std::chrono::steady_clock::now();
  const std::uint64_t count = upload::scan_saved_variables(engine, force);
  const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
  std::printf("%-11s %10.3f ms  %llu new, %zu queued, %zu errors, resident %ld KiB, peak %ld KiB\n",
              what, took.count(), static_cast<unsigned long long>(count), engine.queue.size(),
              engine.scan_errors.size(), resident_kib(), peak_kib());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s GAME_FOLDER\n", argv[0]);
    return 2;
  }
  auto loaded = upload::load_engine();
  if (!loaded) {
    std::fprintf(stderr, "%s\n", loaded.error().c_str());
    return 1;
  }
  upload::Engine& engine = *loaded;
  engine.dry_run = true;
  engine.config.game_dir = argv[1];
  upload::find_game_dir(engine);
  std::printf("%zu account file(s), peak %ld KiB before the scan\n", engine.account_files.size(),
              peak_kib());
  timed("first scan", engine, false);
  timed("unchanged", engine, false);
  timed("forced", engine, true);
  return 0;
}

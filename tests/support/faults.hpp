// Faults of the system that a test cannot bring about on demand: flock failing for want of
// locks (as on NFS without a lock manager), a folder's listing running out of memory,
// libdeflate running out of memory for a compressor, and a save's sync failing as on a full
// disk. A test program that includes this header
// (in one of its files only) has the functions below in front of the C library's and
// libdeflate's, for the code under test too; each passes every call on to the real one unless
// a test has asked for its fault. Tests only.
#pragma once

#include <dirent.h>
#include <dlfcn.h>
#include <libdeflate.h>
#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>

namespace testing_support {

struct Faults {
  std::atomic<int> flock_error{0};          // the errno of every flock; 0: none
  std::atomic<int> compressor_failures{0};  // libdeflate_alloc_compressor calls left to fail
  std::mutex listing_lock;
  std::string listing_path;  // the folder whose listing fails (as fdopendir sees it)
  int listing_error = 0;
  std::mutex sync_lock;
  std::string sync_target;  // the file name whose temporary files fail to sync
  int sync_error = 0;
};

inline Faults& faults() {
  static Faults instance;
  return instance;
}

// The real function `name` of type F, the next one after these definitions.
template <class F>
F real_function(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

// While it lives, `fault` holds `value`; 0 again afterwards.
class FaultWhileAlive {
 public:
  FaultWhileAlive(std::atomic<int>& fault, int value) : fault_(fault) { fault_ = value; }
  ~FaultWhileAlive() { fault_ = 0; }
  FaultWhileAlive(const FaultWhileAlive&) = delete;
  FaultWhileAlive& operator=(const FaultWhileAlive&) = delete;

 private:
  std::atomic<int>& fault_;
};

// While it lives, every flock fails with `error` (ENOLCK: the file system has no locks).
class FlockFails : public FaultWhileAlive {
 public:
  explicit FlockFails(int error) : FaultWhileAlive(faults().flock_error, error) {}
};

// While it lives, the next `count` compressors cannot be made, as when malloc fails in there.
class CompressorFails : public FaultWhileAlive {
 public:
  explicit CompressorFails(int count) : FaultWhileAlive(faults().compressor_failures, count) {}
};

// While it lives, listing the folder `path` (opening it for its entries) fails with `error`,
// as fdopendir does when malloc fails for its buffer (ENOMEM).
class ListingFails {
 public:
  ListingFails(const std::filesystem::path& path, int error) {
    const std::lock_guard<std::mutex> lock(faults().listing_lock);
    faults().listing_path = std::filesystem::weakly_canonical(path).string();
    faults().listing_error = error;
  }
  ~ListingFails() {
    const std::lock_guard<std::mutex> lock(faults().listing_lock);
    faults().listing_path.clear();
    faults().listing_error = 0;
  }
  ListingFails(const ListingFails&) = delete;
  ListingFails& operator=(const ListingFails&) = delete;
};

// While it lives, every save of a file named `target` fails as on a full disk: the sync of its
// temporary file fails with `error` (ENOSPC), after the bytes were written.
class SaveFails {
 public:
  SaveFails(std::string target, int error) {
    const std::lock_guard<std::mutex> lock(faults().sync_lock);
    faults().sync_target = std::move(target);
    faults().sync_error = error;
  }
  ~SaveFails() {
    const std::lock_guard<std::mutex> lock(faults().sync_lock);
    faults().sync_target.clear();
    faults().sync_error = 0;
  }
  SaveFails(const SaveFails&) = delete;
  SaveFails& operator=(const SaveFails&) = delete;
};

// The path of an open descriptor, as /proc shows it; empty when it cannot be read.
inline std::string path_of_fd(int fd) {
  char link[64];
  char target[PATH_MAX];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(link, target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

}  // namespace testing_support

extern "C" {

int fsync(int fd) {
  {
    testing_support::Faults& f = testing_support::faults();
    const std::lock_guard<std::mutex> lock(f.sync_lock);
    if (f.sync_error != 0) {
      const std::string name = std::filesystem::path(testing_support::path_of_fd(fd)).filename();
      // A temporary file of the target: "." + target + "." + the writer's tag + ".tmp".
      if (name.starts_with("." + f.sync_target + ".") && name.ends_with(".tmp")) {
        errno = f.sync_error;
        return -1;
      }
    }
  }
  static const auto real = testing_support::real_function<int (*)(int)>("fsync");
  return real(fd);
}

// The function flock has the name of the record struct flock of <fcntl.h> too.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
int flock(int fd, int operation) {
  if (const int error = testing_support::faults().flock_error.load()) {
    errno = error;
    return -1;
  }
  static const auto real = testing_support::real_function<int (*)(int, int)>("flock");
  return real(fd, operation);
}
#pragma GCC diagnostic pop

DIR* fdopendir(int fd) {
  {
    testing_support::Faults& f = testing_support::faults();
    const std::lock_guard<std::mutex> lock(f.listing_lock);
    if (f.listing_error != 0) {
      char link[64];
      char target[PATH_MAX];
      std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
      const ssize_t n = ::readlink(link, target, sizeof target - 1);
      if (n > 0 && f.listing_path == std::string(target, static_cast<std::size_t>(n))) {
        errno = f.listing_error;
        return nullptr;
      }
    }
  }
  static const auto real = testing_support::real_function<DIR* (*)(int)>("fdopendir");
  return real(fd);
}

libdeflate_compressor* libdeflate_alloc_compressor(int compression_level) {
  std::atomic<int>& left = testing_support::faults().compressor_failures;
  for (int n = left.load(); n > 0;) {
    if (left.compare_exchange_weak(n, n - 1)) return nullptr;
  }
  static const auto real = testing_support::real_function<libdeflate_compressor* (*)(int)>(
      "libdeflate_alloc_compressor");
  return real(compression_level);
}

}  // extern "C"

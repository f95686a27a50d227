// Fd: the one owner of a POSIX file descriptor, closed exactly once (by close() or when the
// owner goes). An Fd is used by one thread at a time; any thread.
#pragma once

#include <utility>

namespace base {

class Fd {
 public:
  Fd() = default;
  // Takes ownership of fd; a negative value (a failed open) owns nothing.
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd();
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now and gives close's own result (0, or -1 with errno set), so a writer can tell
  // that its data did not make it; the descriptor is gone either way. 0 when nothing is owned.
  int close();

 private:
  int fd_ = -1;
};

}  // namespace base

#include "base/fd.hpp"

#include <unistd.h>

namespace base {

Fd::~Fd() { (void)close(); }

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    (void)close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

int Fd::close() {
  if (fd_ < 0) return 0;
  // Never retried: on Linux the descriptor is released even when close fails.
  return ::close(std::exchange(fd_, -1));
}

}  // namespace base

#include "hotfix/file_read.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include "base/fd.hpp"
#include "upload/storage.hpp"

namespace hotfix {
namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

}  // namespace

ByteBuffer::ByteBuffer(std::size_t capacity) {
  if (capacity == 0) return;
  const bool huge = capacity >= kHugePage;
  // A huge page must be aligned: map whole huge pages plus one spare, and start at the first
  // boundary. The last page may hold less than 2 MB of bytes; faulting in a few hundred small
  // pages for the tail would cost more time than the unused part of one huge page costs memory.
  const std::size_t rounded = huge ? (capacity + kHugePage - 1) / kHugePage * kHugePage : capacity;
  map_len_ = rounded + (huge ? kHugePage : 0);
  map_ = ::mmap(nullptr, map_len_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map_ == MAP_FAILED) {
    map_ = nullptr;
    throw std::bad_alloc();
  }
  auto start = reinterpret_cast<std::uintptr_t>(map_);
  if (huge) {
    start = (start + kHugePage - 1) & ~(kHugePage - 1);
    (void)::madvise(reinterpret_cast<void*>(start), rounded, MADV_HUGEPAGE);  // advice only
  }
  data_ = reinterpret_cast<char*>(start);
  capacity_ = capacity;
}

ByteBuffer::~ByteBuffer() { release(); }

ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      map_(std::exchange(other.map_, nullptr)),
      map_len_(std::exchange(other.map_len_, 0)) {}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    map_ = std::exchange(other.map_, nullptr);
    map_len_ = std::exchange(other.map_len_, 0);
  }
  return *this;
}

void ByteBuffer::set_size(std::size_t size) {
  assert(size <= capacity_);
  size_ = size <= capacity_ ? size : capacity_;
}

void ByteBuffer::release() {
  if (map_ != nullptr) ::munmap(map_, map_len_);
  data_ = nullptr;
  map_ = nullptr;
  size_ = capacity_ = map_len_ = 0;
}

base::Result<ByteBuffer> read_whole_file(const std::filesystem::path& path) {
  // O_NONBLOCK: a pipe put in the file's place must not block the run; files ignore it.
  const base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return base::fail(upload::os_error_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::fail(upload::os_error_text(errno));
  const std::size_t hint = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0;
  // One spare byte tells the end of the file from a file that grew since fstat.
  ByteBuffer buf(hint + 1);
  std::size_t have = 0;
  for (;;) {
    if (have == buf.capacity()) {
      ByteBuffer bigger(buf.capacity() * 2);
      std::memcpy(bigger.data(), buf.data(), have);
      buf = std::move(bigger);
    }
    const ssize_t n = ::read(fd.get(), buf.data() + have, buf.capacity() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(upload::os_error_text(errno));
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  buf.set_size(have);
  return buf;
}

}  // namespace hotfix

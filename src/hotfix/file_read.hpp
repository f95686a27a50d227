// Reading a whole item cache into one memory buffer of its own pages, with the system's error
// text on failure. Used by the item-cache run; any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace hotfix {

// An owned, writable byte buffer in pages of its own. Large buffers ask for huge pages: an
// item cache of 16 MB then costs a handful of page faults instead of four thousand, which is
// most of the time of reading it.
class ByteBuffer {
 public:
  ByteBuffer() = default;
  // Room for capacity bytes, size 0. Throws std::bad_alloc when no memory can be mapped.
  explicit ByteBuffer(std::size_t capacity);
  ~ByteBuffer();
  ByteBuffer(ByteBuffer&& other) noexcept;
  ByteBuffer& operator=(ByteBuffer&& other) noexcept;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;

  char* data() { return data_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  // New size, at most the capacity.
  void set_size(std::size_t size);
  std::string_view view() const { return {data_, size_}; }

 private:
  void release();

  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  void* map_ = nullptr;
  std::size_t map_len_ = 0;
};

// The file's whole content, read into a ByteBuffer sized from the file's metadata (a file that
// changes while it is read gives whatever the reads returned); upload::read_file_bytes with
// huge pages. An error is upload::os_error_text.
base::Result<ByteBuffer> read_whole_file(const std::filesystem::path& path);

}  // namespace hotfix

// PodVector: a growable array of trivially copyable items whose new items are never zeroed.
// Blocks of 4 MiB and more are mappings of their own, grown and shrunk with mremap, so a buffer
// of hundreds of MB never exists twice while it grows, and advised for transparent huge pages:
// a saved-variables tree is written once from start to end, and 2 MiB pages spare the kernel
// 511 of every 512 page faults (bench/lua_read shows the difference in system time). A block's
// first mapping starts on a 2 MiB boundary, so all of it can be huge pages. A growth that
// mremap cannot make in place may move the block to any page boundary: the advice moves with
// it, and the kernel still uses huge pages for every whole aligned 2 MiB range inside, which
// leaves out at most part of one at each end (the move may split pages already in place).
// Plain value type; no thread affinity.
#pragma once

#include <cstddef>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

namespace base {

// The raw blocks behind PodVector; sizes in bytes. Throw std::bad_alloc when memory runs out.
void* pod_block_resize(void* block, std::size_t old_bytes, std::size_t new_bytes);
void pod_block_free(void* block, std::size_t bytes);

template <class T>
class PodVector {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  PodVector() = default;
  PodVector(const PodVector& other) { append(other.data_, other.size_); }
  PodVector(PodVector&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  PodVector& operator=(PodVector other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
    return *this;
  }
  ~PodVector() { pod_block_free(data_, capacity_ * sizeof(T)); }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T* data() { return data_; }
  const T* data() const { return data_; }
  T& operator[](std::size_t i) { return data_[i]; }
  const T& operator[](std::size_t i) const { return data_[i]; }
  T& back() { return data_[size_ - 1]; }

  void push_back(const T& item) {
    if (size_ == capacity_) grow(size_ + 1);
    data_[size_++] = item;
  }
  void append(const T* items, std::size_t count) {
    if (count == 0) return;
    if (capacity_ - size_ < count) grow(size_ + count);
    std::memcpy(static_cast<void*>(data_ + size_), items, count * sizeof(T));
    size_ += count;
  }
  // New items are left uninitialized.
  void resize(std::size_t size) {
    if (size > capacity_) grow(size);
    size_ = size;
  }
  void clear() { size_ = 0; }
  void reserve(std::size_t capacity) {
    if (capacity > capacity_) set_capacity(capacity);
  }
  // Gives back the unused tail; for a mapped block that is an in-place shrink.
  void shrink_to_fit() {
    if (size_ != capacity_) set_capacity(size_);
  }

 private:
  void grow(std::size_t needed) {
    // At least a cache line's worth: byte vectors would otherwise grow a few bytes at a time.
    constexpr std::size_t kFirst = sizeof(T) >= 64 ? 1 : 64 / sizeof(T);
    std::size_t capacity = capacity_ < kFirst ? kFirst : capacity_ + capacity_ / 2;
    if (capacity < needed) capacity = needed;
    set_capacity(capacity);
  }
  void set_capacity(std::size_t capacity) {
    if (capacity > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
    data_ = static_cast<T*>(pod_block_resize(data_, capacity_ * sizeof(T), capacity * sizeof(T)));
    capacity_ = capacity;
  }

  T* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace base

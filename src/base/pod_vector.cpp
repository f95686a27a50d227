#include "base/pod_vector.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>

namespace base {
namespace {

constexpr std::size_t kMappedFrom = std::size_t{4} << 20;
constexpr std::size_t kHugePage = std::size_t{2} << 20;

bool is_mapped(std::size_t bytes) { return bytes >= kMappedFrom; }
std::size_t mapped_length(std::size_t bytes) {
  return (bytes + kHugePage - 1) / kHugePage * kHugePage;
}

void* map_block(std::size_t bytes) {
  // A huge page needs an aligned address: map one huge page more and give back the ends. Only
  // this first mapping is aligned; pod_block_resize lets mremap move the block where it likes.
  const std::size_t length = mapped_length(bytes);
  void* mapped = ::mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  const auto at = reinterpret_cast<std::uintptr_t>(mapped);
  const std::uintptr_t start = (at + kHugePage - 1) & ~(std::uintptr_t{kHugePage} - 1);
  if (start > at) ::munmap(mapped, start - at);
  if (const std::size_t tail = at + kHugePage - start; tail > 0)
    ::munmap(reinterpret_cast<void*>(start + length), tail);
  void* block = reinterpret_cast<void*>(start);
  // Only advice: without huge pages the block works the same, page by page.
  (void)::madvise(block, length, MADV_HUGEPAGE);
  return block;
}

}  // namespace

void* pod_block_resize(void* block, std::size_t old_bytes, std::size_t new_bytes) {
  if (new_bytes == 0) {
    pod_block_free(block, old_bytes);
    return nullptr;
  }
  if (block == nullptr) old_bytes = 0;
  if (!is_mapped(old_bytes) && !is_mapped(new_bytes)) {
    void* resized = std::realloc(block, new_bytes);
    if (resized == nullptr) throw std::bad_alloc();
    return resized;
  }
  if (is_mapped(old_bytes) && is_mapped(new_bytes)) {
    void* resized =
        ::mremap(block, mapped_length(old_bytes), mapped_length(new_bytes), MREMAP_MAYMOVE);
    if (resized == MAP_FAILED) throw std::bad_alloc();
    return resized;
  }
  void* moved = is_mapped(new_bytes) ? map_block(new_bytes) : std::malloc(new_bytes);
  if (moved == nullptr) throw std::bad_alloc();
  if (old_bytes > 0) std::memcpy(moved, block, old_bytes < new_bytes ? old_bytes : new_bytes);
  pod_block_free(block, old_bytes);
  return moved;
}

void pod_block_free(void* block, std::size_t bytes) {
  if (block == nullptr) return;
  if (is_mapped(bytes)) {
    ::munmap(block, mapped_length(bytes));
  } else {
    std::free(block);
  }
}

}  // namespace base

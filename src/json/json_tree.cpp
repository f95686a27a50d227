/*
 * Interns each distinct key of one tree into the tree's key arena through an open-addressing table
 * with linear probing. Each slot packs the key's hash into its high 32 bits and its arena offset
 * plus one into the low bits. intern probes from the hash's slot and appends a length-prefixed
 * record on a miss, and grow doubles the table once it passes half full.
 */
#include "json/json_tree.hpp"

#include <algorithm>
#include <functional>
#include <stdexcept>

namespace json::detail {

namespace {

// A power of two, so `hash & mask` picks a slot; doubling keeps it one.
constexpr std::size_t kFirstSlots = 64;

std::uint32_t hash_of(std::string_view key) {
  return static_cast<std::uint32_t>(std::hash<std::string_view>{}(key));
}

}  // namespace

std::uint32_t KeyTable::intern(Tree& tree, std::string_view key) {
  if (slots_.empty()) {
    slots_.resize(kFirstSlots);
    std::fill_n(slots_.data(), slots_.size(), 0u);
  }
  const std::uint32_t hash = hash_of(key);
  const std::size_t mask = slots_.size() - 1;
  std::size_t at = hash & mask;
  for (;; at = (at + 1) & mask) {
    const std::uint64_t slot = slots_[at];
    if (slot == 0) break;
    // The offset is stored plus one, so the first key at offset 0 differs from a free slot.
    const auto offset = static_cast<std::uint32_t>(slot) - 1;
    if ((slot >> 32) == hash && key_at(tree, offset) == key) return offset;
  }
  if (tree.keys.size() + sizeof(std::uint32_t) + key.size() > kMaxKeyBytes)
    throw std::length_error("too many distinct keys");
  const auto offset = static_cast<std::uint32_t>(tree.keys.size());
  const auto length = static_cast<std::uint32_t>(key.size());
  tree.keys.append(reinterpret_cast<const char*>(&length), sizeof length);
  tree.keys.append(key.data(), key.size());
  slots_[at] = (std::uint64_t{hash} << 32) | (offset + std::uint64_t{1});
  // The load stays at or below one half, so every probe ends at a free slot. With 64 slots, the
  // 33rd key gives 66 > 64 and the table grows to 128.
  if (++used_ * 2 > slots_.size()) grow();
  return offset;
}

void KeyTable::grow() {
  base::PodVector<std::uint64_t> old = std::move(slots_);
  slots_ = base::PodVector<std::uint64_t>();
  slots_.resize(old.size() * 2);
  std::fill_n(slots_.data(), slots_.size(), 0u);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = 0; i < old.size(); ++i) {
    if (old[i] == 0) continue;
    // Uses the stored hash's bits under the new mask, so no key is read or hashed again.
    std::size_t to = (old[i] >> 32) & mask;
    while (slots_[to] != 0) to = (to + 1) & mask;
    slots_[to] = old[i];
  }
}

}  // namespace json::detail

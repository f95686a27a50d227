#include "base/pod_vector.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>

namespace base {
namespace {

// Items i hold i * 2654435761 mod 2^32, so any lost or moved item shows.
std::uint32_t item(std::size_t i) { return static_cast<std::uint32_t>(i * 2654435761u); }

bool holds_items(const PodVector<std::uint32_t>& v, std::size_t n) {
  if (v.size() != n) return false;
  for (std::size_t i = 0; i < n; ++i)
    if (v[i] != item(i)) return false;
  return true;
}

// Growing past the size where blocks become mappings, and shrinking back below it, keeps every
// item, by push_back and by append.
TEST(PodVector, KeepsItsItemsAcrossHeapAndMappedBlocks) {
  constexpr std::size_t kMany = (std::size_t{9} << 20) / sizeof(std::uint32_t);  // 9 MiB
  PodVector<std::uint32_t> pushed;
  for (std::size_t i = 0; i < kMany; ++i) pushed.push_back(item(i));
  EXPECT_TRUE(holds_items(pushed, kMany));

  PodVector<std::uint32_t> appended;
  for (std::size_t i = 0; i < kMany; i += 1000) {
    std::uint32_t chunk[1000];
    const std::size_t n = std::min<std::size_t>(1000, kMany - i);
    for (std::size_t k = 0; k < n; ++k) chunk[k] = item(i + k);
    appended.append(chunk, n);
  }
  EXPECT_TRUE(holds_items(appended, kMany));

  pushed.resize(100);
  pushed.shrink_to_fit();
  EXPECT_TRUE(holds_items(pushed, 100));
  appended.resize(kMany / 2);
  appended.shrink_to_fit();
  EXPECT_TRUE(holds_items(appended, kMany / 2));
}

TEST(PodVector, CopiesAndMovesOwnBlocks) {
  for (const std::size_t n : {std::size_t{3}, (std::size_t{5} << 20) / sizeof(std::uint32_t)}) {
    PodVector<std::uint32_t> a;
    for (std::size_t i = 0; i < n; ++i) a.push_back(item(i));
    PodVector<std::uint32_t> copy = a;
    EXPECT_TRUE(holds_items(copy, n)) << n;
    copy.push_back(7);
    EXPECT_TRUE(holds_items(a, n)) << n;
    PodVector<std::uint32_t> moved = std::move(a);
    EXPECT_TRUE(holds_items(moved, n)) << n;
    EXPECT_TRUE(a.empty()) << n;  // NOLINT: a moved-from vector is empty
    a = moved;
    EXPECT_TRUE(holds_items(a, n)) << n;
    a = PodVector<std::uint32_t>();
    EXPECT_TRUE(a.empty()) << n;
  }
}

}  // namespace
}  // namespace base

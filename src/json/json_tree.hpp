// The storage behind JsonValue: its nodes and arenas, how a node packs its kind, key and
// payload, and the key table that keeps each key once per tree. Only the tree's two makers
// (JsonBuilder and JsonValue's copy of a view) and its views use it. No thread affinity.
#pragma once

#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>

#include "base/pod_vector.hpp"

namespace json {

enum class Kind : std::uint8_t { Null, Bool, Unsigned, Signed, Float, String, Array, Object };

// How a tree's objects order their members. Sorted: by key bytes, the last of equal keys kept.
// AsWritten: every object as written, equal keys included, so a record's fields can be checked.
// RootAsWritten: only the root object as written, every object below it sorted, so a record's
// fields can be checked and a field's value taken over as it is.
enum class KeyOrder : std::uint8_t { Sorted, AsWritten, RootAsWritten };

namespace detail {

struct Node {
  std::uint32_t lo = 0;
  std::uint32_t hi = 0;
  std::uint32_t key_kind = 0;  // key offset << 4 | inline-string flag << 3 | kind
};

struct Tree {
  base::PodVector<Node> nodes;           // preorder; the root first
  base::PodVector<char> strings;         // bytes of strings longer than seven bytes
  base::PodVector<char> keys;            // key records (4-byte length, bytes), each key once
  base::PodVector<std::uint32_t> order;  // per object: member count, then member offsets
  KeyOrder key_order = KeyOrder::Sorted;
};

inline constexpr std::uint32_t kKindBits = 7;
inline constexpr std::uint32_t kInlineString = 8;
inline constexpr std::uint32_t kKeyShift = 4;
// Strings of up to seven bytes sit in the node itself, their length in its eighth byte.
inline constexpr std::size_t kInlineMax = 7;
inline constexpr std::size_t kMaxKeyBytes = std::size_t{1} << (32 - kKeyShift);
inline constexpr std::size_t kMaxCount = std::numeric_limits<std::uint32_t>::max();

inline Kind kind_of(const Node& node) { return static_cast<Kind>(node.key_kind & kKindBits); }
inline std::uint32_t key_of(const Node& node) { return node.key_kind >> kKeyShift; }
inline bool has_own_string(const Node& node) {
  return kind_of(node) == Kind::String && (node.key_kind & kInlineString) == 0;
}
inline bool is_container(Kind kind) { return kind == Kind::Array || kind == Kind::Object; }
// The nodes a value takes, its own included.
inline std::uint32_t span_of(const Node& node) { return is_container(kind_of(node)) ? node.lo : 1; }
// Whether the object at `index` has its members in key order.
inline bool sorted_at(const Tree& tree, std::uint32_t index) {
  return tree.key_order == KeyOrder::Sorted ||
         (tree.key_order == KeyOrder::RootAsWritten && index != 0);
}
inline std::string_view key_at(const Tree& tree, std::uint32_t offset) {
  std::uint32_t length = 0;
  std::memcpy(&length, tree.keys.data() + offset, sizeof length);
  return {tree.keys.data() + offset + sizeof length, length};
}

// Gives each distinct key of one tree its one record in the tree's key arena.
class KeyTable {
 public:
  // The offset of `key`'s record in tree.keys, appended on its first call. Throws
  // std::length_error when the arena would pass kMaxKeyBytes.
  std::uint32_t intern(Tree& tree, std::string_view key);

 private:
  void grow();

  // hash << 32 | (offset + 1), or 0 for a free slot: a probe compares hashes before texts,
  // and growing never hashes a key again.
  base::PodVector<std::uint64_t> slots_;
  std::uint32_t used_ = 0;
};

}  // namespace detail
}  // namespace json

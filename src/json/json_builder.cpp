/*
 * Builds a JSON tree as one flat node array in document order, with calls made in the order the
 * values appear. Each value appends a Node; containers also push a Frame holding their node index,
 * member count and positional counter. On end() the container's node gets its span in lo and, in
 * hi, either its element count or an offset into tree_.order. For objects, member offsets relative
 * to the object's node collect in pending_ until close_object orders and deduplicates them when
 * sorted_at requires it, then copies them into tree_.order behind their count. A table starts as
 * an array and becomes an object at its first key. finish moves the tree out and resets the
 * builder for another value.
 */
#include "json/json_builder.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>
#include <string>

namespace json {
namespace {

using detail::key_at;
using detail::key_of;
using detail::kind_of;
using detail::kInlineMax;
using detail::kKeyShift;
using detail::kKindBits;
using detail::kMaxCount;
using detail::Node;
using detail::span_of;
using detail::Tree;

// The 64-bit payload is split across the two 32-bit words, low half in lo.
void set_payload(Node& node, std::uint64_t bits) {
  node.lo = static_cast<std::uint32_t>(bits);
  node.hi = static_cast<std::uint32_t>(bits >> 32);
}

}  // namespace

// finish re-applies the order to each fresh tree.
JsonBuilder::JsonBuilder(KeyOrder order) : order_(order) { tree_.key_order = order; }

void JsonBuilder::reserve(std::size_t values, std::size_t string_bytes) {
  tree_.nodes.reserve(values);
  tree_.strings.reserve(string_bytes);
}

Node& JsonBuilder::add_node(Kind kind) {
  const std::size_t index = tree_.nodes.size();
  // Indexes must fit in 32 bits below kMaxCount, so the check comes before the push.
  if (index >= kMaxCount) throw std::length_error("too many values");
  std::uint32_t key = 0;
  if (frames_.empty()) {
    if (has_root_) throw std::logic_error("a second root value");
    has_root_ = true;
  } else {
    Frame& frame = frames_.back();
    // A table's first key turns it into an object, and the elements added so far receive keys "1",
    // "2", … by position.
    if (frame.kind == Kind::Null && next_key_ != kNone) {
      give_positional_keys(frame);
      frame.kind = Kind::Object;
    }
    if (frame.kind == Kind::Object) {
      // Unkeyed values in an object get the next positional key. A table with two elements, then
      // key "x", then one more value ends with the keys "1", "2", "x", "3".
      key = next_key_ != kNone ? next_key_ : intern(std::to_string(frame.positional + 1));
      if (next_key_ == kNone) ++frame.positional;
      // Offsets are relative to the object's node, so they stay valid whatever index that node
      // has.
      pending_.push_back(static_cast<std::uint32_t>(index) - frame.node);
    } else {
      ++frame.positional;
    }
    if (frame.count == kMaxCount) throw std::length_error("too many values");
    ++frame.count;
  }
  next_key_ = kNone;
  // The key index sits above kKeyShift and the kind in the low bits.
  tree_.nodes.push_back(Node{0, 0, (key << kKeyShift) | static_cast<std::uint32_t>(kind)});
  return tree_.nodes.back();
}

void JsonBuilder::give_positional_keys(Frame& frame) {
  // Table frames are opened without a pending start, so it is set here, before their entries.
  frame.pending = static_cast<std::uint32_t>(pending_.size());
  std::uint32_t child = frame.node + 1;
  for (std::uint32_t k = 0; k < frame.count; ++k) {
    Node& node = tree_.nodes[child];
    // The low four bits (kind and flags) are kept; only the key is replaced.
    node.key_kind = (intern(std::to_string(k + 1)) << kKeyShift) | (node.key_kind & 15u);
    pending_.push_back(child - frame.node);
    // span_of jumps over a nested container's descendants to the next direct child.
    child += span_of(node);
  }
}

void JsonBuilder::null() { add_node(Kind::Null); }

void JsonBuilder::boolean(bool value) { add_node(Kind::Bool).lo = value ? 1 : 0; }

void JsonBuilder::number(std::uint64_t value) { set_payload(add_node(Kind::Unsigned), value); }

void JsonBuilder::number(std::int64_t value) {
  set_payload(add_node(Kind::Signed), static_cast<std::uint64_t>(value));
}

void JsonBuilder::number(double value) {
  set_payload(add_node(Kind::Float), std::bit_cast<std::uint64_t>(value));
}

void JsonBuilder::string(std::string_view text) {
  // A short string lives in the 8 payload bytes, with its length in the byte at kInlineMax, and
  // takes no string storage.
  if (text.size() <= kInlineMax) {
    char bytes[8] = {};
    std::memcpy(bytes, text.data(), text.size());
    bytes[kInlineMax] = static_cast<char>(text.size());
    Node& node = add_node(Kind::String);
    std::memcpy(&node.lo, bytes, 4);
    std::memcpy(&node.hi, bytes + 4, 4);
    node.key_kind |= detail::kInlineString;
    return;
  }
  const std::size_t offset = tree_.strings.size();
  // Written as a subtraction so that offset plus size cannot overflow.
  if (text.size() > kMaxCount - offset) throw std::length_error("too much string text");
  Node& node = add_node(Kind::String);
  node.lo = static_cast<std::uint32_t>(offset);
  node.hi = static_cast<std::uint32_t>(text.size());
  tree_.strings.append(text.data(), text.size());
}

void JsonBuilder::copy(JsonView value) {
  switch (value.kind()) {
    case Kind::Null: null(); break;
    case Kind::Bool: boolean(value.as_bool()); break;
    case Kind::Unsigned: number(value.as_unsigned()); break;
    case Kind::Signed: number(value.as_signed()); break;
    case Kind::Float: number(value.as_float()); break;
    case Kind::String: string(value.as_string()); break;
    case Kind::Array:
      begin_array();
      for (const JsonView element : value.elements()) copy(element);
      end();
      break;
    case Kind::Object:
      begin_object();
      for (const auto& [k, member] : value.members()) {
        key(k);
        copy(member);
      }
      end();
      break;
  }
}

void JsonBuilder::begin_array() {
  const auto index = static_cast<std::uint32_t>(tree_.nodes.size());
  add_node(Kind::Array);
  frames_.push_back(Frame{index, 0, 0, kNone, Kind::Array});
}

void JsonBuilder::begin_object() {
  const auto index = static_cast<std::uint32_t>(tree_.nodes.size());
  add_node(Kind::Object);
  frames_.push_back(Frame{index, 0, 0, static_cast<std::uint32_t>(pending_.size()), Kind::Object});
}

void JsonBuilder::begin_table() {
  const auto index = static_cast<std::uint32_t>(tree_.nodes.size());
  add_node(Kind::Array);
  // The kind Null marks a table whose shape (array or object) is still open.
  frames_.push_back(Frame{index, 0, 0, kNone, Kind::Null});
}

// The key applies to the next value only; add_node clears it.
void JsonBuilder::key(std::string_view text) { next_key_ = intern(text); }

void JsonBuilder::end() {
  Frame frame = frames_.back();
  frames_.pop_back();
  // The span counts the container and all its descendants: [1,[2]] gives 4.
  const std::size_t span = tree_.nodes.size() - frame.node;
  Node& node = tree_.nodes[frame.node];
  node.lo = static_cast<std::uint32_t>(span);
  if (frame.kind == Kind::Object) {
    close_object(frame);
  } else {
    node.hi = frame.count;
    // A table that never received a key ends as a plain array.
    node.key_kind = (node.key_kind & ~kKindBits) | static_cast<std::uint32_t>(Kind::Array);
  }
}

void JsonBuilder::close_object(Frame& frame) {
  std::uint32_t* first = pending_.data() + frame.pending;
  std::uint32_t* last = pending_.data() + pending_.size();
  const Node* nodes = tree_.nodes.data() + frame.node;
  if (detail::sorted_at(tree_, frame.node)) {
    const auto key_less = [&](std::uint32_t a, std::uint32_t b) {
      const std::uint32_t ka = key_of(nodes[a]);
      const std::uint32_t kb = key_of(nodes[b]);
      // Equal interned keys are never "less", which keeps the sort stable and the check below
      // strict.
      return ka != kb && key_at(tree_, ka) < key_at(tree_, kb);
    };
    // Files this program wrote come sorted; only others pay for the sort.
    bool sorted = true;
    // Strictly ascending only, so a duplicate key counts as unsorted and reaches the
    // deduplication.
    for (const std::uint32_t* it = first; sorted && last - it > 1; ++it)
      sorted = key_less(it[0], it[1]);
    if (!sorted) {
      // Stable, so of equal keys (one interned key each) the latest written comes last. Most
      // tables are records of a few fields, which an insertion sort orders without the
      // buffer a stable sort allocates.
      if (last - first <= 16) {
        for (std::uint32_t* it = first + 1; it < last; ++it) {
          const std::uint32_t entry = *it;
          std::uint32_t* to = it;
          for (; to > first && key_less(entry, to[-1]); --to) *to = to[-1];
          *to = entry;
        }
      } else {
        std::stable_sort(first, last, key_less);
      }
      std::uint32_t* out = first;
      for (std::uint32_t* it = first; it != last; ++it)
        if (it + 1 == last || key_of(nodes[it[0]]) != key_of(nodes[it[1]])) *out++ = *it;
      last = out;
    }
  }
  const auto count = static_cast<std::uint32_t>(last - first);
  const std::size_t at = tree_.order.size();
  if (at + 1 + count > kMaxCount) throw std::length_error("too many values");
  tree_.order.push_back(count);
  tree_.order.append(first, count);
  // Nested objects have already cut theirs back, so only this object's entries are dropped here.
  pending_.resize(frame.pending);
  Node& node = tree_.nodes[frame.node];
  node.hi = static_cast<std::uint32_t>(at);
  node.key_kind = (node.key_kind & ~kKindBits) | static_cast<std::uint32_t>(Kind::Object);
}

JsonValue JsonBuilder::finish() {
  JsonValue value;
  // An empty or unbalanced build yields the default JsonValue.
  if (has_root_ && frames_.empty()) {
    tree_.nodes.shrink_to_fit();
    tree_.strings.shrink_to_fit();
    tree_.keys.shrink_to_fit();
    tree_.order.shrink_to_fit();
    value.tree_ = std::move(tree_);
  }
  tree_ = Tree();
  tree_.key_order = order_;
  frames_.clear();
  // Assigning a fresh vector releases the buffer, which clear would keep.
  pending_ = base::PodVector<std::uint32_t>();
  keys_ = detail::KeyTable();
  next_key_ = kNone;
  has_root_ = false;
  return value;
}

}  // namespace json

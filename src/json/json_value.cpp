#include "json/json_value.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>

namespace json {
namespace {

using detail::Node;
using detail::Tree;

constexpr std::uint32_t kKindBits = 7;
constexpr std::uint32_t kInlineString = 8;
constexpr std::uint32_t kKeyShift = 4;
// Strings of up to seven bytes sit in the node itself, their length in its eighth byte.
constexpr std::size_t kInlineMax = 7;
constexpr std::size_t kMaxKeyBytes = std::size_t{1} << (32 - kKeyShift);
constexpr std::size_t kMaxCount = std::numeric_limits<std::uint32_t>::max();

Kind kind_of(const Node& node) { return static_cast<Kind>(node.key_kind & kKindBits); }
std::uint32_t key_of(const Node& node) { return node.key_kind >> kKeyShift; }
std::uint64_t payload(const Node& node) {
  return (static_cast<std::uint64_t>(node.hi) << 32) | node.lo;
}
void set_payload(Node& node, std::uint64_t bits) {
  node.lo = static_cast<std::uint32_t>(bits);
  node.hi = static_cast<std::uint32_t>(bits >> 32);
}
bool is_container(Kind kind) { return kind == Kind::Array || kind == Kind::Object; }
std::uint32_t span_of(const Node& node) { return is_container(kind_of(node)) ? node.lo : 1; }

std::string_view key_at(const Tree& tree, std::uint32_t offset) {
  std::uint32_t length = 0;
  std::memcpy(&length, tree.keys.data() + offset, sizeof length);
  return {tree.keys.data() + offset + sizeof length, length};
}

// Adds a key record (4-byte length, bytes) and gives its offset.
std::uint32_t append_key(Tree& tree, std::string_view key) {
  const auto offset = static_cast<std::uint32_t>(tree.keys.size());
  const auto length = static_cast<std::uint32_t>(key.size());
  tree.keys.append(reinterpret_cast<const char*>(&length), sizeof length);
  tree.keys.append(key.data(), key.size());
  return offset;
}

const Tree& null_tree() {
  static const Tree tree = [] {
    Tree t;
    t.nodes.push_back(Node{});
    return t;
  }();
  return tree;
}

}  // namespace

// ---- JsonView ------------------------------------------------------------------------------

Kind JsonView::kind() const { return tree_ == nullptr ? Kind::Null : kind_of(node()); }
bool JsonView::as_bool() const { return node().lo != 0; }
std::uint64_t JsonView::as_unsigned() const { return payload(node()); }
std::int64_t JsonView::as_signed() const { return static_cast<std::int64_t>(payload(node())); }
double JsonView::as_float() const { return std::bit_cast<double>(payload(node())); }

std::string_view JsonView::as_string() const {
  const Node& n = node();
  if ((n.key_kind & kInlineString) != 0) {
    // The object representation of lo and hi: eight bytes, no padding between them.
    const char* bytes = reinterpret_cast<const char*>(&n.lo);
    return {bytes, static_cast<std::size_t>(bytes[kInlineMax])};
  }
  return {tree_->strings.data() + n.lo, n.hi};
}

std::size_t JsonView::size() const {
  switch (kind()) {
    case Kind::Array: return node().hi;
    case Kind::Object: return tree_->order[node().hi];
    default: return 0;
  }
}

std::size_t JsonView::value_count() const { return tree_ == nullptr ? 1 : span_of(node()); }

JsonView JsonView::find(std::string_view key) const {
  if (!is_object()) return {};
  const std::uint32_t* first = tree_->order.data() + node().hi + 1;
  const std::uint32_t* last = first + tree_->order[node().hi];
  const Tree& tree = *tree_;
  const std::uint32_t object = index_;
  const auto key_before = [&](std::uint32_t at, std::string_view k) {
    return key_at(tree, key_of(tree.nodes[object + at])) < k;
  };
  const std::uint32_t* it = std::lower_bound(first, last, key, key_before);
  if (it == last || key_at(tree, key_of(tree.nodes[object + *it])) != key) return {};
  return JsonView(tree_, object + *it);
}

JsonView::ElementIterator& JsonView::ElementIterator::operator++() {
  index_ += span_of(tree_->nodes[index_]);
  --left_;
  return *this;
}

JsonView::Member JsonView::MemberIterator::operator*() const {
  const std::uint32_t index = object_ + *at_;
  return {key_at(*tree_, key_of(tree_->nodes[index])), JsonView(tree_, index)};
}

JsonView::Range<JsonView::ElementIterator> JsonView::elements() const {
  ElementIterator first;
  ElementIterator last;
  if (is_array()) {
    first.tree_ = tree_;
    first.index_ = index_ + 1;
    first.left_ = node().hi;
  }
  return {first, last};
}

JsonView::Range<JsonView::MemberIterator> JsonView::members() const {
  MemberIterator first;
  MemberIterator last;
  if (is_object()) {
    first.tree_ = last.tree_ = tree_;
    first.object_ = last.object_ = index_;
    first.at_ = tree_->order.data() + node().hi + 1;
    last.at_ = first.at_ + tree_->order[node().hi];
  }
  return {first, last};
}

namespace {

// An infinity is written as null, and so reads back as one: stored, the two are one value.
Kind stored_kind(JsonView v) {
  const Kind kind = v.kind();
  return kind == Kind::Float && !std::isfinite(v.as_float()) ? Kind::Null : kind;
}

template <bool kAsStored>
bool deep_equal(JsonView a, JsonView b) {
  const Kind kind = kAsStored ? stored_kind(a) : a.kind();
  if (kind != (kAsStored ? stored_kind(b) : b.kind())) return false;
  switch (kind) {
    case Kind::Null: return true;
    case Kind::Bool: return a.as_bool() == b.as_bool();
    case Kind::Unsigned: return a.as_unsigned() == b.as_unsigned();
    case Kind::Signed: return a.as_signed() == b.as_signed();
    case Kind::Float: return a.as_float() == b.as_float();
    case Kind::String: return a.as_string() == b.as_string();
    case Kind::Array: {
      if (a.size() != b.size()) return false;
      auto left = a.elements();
      auto right = b.elements().begin();
      for (const JsonView element : left) {
        if (!deep_equal<kAsStored>(element, *right)) return false;
        ++right;
      }
      return true;
    }
    case Kind::Object: {
      if (a.size() != b.size()) return false;
      auto right = b.members().begin();
      for (const auto& [key, value] : a.members()) {
        const JsonView::Member other = *right;
        if (key != other.key || !deep_equal<kAsStored>(value, other.value)) return false;
        ++right;
      }
      return true;
    }
  }
  return false;
}

}  // namespace

bool operator==(JsonView a, JsonView b) { return deep_equal<false>(a, b); }

bool equal_as_stored(JsonView a, JsonView b) { return deep_equal<true>(a, b); }

// ---- JsonValue -----------------------------------------------------------------------------

JsonValue::JsonValue() = default;

namespace {

// The one value that `build` gives a fresh builder.
template <class Build>
JsonValue built(Build build) {
  JsonBuilder builder;
  build(builder);
  return builder.finish();
}

}  // namespace

JsonValue::JsonValue(bool b) : JsonValue(built([&](JsonBuilder& out) { out.boolean(b); })) {}
JsonValue::JsonValue(std::uint64_t u) : JsonValue(built([&](JsonBuilder& out) { out.number(u); })) {}
JsonValue::JsonValue(std::int64_t i) : JsonValue(built([&](JsonBuilder& out) { out.number(i); })) {}
JsonValue::JsonValue(double d) : JsonValue(built([&](JsonBuilder& out) { out.number(d); })) {}
JsonValue::JsonValue(std::string_view s)
    : JsonValue(built([&](JsonBuilder& out) { out.string(s); })) {}

JsonValue::JsonValue(const JsonArray& elements)
    : JsonValue(built([&](JsonBuilder& out) {
        out.begin_array();
        for (const JsonValue& element : elements) out.copy(element);
        out.end();
      })) {}

JsonValue::JsonValue(JsonView view) {
  if (!view) return;
  const Tree& from = *view.tree_;
  if (!from.sorted && !(from.sorted_below_root && view.index_ != 0)) {
    // Objects as written must be sorted on the way.
    *this = built([&](JsonBuilder& out) { out.copy(view); });
    return;
  }
  // A subtree is a run of nodes whose spans and member offsets are relative already: copy the
  // run as it is and move only what points into the arenas. A batch taken from a file's tree
  // costs one pass over its nodes.
  const std::uint32_t span = span_of(from.nodes[view.index_]);
  tree_.nodes.append(from.nodes.data() + view.index_, span);
  std::size_t string_bytes = 0;
  std::size_t order_entries = 0;
  for (std::uint32_t i = 0; i < span; ++i) {
    const Node& node = tree_.nodes[i];
    if (kind_of(node) == Kind::String && (node.key_kind & kInlineString) == 0)
      string_bytes += node.hi;
    if (kind_of(node) == Kind::Object) order_entries += 1 + from.order[node.hi];
  }
  tree_.strings.reserve(string_bytes);
  tree_.order.reserve(order_entries);

  // Source key offset -> own key offset, for the few distinct keys of a batch.
  tree_.keys.reserve(256);
  base::PodVector<std::uint64_t> keys;  // (source + 1) << 32 | own, or 0
  keys.resize(64);
  std::fill_n(keys.data(), keys.size(), 0u);
  std::size_t used = 0;
  const auto own_key = [&](std::uint32_t source) -> std::uint32_t {
    std::size_t mask = keys.size() - 1;
    std::size_t at = (source * 0x9E3779B1u) & mask;
    for (; keys[at] != 0; at = (at + 1) & mask)
      if ((keys[at] >> 32) == source + std::uint64_t{1})
        return static_cast<std::uint32_t>(keys[at]);
    const std::uint32_t offset = append_key(tree_, key_at(from, source));
    keys[at] = ((source + std::uint64_t{1}) << 32) | offset;
    if (++used * 2 > keys.size()) {
      base::PodVector<std::uint64_t> old = std::move(keys);
      keys = base::PodVector<std::uint64_t>();
      keys.resize(old.size() * 2);
      std::fill_n(keys.data(), keys.size(), 0u);
      mask = keys.size() - 1;
      for (std::size_t k = 0; k < old.size(); ++k) {
        if (old[k] == 0) continue;
        std::size_t to = (static_cast<std::uint32_t>((old[k] >> 32) - 1) * 0x9E3779B1u) & mask;
        while (keys[to] != 0) to = (to + 1) & mask;
        keys[to] = old[k];
      }
    }
    return offset;
  };

  Node* nodes = tree_.nodes.data();
  nodes[0].key_kind &= 15u;  // the root is no member here
  for (std::uint32_t i = 0; i < span; ++i) {
    Node& node = nodes[i];
    const Kind kind = kind_of(node);
    if (kind == Kind::String && (node.key_kind & kInlineString) == 0) {
      const std::uint32_t at = node.lo;
      node.lo = static_cast<std::uint32_t>(tree_.strings.size());
      tree_.strings.append(from.strings.data() + at, node.hi);
    } else if (kind == Kind::Object) {
      const std::uint32_t at = node.hi;
      const std::uint32_t count = from.order[at];
      node.hi = static_cast<std::uint32_t>(tree_.order.size());
      tree_.order.append(from.order.data() + at, count + 1);
      // Only members read their keys; elements and the root keep whatever they had.
      for (std::uint32_t k = 1; k <= count; ++k) {
        Node& member = nodes[i + from.order[at + k]];
        member.key_kind = (own_key(key_of(member)) << kKeyShift) | (member.key_kind & 15u);
      }
    }
  }
  tree_.keys.shrink_to_fit();
}

void JsonValue::narrow_to(JsonView part) {
  if (part.tree_ != &tree_ || part.index_ == 0) {
    if (part.tree_ != &tree_) *this = JsonValue(part);
    return;
  }
  const std::uint32_t first = part.index_;
  const std::uint32_t span = span_of(tree_.nodes[first]);
  // Builders append a value's strings and member lists while they build it, so those of a
  // subtree are runs of their own; where they are not, a copy does the job.
  std::size_t string_from = tree_.strings.size(), string_to = 0, string_bytes = 0;
  std::size_t order_from = tree_.order.size(), order_to = 0, order_entries = 0;
  for (std::uint32_t i = first; i < first + span; ++i) {
    const Node& node = tree_.nodes[i];
    if (kind_of(node) == Kind::String && (node.key_kind & kInlineString) == 0) {
      string_from = std::min<std::size_t>(string_from, node.lo);
      string_to = std::max<std::size_t>(string_to, std::size_t{node.lo} + node.hi);
      string_bytes += node.hi;
    } else if (kind_of(node) == Kind::Object) {
      const std::size_t entries = 1 + tree_.order[node.hi];
      order_from = std::min<std::size_t>(order_from, node.hi);
      order_to = std::max<std::size_t>(order_to, node.hi + entries);
      order_entries += entries;
    }
  }
  if (string_bytes == 0) string_from = string_to = 0;
  if (order_entries == 0) order_from = order_to = 0;
  if (string_to - string_from != string_bytes || order_to - order_from != order_entries) {
    *this = JsonValue(part);
    return;
  }
  Node* nodes = tree_.nodes.data();
  std::memmove(static_cast<void*>(nodes), nodes + first, std::size_t{span} * sizeof(Node));
  tree_.nodes.resize(span);
  for (std::uint32_t i = 0; i < span; ++i) {
    Node& node = nodes[i];
    if (kind_of(node) == Kind::String && (node.key_kind & kInlineString) == 0) {
      node.lo -= static_cast<std::uint32_t>(string_from);
    } else if (kind_of(node) == Kind::Object) {
      node.hi -= static_cast<std::uint32_t>(order_from);
    }
  }
  nodes[0].key_kind &= 15u;  // the root is no member
  if (string_bytes > 0)
    std::memmove(tree_.strings.data(), tree_.strings.data() + string_from, string_bytes);
  tree_.strings.resize(string_bytes);
  if (order_entries > 0) {
    std::memmove(tree_.order.data(), tree_.order.data() + order_from,
                 order_entries * sizeof(std::uint32_t));
  }
  tree_.order.resize(order_entries);
  if (tree_.sorted_below_root) {
    tree_.sorted = true;
    tree_.sorted_below_root = false;
  }
  tree_.nodes.shrink_to_fit();
  tree_.strings.shrink_to_fit();
  tree_.order.shrink_to_fit();
}

JsonValue JsonValue::object(const std::vector<JsonMember>& members) {
  return built([&](JsonBuilder& out) {
    out.begin_object();
    for (const auto& [key, value] : members) {
      out.key(key);
      out.copy(value);
    }
    out.end();
  });
}

JsonView JsonValue::view() const {
  // A default value holds no node at all, so a null costs no allocation.
  return JsonView(tree_.nodes.empty() ? &null_tree() : &tree_, 0);
}

// ---- JsonBuilder ---------------------------------------------------------------------------

JsonBuilder::JsonBuilder(KeyOrder order) : order_(order) {}

void JsonBuilder::reserve(std::size_t values, std::size_t string_bytes) {
  tree_.nodes.reserve(values);
  tree_.strings.reserve(string_bytes);
}

Node& JsonBuilder::add_node(Kind kind) {
  const std::size_t index = tree_.nodes.size();
  if (index >= kMaxCount) throw std::length_error("too many values");
  std::uint32_t key = 0;
  if (frames_.empty()) {
    if (has_root_) throw std::logic_error("a second root value");
    has_root_ = true;
  } else {
    Frame& frame = frames_.back();
    if (frame.kind == Kind::Null && next_key_ != kNone) {
      give_positional_keys(frame);
      frame.kind = Kind::Object;
    }
    if (frame.kind == Kind::Object) {
      key = next_key_ != kNone ? next_key_ : intern(std::to_string(frame.positional + 1));
      if (next_key_ == kNone) ++frame.positional;
      pending_.push_back(static_cast<std::uint32_t>(index) - frame.node);
    } else {
      ++frame.positional;
    }
    if (frame.count == kMaxCount) throw std::length_error("too many values");
    ++frame.count;
  }
  next_key_ = kNone;
  tree_.nodes.push_back(Node{0, 0, (key << kKeyShift) | static_cast<std::uint32_t>(kind)});
  return tree_.nodes.back();
}

void JsonBuilder::give_positional_keys(Frame& frame) {
  frame.pending = static_cast<std::uint32_t>(pending_.size());
  std::uint32_t child = frame.node + 1;
  for (std::uint32_t k = 0; k < frame.count; ++k) {
    Node& node = tree_.nodes[child];
    node.key_kind = (intern(std::to_string(k + 1)) << kKeyShift) | (node.key_kind & 15u);
    pending_.push_back(child - frame.node);
    child += span_of(node);
  }
}

std::uint32_t JsonBuilder::intern(std::string_view key) {
  if (slots_.empty()) {
    slots_.resize(64);
    std::fill_n(slots_.data(), slots_.size(), 0u);
  }
  std::size_t mask = slots_.size() - 1;
  std::size_t at = std::hash<std::string_view>{}(key) & mask;
  for (;; at = (at + 1) & mask) {
    const std::uint32_t slot = slots_[at];
    if (slot == 0) break;
    if (key_at(tree_, slot - 1) == key) return slot - 1;
  }
  if (tree_.keys.size() + sizeof(std::uint32_t) + key.size() > kMaxKeyBytes)
    throw std::length_error("too many distinct keys");
  const std::uint32_t offset = append_key(tree_, key);
  slots_[at] = offset + 1;
  if (++used_slots_ * 2 > slots_.size()) {
    // Rehash into twice the slots; the keys themselves stay where they are.
    base::PodVector<std::uint32_t> old = std::move(slots_);
    slots_ = base::PodVector<std::uint32_t>();
    slots_.resize(old.size() * 2);
    std::fill_n(slots_.data(), slots_.size(), 0u);
    mask = slots_.size() - 1;
    for (std::size_t i = 0; i < old.size(); ++i) {
      if (old[i] == 0) continue;
      std::size_t to = std::hash<std::string_view>{}(key_at(tree_, old[i] - 1)) & mask;
      while (slots_[to] != 0) to = (to + 1) & mask;
      slots_[to] = old[i];
    }
  }
  return offset;
}

std::string_view JsonBuilder::key_text(std::uint32_t offset) const { return key_at(tree_, offset); }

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
  if (text.size() <= kInlineMax) {
    char bytes[8] = {};
    std::memcpy(bytes, text.data(), text.size());
    bytes[kInlineMax] = static_cast<char>(text.size());
    Node& node = add_node(Kind::String);
    std::memcpy(&node.lo, bytes, 4);
    std::memcpy(&node.hi, bytes + 4, 4);
    node.key_kind |= kInlineString;
    return;
  }
  const std::size_t offset = tree_.strings.size();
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
  frames_.push_back(Frame{index, 0, 0, kNone, Kind::Null});
}

void JsonBuilder::key(std::string_view text) { next_key_ = intern(text); }

void JsonBuilder::end() {
  Frame frame = frames_.back();
  frames_.pop_back();
  const std::size_t span = tree_.nodes.size() - frame.node;
  Node& node = tree_.nodes[frame.node];
  node.lo = static_cast<std::uint32_t>(span);
  if (frame.kind == Kind::Object) {
    close_object(frame);
  } else {
    node.hi = frame.count;
    node.key_kind = (node.key_kind & ~kKindBits) | static_cast<std::uint32_t>(Kind::Array);
  }
}

void JsonBuilder::close_object(Frame& frame) {
  std::uint32_t* first = pending_.data() + frame.pending;
  std::uint32_t* last = pending_.data() + pending_.size();
  const Node* nodes = tree_.nodes.data() + frame.node;
  if (order_ == KeyOrder::Sorted || (order_ == KeyOrder::RootAsWritten && frame.node != 0)) {
    const auto key_less = [&](std::uint32_t a, std::uint32_t b) {
      const std::uint32_t ka = key_of(nodes[a]);
      const std::uint32_t kb = key_of(nodes[b]);
      return ka != kb && key_text(ka) < key_text(kb);
    };
    // Files this program wrote come sorted; only others pay for the sort.
    bool sorted = true;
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
  pending_.resize(frame.pending);
  Node& node = tree_.nodes[frame.node];
  node.hi = static_cast<std::uint32_t>(at);
  node.key_kind = (node.key_kind & ~kKindBits) | static_cast<std::uint32_t>(Kind::Object);
}

JsonValue JsonBuilder::finish() {
  JsonValue value;
  if (has_root_ && frames_.empty()) {
    tree_.nodes.shrink_to_fit();
    tree_.strings.shrink_to_fit();
    tree_.keys.shrink_to_fit();
    tree_.order.shrink_to_fit();
    value.tree_ = std::move(tree_);
    value.tree_.sorted = order_ == KeyOrder::Sorted;
    value.tree_.sorted_below_root = order_ == KeyOrder::RootAsWritten;
  }
  tree_ = Tree();
  frames_.clear();
  pending_ = base::PodVector<std::uint32_t>();
  slots_ = base::PodVector<std::uint32_t>();
  used_slots_ = 0;
  next_key_ = kNone;
  has_root_ = false;
  return value;
}

}  // namespace json

#include "json/json_value.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "json/json_builder.hpp"

namespace json {
namespace {

using detail::has_own_string;
using detail::key_at;
using detail::key_of;
using detail::kind_of;
using detail::Node;
using detail::span_of;
using detail::Tree;

std::uint64_t payload(const Node& node) {
  return (static_cast<std::uint64_t>(node.hi) << 32) | node.lo;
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
  if (!has_own_string(n)) {
    // The object representation of lo and hi: eight bytes, no padding between them.
    const char* bytes = reinterpret_cast<const char*>(&n.lo);
    return {bytes, static_cast<std::size_t>(bytes[detail::kInlineMax])};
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

std::uint64_t JsonView::text_bytes() const {
  if (tree_ == nullptr) return 0;
  const Tree& tree = *tree_;
  std::uint64_t bytes = 0;
  const std::uint32_t end = index_ + span_of(node());
  for (std::uint32_t i = index_; i < end; ++i) {
    const Node& n = tree.nodes[i];
    if (kind_of(n) == Kind::String) {
      bytes += JsonView(tree_, i).as_string().size();
    } else if (kind_of(n) == Kind::Object) {
      // Only members have keys; an element's key bits mean nothing.
      const std::uint32_t* first = tree.order.data() + n.hi + 1;
      for (const std::uint32_t* at = first; at != first + tree.order[n.hi]; ++at)
        bytes += key_at(tree, key_of(tree.nodes[i + *at])).size();
    }
  }
  return bytes;
}

JsonView JsonView::find(std::string_view key) const {
  if (!is_object()) return {};
  const Tree& tree = *tree_;
  const std::uint32_t object = index_;
  const std::uint32_t* first = tree.order.data() + node().hi + 1;
  const std::uint32_t* last = first + tree.order[node().hi];
  const auto key_of_member = [&](std::uint32_t at) {
    return key_at(tree, key_of(tree.nodes[object + at]));
  };
  if (!detail::sorted_at(tree, object)) {
    // As written, equal keys included: the last of them is the one a sorted reading keeps.
    for (const std::uint32_t* it = last; it != first; --it)
      if (key_of_member(it[-1]) == key) return JsonView(tree_, object + it[-1]);
    return {};
  }
  const auto key_before = [&](std::uint32_t at, std::string_view k) {
    return key_of_member(at) < k;
  };
  const std::uint32_t* it = std::lower_bound(first, last, key, key_before);
  if (it == last || key_of_member(*it) != key) return {};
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

// The members a sorted reading of an object has: by key, the last of equal keys only.
// `sorted`: its tree keeps it so already.
std::vector<JsonView::Member> members_by_key(JsonView object, bool sorted) {
  std::vector<JsonView::Member> members(object.members().begin(), object.members().end());
  if (sorted) return members;
  const auto key_less = [](const JsonView::Member& x, const JsonView::Member& y) {
    return x.key < y.key;
  };
  // Stable, so of equal keys the last written stays last.
  std::stable_sort(members.begin(), members.end(), key_less);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < members.size(); ++i)
    if (i + 1 == members.size() || members[i].key != members[i + 1].key)
      members[kept++] = members[i];
  members.resize(kept);
  return members;
}

}  // namespace

template <bool kAsStored>
bool JsonView::deep_equal(JsonView a, JsonView b) {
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
      const auto same = [](const Member& x, const Member& y) {
        return x.key == y.key && deep_equal<kAsStored>(x.value, y.value);
      };
      if (a.members_sorted() && b.members_sorted()) {
        // Both in key order, one member per key: a walk side by side, with nothing made.
        if (a.size() != b.size()) return false;
        auto right = b.members().begin();
        for (const Member& member : a.members()) {
          if (!same(member, *right)) return false;
          ++right;
        }
        return true;
      }
      // An object kept as written (records, a queue entry) is small: sorting a list of its
      // members costs little.
      const std::vector<Member> left = members_by_key(a, a.members_sorted());
      const std::vector<Member> right = members_by_key(b, b.members_sorted());
      return std::equal(left.begin(), left.end(), right.begin(), right.end(), same);
    }
  }
  return false;
}

bool operator==(JsonView a, JsonView b) { return JsonView::deep_equal<false>(a, b); }

bool equal_as_stored(JsonView a, JsonView b) { return JsonView::deep_equal<true>(a, b); }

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
JsonValue::JsonValue(std::uint64_t u)
    : JsonValue(built([&](JsonBuilder& out) { out.number(u); })) {}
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
  if (!detail::sorted_at(from, view.index_)) {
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
    if (has_own_string(node)) string_bytes += node.hi;
    if (kind_of(node) == Kind::Object) order_entries += 1 + from.order[node.hi];
  }
  tree_.strings.reserve(string_bytes);
  tree_.order.reserve(order_entries);
  tree_.keys.reserve(256);  // the few distinct keys of a batch
  detail::KeyTable keys;

  Node* nodes = tree_.nodes.data();
  nodes[0].key_kind &= 15u;  // the root is no member here
  for (std::uint32_t i = 0; i < span; ++i) {
    Node& node = nodes[i];
    if (has_own_string(node)) {
      const std::uint32_t at = node.lo;
      node.lo = static_cast<std::uint32_t>(tree_.strings.size());
      tree_.strings.append(from.strings.data() + at, node.hi);
    } else if (kind_of(node) == Kind::Object) {
      const std::uint32_t at = node.hi;
      const std::uint32_t count = from.order[at];
      node.hi = static_cast<std::uint32_t>(tree_.order.size());
      tree_.order.append(from.order.data() + at, count + 1);
      // Only members read their keys; elements and the root keep whatever they had.
      for (std::uint32_t k = 1; k <= count; ++k) {
        Node& member = nodes[i + from.order[at + k]];
        const std::uint32_t own = keys.intern(tree_, key_at(from, key_of(member)));
        member.key_kind = (own << detail::kKeyShift) | (member.key_kind & 15u);
      }
    }
  }
  tree_.keys.shrink_to_fit();
}

void JsonValue::narrow_to(JsonView part) {
  if (part.tree_ != &tree_) {
    *this = JsonValue(part);
    return;
  }
  if (part.index_ == 0) return;
  const std::uint32_t first = part.index_;
  const std::uint32_t span = span_of(tree_.nodes[first]);
  // Both makers of a tree append a value's strings and member lists while they make it (the
  // builder as each object closes, the copy in preorder), so those of a subtree are one run
  // each: moving the runs to the front is all it takes.
  std::size_t string_from = tree_.strings.size(), string_bytes = 0;
  std::size_t order_from = tree_.order.size(), order_entries = 0;
  for (std::uint32_t i = first; i < first + span; ++i) {
    const Node& node = tree_.nodes[i];
    if (has_own_string(node)) {
      string_from = std::min<std::size_t>(string_from, node.lo);
      string_bytes += node.hi;
    } else if (kind_of(node) == Kind::Object) {
      order_from = std::min<std::size_t>(order_from, node.hi);
      order_entries += 1 + tree_.order[node.hi];
    }
  }
  Node* nodes = tree_.nodes.data();
  std::memmove(static_cast<void*>(nodes), nodes + first, std::size_t{span} * sizeof(Node));
  tree_.nodes.resize(span);
  for (std::uint32_t i = 0; i < span; ++i) {
    Node& node = nodes[i];
    if (has_own_string(node)) {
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
  // Below the root of a RootAsWritten tree every object is sorted.
  if (tree_.key_order == KeyOrder::RootAsWritten) tree_.key_order = KeyOrder::Sorted;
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

}  // namespace json

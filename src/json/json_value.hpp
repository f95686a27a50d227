// JsonValue: the program's one JSON value type. The Lua reader yields it, batches and upload
// bodies are made of it, and the JSON reader and writers in json_io.hpp read and write it.
//
// A value owns one compact tree: 12-byte nodes in document order, string bytes and object keys
// in arenas of their own (each key once per tree), and per object the members' places in key
// order. A saved-variables tree costs about what its Lua text does, instead of a heap block per
// value. Trees are built once (JsonBuilder) and then only read, through JsonView.
// Plain value types; no thread affinity.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/pod_vector.hpp"

namespace json {

enum class Kind : std::uint8_t { Null, Bool, Unsigned, Signed, Float, String, Array, Object };

class JsonValue;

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
  base::PodVector<std::uint32_t> order;  // per object: member count, then offsets in key order
  bool sorted = true;                    // false when objects keep their members as written
  bool sorted_below_root = false;        // with sorted false: only the root object is as written
};

}  // namespace detail

// A read-only look at one value inside a tree. Valid while that tree lives and its JsonValue
// is not moved or assigned; the default view refers to nothing (find's "absent").
class JsonView {
 public:
  JsonView() = default;

  // A view reads like the nullable pointer a lookup gives: `if (v)`, `v == nullptr`, `*v`,
  // `v->is_string()`.
  explicit operator bool() const { return tree_ != nullptr; }
  const JsonView* operator->() const { return this; }
  const JsonView& operator*() const { return *this; }
  friend bool operator==(JsonView v, std::nullptr_t) { return !v; }

  Kind kind() const;
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_unsigned() const { return kind() == Kind::Unsigned; }
  bool is_signed() const { return kind() == Kind::Signed; }
  bool is_float() const { return kind() == Kind::Float; }
  bool is_number() const { return is_unsigned() || is_signed() || is_float(); }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  // Accessors require the matching kind.
  bool as_bool() const;
  std::uint64_t as_unsigned() const;
  std::int64_t as_signed() const;
  double as_float() const;
  std::string_view as_string() const;

  // Elements of an array or members of an object; 0 for anything else.
  std::size_t size() const;
  bool empty() const { return size() == 0; }
  // Values this one holds at any depth, itself included: the measure of its tree's cost.
  std::size_t value_count() const;

  // Object lookup by binary search; an empty view when absent or when this is not an object.
  JsonView find(std::string_view key) const;

  struct Member;

  class ElementIterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = JsonView;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = JsonView;

    JsonView operator*() const { return JsonView(tree_, index_); }
    ElementIterator& operator++();
    ElementIterator operator++(int) {
      ElementIterator before = *this;
      ++*this;
      return before;
    }
    bool operator==(const ElementIterator& other) const { return left_ == other.left_; }

   private:
    friend class JsonView;
    const detail::Tree* tree_ = nullptr;
    std::uint32_t index_ = 0;
    std::uint32_t left_ = 0;
  };

  class MemberIterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Member;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = Member;

    Member operator*() const;
    MemberIterator& operator++() {
      ++at_;
      return *this;
    }
    MemberIterator operator++(int) {
      MemberIterator before = *this;
      ++at_;
      return before;
    }
    bool operator==(const MemberIterator& other) const { return at_ == other.at_; }

   private:
    friend class JsonView;
    const detail::Tree* tree_ = nullptr;
    std::uint32_t object_ = 0;
    const std::uint32_t* at_ = nullptr;
  };

  template <class It>
  struct Range {
    It first;
    It last;
    It begin() const { return first; }
    It end() const { return last; }
  };

  // In order; empty for anything that is not an array.
  Range<ElementIterator> elements() const;
  // In key order; empty for anything that is not an object.
  Range<MemberIterator> members() const;

  // Deep equality by kind: 1, -1's positive twin as signed, and 1.0 are all different values.
  // Floats compare by value, so 0.0 equals -0.0.
  friend bool operator==(JsonView a, JsonView b);

 private:
  friend class JsonValue;
  friend class JsonBuilder;
  JsonView(const detail::Tree* tree, std::uint32_t index) : tree_(tree), index_(index) {}
  const detail::Node& node() const { return tree_->nodes[index_]; }

  const detail::Tree* tree_ = nullptr;
  std::uint32_t index_ = 0;
};

struct JsonView::Member {
  std::string_view key;
  JsonView value;
};

// Deep equality as JsonView's, except that an infinite float equals null: the writers store it
// as null, so a value read from a saved-variables file equals the one queue.json gives back.
bool equal_as_stored(JsonView a, JsonView b);

// Inputs of the convenience constructors; trees of any size are built with JsonBuilder.
using JsonArray = std::vector<JsonValue>;
using JsonMember = std::pair<std::string, JsonValue>;

class JsonValue {
 public:
  JsonValue();  // null
  JsonValue(std::nullptr_t) : JsonValue() {}  // NOLINT: implicit by design
  JsonValue(bool b);  // NOLINT
  JsonValue(std::uint64_t u);  // NOLINT
  JsonValue(std::int64_t i);  // NOLINT
  JsonValue(double d);  // NOLINT
  JsonValue(std::string_view s);  // NOLINT
  JsonValue(const std::string& s) : JsonValue(std::string_view(s)) {}  // NOLINT
  JsonValue(const char* s) : JsonValue(std::string_view(s)) {}  // NOLINT
  JsonValue(const JsonArray& elements);  // NOLINT
  // A copy of the value a view shows, in a tree of its own.
  explicit JsonValue(JsonView view);
  // Becomes the value `part` shows, a value inside this one, in this value's own buffers: no
  // second tree is ever made. `part` and every other view into this value end with the call.
  void narrow_to(JsonView part);
  // Takes members in any order; sorts them by key and keeps the last of equal keys.
  static JsonValue object(const std::vector<JsonMember>& members);
  static JsonValue empty_object() { return object({}); }

  JsonView view() const;
  operator JsonView() const { return view(); }  // NOLINT: every reader takes views

  Kind kind() const { return view().kind(); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_unsigned() const { return kind() == Kind::Unsigned; }
  bool is_signed() const { return kind() == Kind::Signed; }
  bool is_float() const { return kind() == Kind::Float; }
  bool is_number() const { return view().is_number(); }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }
  bool as_bool() const { return view().as_bool(); }
  std::uint64_t as_unsigned() const { return view().as_unsigned(); }
  std::int64_t as_signed() const { return view().as_signed(); }
  double as_float() const { return view().as_float(); }
  std::string_view as_string() const { return view().as_string(); }
  std::size_t size() const { return view().size(); }
  bool empty() const { return view().empty(); }
  JsonView find(std::string_view key) const { return view().find(key); }
  JsonView::Range<JsonView::ElementIterator> elements() const { return view().elements(); }
  JsonView::Range<JsonView::MemberIterator> members() const { return view().members(); }

  friend bool operator==(const JsonValue& a, const JsonValue& b) { return a.view() == b.view(); }

 private:
  friend class JsonBuilder;
  detail::Tree tree_;
};

// Builds one tree in document order: a value, or a container's entries between begin and end.
// A container is closed by end(); an object's members are sorted by key when it closes (the
// last of equal keys kept, unless the builder keeps them as written). Exceeding a tree's
// limits (2^32 values or string bytes, 256 MiB of distinct keys) throws std::length_error;
// running out of memory throws std::bad_alloc. The readers turn the first into their errors
// and let the second through, to the caller that can fail alone (the scan, one file).
class JsonBuilder {
 public:
  // RootAsWritten: the root object keeps its members as written, every object below it is
  // sorted, so a record's fields can be checked and a field's value taken over as it is.
  enum class KeyOrder { Sorted, AsWritten, RootAsWritten };
  explicit JsonBuilder(KeyOrder order = KeyOrder::Sorted);

  void null();
  void boolean(bool value);
  void number(std::uint64_t value);
  void number(std::int64_t value);
  void number(double value);
  void string(std::string_view text);
  // A deep copy of another tree's value.
  void copy(JsonView value);

  void begin_array();
  void begin_object();
  // A Lua table: an array when no entry had a key, else an object whose keyless entries are
  // keyed "1", "2", ... in their order.
  void begin_table();
  void end();
  // The key of the next value of the open object or table.
  void key(std::string_view text);

  // Room for about this many values and string bytes, for a reader that can estimate them:
  // a tree then grows without copying itself over and over. What is not used goes at finish.
  void reserve(std::size_t values, std::size_t string_bytes);

  // The one value built; the builder is empty again.
  JsonValue finish();

 private:
  struct Frame {
    std::uint32_t node;
    std::uint32_t count;       // entries so far
    std::uint32_t positional;  // keyless entries so far
    std::uint32_t pending;     // where its members start in pending_, or kNone while an array
    Kind kind;                 // Array, Object, or Null for a table not yet known
  };
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;

  detail::Node& add_node(Kind kind);
  std::uint32_t intern(std::string_view key);
  std::string_view key_text(std::uint32_t offset) const;
  void give_positional_keys(Frame& frame);
  void close_object(Frame& frame);

  KeyOrder order_;
  detail::Tree tree_;
  std::vector<Frame> frames_;
  base::PodVector<std::uint32_t> pending_;  // open objects' member nodes, relative to each
  base::PodVector<std::uint32_t> slots_;    // intern table: key offset + 1, or 0
  std::uint32_t used_slots_ = 0;
  std::uint32_t next_key_ = kNone;
  bool has_root_ = false;
};

}  // namespace json

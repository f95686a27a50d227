// JsonValue: the program's one JSON value type. The Lua reader yields it, batches and upload
// bodies are made of it, and the JSON reader and writers in json_io.hpp read and write it.
//
// A value owns one compact tree (json_tree.hpp): 12-byte nodes in document order, string bytes
// and object keys in arenas of their own (each key once per tree), and per object the members'
// places in its tree's KeyOrder. A saved-variables tree costs about what its Lua text does,
// instead of a heap block per value. Trees are built once (JsonBuilder, json_builder.hpp) and
// then only read, through JsonView.
// Plain value types; no thread affinity.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json_tree.hpp"

namespace json {

class JsonValue;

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
  // The bytes of the strings and member keys this one holds at any depth, itself included,
  // found in one pass over its nodes.
  std::uint64_t text_bytes() const;

  // The member of that key, the last one of equal keys in an object kept as written; an empty
  // view when absent or when this is not an object. A binary search in a sorted object, a
  // walk through one kept as written.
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
  // In key order, or as written in an object its tree keeps so (KeyOrder); empty for anything
  // that is not an object.
  Range<MemberIterator> members() const;

  // Deep equality by kind: 1, -1's positive twin as signed, and 1.0 are all different values.
  // Floats compare by value, so 0.0 equals -0.0. Objects compare as a sorted reading has them,
  // whatever order their trees keep (KeyOrder): by key, the last of equal keys counting, as
  // find has it. So a text read sorted equals the same text read as written.
  friend bool operator==(JsonView a, JsonView b);

 private:
  friend class JsonValue;
  friend bool equal_as_stored(JsonView a, JsonView b);
  JsonView(const detail::Tree* tree, std::uint32_t index) : tree_(tree), index_(index) {}
  const detail::Node& node() const { return tree_->nodes[index_]; }
  // Whether members() walks this object in key order, one member per key.
  bool members_sorted() const { return detail::sorted_at(*tree_, index_); }
  template <bool kAsStored>
  static bool deep_equal(JsonView a, JsonView b);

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
  JsonValue();                                                         // null
  JsonValue(std::nullptr_t) : JsonValue() {}                           // NOLINT: implicit by design
  JsonValue(bool b);                                                   // NOLINT
  JsonValue(std::uint64_t u);                                          // NOLINT
  JsonValue(std::int64_t i);                                           // NOLINT
  JsonValue(double d);                                                 // NOLINT
  JsonValue(std::string_view s);                                       // NOLINT
  JsonValue(const std::string& s) : JsonValue(std::string_view(s)) {}  // NOLINT
  JsonValue(const char* s) : JsonValue(std::string_view(s)) {}         // NOLINT
  JsonValue(const JsonArray& elements);                                // NOLINT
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

}  // namespace json

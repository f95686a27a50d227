// JsonBuilder: makes the one tree of a JsonValue, value by value in document order. The
// readers (JSON, Lua) and the value constructors build through it. A builder serves one
// thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/pod_vector.hpp"
#include "json/json_tree.hpp"
#include "json/json_value.hpp"

namespace json {

// Builds one tree in document order: a value, or a container's entries between begin and end.
// A container is closed by end(); an object's members are put in the builder's KeyOrder when
// it closes. Exceeding a tree's limits (2^32 values or string bytes, 256 MiB of distinct keys)
// throws std::length_error; running out of memory throws std::bad_alloc. The readers turn the
// first into their errors and let the second through, to the caller that can fail alone (the
// scan, one file).
class JsonBuilder {
 public:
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
  std::uint32_t intern(std::string_view key) { return keys_.intern(tree_, key); }
  void give_positional_keys(Frame& frame);
  void close_object(Frame& frame);

  KeyOrder order_;
  detail::Tree tree_;
  std::vector<Frame> frames_;
  base::PodVector<std::uint32_t> pending_;  // open objects' member nodes, relative to each
  detail::KeyTable keys_;
  std::uint32_t next_key_ = kNone;
  bool has_root_ = false;
};

}  // namespace json

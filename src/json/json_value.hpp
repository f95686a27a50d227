// JsonValue: the program's one JSON value type. The Lua reader yields it, batches and upload
// bodies are made of it, and the JSON reader and writers in json_io.hpp read and write it.
// Plain value type; no thread affinity.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace json {

class JsonValue;

using JsonArray = std::vector<JsonValue>;
using JsonMember = std::pair<std::string, JsonValue>;
// Members sorted by key in byte order, each key once. Saved-variables trees hold millions of
// values, so a flat vector beats a node-based map in both memory and build time.
using JsonObject = std::vector<JsonMember>;

enum class Kind : std::uint8_t { Null, Bool, Unsigned, Signed, Float, String, Array, Object };

class JsonValue {
 public:
  JsonValue() = default;
  JsonValue(std::nullptr_t) {}  // NOLINT: implicit by design
  JsonValue(bool b) : v_(b) {}  // NOLINT
  JsonValue(std::uint64_t u) : v_(u) {}  // NOLINT
  JsonValue(std::int64_t i) : v_(i) {}  // NOLINT
  JsonValue(double d) : v_(d) {}  // NOLINT
  JsonValue(std::string s) : v_(std::move(s)) {}  // NOLINT
  JsonValue(std::string_view s) : v_(std::string(s)) {}  // NOLINT
  JsonValue(const char* s) : v_(std::string(s)) {}  // NOLINT
  JsonValue(JsonArray a) : v_(std::move(a)) {}  // NOLINT
  // Takes members in any order; sorts them by key and keeps the last of equal keys.
  static JsonValue object(std::vector<JsonMember> members);
  static JsonValue empty_object() { JsonValue v; v.v_ = JsonObject{}; return v; }
  // Keeps members exactly as given: document order and duplicates. Only the record readers
  // use such trees, to see duplicate keys; call sort_keys() before any lookup or writing.
  static JsonValue object_as_written(std::vector<JsonMember> members);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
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
  bool as_bool() const { return std::get<bool>(v_); }
  std::uint64_t as_unsigned() const { return std::get<std::uint64_t>(v_); }
  std::int64_t as_signed() const { return std::get<std::int64_t>(v_); }
  double as_float() const { return std::get<double>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  std::string& as_string() { return std::get<std::string>(v_); }
  const JsonArray& as_array() const { return std::get<JsonArray>(v_); }
  JsonArray& as_array() { return std::get<JsonArray>(v_); }
  const JsonObject& as_object() const { return std::get<JsonObject>(v_); }
  JsonObject& as_object() { return std::get<JsonObject>(v_); }

  // Object lookup by binary search; nullptr when absent or when this is not an object.
  const JsonValue* find(std::string_view key) const;
  JsonValue* find(std::string_view key);
  // Inserts or replaces a member, keeping the order. Turns a null into an empty object first.
  void set(std::string key, JsonValue value);

  // Sorts every object of the tree by key and drops all but the last of equal keys.
  void sort_keys();

  // Deep equality by kind: 1, -1's positive twin as signed, and 1.0 are all different values.
  // Floats compare by value, so 0.0 equals -0.0.
  friend bool operator==(const JsonValue& a, const JsonValue& b) { return a.v_ == b.v_; }

 private:
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, JsonArray,
               JsonObject>
      v_;
};

}  // namespace json

// libFuzzer target: any bytes given to the Lua reader and the assignment finder end in a value,
// a ParseError inside the text or "none"; values are valid JSON that reads back to the same
// text and to a value equal as stored (a number beyond the double range is an infinity,
// written as null); and lua_quote of any text reads back to that text. Read with string values
// as bytes, the raw bytes fail where their text fails, with the same message, or give a value
// of the same shape, keys and scalars (its strings are bytes, which the text need not show).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text.hpp"
#include "json/json_io.hpp"
#include "lua/assignment.hpp"
#include "lua/reader.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

// Same kinds, keys and scalars; string values are not compared.
void check_same_shape(json::JsonView bytes, json::JsonView text) {
  check(bytes.kind() == text.kind());
  if (bytes.is_object()) {
    check(bytes.size() == text.size());
    auto t = text.members().begin();
    for (const auto& [key, value] : bytes.members()) {
      check(key == (*t).key);
      check_same_shape(value, (*t).value);
      ++t;
    }
  } else if (bytes.is_array()) {
    check(bytes.size() == text.size());
    auto t = text.elements().begin();
    for (const json::JsonView element : bytes.elements()) check_same_shape(element, *t++);
  } else if (!bytes.is_string()) {
    check(json::equal_as_stored(bytes, text));
  }
}

void check_value(const json::JsonValue& value) {
  const std::string written = json::write_compact(value);
  auto again = json::read_json(written);
  check(again.ok() && json::write_compact(*again) == written);
  check(json::equal_as_stored(*again, value));
  // A copy of a tree, made node by node, is the same value.
  check(json::JsonValue(value.view()) == value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  lua::LuaReader reader{text, 0, 0};
  const lua::ReadResult read = lua::read_value(reader);
  check(reader.pos <= size);
  if (const auto* error = std::get_if<lua::ParseError>(&read)) {
    check(error->position <= size && !error->message.empty());
  } else {
    check(reader.depth == 0);
    check_value(std::get<json::JsonValue>(read));
  }

  const lua::AssignmentResult found = lua::find_lua_assignment(text, "VoviredaZazodeDB");
  if (const auto* error = std::get_if<lua::ParseError>(&found)) check(error->position <= size);
  if (const auto* value = std::get_if<json::JsonValue>(&found)) check_value(*value);

  const std::string lossy = base::to_utf8_lossy(text);
  lua::LuaReader bytes_reader{text, 0, 0, lua::StringValues::Bytes};
  const lua::ReadResult as_bytes = lua::read_value(bytes_reader);
  lua::LuaReader text_reader{lossy, 0, 0};
  const lua::ReadResult as_text = lua::read_value(text_reader);
  check(as_bytes.index() == as_text.index());
  if (const auto* error = std::get_if<lua::ParseError>(&as_bytes)) {
    check(error->position <= size && error->message == std::get<lua::ParseError>(as_text).message);
  } else {
    check_same_shape(std::get<json::JsonValue>(as_bytes), std::get<json::JsonValue>(as_text));
  }
  const lua::AssignmentResult found_bytes =
      lua::find_lua_assignment(text, "VoviredaZazodeDB", lua::StringValues::Bytes);
  check(found_bytes.index() == found.index());

  const std::string quoted = lua::lua_quote(lossy);
  lua::LuaReader back{quoted, 0, 0};
  const lua::ReadResult round = lua::read_value(back);
  const auto* string = std::get_if<json::JsonValue>(&round);
  check(string != nullptr && string->is_string() && string->as_string() == lossy &&
        back.pos == quoted.size());
  return 0;
}

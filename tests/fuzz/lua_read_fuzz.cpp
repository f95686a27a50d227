// libFuzzer target: any bytes given to the Lua reader and the assignment finder end in a value,
// a ParseError inside the text or "none"; values are valid JSON that reads back to the same
// text and to a value equal as stored (a number beyond the double range is an infinity,
// written as null); and lua_quote of any text reads back to that text.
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
  const std::string quoted = lua::lua_quote(lossy);
  lua::LuaReader back{quoted, 0, 0};
  const lua::ReadResult round = lua::read_value(back);
  const auto* string = std::get_if<json::JsonValue>(&round);
  check(string != nullptr && string->is_string() && string->as_string() == lossy &&
        back.pos == quoted.size());
  return 0;
}

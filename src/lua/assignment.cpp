/*
 * Finds a line-starting `name =` by repeated substring search, then reads what follows with the
 * Lua reader; lua_quote escapes bytes so that text reads back unchanged.
 */
#include "lua/assignment.hpp"

#include <cstdio>

namespace lua {

AssignmentResult find_lua_assignment(std::string_view text, std::string_view name,
                                     StringValues strings) {
  if (name.empty()) return NoAssignment{};
  std::size_t from = 0;
  for (;;) {
    const std::size_t i = text.find(name, from);
    if (i == std::string_view::npos) return NoAssignment{};
    const std::size_t e = i + name.size();
    from = e;
    // `from` is already past this hit, so a rejected match resumes the search after it.
    if (i > 0 && text[i - 1] != '\n' && text[i - 1] != '\r') continue;
    // The name must end at a byte that cannot extend it: `foo` skips `foobar = 1`, and a name at
    // the text's end matches nothing.
    if (e >= text.size() || is_name_byte(text[e])) continue;
    std::size_t k = e;
    while (k < text.size() && (text[k] == ' ' || text[k] == '\t')) ++k;
    if (k >= text.size() || text[k] != '=') continue;
    // `==` is a comparison, not an assignment.
    if (k + 1 < text.size() && text[k + 1] == '=') continue;

    LuaReader reader{text, k + 1, 0, strings};
    ReadResult result = read_value(reader);
    if (auto* error = std::get_if<ParseError>(&result)) return std::move(*error);
    return std::move(std::get<json::JsonValue>(result));
  }
}

std::string lua_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (const char c : text) {
    switch (c) {
      case '\t': out.append("\\t"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      default: {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 32 || byte == 127) {
          char escape[8];
          // Byte 7 becomes \007; a full three digits keeps a following digit out of the escape.
          std::snprintf(escape, sizeof escape, "\\%03u", static_cast<unsigned>(byte));
          out.append(escape);
        } else {
          out.push_back(c);
        }
      }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace lua

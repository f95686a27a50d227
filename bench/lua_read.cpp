// Reads FILE as the command-line pass's saved-variables scan does (whole file, lossy UTF-8
// text) and finds the table VoviredaZazodeDB in it. Exits 0 when it found a table; 1 with the
// error text otherwise. Nothing else runs, so the process's time and peak memory are the
// reader's.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "base/file_read.hpp"
#include "base/text.hpp"
#include "lua/assignment.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  auto bytes = base::read_file_pages(argv[1]);
  if (!bytes) {
    std::fprintf(stderr, "%s: %s\n", argv[1], bytes.error().c_str());
    return 1;
  }
  std::string lossy;
  const std::string_view text = base::utf8_text({bytes->data(), bytes->size()}, lossy);

  const lua::AssignmentResult result = lua::find_lua_assignment(text, "VoviredaZazodeDB");
  if (const auto* error = std::get_if<lua::ParseError>(&result)) {
    std::printf("%s\n", lua::display_parse_error(*error).c_str());
    return 1;
  }
  if (std::holds_alternative<lua::NoAssignment>(result)) {
    std::printf("no VoviredaZazodeDB assignment\n");
    return 1;
  }
  const auto& value = std::get<json::JsonValue>(result);
  if (!value.is_object() && !value.is_array()) {
    std::printf("VoviredaZazodeDB is not a table\n");
    return 1;
  }
  return 0;
}

#include "game/files.hpp"

#include <system_error>
#include <utility>

#include "base/file_read.hpp"
#include "base/text.hpp"

namespace game {

bool is_folder(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

bool is_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

std::optional<std::vector<std::filesystem::path>> list_folder(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::directory_iterator it(path, ec);
  if (ec) return std::nullopt;
  std::vector<std::filesystem::path> entries;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    entries.push_back(it->path());
  }
  return entries;
}

std::optional<std::string> read_text_file(const std::filesystem::path& path) {
  auto bytes = base::read_file(path, base::kMaxSmallFileBytes);
  if (!bytes || !base::is_valid_utf8(*bytes)) return std::nullopt;
  return std::move(bytes).value();
}

}  // namespace game

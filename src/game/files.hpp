// The few file-system questions the game search asks, answered without failing: anything that
// cannot be examined counts as absent, a folder that cannot be listed as empty. Symbolic links
// are followed throughout. Stateless; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace game {

bool is_folder(const std::filesystem::path& path);
bool is_file(const std::filesystem::path& path);  // a regular file

// The entries of a folder in the order the system lists them, or none when it cannot be
// listed. A listing that breaks off midway keeps the entries read so far.
std::optional<std::vector<std::filesystem::path>> list_folder(const std::filesystem::path& path);

// The whole content of one of the small text files of a flavor and its addon (base::read_file,
// at most base::kMaxSmallFileBytes); none when it cannot be read, is larger or is not valid
// UTF-8.
std::optional<std::string> read_text_file(const std::filesystem::path& path);

}  // namespace game

// The few file-system questions the game search asks: anything that cannot be examined counts
// as absent, a folder that cannot be listed as empty. Only the listings that decide which
// flavors and accounts there are tell a failure of this machine (no memory, no descriptors, an
// I/O error) from a folder that cannot be listed, since one taken for the other would make the
// engine forget what the missing files hold. Symbolic links are followed throughout.
// Stateless; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace game {

bool is_folder(const std::filesystem::path& path);
bool is_file(const std::filesystem::path& path);  // a regular file

using FolderEntries = std::vector<std::filesystem::path>;

// The entries of a folder in the order the system lists them. None when the folder is not
// there, is not a folder, or is not this user's to read: it counts as empty, and so does one
// removed while it is listed (with the entries read so far). Any other failure, at the open or
// midway, says nothing about the folder: the error "{path}: {the system's description}", the
// path shown as display_path shows it ("... Cannot allocate memory (os error 12)").
base::Result<std::optional<FolderEntries>> list_folder_or_error(const std::filesystem::path& path);

// list_folder_or_error for the listings that decide nothing: its error counts as none too.
std::optional<FolderEntries> list_folder(const std::filesystem::path& path);

// The whole content of one of the small text files of a flavor and its addon (base::read_file,
// at most base::kMaxSmallFileBytes); none when it cannot be read, is larger or is not valid
// UTF-8.
std::optional<std::string> read_text_file(const std::filesystem::path& path);

}  // namespace game

// The user's home folder, which the storage folders and the game-folder search both start
// from. Reads the environment and the password database; any thread, as long as no thread
// changes the environment meanwhile.
#pragma once

#include <filesystem>
#include <optional>

namespace base {

// HOME when set and not empty, else the home folder of the password database entry of the
// real user id when that is not empty, else none.
std::optional<std::filesystem::path> home_dir();

}  // namespace base

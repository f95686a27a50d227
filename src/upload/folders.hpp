// Where the program's own files live: the configuration folder, the data folder, and the rule
// that keeps a temporary folder that is not this user's alone from being used in their place.
// Worked out from the environment at every call; stateless, any thread.
#pragma once

#include <filesystem>
#include <optional>

#include "base/result.hpp"

namespace upload {

// QN_HOME when it is set and not empty, byte for byte (need not be absolute or exist).
std::optional<std::filesystem::path> home_override();

// Folder of config.json. Never created here.
std::filesystem::path config_dir();
// Folder of state.json, queue.json, rejected/ and hotfix/. Same as config_dir under QN_HOME.
std::filesystem::path data_dir();

enum class FolderUse {
  Read,   // a missing folder fails: there is nothing to read, and nothing is opened
  Write,  // the folder is made first when it is missing
};

// When no home folder is known, the folders lie in the temporary folder (TMPDIR or /tmp, then
// the identifier). Anyone can make a folder there before this user does, and plant links and
// FIFOs in it, so that folder is used only when it is a folder of this user's (not a link to
// one) that nobody else can write to. Succeeds at once for a path that does not lie in it
// (compared as written). For Write a missing folder is made with 0700 whatever the umask, its
// parents with 0777 less the umask. Failures are the system's error or "The temporary storage
// folder {} is a symbolic link" (... "is not a folder", "belongs to another user (uid {})",
// "can be written by other users (mode {:04o})"). A folder in a sticky /tmp cannot be renamed
// away by others after the check.
base::Result<void> check_fallback_dir(const std::filesystem::path& path, FolderUse use);

}  // namespace upload

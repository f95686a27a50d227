// The clean-up of the temporary files that killed processes left beside the program's own
// files: in the configuration folder, the data folder, rejected/ and hotfix/, and the addon's
// Data folder of each flavor where a pass writes Uploaded.lua; nowhere else. Runs on the
// thread that owns the engine, before its pass writes anything.
#pragma once

#include <vector>

#include "game/flavors.hpp"

namespace app {

// Removes every such temporary file of the files the program writes in that folder that no
// writer holds (upload::remove_left_over_temp_files). A file that a running process may be
// writing stays, in whatever pid namespace it runs, and so does anything that only looks like
// such a file. Nothing is reported: a file that cannot be removed now is tried again by the
// next pass. It also holds rejected/ to its cap (upload::cap_rejected_folder), which earlier
// versions let grow without end.
void remove_left_over_files(const std::vector<game::Flavor>& flavors);

}  // namespace app

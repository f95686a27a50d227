// The clean-up of the temporary files that killed processes left beside the program's own
// records: in the configuration folder, the data folder, rejected/ and hotfix/, and nowhere
// else. Runs on the thread that owns the engine, before its pass writes anything.
#pragma once

namespace app {

// Removes every such file whose writer is gone: write_atomic's ".{name}.{pid}.tmp" of the
// files the program writes in that folder, and the sent-rows "<name>.tmp" that no save holds.
// A file that a running process (this one, a desktop program beside a command-line pass) may
// be writing stays, and so does anything that only looks like such a file. Nothing is
// reported: a file that cannot be removed now is tried again by the next pass.
void remove_left_over_files();

}  // namespace app

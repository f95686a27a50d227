// The command-line pass (`dedirizer --once`): finds the game, reads the saved-variables files,
// prints what it found and would upload, and with --send uploads it; with --hotfix it also
// handles the item caches. Runs on the main thread with an engine of its own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace app {

// The process's arguments without the program's path, each invalid UTF-8 sequence replaced
// by U+FFFD, so that no argument can stop the program.
std::vector<std::string> arguments_from(int argc, const char* const* argv);

// Whether any argument is exactly `option`.
bool has_argument(const std::vector<std::string>& args, std::string_view option);

// The whole pass over the arguments; the report goes to standard output, the one complaint
// ("--game needs a folder") to standard error. Returns the exit code: 0, 1 when no game folder
// was found or a sending step failed, 2 when --game has no folder after it. When config.json,
// state.json or queue.json is there but cannot be read, the pass prints load_engine's error
// alone and returns 1 before it saves anything, so every record stays as it was. A save of a
// record or an Uploaded.lua that failed is printed at the end ("Couldn't save {path}: {why}")
// and makes the code 1.
// A listing of the game's folders that fails (Engine::listing_error) is printed and ends the
// pass with 1 before it sends or saves anything. Memory running out anywhere in the pass ends
// it with upload::kNoMemoryForPass and 1.
int run_once(const std::vector<std::string>& args);

}  // namespace app

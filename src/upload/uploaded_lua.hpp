// Uploaded.lua: the one-line Lua file in the addon's Data folder of every flavor that tells
// the addon which of its batches reached the site. Also forgets old uploaded and refused ids.
// Runs on the engine's thread, after every scan that is not a dry run and every upload pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "upload/engine.hpp"

namespace upload {

inline constexpr std::string_view kUploadedFileName = "Uploaded.lua";
inline constexpr std::int64_t kForgetAfter = 2'592'000;  // 30 days
inline constexpr std::int64_t kFreshFor = 43'200;        // 12 hours

// Nine to eleven ASCII digits, "-", one to six ASCII digits: the addon's own id form.
bool is_dated_id(std::string_view id);

// The folder of a flavor's Uploaded.lua: the addon's Data folder.
std::filesystem::path uploaded_lua_dir(const game::Flavor& flavor);

// The exact file text for the given time and ids (only dated ids are written).
std::string uploaded_lua_text(std::int64_t at, const std::set<std::string>& ids);

// The most an existing file is read: base::kMaxSmallFileBytes, or the longest text the writer
// gives for `ids` ids when that is longer. A file listing as many uploaded ids as state.json
// can hold is the writer's own, and one read as unreadable would be written anew on every
// call; anything longer is not the writer's, and a sparse one would cost its size in memory.
std::uint64_t uploaded_lua_read_limit(std::size_t ids);

// Prunes State.uploaded and State.bad (not while a listed saved-variables file has no
// snapshot: what it holds is unknown), saves state.json, and rewrites each flavor's file
// unless it is under 12 hours old and already lists the right ids. A file that is there but
// cannot be read is left as it is: the ids it lists are unknown. Returns the paths written;
// every save that failed, or was left for want of a read, is in the engine's saves. Does
// nothing at all while the engine's listing_error is set.
std::vector<std::filesystem::path> write_uploaded_lua(Engine& engine);
std::vector<std::filesystem::path> write_uploaded_lua(Engine& engine, std::int64_t now);

}  // namespace upload

// Engine: the one record through which the upload work runs (state, queue, configuration,
// what was found of the game, the HTTP client, what was already read). Built once per process
// run by load_engine and from then on owned by one thread (the worker or the command-line
// pass), which hands it to every operation by reference; nothing else sees it, so no lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "game/accounts.hpp"
#include "game/flavors.hpp"
#include "upload/config.hpp"
#include "upload/http_client.hpp"
#include "upload/queue_file.hpp"
#include "upload/state.hpp"

namespace upload {

// A modification time as the file's metadata gives it.
struct FileTime {
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;  // below 1,000,000,000
  bool operator==(const FileTime&) const = default;
};

// The modification time of a file (links followed); none when the metadata cannot be read or
// its time is not representable.
std::optional<FileTime> file_modified(const std::filesystem::path& path);

// What the scan remembers of a saved-variables file, in memory only.
struct FileSnapshot {
  std::optional<FileTime> modified;
  std::set<std::string> batch_ids;  // every batch id at the last successful read
};

// What the item-cache run remembers of a cache file, in memory only.
struct FileStamp {
  std::optional<FileTime> modified;
  std::uint64_t len = 0;
};

// Equal only when both have a time: a stamp without one never matches.
bool operator==(const FileStamp& a, const FileStamp& b);

// The time and size of a file from its metadata (links followed); none when unreadable.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);

struct Engine {
  State state{};
  std::vector<game::Flavor> flavors{};
  std::vector<game::AccountFile> account_files{};
  std::vector<std::string> scan_errors{};
  Config config{};
  std::optional<std::filesystem::path> game_dir{};
  HttpClient client;
  std::map<std::filesystem::path, FileSnapshot> file_snapshots{};
  std::map<std::filesystem::path, FileStamp> cache_stamps{};
  QueueMap queue{};
  bool dry_run = false;
  // What the last save of each of config.json, state.json, queue.json and Uploaded.lua came
  // to where it failed: the status lists it, the command-line pass prints it and ends with 1.
  SaveLog saves{};
  // Set when a listing of the game's folders that decides which flavors and saved-variables
  // files there are failed for a reason that says nothing about them (memory, descriptors, an
  // I/O error: game::list_folder_or_error): the message. `flavors` and `account_files` are then
  // no picture of the game, so nothing is read, forgotten or saved from them: the scan reads
  // nothing and lists again, write_uploaded_lua does nothing. find_game_dir sets or clears it.
  std::optional<std::string> listing_error{};
  // The ids that the last scan found too big to send even alone, in the order found. They are
  // never queued: outside a dry run the scan refuses them as the upload pass would; in one it
  // only lists them here, for the report.
  std::vector<std::string> scan_too_big{};
  // How many batches the scans refused as too big to send since the last upload pass: the
  // next pass counts them as refused by itself, as it would have had they been queued.
  std::uint64_t scan_refused = 0;
};

// base::kUserAgentPrefix then base::kVersion ("VoviredaZazodeDedirizer/" and the version): the
// user agent of every request the program makes.
std::string user_agent();

// An engine exists only with its records read whole: what saves or reports them is handed
// the engine, so nothing can save defaults over a record that was never read.

// Builds the HTTP client, reads config.json, state.json and queue.json from their folders
// and finds the game. When one of the records is there but cannot be read, which says nothing
// about what it holds, there is no engine: the error names the file ("{path}: {why}"), for the
// caller to stop or try again. The other error: the HTTP client cannot be built ("an HTTP
// client: {}").
base::Result<Engine> build_engine();

// build_engine, ending the process with status 1 and "an HTTP client: {}" on standard error
// when the client cannot be built: nothing can be done without one. The error is a record's.
// Memory running out throws std::bad_alloc.
base::Result<Engine> load_engine();

// Sets game_dir, flavors, account_files and listing_error from the engine's configured folder
// (or a search).
void find_game_dir(Engine& engine);

}  // namespace upload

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
  // Set when config.json, state.json or queue.json is there but could not be read (no
  // permission, an I/O error, a folder at its name, over its size limit, memory running out):
  // the message naming that file. `config`, `state` and `queue` are then their defaults, read
  // from no file, and nothing may save them or work from them (a save would put the defaults
  // over the token and the uploaded ids); load_records tries again.
  std::optional<std::string> load_error{};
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

// Reads config.json, state.json and queue.json from their folders into the engine's records
// and clears load_error. When one of them is there but cannot be read, which says nothing
// about what it holds, none of the three is taken: the records stay as they were and
// load_error names the file ("{path}: {why}"). False then.
bool load_records(Engine& engine);

// Builds the HTTP client, reads the records (load_records) and, when they were read, finds
// the game. An error only when the HTTP client cannot be built: a record that cannot be read
// gives an engine with load_error set, for the caller to stop or try again.
base::Result<Engine> build_engine();

// build_engine, ending the process with status 1 and "an HTTP client: {}" on standard error
// when the client cannot be built: nothing can be done without one.
Engine load_engine();

// Sets game_dir, flavors, account_files and listing_error from the engine's configured folder
// (or a search).
void find_game_dir(Engine& engine);

}  // namespace upload

#include "upload/scan.hpp"

#include <algorithm>
#include <charconv>
#include <new>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/file_read.hpp"
#include "base/text.hpp"
#include "game/accounts.hpp"
#include "json/json_io.hpp"
#include "lua/assignment.hpp"
#include "upload/storage.hpp"
#include "upload/uploaded_lua.hpp"

namespace upload {
namespace {

namespace fs = std::filesystem;

// The text of a whole file, invalid UTF-8 replaced. Valid files (nearly all) are used as read,
// so a saved-variables file of tens of MB is not copied.
std::string lossy_text(std::string bytes) {
  if (base::is_valid_utf8(bytes)) return bytes;
  return base::to_utf8_lossy(bytes);
}

// What one successful read of a file gave: the table's addon text and its batches in id order.
struct FileBatches {
  std::string addon;
  json::JsonObject batches;  // only the entries whose value is an object
};

FileBatches take_batches(json::JsonValue table) {
  FileBatches out;
  if (!table.is_object()) return out;
  if (const json::JsonValue* addon = table.find("addon"); addon && addon->is_string())
    out.addon = addon->as_string();
  json::JsonValue* batches = table.find("batches");
  if (batches == nullptr || !batches->is_object()) return out;
  for (auto& member : batches->as_object())
    if (member.second.is_object()) out.batches.push_back(std::move(member));
  return out;
}

// Queues the file's batches that are not known to State; returns how many entries it inserted
// or replaced. An entry equal to the queued one (same addon text, deeply equal batch) is left.
std::uint64_t queue_batches(Engine& engine, FileBatches& file) {
  std::uint64_t count = 0;
  for (auto& [id, batch] : file.batches) {
    if (is_known_batch(engine.state, id)) continue;
    auto [it, inserted] = engine.queue.try_emplace(id);
    Queued& entry = it->second;
    if (!inserted && entry.addon == file.addon && entry.batch == batch) continue;
    entry.addon = file.addon;
    entry.batch = std::move(batch);
    ++count;
  }
  return count;
}

// Reads one listed file unless it is unchanged; returns its count of queue changes.
std::uint64_t scan_file(Engine& engine, const fs::path& path, bool force) {
  // The time is taken before the content: a file that changes during the read counts as
  // changed again at the next scan.
  const std::optional<FileTime> modified = file_modified(path);
  if (!force && modified) {
    auto known = engine.file_snapshots.find(path);
    if (known != engine.file_snapshots.end() && known->second.modified == modified) return 0;
  }

  json::JsonValue table;
  try {
    auto bytes = base::read_file(path);
    if (!bytes.ok()) {
      engine.scan_errors.push_back(game::display_path(path) + ": " + bytes.error());
      return 0;
    }
    const std::string text = lossy_text(std::move(bytes).value());
    auto found = lua::find_lua_assignment(text, kSavedVariablesTable);
    if (auto* error = std::get_if<lua::ParseError>(&found)) {
      engine.scan_errors.push_back(game::display_path(path) + ": " +
                                   lua::display_parse_error(*error));
      return 0;
    }
    if (auto* value = std::get_if<json::JsonValue>(&found)) table = std::move(*value);
  } catch (const std::bad_alloc&) {
    // A file too big for the memory left fails alone; what it had allocated is freed by now,
    // so the other files are still read.
    engine.scan_errors.push_back(game::display_path(path) + ": " + base::kNoMemoryToRead);
    return 0;
  }  // the file's text is freed before the batches move into the queue

  FileBatches file = take_batches(std::move(table));
  FileSnapshot snapshot{modified, {}};
  for (const auto& member : file.batches) snapshot.batch_ids.insert(snapshot.batch_ids.end(), member.first);
  const std::uint64_t count = queue_batches(engine, file);
  engine.file_snapshots.insert_or_assign(path, std::move(snapshot));
  return count;
}

// Containers are counted here; every leaf and key goes through the JSON writer into `scratch`,
// which only ever holds one of them, so measuring a batch costs no copy of its text.
std::uint64_t measure(const json::JsonValue& value, std::string& scratch) {
  switch (value.kind()) {
    case json::Kind::Array: {
      const json::JsonArray& items = value.as_array();
      std::uint64_t length = 2 + (items.empty() ? 0 : items.size() - 1);  // brackets, commas
      for (const auto& item : items) length += measure(item, scratch);
      return length;
    }
    case json::Kind::Object: {
      const json::JsonObject& members = value.as_object();
      // Braces, commas, and a colon per member.
      std::uint64_t length = 2 + (members.empty() ? 0 : members.size() - 1) + members.size();
      for (const auto& [key, member] : members) {
        scratch.clear();
        json::append_quoted(scratch, key);
        length += scratch.size() + measure(member, scratch);
      }
      return length;
    }
    default:
      scratch.clear();
      json::append_compact(scratch, value);
      return scratch.size();
  }
}

}  // namespace

std::uint64_t compact_json_length(const json::JsonValue& value) {
  std::string scratch;
  return measure(value, scratch);
}

std::int64_t batch_time(std::string_view id, std::int64_t now) {
  std::string_view text = id.substr(0, id.find('-'));
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return now;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars takes a "-", which cannot occur here (the text ends at the first one).
  if (error != std::errc() || end != text.data() + text.size()) return now;
  return value;
}

bool apply_queue_cap(QueueMap& queue, std::int64_t now, std::uint64_t cap) {
  struct Entry {
    std::int64_t time;
    QueueMap::iterator it;
    std::uint64_t size;
  };
  std::vector<Entry> entries;
  entries.reserve(queue.size());
  std::uint64_t total = 0;
  std::string scratch;
  for (auto it = queue.begin(); it != queue.end(); ++it) {
    const std::uint64_t size = measure(it->second.batch, scratch);
    entries.push_back({batch_time(it->first, now), it, size});
    total += size;
  }
  if (total <= cap) return false;

  // The queue's own order is the ids' byte order, so a stable sort by time alone leaves equal
  // times ordered by id.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.time < b.time; });
  bool dropped = false;
  for (const Entry& entry : entries) {
    if (total <= cap) break;
    total -= entry.size;
    queue.erase(entry.it);
    dropped = true;
  }
  return dropped;
}

std::uint64_t scan_saved_variables(Engine& engine, bool force) {
  return scan_saved_variables(engine, force, unix_now());
}

std::uint64_t scan_saved_variables(Engine& engine, bool force, std::int64_t now) {
  engine.account_files = game::find_saved_variables(engine.flavors);
  engine.scan_errors.clear();

  std::set<fs::path> listed;
  std::uint64_t count = 0;
  for (const game::AccountFile& file : engine.account_files) {
    // Listed before anything can fail, so a file that fails keeps its old snapshot.
    listed.insert(file.path);
    count += scan_file(engine, file.path, force);
  }
  std::erase_if(engine.file_snapshots,
                [&](const auto& entry) { return !listed.contains(entry.first); });

  if (apply_queue_cap(engine.queue, now)) ++count;

  if (!engine.dry_run) {
    if (count > 0) (void)save_queue(engine.queue);
    (void)write_uploaded_lua(engine, now);
  }
  return count;
}

}  // namespace upload

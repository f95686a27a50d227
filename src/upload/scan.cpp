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
#include "base/parallel.hpp"
#include "base/text.hpp"
#include "game/accounts.hpp"
#include "json/json_io.hpp"
#include "lua/assignment.hpp"
#include "upload/clock.hpp"
#include "upload/requests.hpp"
#include "upload/uploaded_lua.hpp"

namespace upload {
namespace {

namespace fs = std::filesystem;

// What one successful read of a file gave: the table's addon text and its batches in id order.
struct FileBatches {
  json::JsonValue table;
  std::string addon;
  std::vector<json::JsonView::Member> batches;  // inside `table`; only the objects
};

FileBatches take_batches(json::JsonValue table) {
  FileBatches out;
  out.table = std::move(table);
  if (const json::JsonView addon = out.table.find("addon"); addon.is_string())
    out.addon = addon.as_string();
  const json::JsonView batches = out.table.find("batches");
  out.batches.reserve(batches.size());
  for (const json::JsonView::Member member : batches.members())
    if (member.value.is_object()) out.batches.push_back(member);
  return out;
}

// What a scan has done to the queue so far.
struct Tally {
  std::uint64_t count = 0;      // entries inserted or replaced
  bool refused_queued = false;  // a refusal took an entry out of the queue
};

// Queues the file's batches that are not known to State, adding to the tally each entry it
// inserts or replaces. An entry equal to the queued one (same addon text, a batch equal as
// stored, so an infinity the file holds equals the null queue.json gave back) is left. A queued
// batch is a tree of its own, so the file's tree goes once the scan of it ends. A batch that
// holds most of the file's tree takes that tree over instead of being copied, so a file of one
// huge batch never exists twice; that ends the file's tree, so it comes last. Each entry is
// made whole before it goes into the queue: when memory runs out (std::bad_alloc) the queue
// holds what it held plus the batches queued so far, each complete.
//
// A batch that no request could carry even alone is never queued: left in the queue it would
// count against the cap and push sendable batches out, at every scan, until the upload pass
// refused it. It is refused here instead, through the queue as the upload pass refuses it (so
// its rejected/ file holds the batch), or, in a dry run, only listed.
void queue_batches(Engine& engine, FileBatches& file, std::int64_t now, Tally& tally) {
  const std::size_t whole = file.table.view().value_count();
  std::size_t dominant = file.batches.size();
  for (std::size_t i = 0; i < file.batches.size(); ++i)
    if (file.batches[i].value.value_count() * 2 > whole) dominant = i;
  const auto queue_one = [&](std::size_t i) {
    const auto [id, batch] = file.batches[i];
    // In a dry run nothing records a refusal, so an id refused earlier in this scan is only
    // in the list; a later file may hold the same id.
    if (is_known_batch(engine.state, id) ||
        std::find(engine.scan_too_big.begin(), engine.scan_too_big.end(), id) !=
            engine.scan_too_big.end())
      return;
    std::string key(id);
    const bool too_big = too_big_alone(file.addon, id, batch);
    const auto queued = engine.queue.find(key);
    if (!too_big && queued != engine.queue.end() && queued->second.addon == file.addon &&
        json::equal_as_stored(queued->second.batch, batch))
      return;
    if (too_big) {
      if (queued != engine.queue.end()) tally.refused_queued = true;
      engine.scan_too_big.push_back(key);
      if (engine.dry_run) {
        if (queued != engine.queue.end()) engine.queue.erase(queued);
        return;
      }
    }
    Queued entry;
    entry.addon = file.addon;
    if (i == dominant) {
      file.table.narrow_to(batch);
      entry.batch = std::move(file.table);
    } else {
      entry.batch = json::JsonValue(batch);
    }
    if (too_big) {
      engine.queue.insert_or_assign(key, std::move(entry));
      reject_too_big(engine.state, engine.queue, key, kTooBigStatus, now);
      ++engine.scan_refused;
      return;
    }
    engine.queue.insert_or_assign(std::move(key), std::move(entry));
    ++tally.count;
  };
  for (std::size_t i = 0; i < file.batches.size(); ++i)
    if (i != dominant) queue_one(i);
  if (dominant < file.batches.size()) queue_one(dominant);
}

// Reads one listed file unless it is unchanged, adding its queue changes to the tally.
void scan_file(Engine& engine, const fs::path& path, bool force, std::int64_t now, Tally& tally) {
  // The time is taken before the content: a file that changes during the read counts as
  // changed again at the next scan.
  const std::optional<FileTime> modified = file_modified(path);
  if (!force && modified) {
    auto known = engine.file_snapshots.find(path);
    if (known != engine.file_snapshots.end() && known->second.modified == modified) return;
  }

  try {
    json::JsonValue table;
    {
      auto bytes = base::read_file_pages(path);
      if (!bytes.ok()) {
        engine.scan_errors.push_back(game::display_path(path) + ": " + bytes.error());
        return;
      }
      std::string lossy;
      const std::string_view text = base::utf8_text({bytes->data(), bytes->size()}, lossy);
      auto found = lua::find_lua_assignment(text, kSavedVariablesTable);
      if (auto* error = std::get_if<lua::ParseError>(&found)) {
        engine.scan_errors.push_back(game::display_path(path) + ": " +
                                     lua::display_parse_error(*error));
        return;
      }
      if (auto* value = std::get_if<json::JsonValue>(&found)) table = std::move(*value);
    }  // the file's text is freed before the batches move into the queue

    FileBatches file = take_batches(std::move(table));
    FileSnapshot snapshot{modified, {}};
    for (const auto& member : file.batches)
      snapshot.batch_ids.emplace_hint(snapshot.batch_ids.end(), member.key);
    queue_batches(engine, file, now, tally);
    engine.file_snapshots.insert_or_assign(path, std::move(snapshot));
    return;
  } catch (const std::bad_alloc&) {
    // Only noted: the message is built below, once the unwinding has freed what the file took.
  }
  // A file too big for the memory left fails alone: what it had allocated is freed by now, so
  // the other files are still read. Its old snapshot stays, so it is read again; the batches it
  // queued before memory ran out are whole and stay queued. Memory running out for the
  // message too ends the scan, and the pass, with nothing saved yet.
  engine.scan_errors.push_back(game::display_path(path) + ": " + base::kNoMemoryToRead);
}

}  // namespace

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
  for (auto it = queue.begin(); it != queue.end(); ++it)
    entries.push_back({batch_time(it->first, now), it, 0});
  // Every scan measures the whole queue; the entries are measured on a few threads at once.
  base::parallel_for(entries.size(), 4, [&](std::size_t k) {
    entries[k].size = queue_entry_length(entries[k].it->first, entries[k].it->second);
  });
  std::uint64_t total = 0;
  for (const Entry& entry : entries) total += entry.size;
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
  // Which files there are is unknown after a listing that failed: they are listed again, and
  // while that fails nothing is read, dropped or saved.
  if (engine.listing_error) find_game_dir(engine);
  if (engine.listing_error) return 0;
  auto files = game::find_saved_variables(engine.flavors);
  if (!files) {
    engine.listing_error = files.error();
    return 0;
  }
  engine.account_files = std::move(files).value();
  engine.scan_errors.clear();
  engine.scan_too_big.clear();

  std::set<fs::path> listed;
  Tally tally;
  for (const game::AccountFile& file : engine.account_files) {
    // Listed before anything can fail, so a file that fails keeps its old snapshot.
    listed.insert(file.path);
    scan_file(engine, file.path, force, now, tally);
  }
  std::erase_if(engine.file_snapshots,
                [&](const auto& entry) { return !listed.contains(entry.first); });

  std::uint64_t count = tally.count;
  if (apply_queue_cap(engine.queue, now)) ++count;

  if (!engine.dry_run) {
    if (count > 0 || tally.refused_queued) save_queue(engine.queue, engine.saves);
    // This also saves state.json, and with it the refusals of this scan.
    write_uploaded_lua(engine, now);
  }
  return count;
}

}  // namespace upload

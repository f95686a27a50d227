/*
 * Keeps the engine's State as state.json and records refused batches. Reading goes through
 * read_record, whose callback gets each key's position in a key table and switches on it. Writing
 * emits the same keys in the same order through append_value overloads, so the two tables tie the
 * reader and the writer together. Loading and saving use load_record_file and write_atomic, in a
 * given folder or in data_dir(). reject_batch only changes State and the queue in memory, and the
 * caller saves both files.
 */
#include "upload/state.hpp"

#include <optional>
#include <utility>

#include "base/file_read.hpp"
#include "json/json_io.hpp"
#include "upload/atomic_file.hpp"
#include "upload/clock.hpp"
#include "upload/folders.hpp"
#include "upload/record_fields.hpp"
#include "upload/rejected.hpp"

namespace upload {
namespace {

namespace fs = std::filesystem;
using json::JsonValue;

// ---- reading ------------------------------------------------------------------------------

enum BadField : unsigned { kBadAt, kBadStatus, kBadMessage, kBadFieldCount };

// The order must match BadField: read_record reports a key by its position here, and
// append_value(BadBatch) writes these same entries.
constexpr std::string_view kBadKeys[kBadFieldCount] = {"at", "status", "message"};

// All three keys are marked required. A status above 65535 would not fit the uint16_t field, so a
// value such as 70000 fails the batch instead of being truncated.
bool read_bad_batch(json::JsonView value, BadBatch& out) {
  static constexpr bool required[kBadFieldCount] = {true, true, true};
  return read_record(
      value, kBadKeys,
      [&](std::size_t index, json::JsonView member) {
        switch (static_cast<BadField>(index)) {
          case kBadAt: return read_time(member, out.at);
          case kBadStatus: {
            std::uint64_t status = 0;
            if (!read_count(member, status) || status > 65535) return false;
            out.status = static_cast<std::uint16_t>(status);
            return true;
          }
          case kBadMessage: return read_text(member, out.message);
          // No key has this index; it ends at the shared false.
          case kBadFieldCount: break;
        }
        return false;
      },
      &required);
}

// The order of the enumerators is the order of kStateKeys and also the order in which
// state_to_json writes the fields.
enum Field : unsigned {
  kUploaded,
  kBad,
  kLastUpload,
  kLastMessage,
  kTotals,
  kLastCounts,
  kBatchesSent,
  kAuctionatorSent,
  kHotfixSent,
  kHotfixLast,
  kHotfixMessage,
  kHotfixRetryAt,
  kHotfixWait,
  kFieldCount,
};

constexpr std::string_view kStateKeys[kFieldCount] = {
    "uploaded",    "bad",         "last_upload",    "last_message",
    "totals",      "last_counts", "batches_sent",   "auctionator_sent",
    "hotfix_sent", "hotfix_last", "hotfix_message", "hotfix_retry_at",
    "hotfix_wait",
};

// No required table is passed here, unlike read_bad_batch. The two lambdas adapt read_time and
// read_text to fields whose JSON may hold null.
std::optional<State> parse_state(const JsonValue& document) {
  State state;
  const auto optional_time = [](json::JsonView v, std::optional<std::int64_t>& out) {
    return read_optional<std::int64_t>(v, out, read_time);
  };
  const auto optional_text = [](json::JsonView v, std::optional<std::string>& out) {
    return read_optional<std::string>(v, out, read_text);
  };
  // A single field that fails its reader makes ok false, and the whole record is dropped rather
  // than kept in part.
  const bool ok = read_record(document, kStateKeys, [&](std::size_t index, json::JsonView v) {
    switch (static_cast<Field>(index)) {
      case kUploaded: return read_map(v, state.uploaded, read_time);
      case kBad: return read_map(v, state.bad, read_bad_batch);
      case kLastUpload: return optional_time(v, state.last_upload);
      case kLastMessage: return optional_text(v, state.last_message);
      case kTotals: return read_map(v, state.totals, read_count);
      case kLastCounts: return read_map(v, state.last_counts, read_count);
      case kBatchesSent: return read_count(v, state.batches_sent);
      case kAuctionatorSent: return optional_text(v, state.auctionator_sent);
      case kHotfixSent: return read_map(v, state.hotfix_sent, read_text);
      case kHotfixLast: return optional_time(v, state.hotfix_last);
      case kHotfixMessage: return optional_text(v, state.hotfix_message);
      case kHotfixRetryAt: return optional_time(v, state.hotfix_retry_at);
      case kHotfixWait: return optional_time(v, state.hotfix_wait);
      case kFieldCount: break;
    }
    return false;
  });
  if (!ok) return std::nullopt;
  return state;
}

// ---- writing ------------------------------------------------------------------------------

using json::append_integer;

// Widens a BadBatch status explicitly, so the call resolves to the unsigned 64-bit
// json::append_integer.
void append_integer(std::string& out, std::uint16_t value) {
  append_integer(out, static_cast<std::uint64_t>(value));
}

// Scalars ignore the int indent. It is there so the optional and map templates can call
// append_value for any element type with one signature.
void append_value(std::string& out, const std::string& text, int) {
  json::append_quoted(out, text);
}
void append_value(std::string& out, std::int64_t value, int) { append_integer(out, value); }
void append_value(std::string& out, std::uint64_t value, int) { append_integer(out, value); }

// The first-key flag is set only for "at". The closing brace is indented to the object's own
// level, one step out from its keys.
void append_value(std::string& out, const BadBatch& bad, int indent) {
  out.push_back('{');
  append_key(out, kBadKeys[kBadAt], indent + 2, true);
  append_integer(out, bad.at);
  append_key(out, kBadKeys[kBadStatus], indent + 2, false);
  append_integer(out, bad.status);
  append_key(out, kBadKeys[kBadMessage], indent + 2, false);
  json::append_quoted(out, bad.message);
  append_indent(out, indent);
  out.push_back('}');
}

template <class T>
void append_value(std::string& out, const std::optional<T>& value, int indent) {
  if (value) {
    append_value(out, *value, indent);
  } else {
    out.append("null");
  }
}

// An empty map becomes "{}" with no line inside. For uploaded = {"a": 5}, key "a" goes at indent +
// 2 and the brace closes at indent.
template <class T>
void append_value(std::string& out, const std::map<std::string, T>& map, int indent) {
  if (map.empty()) {
    out.append("{}");
    return;
  }
  out.push_back('{');
  bool first = true;
  for (const auto& [key, value] : map) {
    append_key(out, key, indent + 2, first);
    first = false;
    append_value(out, value, indent + 2);
  }
  append_indent(out, indent);
  out.push_back('}');
}

}  // namespace

// KeyOrder::AsWritten keeps keys in file order for read_record. Invalid JSON or any bad field both
// give a default State.
State state_from_json(std::string_view bytes) {
  auto document = json::read_json(bytes, json::KeyOrder::AsWritten);
  if (!document.ok()) return State{};
  return parse_state(*document).value_or(State{});
}

// Only kUploaded is written as the first key. The fields follow the Field order, and the object
// closes on its own line.
std::string state_to_json(const State& state) {
  std::string out;
  out.reserve(128);
  out.push_back('{');
  const auto field = [&](Field key, const auto& value) {
    append_key(out, kStateKeys[key], 2, key == kUploaded);
    append_value(out, value, 2);
  };
  field(kUploaded, state.uploaded);
  field(kBad, state.bad);
  field(kLastUpload, state.last_upload);
  field(kLastMessage, state.last_message);
  field(kTotals, state.totals);
  field(kLastCounts, state.last_counts);
  field(kBatchesSent, state.batches_sent);
  field(kAuctionatorSent, state.auctionator_sent);
  field(kHotfixSent, state.hotfix_sent);
  field(kHotfixLast, state.hotfix_last);
  field(kHotfixMessage, state.hotfix_message);
  field(kHotfixRetryAt, state.hotfix_retry_at);
  field(kHotfixWait, state.hotfix_wait);
  out.append("\n}");
  return out;
}

base::Result<State> load_state(const fs::path& dir) {
  return load_record_file(dir / kStateFileName, base::kMaxFileBytes, state_from_json);
}

base::Result<State> load_state() { return load_state(data_dir()); }

base::Result<void> save_state(const State& state, const fs::path& dir) {
  const std::string bytes = state_to_json(state);
  // The size is checked before writing, so a record that load_state could not read back never
  // replaces the file on disk.
  if (auto fits = check_record_size(bytes.size(), base::kMaxFileBytes); !fits) return fits;
  return write_atomic(dir / kStateFileName, bytes);
}

base::Result<void> save_state(const State& state) { return save_state(state, data_dir()); }

// The path and result both go to log, and only success is returned.
bool save_state(const State& state, SaveLog& log) {
  const fs::path dir = data_dir();
  return log.note(dir / kStateFileName, save_state(state, dir));
}

// The maps are keyed by std::string, so the view is copied once for both lookups.
bool is_known_batch(const State& state, std::string_view id) {
  const std::string key(id);
  return state.uploaded.count(key) != 0 || state.bad.count(key) != 0;
}

// For example, "ab/c.d" becomes "abcd.json". An id with no kept characters gives ".json", and
// distinct ids can map to one name.
std::string rejected_file_name(std::string_view id) {
  std::string name;
  name.reserve(id.size() + 5);
  for (char c : id) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == '-';
    if (keep) name.push_back(c);
  }
  name.append(".json");
  return name;
}

// The queue changes last. Memory can run out at any step before it (the message's copy, the
// batch's text, the file's name and the write, the map's node); until the refusal is recorded
// the batch is still queued, whole, so a pass that ends there leaves it in one of the two.
void reject_batch(State& state, QueueMap& queue, const std::string& id, std::uint16_t status,
                  std::string_view message, const fs::path& dir, std::int64_t now) {
  // One lookup serves both the file write and the final erase. Inserting into state.bad leaves the
  // queue iterator valid.
  const auto entry = queue.find(id);
  if (entry != queue.end()) {
    // The file is only for the user to look at; losing it loses nothing the program needs.
    write_rejected_file(dir / kRejectedFolderName, id, entry->second);
  }
  // insert_or_assign lets a later refusal of the same id replace the earlier record.
  state.bad.insert_or_assign(id, BadBatch{now, status, std::string(message)});
  // An id that was not queued still gets its refusal recorded; only the queue change is skipped.
  if (entry != queue.end()) queue.erase(entry);
}

void reject_batch(State& state, QueueMap& queue, const std::string& id, std::uint16_t status,
                  std::string_view message) {
  reject_batch(state, queue, id, status, message, data_dir(), unix_now());
}

void reject_too_big(State& state, QueueMap& queue, const std::string& id, std::uint16_t status,
                    std::int64_t now) {
  reject_batch(state, queue, id, status, kTooBigMessage, data_dir(), now);
}

}  // namespace upload

// What the readers and writers of the program's JSON records (config.json, state.json,
// queue.json) share: the field readers, the pieces of the pretty layout and the loaders' rule
// for a file that cannot be read, so that each field form is read and written the same way in
// every file. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"
#include "json/json_io.hpp"
#include "json/json_value.hpp"

namespace upload {

// ---- reading: each sets `out` and is true when the value has the field's form; false leaves
// `out` unspecified, and the caller refuses the whole record.

// An integer that fits std::int64_t, of either integer kind (unix seconds, durations).
bool read_time(json::JsonView value, std::int64_t& out);
// A non-negative integer.
bool read_count(json::JsonView value, std::uint64_t& out);
bool read_text(json::JsonView value, std::string& out);
bool read_bool(json::JsonView value, bool& out);

// null, or a value that reads with `read_one`.
template <class T, class ReadOne>
bool read_optional(json::JsonView value, std::optional<T>& out, ReadOne read_one) {
  if (value.is_null()) {
    out.reset();
    return true;
  }
  T item{};
  if (!read_one(value, item)) return false;
  out = std::move(item);
  return true;
}

// An object whose every value reads with `read_one`; an id given twice keeps the later value.
template <class T, class ReadOne>
bool read_map(json::JsonView value, std::map<std::string, T>& out, ReadOne read_one) {
  if (!value.is_object()) return false;
  out.clear();
  for (const auto& [key, member] : value.members()) {
    T item{};
    if (!read_one(member, item)) return false;
    out.insert_or_assign(std::string(key), std::move(item));
  }
  return true;
}

// Walks the members of a record object read with its members as written (so a field given
// twice shows): calls `on_field(index, value)` for each key found in `keys`, skips others, and
// fails on a field key given twice, on a false from `on_field`, and on a field that `required`
// marks but the object lacks.
template <std::size_t N, class OnField>
bool read_record(json::JsonView value, const std::string_view (&keys)[N], OnField on_field,
                 const bool (*required)[N] = nullptr) {
  if (!value.is_object()) return false;
  bool seen[N] = {};
  for (const auto& [key, member] : value.members()) {
    std::size_t index = 0;
    while (index < N && keys[index] != key) ++index;
    if (index == N) continue;
    if (seen[index]) return false;
    seen[index] = true;
    if (!on_field(index, member)) return false;
  }
  if (required != nullptr) {
    for (std::size_t i = 0; i < N; ++i)
      if ((*required)[i] && !seen[i]) return false;
  }
  return true;
}

// ---- writing: the records' pretty layout, two spaces a level, one member a line.

// A line break and `indent` spaces.
using json::append_indent;
// The start of a member at `indent`: "," unless it is the first, a line break, the indent,
// the quoted key and ": ".
void append_key(std::string& out, std::string_view key, int indent, bool first);

// ---- saving

// What the last save of each of the program's own files came to, where it failed: the path,
// and the text "Couldn't save {path}: {why}" (why: the system's description, or the writer's
// own refusal). Saves that fail are said, never dropped: the command-line pass prints them and
// ends with 1, the window lists them. A save of the same file that succeeds takes its entry
// out. Kept for config.json, state.json, queue.json and each Uploaded.lua; not for the refused
// batches' files and the sent-rows files, whose loss costs nothing the program needs.
class SaveLog {
 public:
  // Keeps the outcome of a save of `path`; whether it succeeded.
  bool note(const std::filesystem::path& path, const base::Result<void>& saved);
  const std::map<std::filesystem::path, std::string>& failures() const { return failures_; }

 private:
  std::map<std::filesystem::path, std::string> failures_;
};

// ---- loading

// The loaders' error: "{path}: {why}", with why the reader's text ("Permission denied (os
// error 13)", "file too large (over 1 MiB)", "not enough memory to read the file").
base::Error record_load_error(const std::filesystem::path& path, std::string_view why);
// record_load_error with base::kNoMemoryToRead: memory ran out in the read or the parse.
base::Error no_memory_to_read(const std::filesystem::path& path);

// A record's writer writes nothing its loader would refuse as too large: the error "the
// record is larger than {limit}" when `size` is over `limit`.
base::Result<void> check_record_size(std::uint64_t size, std::uint64_t limit);

// A record file read whole (at most `limit` bytes) and handed to `parse`, which sets the
// caller's record from the bytes. Only two cases leave the record at its defaults without an
// error: the file is missing, or it lies in a temporary folder that is not this user's alone
// (anybody's files). A file that is there but cannot be read (no permission, an I/O error, a
// folder or a FIFO at its name, over the limit) is no verdict on what it holds, and neither is
// running out of memory in the read or in `parse` (which may throw std::bad_alloc): each is
// the error record_load_error, and the record is then to be left unused, so that nothing
// saves defaults over the file.
base::Result<void> read_record_file(const std::filesystem::path& path, std::uint64_t limit,
                                    const std::function<void(std::string_view bytes)>& parse);

// The record `parse` makes of the file's bytes, or the default record when read_record_file
// does not call it; its one error is read_record_file's.
template <class T>
base::Result<T> load_record_file(const std::filesystem::path& path, std::uint64_t limit,
                                 T (*parse)(std::string_view bytes)) {
  T record;
  auto read = read_record_file(path, limit, [&](std::string_view bytes) { record = parse(bytes); });
  if (!read) return base::fail(read.error());
  return record;
}

}  // namespace upload

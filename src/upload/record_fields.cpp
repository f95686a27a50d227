/*
 * Implements the shared record helpers: kind-checked field readers, the member-start writer, the
 * per-path save-failure log and the loaders' error rules. Each reader checks the JSON value's kind
 * before taking it, so a false lets the caller refuse the record. read_record_file turns every
 * failed read into record_load_error, except a missing file or a refused fallback folder. It turns
 * std::bad_alloc into no_memory_to_read outside the catch.
 */
#include "upload/record_fields.hpp"

#include <limits>
#include <new>

#include "base/file_read.hpp"
#include "base/text.hpp"
#include "json/json_io.hpp"
#include "upload/folders.hpp"

namespace upload {

bool read_time(json::JsonView value, std::int64_t& out) {
  if (value.is_signed()) {
    out = value.as_signed();
    return true;
  }
  // An unsigned value is taken only up to INT64_MAX; 9223372036854775808 would turn negative in
  // the cast, so it reads as false.
  if (value.is_unsigned() &&
      value.as_unsigned() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    out = static_cast<std::int64_t>(value.as_unsigned());
    return true;
  }
  return false;
}

bool read_count(json::JsonView value, std::uint64_t& out) {
  if (!value.is_unsigned()) return false;
  out = value.as_unsigned();
  return true;
}

bool read_text(json::JsonView value, std::string& out) {
  if (!value.is_string()) return false;
  out = std::string(value.as_string());
  return true;
}

bool read_bool(json::JsonView value, bool& out) {
  if (!value.is_bool()) return false;
  out = value.as_bool();
  return true;
}

void append_key(std::string& out, std::string_view key, int indent, bool first) {
  if (!first) out.push_back(',');
  append_indent(out, indent);
  json::append_quoted(out, key);
  out.append(": ");
}

bool SaveLog::note(const std::filesystem::path& path, const base::Result<void>& saved) {
  if (saved.ok()) {
    failures_.erase(path);
    return true;
  }
  std::string text = "Couldn't save ";
  text.append(base::to_utf8_lossy(path.native()));
  text.append(": ");
  text.append(saved.error());
  // A new failure replaces the earlier text for the same path, so the map keeps one entry per
  // file: its latest failure.
  failures_.insert_or_assign(path, std::move(text));
  return false;
}

base::Error record_load_error(const std::filesystem::path& path, std::string_view why) {
  std::string text = base::to_utf8_lossy(path.native());
  text.append(": ");
  text.append(why);
  return base::fail(std::move(text));
}

base::Error no_memory_to_read(const std::filesystem::path& path) {
  return record_load_error(path, base::kNoMemoryToRead);
}

base::Result<void> check_record_size(std::uint64_t size, std::uint64_t limit) {
  // A size equal to the limit passes, matching the loader's "at most `limit` bytes".
  if (size > limit) return base::fail("the record is larger than " + base::size_text(limit));
  return {};
}

base::Result<void> read_record_file(const std::filesystem::path& path, std::uint64_t limit,
                                    const std::function<void(std::string_view bytes)>& parse) {
  try {
    // A record planted in a temporary folder that is not this user's alone could, as
    // config.json, send the uploads and their token to another site.
    if (!check_fallback_dir(path, FolderUse::Read)) return {};
    auto bytes = base::read_file(path, limit);
    if (bytes.ok()) {
      parse(*bytes);
      return {};
    }
    // A missing file is no error; the caller's record keeps its defaults, as when the folder check
    // refuses.
    if (bytes.failure() == base::ReadFailure::Missing) return {};
    return record_load_error(path, bytes.error());
  } catch (const std::bad_alloc&) {
    // The error is made once the unwinding has given the bytes and the record back.
  }
  return no_memory_to_read(path);
}

}  // namespace upload

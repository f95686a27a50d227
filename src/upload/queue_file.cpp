#include "upload/queue_file.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "base/file_read.hpp"
#include "json/json_builder.hpp"
#include "json/json_io.hpp"
#include "upload/atomic_file.hpp"
#include "upload/folders.hpp"
#include "upload/record_fields.hpp"

namespace upload {
namespace {

namespace fs = std::filesystem;
using json::JsonValue;

// ---- reading ------------------------------------------------------------------------------

enum QueuedField : unsigned { kAddon, kBatch, kQueuedFieldCount };

constexpr std::string_view kQueuedKeys[kQueuedFieldCount] = {"addon", "batch"};

// `entry` was read with its root as written (so a field given twice shows) and every object
// below it sorted, the last of equal keys kept: its tree becomes the batch's own without a copy.
bool read_queued(JsonValue& entry, Queued& out) {
  static constexpr bool required[kQueuedFieldCount] = {true, true};
  json::JsonView batch;
  const bool ok = read_record(
      entry, kQueuedKeys,
      [&](std::size_t index, json::JsonView member) {
        switch (static_cast<QueuedField>(index)) {
          case kAddon: return read_text(member, out.addon);
          case kBatch: batch = member; return true;
          case kQueuedFieldCount: break;
        }
        return false;
      },
      &required);
  if (!ok) return false;
  entry.narrow_to(batch);
  out.batch = std::move(entry);
  return true;
}

// queue.json can hold 64 MiB of batches. Rather than holding the file, a parsed copy and the
// batch trees at once, the reader walks the two outer objects itself and hands each entry's
// bytes to the JSON reader on their own, reading the file through a window that holds about
// one entry. The outer grammar is checked here, everything inside an entry by the JSON reader,
// so the file is accepted or refused as a reading of the whole document would be, but for the
// reader's limits: each entry, and each value of a foreign key, meets them on its own (its
// nesting counted from itself, not from the file's root; see queue_from_json).
class QueueScanner {
 public:
  // Over a text in memory, taken in the same pieces as a file.
  explicit QueueScanner(std::string_view text) : memory_(text) {}
  // Over an open file, read in pieces.
  explicit QueueScanner(base::InputFile& file) : file_(&file) {}

  // The queue, or none when the text is invalid. After a failed read of the file (read_error)
  // the text is unknown, and none means nothing.
  std::optional<QueueMap> read() {
    QueueMap queue;
    if (!read_document(queue) || read_error_) return std::nullopt;
    return queue;
  }

  // The error of the file's read that stopped the scanner, if one did.
  const std::optional<std::string>& read_error() const { return read_error_; }

 private:
  static constexpr std::size_t kChunk = 1 << 20;

  // What scan_value looks for: inside a string only its end and escapes matter, outside it
  // brackets and strings.
  enum ByteClass : std::uint8_t { kPlain, kQuote, kEscape, kOpen, kClose };
  static constexpr auto kClasses = [] {
    std::array<ByteClass, 256> classes{};
    classes['"'] = kQuote;
    classes['\\'] = kEscape;
    classes['{'] = classes['['] = kOpen;
    classes['}'] = classes[']'] = kClose;
    return classes;
  }();
  static ByteClass class_of(char c) { return kClasses[static_cast<unsigned char>(c)]; }

  // Appends more input to the window; false at its end or on a read error. The window always
  // keeps json::kReadPadding bytes of room past its end, so entries are parsed where they lie.
  bool fill() {
    if (at_end_) return false;
    const std::size_t old_size = buffer_.size();
    // A small queue costs a small window; one more byte than is left shows the end, and a
    // file that grew since it was opened is read on in pages.
    const std::uint64_t left = file_ != nullptr
                                   ? file_->size_at_open() - std::min(file_->size_at_open(), read_)
                                   : memory_.size();
    const auto want = static_cast<std::size_t>(
        std::min<std::uint64_t>(kChunk, std::max<std::uint64_t>(left + 1, 4096)));
    buffer_.reserve(old_size + want + json::kReadPadding);
    std::size_t got = 0;
    if (file_ != nullptr) {
      const auto read = file_->read(buffer_.data() + old_size, want);
      if (!read) read_error_ = read.error();
      got = read ? *read : 0;
      read_ += got;
    } else {
      got = std::min(want, memory_.size());
      std::memcpy(buffer_.data() + old_size, memory_.data(), got);
      memory_.remove_prefix(got);
    }
    if (got == 0) {
      at_end_ = true;
      return false;
    }
    buffer_.resize(old_size + got);
    return true;
  }

  // Drops the bytes before the current position from the window.
  void compact() {
    if (pos_ < kChunk) return;
    const std::size_t rest = buffer_.size() - pos_;
    std::memmove(buffer_.data(), buffer_.data() + pos_, rest);
    buffer_.resize(rest);
    pos_ = 0;
  }

  int peek() {
    while (pos_ >= buffer_.size())
      if (!fill()) return -1;
    return static_cast<unsigned char>(buffer_[pos_]);
  }

  void skip_blanks() {
    for (int c = peek(); c == ' ' || c == '\t' || c == '\n' || c == '\r'; c = peek()) ++pos_;
  }

  bool expect(char wanted) {
    skip_blanks();
    if (peek() != static_cast<unsigned char>(wanted)) return false;
    ++pos_;
    return true;
  }

  // Finds the end of the value that starts at the current position (its bytes are checked by
  // the JSON reader afterwards) and moves past it. False when the input ends first.
  bool scan_value(std::size_t& start) {
    skip_blanks();
    const int first = peek();
    if (first < 0) return false;
    start = pos_;
    std::size_t i = pos_;
    if (first == '{' || first == '[' || first == '"') {
      int depth = 0;
      bool in_string = false;
      for (;;) {
        if (i >= buffer_.size()) {
          // An escape's second byte may lie beyond the window: read on.
          if (!fill()) return false;
          continue;
        }
        const char* data = buffer_.data();
        const std::size_t size = buffer_.size();
        bool done = false;
        while (i < size) {
          if (in_string) {
            while (i < size && class_of(data[i]) != kQuote && class_of(data[i]) != kEscape) ++i;
            if (i >= size) break;
            if (data[i] == '\\') {
              i += 2;
              continue;
            }
            in_string = false;
            ++i;
          } else {
            while (i < size && (class_of(data[i]) == kPlain || class_of(data[i]) == kEscape)) ++i;
            if (i >= size) break;
            const ByteClass kind = class_of(data[i++]);
            if (kind == kQuote) {
              in_string = true;
            } else if (kind == kOpen) {
              ++depth;
            } else {
              --depth;
            }
          }
          if (!in_string && depth <= 0) {
            done = true;
            break;
          }
        }
        if (done) break;
      }
    } else {
      for (;;) {
        if (i >= buffer_.size() && !fill()) break;  // a number may end the input
        const char c = buffer_[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',' || c == '}' || c == ']')
          break;
        ++i;
      }
    }
    pos_ = i;
    return true;
  }

  // The bytes from `start` to the current position, with the window's room after them.
  json::PaddedText slice(std::size_t start) const {
    return json::PaddedText{std::string_view(buffer_.data() + start, pos_ - start)};
  }

  // An object key: a JSON string, decoded.
  std::optional<std::string> read_key() {
    skip_blanks();
    if (peek() != '"') return std::nullopt;
    std::size_t start = 0;
    if (!scan_value(start)) return std::nullopt;
    const std::string_view quoted = slice(start).text;
    if (quoted.size() < 2 || quoted.back() != '"') return std::nullopt;
    const std::string_view inner = quoted.substr(1, quoted.size() - 2);
    bool plain = true;
    for (char c : inner) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte < 0x20 || byte >= 0x80 || c == '\\') plain = false;
    }
    if (plain) return std::string(inner);
    auto decoded = json::read_json(slice(start));
    if (!decoded.ok() || !decoded->is_string()) return std::nullopt;
    return std::string(decoded->as_string());
  }

  // "{" then members separated by "," then "}", calling `member(key)` with the position just
  // after the ":" for each member.
  template <class OnMember>
  bool read_object(OnMember on_member) {
    if (!expect('{')) return false;
    skip_blanks();
    if (peek() == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      auto key = read_key();
      if (!key || !expect(':') || !on_member(*key)) return false;
      skip_blanks();
      const int c = peek();
      ++pos_;
      if (c == '}') return true;
      if (c != ',') return false;
    }
  }

  bool read_batches(QueueMap& queue) {
    skip_blanks();
    if (peek() != '{') return false;  // a map field takes an object; null is invalid too
    return read_object([&](std::string& id) {
      std::size_t start = 0;
      if (!scan_value(start)) return false;
      auto entry = json::read_json(slice(start), json::KeyOrder::RootAsWritten);
      Queued queued;
      if (!entry.ok() || !read_queued(*entry, queued)) return false;
      queue.insert_or_assign(std::move(id), std::move(queued));
      compact();
      return true;
    });
  }

  bool read_document(QueueMap& queue) {
    bool seen_batches = false;
    const bool ok = read_object([&](const std::string& key) {
      if (key == "batches") {
        if (seen_batches) return false;
        seen_batches = true;
        return read_batches(queue);
      }
      // A foreign key is skipped, but its value must still be well-formed JSON.
      std::size_t start = 0;
      return scan_value(start) && json::read_json(slice(start)).ok();
    });
    if (!ok) return false;
    skip_blanks();
    return peek() < 0;
  }

  base::InputFile* file_ = nullptr;
  std::string_view memory_;
  std::uint64_t read_ = 0;  // from the file so far
  base::PodVector<char> buffer_;
  std::size_t pos_ = 0;
  bool at_end_ = false;
  std::optional<std::string> read_error_;
};

// ---- writing ------------------------------------------------------------------------------

void append_value(std::string& out, const Queued& queued, int indent) {
  out.push_back('{');
  append_key(out, kQueuedKeys[kAddon], indent + 2, true);
  json::append_quoted(out, queued.addon);
  append_key(out, kQueuedKeys[kBatch], indent + 2, false);
  json::append_pretty(out, queued.batch, indent + 2);
  append_indent(out, indent);
  out.push_back('}');
}

// The indent of an entry's key in queue.json; its members are two deeper.
constexpr int kEntryIndent = 4;

// Writes queue.json into `out`, handing it to `flush` (which empties it) whenever it has grown
// past a chunk, so a writer to disk never holds more than about one batch.
template <class Flush>
void append_queue(std::string& out, const QueueMap& queue, Flush flush) {
  constexpr std::size_t kFlushSize = 1 << 20;
  out.push_back('{');
  append_key(out, "batches", 2, true);
  if (queue.empty()) {
    out.append("{}");
  } else {
    out.push_back('{');
    bool first = true;
    for (const auto& [id, queued] : queue) {
      append_key(out, id, kEntryIndent, first);
      first = false;
      append_value(out, queued, kEntryIndent);
      if (out.size() >= kFlushSize) flush(out);
    }
    append_indent(out, 2);
    out.push_back('}');
  }
  out.append("\n}");
}

}  // namespace

QueueMap queue_from_json(std::string_view bytes) {
  return QueueScanner(bytes).read().value_or(QueueMap{});
}

std::string queue_to_json(const QueueMap& queue) {
  std::string out;
  out.reserve(128);
  append_queue(out, queue, [](std::string&) {});
  return out;
}

std::string queued_to_json(const Queued& queued) {
  std::string out;
  out.reserve(128);
  append_value(out, queued, 0);
  return out;
}

std::uint64_t queue_entry_length(std::string_view id, const Queued& queued) {
  // What the writer puts around the three texts: an entry with empty ones, less those.
  static const std::uint64_t frame = [] {
    std::string out;
    append_key(out, "", kEntryIndent, false);
    append_value(out, Queued{}, kEntryIndent);
    return out.size() - 2 * json::quoted_length("") - json::pretty_length(JsonValue());
  }();
  return frame + json::quoted_length(id) + json::quoted_length(queued.addon) +
         json::pretty_length(queued.batch, kEntryIndent + 2);
}

base::Result<QueueMap> load_queue(const fs::path& dir) {
  const fs::path path = dir / kQueueFileName;
  try {
    if (!check_fallback_dir(path, FolderUse::Read)) return QueueMap{};
    auto file = base::InputFile::open(path);
    if (!file) {
      if (file.failure() == base::ReadFailure::Missing) return QueueMap{};
      return record_load_error(path, file.error());
    }
    // The scanner's window and each entry's tree are allocated as it reads: memory can run
    // out in either, and both throw.
    QueueScanner scanner(*file);
    std::optional<QueueMap> queue = scanner.read();
    if (scanner.read_error()) return record_load_error(path, *scanner.read_error());
    return std::move(queue).value_or(QueueMap{});
  } catch (const std::bad_alloc&) {
    // The error is made once the unwinding has given the entries back.
  }
  return no_memory_to_read(path);
}

base::Result<QueueMap> load_queue() { return load_queue(data_dir()); }

base::Result<void> save_queue(const QueueMap& queue, const fs::path& dir) {
  auto writer = AtomicWriter::open(dir / kQueueFileName);
  if (!writer.ok()) return base::fail(writer.error());
  base::Result<void> written;
  std::uint64_t total = 0;
  std::string out;
  out.reserve(128);
  const auto flush = [&](std::string& chunk) {
    total += chunk.size();
    // The writer is dropped unfinished, which removes its temporary file: the old queue.json
    // stays, and the queue in memory is written by the next save that fits.
    if (written.ok()) written = check_record_size(total, base::kMaxFileBytes);
    if (written.ok()) written = writer->write(chunk);
    chunk.clear();
  };
  append_queue(out, queue, flush);
  flush(out);
  if (!written.ok()) return written;
  return writer->commit();
}

base::Result<void> save_queue(const QueueMap& queue) { return save_queue(queue, data_dir()); }

bool save_queue(const QueueMap& queue, SaveLog& log) {
  const fs::path dir = data_dir();
  return log.note(dir / kQueueFileName, save_queue(queue, dir));
}

}  // namespace upload

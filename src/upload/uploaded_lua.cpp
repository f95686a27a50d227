#include "upload/uploaded_lua.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <variant>

#include "base/build_info.hpp"
#include "base/file_read.hpp"
#include "base/text.hpp"
#include "game/flavors.hpp"
#include "lua/assignment.hpp"
#include "upload/atomic_file.hpp"
#include "upload/clock.hpp"

namespace upload {
namespace {

constexpr std::string_view kGlobal = "VoviredaZazode_Uploaded";

bool all_digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::string_view text_of(json::JsonView v) { return v.is_string() ? v.as_string() : ""; }

// The integer value of the file's `at`, clamped to 64 bits; 0 for anything that is no number.
std::int64_t integer_value(json::JsonView v) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  if (!v) return 0;
  if (v->is_unsigned())
    return v->as_unsigned() > static_cast<std::uint64_t>(kMax)
               ? kMax
               : static_cast<std::int64_t>(v->as_unsigned());
  if (v->is_signed()) return v->as_signed();
  if (v->is_float()) {
    const double d = std::trunc(v->as_float());
    if (std::isnan(d)) return 0;
    if (d >= 9223372036854775808.0) return kMax;
    if (d < -9223372036854775808.0) return kMin;
    return static_cast<std::int64_t>(d);
  }
  return 0;
}

struct Existing {
  bool current_shape = false;  // read, and its value is a table
  std::set<std::string> ids;
  json::JsonValue value;
};

// What the file at `path` lists. Nothing is there, or what is there is none of the writer's
// (no regular file, not UTF-8, no such table, larger than the limit): an empty Existing, and
// the file is written anew. A file that is there but could not be read (no permission, an I/O
// error, memory running out) lists ids nobody knows: the error, and the file is left as it is.
base::Result<Existing> read_existing(const std::filesystem::path& path, std::uint64_t limit) {
  Existing out;
  auto bytes = base::read_file(path, limit);
  if (!bytes.ok()) {
    if (bytes.failure() == base::ReadFailure::Other) return base::fail(bytes.error());
    return out;
  }
  if (!base::is_valid_utf8(*bytes)) return out;
  auto found = lua::find_lua_assignment(*bytes, kGlobal);
  auto* value = std::get_if<json::JsonValue>(&found);
  if (value == nullptr || !value->is_object()) return out;
  out.current_shape = true;
  out.value = std::move(*value);
  if (const json::JsonView batches = out.value.find("batches"); batches && batches->is_object()) {
    for (const auto& [id, flag] : batches->members())
      if (flag.is_bool() && flag.as_bool()) out.ids.emplace(id);
  }
  return out;
}

bool is_current(const Existing& existing, std::int64_t now, const std::set<std::string>& listed) {
  if (!existing.current_shape) return false;
  if (text_of(existing.value.find("by")) != "dedirizer") return false;
  // The line carries the version under "companion": that is the key the addon reads.
  if (text_of(existing.value.find("companion")) != base::kVersion) return false;
  const std::int64_t at = integer_value(existing.value.find("at"));
  if (at > now) return false;
  // at <= now, so the true difference lies in 0..2^64-1 and unsigned arithmetic gives it exactly.
  const std::uint64_t age = static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(at);
  if (age >= static_cast<std::uint64_t>(kFreshFor)) return false;
  return existing.ids == listed;
}

void prune(State& state, std::int64_t now, const std::set<std::string>& held) {
  const std::int64_t cutoff = now - kForgetAfter;
  std::erase_if(state.uploaded, [&](const auto& entry) {
    return entry.second < cutoff && !held.contains(entry.first);
  });
  std::erase_if(state.bad, [&](const auto& entry) {
    return entry.second.at < cutoff && !held.contains(entry.first);
  });
}

}  // namespace

bool is_dated_id(std::string_view id) {
  const std::size_t dash = id.find('-');
  if (dash == std::string_view::npos) return false;
  const std::string_view time = id.substr(0, dash);
  const std::string_view seq = id.substr(dash + 1);
  return time.size() >= 9 && time.size() <= 11 && all_digits(time) && !seq.empty() &&
         seq.size() <= 6 && all_digits(seq);
}

std::string uploaded_lua_text(std::int64_t at, const std::set<std::string>& ids) {
  std::string out = "VoviredaZazode_Uploaded = { at = ";
  out.append(std::to_string(at));
  out.append(", by = \"dedirizer\", companion = ");
  out.append(lua::lua_quote(base::kVersion));
  out.append(", batches = ");
  bool any = false;
  for (const auto& id : ids) {
    if (!is_dated_id(id)) continue;
    out.append(any ? ", [" : "{ [");
    out.append(lua::lua_quote(id));
    out.append("] = true");
    any = true;
  }
  out.append(any ? " } }\n" : "{} }\n");
  return out;
}

std::uint64_t uploaded_lua_read_limit(std::size_t ids) {
  // The longest `at` and the longest dated id.
  constexpr std::int64_t kLongestAt = std::numeric_limits<std::int64_t>::min();
  static const std::size_t empty = uploaded_lua_text(kLongestAt, {}).size();
  static const std::size_t per_id =
      uploaded_lua_text(kLongestAt, {"12345678901-123456"}).size() - empty;
  return std::max<std::uint64_t>(base::kMaxSmallFileBytes,
                                 empty + std::uint64_t{per_id} * std::uint64_t{ids});
}

std::filesystem::path uploaded_lua_dir(const game::Flavor& flavor) {
  return game::addon_dir(flavor.path) / "Data";
}

std::vector<std::filesystem::path> write_uploaded_lua(Engine& engine) {
  return write_uploaded_lua(engine, unix_now());
}

std::vector<std::filesystem::path> write_uploaded_lua(Engine& engine, std::int64_t now) {
  // The held ids are those of the files listed; after a listing that failed, ids that unlisted
  // files hold would be forgotten.
  if (engine.listing_error) return {};
  std::set<std::string> held;
  for (const auto& [path, snapshot] : engine.file_snapshots)
    held.insert(snapshot.batch_ids.begin(), snapshot.batch_ids.end());

  // Ids are forgotten only on knowledge of what the files hold: while a listed file has not
  // been read (its read failed, for want of memory say), its ids are unknown.
  const bool every_file_read = std::all_of(
      engine.account_files.begin(), engine.account_files.end(),
      [&](const game::AccountFile& file) { return engine.file_snapshots.contains(file.path); });
  if (every_file_read) prune(engine.state, now, held);
  std::set<std::string> uploaded;
  for (const auto& [id, at] : engine.state.uploaded) uploaded.insert(id);
  save_state(engine.state, engine.saves);

  // The file lists uploaded ids and the held ones it listed already.
  const std::uint64_t limit = uploaded_lua_read_limit(uploaded.size() + held.size());
  std::vector<std::filesystem::path> written;
  for (const game::Flavor& flavor : engine.flavors) {
    if (!flavor.addon_installed) continue;
    const std::filesystem::path target = uploaded_lua_dir(flavor) / kUploadedFileName;
    const base::Result<Existing> existing = read_existing(target, limit);
    if (!existing.ok()) {
      // Written without the ids it lists, the file would tell the addon to keep batches that
      // are long sent. It waits for a read that succeeds; the log says why it was not saved.
      engine.saves.note(target, base::fail("it could not be read: " + existing.error()));
      continue;
    }
    // Ids the file already lists stay listed while a saved-variables file still holds them.
    std::set<std::string> listed = uploaded;
    for (const auto& id : existing->ids)
      if (held.contains(id)) listed.insert(id);
    if (is_current(*existing, now, listed)) {
      engine.saves.note(target, {});
      continue;
    }
    if (engine.saves.note(target, write_atomic(target, uploaded_lua_text(now, listed))))
      written.push_back(target);
  }
  return written;
}

}  // namespace upload

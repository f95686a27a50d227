/*
 * Builds the Engine and reads file metadata for it. build_engine and load_engine both make the
 * HTTP client first; engine_of then reads config.json, state.json and queue.json in that order,
 * stopping at the first that fails, and only then searches the game, because the search needs the
 * configured folder. file_modified and file_stamp share one stat call that follows links.
 */
#include "upload/engine.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "base/build_info.hpp"
#include "game/search.hpp"

namespace upload {
namespace {

// The client's default for every request; send uses a request's own timeout instead when it
// carries one.
constexpr std::chrono::seconds kClientTimeout{120};

struct Metadata {
  std::optional<FileTime> modified;
  std::uint64_t len = 0;
};

std::optional<Metadata> stat_follow(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  Metadata m;
  m.len = static_cast<std::uint64_t>(st.st_size);
  // A nanosecond field outside 0 to 999,999,999 leaves `modified` empty while the length is still
  // kept.
  if (st.st_mtim.tv_nsec >= 0 && st.st_mtim.tv_nsec < 1'000'000'000) {
    m.modified = FileTime{static_cast<std::int64_t>(st.st_mtim.tv_sec),
                          static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
  }
  return m;
}

}  // namespace

std::optional<FileTime> file_modified(const std::filesystem::path& path) {
  auto m = stat_follow(path);
  if (!m) return std::nullopt;
  return m->modified;
}

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
  auto m = stat_follow(path);
  if (!m) return std::nullopt;
  return FileStamp{m->modified, m->len};
}

bool operator==(const FileStamp& a, const FileStamp& b) {
  // Both times must be present: a stamp without one is unequal to every stamp, even to a copy of
  // itself.
  return a.modified && b.modified && *a.modified == *b.modified && a.len == b.len;
}

std::string user_agent() {
  std::string agent(base::kUserAgentPrefix);
  agent.append(base::kVersion);
  return agent;
}

void find_game_dir(Engine& engine) {
  game::GameSearch found = game::search_game(engine.config.game_dir);
  engine.game_dir = std::move(found.game_dir);
  engine.flavors = std::move(found.flavors);
  engine.account_files = std::move(found.account_files);
  engine.listing_error = std::move(found.listing_error);
}

namespace {

// The engine around `client` once its three records are read; the first record's load error
// otherwise. Without the configuration the configured game folder is unknown, so the game is
// found only after.
base::Result<Engine> engine_of(HttpClient client) {
  auto config = load_config();
  if (!config.ok()) return base::fail(config.error());
  auto state = load_state();
  if (!state.ok()) return base::fail(state.error());
  auto queue = load_queue();
  if (!queue.ok()) return base::fail(queue.error());
  // Designated initializers must follow the members' declaration order in Engine: state, config,
  // client, queue.
  Engine engine{.state = std::move(state).value(),
                .config = std::move(config).value(),
                .client = std::move(client),
                .queue = std::move(queue).value()};
  // Runs after the records are in place, since the search reads engine.config.game_dir.
  find_game_dir(engine);
  return engine;
}

base::Result<HttpClient> make_client() {
  auto client = HttpClient::create(
      user_agent(), std::chrono::duration_cast<std::chrono::milliseconds>(kClientTimeout));
  if (!client.ok()) return base::fail("an HTTP client: " + client.error());
  return client;
}

}  // namespace

base::Result<Engine> build_engine() {
  auto client = make_client();
  if (!client.ok()) return base::fail(client.error());
  return engine_of(std::move(client).value());
}

// Unlike build_engine, a client that cannot be built ends the process here; only a record's error
// is returned.
base::Result<Engine> load_engine() {
  auto client = make_client();
  if (!client.ok()) {
    std::fprintf(stderr, "%s\n", client.error().c_str());
    std::exit(1);
  }
  return engine_of(std::move(client).value());
}

}  // namespace upload

#include "upload/engine.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "base/build_info.hpp"
#include "game/search.hpp"

namespace upload {
namespace {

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

bool load_records(Engine& engine) {
  auto config = load_config();
  if (!config.ok()) {
    engine.load_error = config.error();
    return false;
  }
  auto state = load_state();
  if (!state.ok()) {
    engine.load_error = state.error();
    return false;
  }
  auto queue = load_queue();
  if (!queue.ok()) {
    engine.load_error = queue.error();
    return false;
  }
  engine.config = std::move(config).value();
  engine.state = std::move(state).value();
  engine.queue = std::move(queue).value();
  engine.load_error.reset();
  return true;
}

base::Result<Engine> build_engine() {
  auto client = HttpClient::create(
      user_agent(), std::chrono::duration_cast<std::chrono::milliseconds>(kClientTimeout));
  if (!client.ok()) return base::fail(client.error());
  Engine engine{.client = std::move(client).value()};
  // Without the configuration the configured game folder is unknown.
  if (load_records(engine)) find_game_dir(engine);
  return engine;
}

Engine load_engine() {
  auto engine = build_engine();
  if (!engine.ok()) {
    std::fprintf(stderr, "an HTTP client: %s\n", engine.error().c_str());
    std::exit(1);
  }
  return std::move(engine).value();
}

}  // namespace upload

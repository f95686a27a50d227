#include "app/watcher.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "base/fd.hpp"
#include "base/file_system.hpp"
#include "game/files.hpp"

namespace app {
namespace {

constexpr std::string_view kSavedVariablesFileName = "VoviredaZazode.lua";

// Written-and-closed and renamed-in files are what the worker cares about; creations and
// renames of folders keep the recursive watch complete. Plain modifications are left out so
// one save gives one report, not one per write call.
constexpr std::uint32_t kWatchMask =
    IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_ONLYDIR;

bool is_within(const std::filesystem::path& path, const std::filesystem::path& dir) {
  auto p = path.begin();
  for (auto d = dir.begin(); d != dir.end(); ++d, ++p) {
    if (p == path.end() || *p != *d) return false;
  }
  return true;
}

}  // namespace

struct FileWatcher::State {
  base::Fd inotify;
  base::Fd wake;  // an eventfd; written once to end the thread's poll loop
  Callback callback;
  std::mutex mutex;  // guards dirs; held across add_watch so no event meets an unknown wd
  std::unordered_map<int, std::filesystem::path> dirs;  // watch descriptor -> folder

  // Watches dir and the folders below it. Files met on the way are appended to `files` when
  // it is given. Gives the error of dir itself; errors below it are skipped.
  base::Result<void> add_tree(const std::filesystem::path& dir,
                              std::vector<std::filesystem::path>* files) {
    std::lock_guard lock(mutex);
    std::vector<std::filesystem::path> pending{dir};
    bool first = true;
    while (!pending.empty()) {
      std::filesystem::path current = std::move(pending.back());
      pending.pop_back();
      const int wd = inotify_add_watch(inotify.get(), current.c_str(), kWatchMask);
      if (wd < 0) {
        const int err = errno;
        if (first)
          return base::fail("Cannot watch " + current.string() + ": " + base::os_error_text(err));
        continue;
      }
      first = false;
      // The same folder reached a second time (through a link, or watched already): its
      // tree is covered, and descending again could loop forever.
      if (!dirs.emplace(wd, current).second) continue;
      // Not std::filesystem::directory_iterator, whose steps end the process when memory runs
      // out. A folder that cannot be listed has nothing to watch below it.
      const std::optional<game::FolderEntries> entries = game::list_folder(current);
      if (!entries) continue;
      for (const std::filesystem::path& entry : *entries) {
        if (game::is_folder(entry)) {
          pending.push_back(entry);
        } else if (files != nullptr) {
          files->push_back(entry);
        }
      }
    }
    return {};
  }

  // Drops the watches of a folder that left its place and of everything below it.
  void remove_tree(const std::filesystem::path& dir) {
    std::lock_guard lock(mutex);
    for (auto it = dirs.begin(); it != dirs.end();) {
      if (is_within(it->second, dir)) {
        inotify_rm_watch(inotify.get(), it->first);
        it = dirs.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Turns one buffer of inotify events into reports, following new folders on the way.
  void parse(const char* data, std::size_t size, std::vector<WatchReport>& reports) {
    std::size_t offset = 0;
    while (offset + sizeof(inotify_event) <= size) {
      inotify_event event;
      std::memcpy(&event, data + offset, sizeof event);
      const char* name_start = data + offset + sizeof event;
      offset += sizeof event + event.len;
      if (offset > size) break;
      const std::string_view name(name_start, strnlen(name_start, event.len));

      if ((event.mask & IN_Q_OVERFLOW) != 0) {
        WatchReport lost;
        lost.changes_lost = true;
        reports.push_back(std::move(lost));
        continue;
      }
      std::filesystem::path dir;
      {
        std::lock_guard lock(mutex);
        auto found = dirs.find(event.wd);
        if (found == dirs.end()) continue;
        if ((event.mask & IN_IGNORED) != 0) {
          dirs.erase(found);
          continue;
        }
        dir = found->second;
      }
      std::filesystem::path full = name.empty() ? dir : dir / name;

      if ((event.mask & IN_ISDIR) != 0) {
        if ((event.mask & IN_MOVED_FROM) != 0) remove_tree(full);
        if ((event.mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
          // Files can land in a new folder before its watch exists; report what is there.
          WatchReport found;
          (void)add_tree(full, &found.paths);
          if (!found.paths.empty()) reports.push_back(std::move(found));
        }
        continue;
      }
      if ((event.mask & (IN_CLOSE_WRITE | IN_MOVED_TO)) != 0) {
        reports.push_back({std::nullopt, {std::move(full)}});
      }
    }
  }

  void run() {
    alignas(inotify_event) std::array<char, 64 * 1024> buffer;
    std::array<pollfd, 2> fds{{{inotify.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}}};
    for (;;) {
      fds[0].revents = fds[1].revents = 0;
      if (poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        callback({"the watcher stopped: " + base::os_error_text(errno), {}});
        return;
      }
      if (fds[1].revents != 0) return;
      if ((fds[0].revents & POLLIN) == 0) continue;
      const ssize_t got = read(inotify.get(), buffer.data(), buffer.size());
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        callback({"the watcher stopped: " + base::os_error_text(errno), {}});
        return;
      }
      std::vector<WatchReport> reports;
      parse(buffer.data(), static_cast<std::size_t>(got), reports);
      for (const auto& report : reports) callback(report);
    }
  }
};

FileWatcher::FileWatcher(Key, std::unique_ptr<State> state) : state_(std::move(state)) {}

base::Result<std::unique_ptr<FileWatcher>> FileWatcher::create(Callback callback) {
  auto state = std::make_unique<State>();
  state->inotify = base::Fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!state->inotify.valid())
    return base::fail("Cannot start a file watcher: " + base::os_error_text(errno));
  state->wake = base::Fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!state->wake.valid())
    return base::fail("Cannot start a file watcher: " + base::os_error_text(errno));
  state->callback = std::move(callback);

  auto watcher = std::make_unique<FileWatcher>(Key{}, std::move(state));
  try {
    watcher->thread_ = std::thread([s = watcher->state_.get()] { s->run(); });
  } catch (const std::system_error& e) {
    return base::fail(std::string("Cannot start the file watcher's thread: ") + e.what());
  }
  return watcher;
}

FileWatcher::~FileWatcher() {
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    // An eventfd write of 8 bytes cannot block or fail short of a closed descriptor.
    [[maybe_unused]] const ssize_t written = write(state_->wake.get(), &one, sizeof one);
    thread_.join();
  }
}

base::Result<void> FileWatcher::watch_recursive(const std::filesystem::path& dir) {
  return state_->add_tree(dir, nullptr);
}

void on_watch_event(const WorkerSender& tx, const WatchReport& report) {
  if (report.error) return;
  // A lost change may have been the saved variables': the rescan finds out which file changed.
  if (report.changes_lost) {
    (void)tx.send(FileChanged{});
    return;
  }
  for (const auto& path : report.paths) {
    if (path.filename().native() == kSavedVariablesFileName) {
      (void)tx.send(FileChanged{});
      return;
    }
  }
}

void refresh_watcher(std::unique_ptr<FileWatcher>& watcher,
                     std::vector<std::filesystem::path>& watched_dirs,
                     const std::vector<std::filesystem::path>& flavor_dirs,
                     const WorkerSender& watch_tx) {
  std::vector<std::filesystem::path> dirs;
  for (const auto& flavor : flavor_dirs) {
    std::filesystem::path wtf = flavor / "WTF";
    std::error_code ec;
    if (std::filesystem::is_directory(wtf, ec)) dirs.push_back(std::move(wtf));
  }
  if (watcher && dirs == watched_dirs) return;

  auto created = FileWatcher::create(
      [tx = watch_tx.clone()](const WatchReport& report) { on_watch_event(tx, report); });
  if (!created) {
    watcher.reset();
    watched_dirs = std::move(dirs);
    return;
  }
  for (const auto& dir : dirs) (void)(*created)->watch_recursive(dir);
  // The successor is watching before the old watcher goes, so no change falls in between.
  watcher = std::move(*created);
  watched_dirs = std::move(dirs);
}

}  // namespace app

// The saved-variables watcher: a recursive folder watcher over inotify with a thread of its
// own, the callback that turns its reports into FileChanged messages, and refresh_watcher,
// which the worker thread calls to (re)create the watcher over every flavor's WTF folder.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/channel.hpp"
#include "base/result.hpp"

namespace app {

// One report of the watcher: an error, the full paths of the files that one change names, or
// that changes were lost (the kernel's event queue overflowed), so any file may have changed.
struct WatchReport {
  std::optional<std::string> error;
  std::vector<std::filesystem::path> paths;
  bool changes_lost = false;
};

// Watches folders recursively: a file below a watched folder that is written and closed, or
// renamed into place, is reported with its full path, also in folders created (or moved in)
// after the watch began; a new folder's files are reported once when the folder is taken up.
class FileWatcher {
 public:
  using Callback = std::function<void(const WatchReport&)>;

  // Starts the watcher's thread, which calls the callback once per report, on that thread
  // only, until the watcher is dropped.
  static base::Result<std::unique_ptr<FileWatcher>> create(Callback callback);

  // Stops the thread, waiting for a callback that is running, and closes the descriptors.
  // No callback runs after this returns.
  ~FileWatcher();
  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;

  // Watches the folder (a link to a folder counts) and every folder below it. Fails only when
  // the folder itself cannot be watched; a subfolder that cannot be is skipped. Call from the
  // thread that owns the watcher.
  base::Result<void> watch_recursive(const std::filesystem::path& dir);

  struct State;  // descriptors, callback and the watched folders; private to watcher.cpp
  // Only create() can make one: the key's constructor is private to FileWatcher.
  class Key {
    friend class FileWatcher;
    Key() = default;
  };
  FileWatcher(Key, std::unique_ptr<State> state);

 private:
  std::unique_ptr<State> state_;
  std::thread thread_;
};

// The watcher's callback: posts one FileChanged when the report names a file whose last
// component is exactly "VoviredaZazode.lua" or says that changes were lost, and nothing for an
// error or for other files.
// Runs on the watcher's thread; a send to a worker that is gone is ignored.
void on_watch_event(const WorkerSender& tx, const WatchReport& report);

// Worker thread only. Watches "<flavor>/WTF" of each flavor folder, in order, where that is a
// folder. Keeps the current watcher when the list is unchanged; otherwise sets up a new one
// (each with its own clone of watch_tx) before dropping the old one. A watcher that cannot be
// created leaves `watcher` empty, so the next call tries again; a folder that cannot be
// watched is skipped silently but stays in `watched_dirs`.
void refresh_watcher(std::unique_ptr<FileWatcher>& watcher,
                     std::vector<std::filesystem::path>& watched_dirs,
                     const std::vector<std::filesystem::path>& flavor_dirs,
                     const WorkerSender& watch_tx);

}  // namespace app

#include "shell/glib_util.hpp"

#include <atomic>
#include <thread>
#include <utility>

namespace shell {
namespace {

std::atomic<std::thread::id> main_thread_id{};

gboolean run_posted(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) {
  std::unique_ptr<std::function<void()>> owned(static_cast<std::function<void()>*>(data));
}

}  // namespace

std::string error_text(const GError* error, const char* fallback) {
  if (error == nullptr || error->message == nullptr) return fallback;
  return error->message;
}

void mark_main_thread() { main_thread_id.store(std::this_thread::get_id()); }

bool on_main_thread() { return main_thread_id.load() == std::this_thread::get_id(); }

void run_on_main(std::function<void()> work) {
  if (on_main_thread()) {
    work();
    return;
  }
  // Not g_main_context_invoke: from a thread without a context of its own it may acquire the
  // default context itself while the loop is not running yet, and run GTK code right there.
  auto owned = std::make_unique<std::function<void()>>(std::move(work));
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_posted, owned.release(), free_posted);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

}  // namespace shell

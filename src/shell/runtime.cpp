#include "shell/runtime.hpp"

#include <gtk/gtk.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include "base/build_info.hpp"
#include "base/file_read.hpp"
#include "shell/bridge.hpp"
#include "shell/single_instance.hpp"

namespace shell {
namespace {

constexpr std::size_t kContextStack = 8u * 1024u * 1024u;

// This process's arguments as the kernel keeps them, the program path first.
std::vector<std::string> own_arguments() {
  // An unreadable file gives no arguments; the running instance ignores them anyway.
  auto read = base::read_file("/proc/self/cmdline");
  const std::string all = read.ok() ? std::move(read).value() : std::string();
  std::vector<std::string> argv;
  std::string current;
  for (char c : all) {
    if (c == '\0') {
      argv.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) argv.push_back(std::move(current));
  return argv;
}

std::string working_folder() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string() : cwd.string();
}

struct ContextJob {
  std::function<ShellContext()> build;
  std::optional<ShellContext> result;
};

void* build_context_thread(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  job->result = job->build();
  return nullptr;
}

// Runs the context builder on a thread with an 8 MiB stack and waits for it.
ShellContext build_context_on_big_stack(std::function<ShellContext()> build) {
  ContextJob job{std::move(build), std::nullopt};
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) fail_start("unable to create thread with 8MiB stack");
  pthread_t thread{};
  bool started = pthread_attr_setstacksize(&attr, kContextStack) == 0 &&
                 pthread_create(&thread, &attr, &build_context_thread, &job) == 0;
  pthread_attr_destroy(&attr);
  if (!started) fail_start("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  if (!job.result) fail_start("the companion app: the application context was not built");
  return std::move(*job.result);
}

}  // namespace

void fail_start(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(nullptr);
  _exit(1);
}

void run_desktop(DesktopStart start) {
  mark_main_thread();
  auto key = make_call_key();
  if (!key) fail_start("the companion app: " + key.error());

  ShellContext context = build_context_on_big_stack(std::move(start.build_context));
  context.page.key = std::move(*key);
  context.page.automation = start.automation;

  g_set_prgname("dedirizer");
  g_set_application_name(std::string(base::kProductName).c_str());
  GError* raw = nullptr;
  if (!gtk_init_with_args(nullptr, nullptr, nullptr, nullptr, nullptr, &raw)) {
    GErrorPtr error(raw);
    fail_start("the companion app: can't open the display: " + error_text(raw, "no display"));
  }

  // The guard comes first of the services, so a second launch ends before anything else of
  // its own exists. Both live until the process ends, as this function never returns.
  static std::unique_ptr<Desktop> desktop;
  static std::unique_ptr<SingleInstanceGuard> guard;
  if (!start.automation) {
    auto on_second = start.on_second_instance;
    // Served by the main loop, which runs only once the desktop exists.
    auto forward = [on_second](std::vector<std::string> argv, std::string cwd) {
      if (on_second && desktop) on_second(*desktop, std::move(argv), std::move(cwd));
    };
    auto begun = SingleInstanceGuard::start(own_arguments(), working_folder(), forward);
    if (!begun) fail_start("the companion app: " + begun.error());
    if (begun->role == SingleInstanceGuard::Role::HandedOver) {
      std::fflush(nullptr);
      _exit(0);
    }
    guard = std::move(begun->guard);
  }
  desktop = std::make_unique<Desktop>(AutostartEntry::for_this_program());

  auto dispatch = std::move(start.dispatch);
  auto window = WebWindow::create(
      context.window, std::move(context.page),
      [dispatch](const std::string& name, const json::JsonValue& args, PageReply reply) {
        if (dispatch) {
          dispatch(*desktop, name, args, std::move(reply));
        } else {
          reply.reject("unknown command " + name);
        }
      });
  if (!window) fail_start("the companion app: " + window.error());
  desktop->set_window(std::move(*window));

  if (start.setup) {
    if (auto ready = start.setup(*desktop); !ready) fail_start(ready.error());
  }
  gtk_main();
  desktop->exit(0);
}

}  // namespace shell

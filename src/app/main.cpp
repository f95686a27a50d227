#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "app/cli.hpp"
#include "base/text.hpp"
#ifdef DEDIRIZER_HAVE_SHELL
#include <dlfcn.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "shell/module.hpp"

namespace {

// The desktop program lives in a module beside the executable, loaded only here, so that the
// command-line pass never maps the GTK and WebKit libraries.
[[noreturn]] void run_desktop_module(bool autostart) {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  const std::string path =
      (error ? std::filesystem::path() : self.parent_path()) / shell::kModuleFileName;
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  void* symbol = module != nullptr ? dlsym(module, shell::kModuleEntryPoint) : nullptr;
  if (symbol == nullptr) {
    const char* why = dlerror();
    std::fprintf(stderr, "the companion app: can't load the desktop module: %s\n",
                 why != nullptr ? why : path.c_str());
    std::exit(1);
  }
  shell::ModuleEntry entry = nullptr;
  std::memcpy(&entry, &symbol, sizeof entry);
  entry(autostart ? 1 : 0);
  std::abort();  // the entry point never returns
}

}  // namespace
#endif

int main(int argc, char** argv) {
  // First, while memory is there: both the pass and the desktop program check UTF-8.
  base::choose_utf8_check();
  const auto args = app::arguments_from(argc, argv);
  if (app::has_argument(args, "--once")) {
    // A report piped into a reader that quits early must not cut the upload short.
    std::signal(SIGPIPE, SIG_IGN);
    return app::run_once(args);
  }
#ifdef DEDIRIZER_HAVE_SHELL
  run_desktop_module(app::has_argument(args, "--autostart"));
#else
  std::fputs("The desktop window is not available in this build; use --once.\n", stderr);
  return 2;
#endif
}

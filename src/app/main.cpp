#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "app/cli.hpp"
#ifdef DEDIRIZER_HAVE_SHELL
#include <dlfcn.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "base/result.hpp"
#include "shell/module.hpp"

namespace {

// Where the desktop module lies: beside the executable in the build folder, and in the library
// folder of an installation, DEDIRIZER_INSTALLED_MODULE_DIR relative to the executable's folder.
// The first of the two that exists is the one loaded, so a broken module is reported as itself
// rather than passed over for the other. The kernel's link to the running executable has every
// symbolic link resolved, so ".." in the installed place is the real parent folder.
base::Result<std::filesystem::path> module_path() {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  // Without its own folder the program knows no installed place either, and never looks for
  // one relative to the working folder: the loader searches its own folders for the bare name.
  if (error) return std::filesystem::path(shell::kModuleFileName);
  const std::filesystem::path folder = self.parent_path();
  const std::filesystem::path beside = folder / shell::kModuleFileName;
  const std::filesystem::path installed =
      (folder / DEDIRIZER_INSTALLED_MODULE_DIR / shell::kModuleFileName).lexically_normal();
  for (const auto& candidate : {beside, installed}) {
    if (std::filesystem::exists(candidate, error)) return candidate;
  }
  return base::fail("found neither " + beside.native() + " nor " + installed.native());
}

// The desktop program lives in a module of its own, loaded only here, so that the command-line
// pass never maps the GTK and WebKit libraries.
[[noreturn]] void run_desktop_module(bool autostart) {
  const auto path = module_path();
  void* module = path ? dlopen(path->c_str(), RTLD_NOW | RTLD_LOCAL) : nullptr;
  void* symbol = module != nullptr ? dlsym(module, shell::kModuleEntryPoint) : nullptr;
  if (symbol == nullptr) {
    const char* why = path ? dlerror() : path.error().c_str();
    std::fprintf(stderr, "the companion app: can't load the desktop module: %s\n",
                 why != nullptr ? why : path->c_str());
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

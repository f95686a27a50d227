#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "app/cli.hpp"
#ifdef DEDIRIZER_HAVE_SHELL
#include "shell/gui.hpp"
#endif

int main(int argc, char** argv) {
  const auto args = app::arguments_from(argc, argv);
  if (app::has_argument(args, "--once")) {
    app::restart_with_huge_pages(argv, std::getenv("GLIBC_TUNABLES"));
    // A report piped into a reader that quits early must not cut the upload short.
    std::signal(SIGPIPE, SIG_IGN);
    return app::run_once(args);
  }
#ifdef DEDIRIZER_HAVE_SHELL
  shell::run_gui(app::has_argument(args, "--autostart"));
#else
  std::fputs("The desktop window is not available in this build; use --once.\n", stderr);
  return 2;
#endif
}

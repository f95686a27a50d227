#include <cstdio>
#include <string_view>

#include "base/build_info.hpp"
#ifdef DEDIRIZER_HAVE_SHELL
#include "shell/gui.hpp"
#endif

int main(int argc, char** argv) {
  bool once = false;
  bool autostart = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    once = once || arg == "--once";
    autostart = autostart || arg == "--autostart";
  }
#ifdef DEDIRIZER_HAVE_SHELL
  if (!once) shell::run_gui(autostart);
#else
  (void)autostart;
#endif
  std::printf("%.*s %.*s\n", static_cast<int>(base::kProductName.size()), base::kProductName.data(),
              static_cast<int>(base::kVersion.size()), base::kVersion.data());
  return 0;
}

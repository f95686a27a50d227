// The entry point of the desktop module (dedirizer-desktop.so), which the program loads when it
// starts without --once. Runs on the main thread and never returns.
#include "shell/module.hpp"

#include "shell/gui.hpp"

extern "C" __attribute__((visibility("default"))) void dedirizer_run_gui(int autostart) {
  shell::run_gui(autostart != 0);
}

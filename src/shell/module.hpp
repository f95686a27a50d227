// What the program and its desktop module agree on: the module's file name beside the
// executable and its one entry point, which starts the desktop program and never returns.
#pragma once

namespace shell {

inline constexpr const char* kModuleFileName = "dedirizer-desktop.so";
inline constexpr const char* kModuleEntryPoint = "dedirizer_run_gui";
using ModuleEntry = void (*)(int autostart);

}  // namespace shell

extern "C" void dedirizer_run_gui(int autostart);

// Owners for GLib and GObject handles, and the one way other threads hand work to the GTK main
// loop. Everything here may be used from any thread; only the posted closures touch GTK, and
// they run on the main thread.
#pragma once

#include <glib-object.h>

#include <functional>
#include <memory>
#include <string>

namespace shell {

struct GObjectUnref {
  void operator()(void* object) const {
    if (object != nullptr) g_object_unref(object);
  }
};
// Holds one reference of a GObject (a GtkWidget owned by a container is not held this way).
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GErrorFree {
  void operator()(GError* error) const {
    if (error != nullptr) g_error_free(error);
  }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GFree {
  void operator()(void* memory) const { g_free(memory); }
};
using GCharPtr = std::unique_ptr<char, GFree>;

// The message of an error, or `fallback` when there is none.
std::string error_text(const GError* error, const char* fallback = "unknown error");

// Runs the closure on the main loop: at once when the caller already runs it, else as soon as
// the main loop gets to it. Never blocks the caller on the closure.
void run_on_main(std::function<void()> work);

// Names the calling thread as the one that runs GTK; called once by the start-up before any
// other thread exists.
void mark_main_thread();
// True on the thread named by mark_main_thread.
bool on_main_thread();

// Connects a C++ function pointer or captureless lambda to a signal. The casts between
// function-pointer types are what every GObject signal connection does.
template <class F>
gulong connect_signal(gpointer instance, const char* signal, F handler, gpointer data) {
  return g_signal_connect_data(instance, signal, reinterpret_cast<GCallback>(+handler), data,
                               nullptr, GConnectFlags{});
}

}  // namespace shell

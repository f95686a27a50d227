// Owns a well-known name on the session bus and serves nothing under it, as a running instance
// would look if it had stopped answering. Prints "ready" once the name is owned, then serves
// until it is killed. For the desktop tests only.
//   hold_bus_name <bus name>
#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>

namespace {

void on_name(GDBusConnection*, const gchar*, gpointer) {
  std::printf("ready\n");
  std::fflush(stdout);
}

void on_lost(GDBusConnection*, const gchar* name, gpointer) {
  std::fprintf(stderr, "hold_bus_name: can't own %s\n", name);
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: hold_bus_name <bus name>\n");
    return 2;
  }
  g_bus_own_name(G_BUS_TYPE_SESSION, argv[1], G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, on_name,
                 on_lost, nullptr, nullptr);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
  return 0;
}

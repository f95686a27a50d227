// A stand-in for the desktop's tray: the StatusNotifierWatcher on the session bus, with a host
// registered, so that an indicator shows itself over D-Bus instead of falling back to an
// invisible icon. Prints "item <bus name> <object path>" for every item that registers, then
// serves until it is killed. For the desktop tests only.
#include <gio/gio.h>

#include <cstdio>
#include <string>

namespace {

constexpr const char* kXml =
    "<node><interface name='org.kde.StatusNotifierWatcher'>"
    "<method name='RegisterStatusNotifierItem'><arg name='service' type='s' "
    "direction='in'/></method>"
    "<method name='RegisterStatusNotifierHost'><arg name='service' type='s' "
    "direction='in'/></method>"
    "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
    "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "<property name='ProtocolVersion' type='i' access='read'/>"
    "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
    "<signal name='StatusNotifierHostRegistered'/>"
    "</interface></node>";

GPtrArray* items = nullptr;

void on_call(GDBusConnection* connection, const gchar* sender, const gchar*, const gchar*,
             const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
             gpointer) {
  const gchar* service = nullptr;
  g_variant_get(parameters, "(&s)", &service);
  if (std::string(method) == "RegisterStatusNotifierItem") {
    // An item names either its bus name or, with the sender as bus name, its object path.
    std::string bus = service[0] == '/' ? sender : service;
    std::string path = service[0] == '/' ? service : "/StatusNotifierItem";
    g_ptr_array_add(items, g_strdup((bus + path).c_str()));
    std::printf("item %s %s\n", bus.c_str(), path.c_str());
    std::fflush(stdout);
    g_dbus_connection_emit_signal(connection, nullptr, "/StatusNotifierWatcher",
                                  "org.kde.StatusNotifierWatcher", "StatusNotifierItemRegistered",
                                  g_variant_new("(s)", (bus + path).c_str()), nullptr);
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                 GError**, gpointer) {
  std::string property = name;
  if (property == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
  if (property == "ProtocolVersion") return g_variant_new_int32(0);
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE_STRING_ARRAY);
  for (guint i = 0; i < items->len; ++i) {
    g_variant_builder_add(&list, "s", static_cast<const char*>(g_ptr_array_index(items, i)));
  }
  return g_variant_builder_end(&list);
}

void on_bus(GDBusConnection* connection, const gchar*, gpointer) {
  static const GDBusInterfaceVTable vtable = {on_call, on_get, nullptr, {}};
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
  g_dbus_connection_register_object(connection, "/StatusNotifierWatcher", node->interfaces[0],
                                    &vtable, nullptr, nullptr, nullptr);
}

void on_name(GDBusConnection*, const gchar*, gpointer) {
  std::printf("ready\n");
  std::fflush(stdout);
}

void on_lost(GDBusConnection*, const gchar*, gpointer) {
  std::fprintf(stderr, "tray_host: can't own org.kde.StatusNotifierWatcher\n");
  std::exit(1);
}

}  // namespace

int main() {
  items = g_ptr_array_new_with_free_func(g_free);
  g_bus_own_name(G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
                 on_bus, on_name, on_lost, nullptr, nullptr);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(loop);
  return 0;
}

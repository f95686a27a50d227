/*
 * Makes one process per session the owner of a well-known D-Bus name and lets later launches pass
 * their arguments to it. start() finds the session bus and registers the ExecuteCallback object at
 * a path derived from the name. It then asks the bus for the name without queueing. Owning the
 * name makes this process the first instance; otherwise the same connection calls the owner's
 * method with argv and cwd. On the owner, on_method_call unpacks each call and hands it to the
 * stored callback, while the guard keeps the connection and the registration that its destructor
 * removes.
 */
#include "shell/single_instance.hpp"

#include "base/build_info.hpp"

namespace shell {
namespace {

// Describes the one method the guard serves: a string array of arguments and a working-folder
// string, matching the "(ass)" that forwarded_arguments builds and on_method_call checks.
constexpr const char* kIntrospection =
    "<node>"
    "  <interface name='org.SingleInstance.DBus'>"
    "    <method name='ExecuteCallback'>"
    "      <arg name='argv' type='as' direction='in'/>"
    "      <arg name='cwd' type='s' direction='in'/>"
    "    </method>"
    "  </interface>"
    "</node>";

// DBUS_NAME_FLAG_DO_NOT_QUEUE and the replies of RequestName.
constexpr guint32 kDoNotQueue = 4;
constexpr guint32 kPrimaryOwner = 1;
constexpr guint32 kAlreadyOwner = 4;

GDBusInterfaceInfo* interface_info() {
  // Parsed once and kept for the life of the process, as GDBus keeps pointers into it.
  static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  // The node holds exactly one interface, so index 0 is it; a parse failure gives nullptr.
  return node == nullptr ? nullptr : node->interfaces[0];
}

// Returns a floating "(ass)" tuple, which g_dbus_connection_call_sync takes over, so the caller
// never unrefs it.
GVariant* forwarded_arguments(const std::vector<std::string>& argv, const std::string& cwd) {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE_STRING_ARRAY);
  for (const std::string& arg : argv) g_variant_builder_add(&list, "s", arg.c_str());
  return g_variant_new("(ass)", &list, cwd.c_str());
}

}  // namespace

std::string single_instance_bus_name() { return std::string(base::kAppId) + ".SingleInstance"; }

std::string single_instance_object_path(std::string_view bus_name) {
  std::string path = "/";
  // For example "org.x-y.SingleInstance" becomes "/org/x_y/SingleInstance".
  for (char c : bus_name) path += c == '.' ? '/' : c == '-' ? '_' : c;
  return path;
}

void SingleInstanceGuard::on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                         const gchar* method_name, GVariant* parameters,
                                         GDBusMethodInvocation* invocation, gpointer user_data) {
  auto* self = static_cast<SingleInstanceGuard*>(user_data);
  // The type check comes before g_variant_get, whose format string must match the parameters
  // exactly.
  if (std::string_view(method_name) != kSingleInstanceMethod ||
      !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ass)"))) {
    g_dbus_method_invocation_return_dbus_error(
        invocation, "org.freedesktop.DBus.Error.UnknownMethod", "unknown method");
    return;
  }
  std::vector<std::string> argv;
  GVariantIter* iter = nullptr;
  const gchar* cwd = nullptr;
  // "&s" borrows strings from the variant, so each is copied into argv and folder before the call
  // ends.
  g_variant_get(parameters, "(as&s)", &iter, &cwd);
  const gchar* arg = nullptr;
  while (g_variant_iter_next(iter, "&s", &arg)) argv.emplace_back(arg);
  g_variant_iter_free(iter);
  std::string folder = cwd != nullptr ? cwd : "";
  // The reply goes out before the callback runs, so the later launch's blocking call returns
  // without waiting on the callback.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  if (self->callback_) self->callback_(std::move(argv), std::move(folder));
}

base::Result<SingleInstanceGuard::Start> SingleInstanceGuard::start(
    const std::vector<std::string>& argv, const std::string& cwd, Callback on_second_instance) {
  GError* raw = nullptr;
  GCharPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
  GErrorPtr address_error(raw);
  // With no session bus address the program runs unguarded rather than failing.
  if (!address) return Start{Role::NoBus, nullptr};

  raw = nullptr;
  GObjectPtr<GDBusConnection> connection(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
  GErrorPtr connect_error(raw);
  if (!connection) return base::fail("can't reach the session bus: " + error_text(raw));

  const std::string name = single_instance_bus_name();
  const std::string path = single_instance_object_path(name);
  // From here on, each early return drops the guard, whose destructor unregisters any object
  // already registered.
  auto guard = std::make_unique<SingleInstanceGuard>(Token{}, std::move(connection),
                                                     std::move(on_second_instance));

  // The object is there before the name, so whoever sees the name finds the method.
  static const GDBusInterfaceVTable vtable = {
      &SingleInstanceGuard::on_method_call, nullptr, nullptr, {}};
  raw = nullptr;
  guard->registration_ =
      g_dbus_connection_register_object(guard->connection_.get(), path.c_str(), interface_info(),
                                        &vtable, guard.get(), nullptr, &raw);
  GErrorPtr register_error(raw);
  if (guard->registration_ == 0) {
    return base::fail("can't serve " + name + " on the session bus: " + error_text(raw));
  }

  raw = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      guard->connection_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
      "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", name.c_str(), kDoNotQueue),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &raw);
  GErrorPtr request_error(raw);
  if (reply == nullptr) {
    return base::fail("can't ask for the bus name " + name + ": " + error_text(raw));
  }
  guint32 answer = 0;
  g_variant_get(reply, "(u)", &answer);
  g_variant_unref(reply);
  // Owning the name already counts as first too.
  if (answer == kPrimaryOwner || answer == kAlreadyOwner)
    return Start{Role::First, std::move(guard)};

  // Another instance owns the name: hand the arguments over and let the caller end.
  raw = nullptr;
  // NO_AUTO_START keeps the bus from launching a service for the name; only a running owner can
  // answer.
  reply = g_dbus_connection_call_sync(guard->connection_.get(), name.c_str(), path.c_str(),
                                      kSingleInstanceInterface.data(), kSingleInstanceMethod.data(),
                                      forwarded_arguments(argv, cwd), nullptr,
                                      G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, &raw);
  GErrorPtr forward_error(raw);
  if (reply == nullptr) {
    return base::fail("failed to forward arguments to the running instance: " + error_text(raw));
  }
  g_variant_unref(reply);
  // The guard is dropped here, so this process stops serving the object before it ends.
  return Start{Role::HandedOver, nullptr};
}

SingleInstanceGuard::~SingleInstanceGuard() {
  if (registration_ != 0) g_dbus_connection_unregister_object(connection_.get(), registration_);
}

}  // namespace shell

// The single-instance guard on the D-Bus session bus: the first desktop instance owns a
// well-known name and serves "ExecuteCallback"; a later launch hands its arguments and working
// folder to it and ends. Created and served on the main thread.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "shell/glib_util.hpp"

namespace shell {

inline constexpr std::string_view kSingleInstanceInterface = "org.SingleInstance.DBus";
inline constexpr std::string_view kSingleInstanceMethod = "ExecuteCallback";

// The application id followed by ".SingleInstance".
std::string single_instance_bus_name();
// "/" and the bus name with every "." made "/" and every "-" made "_".
std::string single_instance_object_path(std::string_view bus_name);

class SingleInstanceGuard {
 public:
  // Called on the main thread with a later launch's arguments (program path first) and its
  // working folder.
  using Callback = std::function<void(std::vector<std::string> argv, std::string cwd)>;

  enum class Role {
    First,       // this process owns the name; the guard serves later launches
    HandedOver,  // another instance took argv and cwd; this process should end with status 0
    NoBus,       // no session bus address is known: the program runs without a guard
  };

  struct Start {
    Role role = Role::NoBus;
    std::unique_ptr<SingleInstanceGuard> guard;  // set for Role::First
  };

  // Takes the bus name, or hands argv and cwd over to the instance that owns it. The error is
  // "failed to forward arguments to the running instance: {}" when the hand-over fails, or
  // the bus's own text when the name cannot be asked for.
  static base::Result<Start> start(const std::vector<std::string>& argv, const std::string& cwd,
                                   Callback on_second_instance);

  struct Token {
    explicit Token() = default;
  };
  // Only start() makes guards; the token keeps the constructor to it.
  SingleInstanceGuard(Token, GObjectPtr<GDBusConnection> connection, Callback callback)
      : connection_(std::move(connection)), callback_(std::move(callback)) {}
  SingleInstanceGuard(const SingleInstanceGuard&) = delete;
  SingleInstanceGuard& operator=(const SingleInstanceGuard&) = delete;
  ~SingleInstanceGuard();

 private:
  static void on_method_call(GDBusConnection* connection, const gchar* sender,
                             const gchar* object_path, const gchar* interface_name,
                             const gchar* method_name, GVariant* parameters,
                             GDBusMethodInvocation* invocation, gpointer user_data);

  GObjectPtr<GDBusConnection> connection_;
  Callback callback_;
  guint registration_ = 0;
};

}  // namespace shell

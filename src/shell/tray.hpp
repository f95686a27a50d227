// The tray icon and its menu, over libayatana-appindicator3 (libappindicator3 as fallback),
// loaded at run time with dlopen. Created and changed on the main thread only; other threads
// go through run_on_main.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "shell/glib_util.hpp"

namespace shell {

inline constexpr std::string_view kTrayLoadFailure =
    "Failed to load ayatana-appindicator3 or appindicator3 dynamic library";

// One entry of the tray menu. An empty id makes a separator.
struct TrayMenuItem {
  std::string id;
  std::string label;
  bool check = false;
};

struct TrayIconSettings {
  std::string id;       // the icon's id ("main")
  std::string tooltip;  // shown as the indicator's title, which hosts use as its tooltip
  // The image: `width` x `height` 8-bit RGBA pixels, or empty for none.
  std::vector<std::uint8_t> rgba;
  int width = 0;
  int height = 0;
  std::vector<TrayMenuItem> menu;
};

class Tray {
 public:
  // Called on the main thread with the chosen item's id.
  using MenuHandler = std::function<void(std::string_view id)>;

  // Loads the indicator library, writes the icon image where the tray host can read it, and
  // shows the icon with its menu. kTrayLoadFailure when neither library loads.
  static base::Result<std::unique_ptr<Tray>> create(const TrayIconSettings& settings,
                                                    MenuHandler handler);

  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;
  ~Tray();

  const std::string& id() const { return id_; }
  void set_tooltip(std::string_view text);
  // Sets the mark of the check item `id` without reporting it as chosen. This is the only
  // change of a mark: choosing a check item reports the choice and leaves its mark as it was.
  void set_checked(std::string_view id, bool checked);

  struct Token {
    explicit Token() = default;
  };
  Tray(Token, std::string id, MenuHandler handler)
      : id_(std::move(id)), handler_(std::move(handler)) {}

 private:
  struct Entry {
    std::string id;
    GtkWidget* widget = nullptr;  // owned by menu_
    gulong handler = 0;
    gulong toggled_handler = 0;  // check items only
    bool checked = false;        // the mark last given to set_checked
  };
  static void on_activate(GtkMenuItem* item, gpointer data);
  static void on_toggled(GtkCheckMenuItem* item, gpointer data);
  // Gives a check item the mark `entry.checked`, reporting neither a choice nor a toggle.
  static void put_mark(const Entry& entry);

  std::string id_;
  MenuHandler handler_;
  GObjectPtr<GtkWidget> menu_;     // one reference of our own (the indicator holds another)
  GObjectPtr<GObject> indicator_;  // the AppIndicator
  std::vector<std::unique_ptr<Entry>> entries_;
};

}  // namespace shell

#include "shell/tray.hpp"

#include <dlfcn.h>

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/build_info.hpp"
#include "upload/atomic_file.hpp"

namespace shell {
namespace {

// The few functions of the indicator library that the tray needs. Both libraries export the
// same C API; no header of theirs is needed.
using NewFn = GObject* (*)(const gchar* id, const gchar* icon_name, int category);
using SetStatusFn = void (*)(GObject* indicator, int status);
using SetMenuFn = void (*)(GObject* indicator, GtkMenu* menu);
using SetIconFullFn = void (*)(GObject* indicator, const gchar* icon_name, const gchar* desc);
using SetThemePathFn = void (*)(GObject* indicator, const gchar* path);
using SetTitleFn = void (*)(GObject* indicator, const gchar* title);

constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusActive = 1;

struct Indicator {
  NewFn create = nullptr;
  SetStatusFn set_status = nullptr;
  SetMenuFn set_menu = nullptr;
  SetIconFullFn set_icon_full = nullptr;
  SetThemePathFn set_icon_theme_path = nullptr;
  SetTitleFn set_title = nullptr;
};

template <class F>
F symbol(void* library, const char* name) {
  // dlsym gives an object pointer; POSIX guarantees it converts to the function's type.
  return reinterpret_cast<F>(dlsym(library, name));
}

const Indicator* load_indicator() {
  static const Indicator loaded = [] {
    Indicator api;
    for (const char* name : {"libayatana-appindicator3.so.1", "libappindicator3.so.1"}) {
      // Kept loaded for the life of the process: the indicator's objects live as long.
      void* library = dlopen(name, RTLD_NOW | RTLD_LOCAL);
      if (library == nullptr) continue;
      api.create = symbol<NewFn>(library, "app_indicator_new");
      api.set_status = symbol<SetStatusFn>(library, "app_indicator_set_status");
      api.set_menu = symbol<SetMenuFn>(library, "app_indicator_set_menu");
      api.set_icon_full = symbol<SetIconFullFn>(library, "app_indicator_set_icon_full");
      api.set_icon_theme_path =
          symbol<SetThemePathFn>(library, "app_indicator_set_icon_theme_path");
      api.set_title = symbol<SetTitleFn>(library, "app_indicator_set_title");
      if (api.create != nullptr && api.set_status != nullptr && api.set_menu != nullptr) break;
      api = Indicator{};
      dlclose(library);
    }
    return api;
  }();
  return loaded.create != nullptr ? &loaded : nullptr;
}

// Writes the icon as a PNG into a folder of the user's runtime (or cache) folder, where the
// tray host reads it by name; gives the folder, or nothing when the image cannot be written.
std::optional<std::filesystem::path> write_icon(const TrayIconSettings& settings,
                                                const std::string& name) {
  if (settings.rgba.empty() || settings.width <= 0 || settings.height <= 0 ||
      settings.rgba.size() != static_cast<std::size_t>(settings.width) *
                                  static_cast<std::size_t>(settings.height) * 4) {
    return std::nullopt;
  }
  std::filesystem::path dir =
      std::filesystem::path(g_get_user_runtime_dir()) / (std::string(base::kAppId) + "-tray");
  GBytes* bytes = g_bytes_new(settings.rgba.data(), settings.rgba.size());
  GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_bytes(
      bytes, GDK_COLORSPACE_RGB, TRUE, 8, settings.width, settings.height, settings.width * 4));
  g_bytes_unref(bytes);
  if (!pixbuf) return std::nullopt;
  gchar* png = nullptr;
  gsize png_size = 0;
  GError* raw = nullptr;
  const bool encoded =
      gdk_pixbuf_save_to_buffer(pixbuf.get(), &png, &png_size, "png", &raw, nullptr) != FALSE;
  GErrorPtr error(raw);
  GCharPtr png_owner(png);
  if (!encoded) return std::nullopt;
  // Replaced whole, so a tray host that reads the icon meanwhile never sees half of it.
  if (!upload::write_atomic(dir / (name + ".png"), std::string_view(png, png_size))) {
    return std::nullopt;
  }
  return dir;
}

}  // namespace

base::Result<std::unique_ptr<Tray>> Tray::create(const TrayIconSettings& settings,
                                                 MenuHandler handler) {
  const Indicator* api = load_indicator();
  if (api == nullptr) return base::fail(std::string(kTrayLoadFailure));

  auto tray = std::make_unique<Tray>(Token{}, settings.id, std::move(handler));
  GtkWidget* menu = gtk_menu_new();
  tray->menu_.reset(GTK_WIDGET(g_object_ref_sink(menu)));
  for (const TrayMenuItem& item : settings.menu) {
    auto entry = std::make_unique<Entry>();
    entry->id = item.id;
    if (item.id.empty()) {
      entry->widget = gtk_separator_menu_item_new();
    } else if (item.check) {
      entry->widget = gtk_check_menu_item_new_with_label(item.label.c_str());
    } else {
      entry->widget = gtk_menu_item_new_with_label(item.label.c_str());
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry->widget);
    if (!item.id.empty()) {
      entry->handler = connect_signal(entry->widget, "activate", &Tray::on_activate, tray.get());
      g_object_set_data(G_OBJECT(entry->widget), "dedirizer-item", entry.get());
    }
    if (GTK_IS_CHECK_MENU_ITEM(entry->widget)) {
      entry->toggled_handler = connect_signal(entry->widget, "toggled", &Tray::on_toggled, nullptr);
    }
    tray->entries_.push_back(std::move(entry));
  }
  gtk_widget_show_all(menu);

  const std::string icon_name = std::string(base::kAppId) + "-tray";
  std::optional<std::filesystem::path> icon_dir = write_icon(settings, icon_name);
  // An indicator without an image still carries its menu; hosts show a generic icon.
  GObject* indicator = api->create(settings.id.c_str(), icon_dir ? icon_name.c_str() : "",
                                   kCategoryApplicationStatus);
  if (indicator == nullptr) return base::fail("can't create the tray icon");
  tray->indicator_.reset(indicator);
  if (icon_dir && api->set_icon_theme_path != nullptr) {
    api->set_icon_theme_path(indicator, icon_dir->c_str());
    if (api->set_icon_full != nullptr) {
      api->set_icon_full(indicator, icon_name.c_str(), settings.tooltip.c_str());
    }
  }
  api->set_menu(indicator, GTK_MENU(menu));
  api->set_status(indicator, kStatusActive);
  tray->set_tooltip(settings.tooltip);
  return tray;
}

Tray::~Tray() {
  for (const auto& entry : entries_) {
    if (entry->handler != 0) g_signal_handler_disconnect(entry->widget, entry->handler);
    if (entry->toggled_handler != 0)
      g_signal_handler_disconnect(entry->widget, entry->toggled_handler);
  }
}

void Tray::on_activate(GtkMenuItem* item, gpointer data) {
  auto* self = static_cast<Tray*>(data);
  auto* entry = static_cast<Entry*>(g_object_get_data(G_OBJECT(item), "dedirizer-item"));
  if (entry != nullptr && self->handler_) self->handler_(entry->id);
}

void Tray::set_tooltip(std::string_view text) {
  const Indicator* api = load_indicator();
  if (api == nullptr || api->set_title == nullptr || !indicator_) return;
  api->set_title(indicator_.get(), std::string(text).c_str());
}

void Tray::on_toggled(GtkCheckMenuItem* item, gpointer) {
  // GTK flips a chosen check item's mark before "activate" reaches on_activate. The mark
  // shows the setting as the last status gave it, and a choice only asks the worker to change
  // it, which may take long (a site that does not answer): so the flip is undone here.
  auto* entry = static_cast<Entry*>(g_object_get_data(G_OBJECT(item), "dedirizer-item"));
  if (entry == nullptr || (gtk_check_menu_item_get_active(item) != FALSE) == entry->checked) return;
  put_mark(*entry);
}

void Tray::put_mark(const Entry& entry) {
  // Setting the mark activates the item again, inside the choice when undoing its flip;
  // neither that nor the program's own change is a choice.
  g_signal_handler_block(entry.widget, entry.handler);
  g_signal_handler_block(entry.widget, entry.toggled_handler);
  gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(entry.widget), entry.checked ? TRUE : FALSE);
  g_signal_handler_unblock(entry.widget, entry.toggled_handler);
  g_signal_handler_unblock(entry.widget, entry.handler);
}

void Tray::set_checked(std::string_view id, bool checked) {
  for (const auto& entry : entries_) {
    if (entry->id != id || !GTK_IS_CHECK_MENU_ITEM(entry->widget)) continue;
    entry->checked = checked;
    put_mark(*entry);
  }
}

}  // namespace shell

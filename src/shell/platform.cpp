/*
 * Runs GTK's native folder chooser for a task thread: choose_folder posts the dialog's creation to
 * the main loop and blocks on a future, while a heap Chooser holding the dialog and the promise
 * passes from the caller to the posted closure and then to on_response, which fulfils the promise.
 * open_with_default_program hands a URL to GIO's default handler.
 */
#include "shell/platform.hpp"

#include <future>
#include <memory>
#include <string>

#include "shell/glib_util.hpp"

namespace shell {
namespace {

using Pick = base::Result<std::optional<std::filesystem::path>>;

struct Chooser {
  GObjectPtr<GtkFileChooserNative> dialog;
  std::promise<Pick> answer;
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  // Owned here from now on: the dialog's last reference goes with it.
  std::unique_ptr<Chooser> chooser(static_cast<Chooser*>(data));
  // Cancel, closing the dialog or any response other than accept count as no choice, not as an
  // error.
  if (response != GTK_RESPONSE_ACCEPT) {
    chooser->answer.set_value(std::optional<std::filesystem::path>());
    return;
  }
  GObjectPtr<GFile> file(gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog)));
  GCharPtr path(file ? g_file_get_path(file.get()) : nullptr);
  // A chosen location with no local path is reported with kNotALocalPath.
  if (!path) {
    chooser->answer.set_value(base::fail(std::string(kNotALocalPath)));
    return;
  }
  chooser->answer.set_value(
      std::optional<std::filesystem::path>(std::filesystem::path(path.get())));
}

}  // namespace

base::Result<std::optional<std::filesystem::path>> choose_folder(GtkWindow* parent,
                                                                 std::string_view title) {
  // On the main thread the closure would run at once and answer.get() would then hold the loop
  // that must deliver the response.
  if (on_main_thread()) return base::fail("the folder chooser cannot wait on the main thread");
  auto chooser = std::make_unique<Chooser>();
  std::future<Pick> answer = chooser->answer.get_future();
  // The Chooser goes in as a raw pointer because std::function needs a copyable closure and a
  // unique_ptr cannot be copied.
  run_on_main([raw = chooser.release(), parent, title = std::string(title)] {
    std::unique_ptr<Chooser> owned(raw);
    // A hidden window, as after an autostart launch, is not used as the dialog's parent.
    GtkWindow* over =
        parent != nullptr && gtk_widget_get_visible(GTK_WIDGET(parent)) ? parent : nullptr;
    owned->dialog.reset(gtk_file_chooser_native_new(
        title.c_str(), over, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr));
    // Modal: while it is open the window takes no input, so nothing typed or clicked there
    // changes the settings or opens a second chooser behind it.
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(owned->dialog.get()), TRUE);
    connect_signal(owned->dialog.get(), "response", &on_response, owned.get());
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(owned->dialog.get()));
    owned.release();  // on_response takes it
  });
  return answer.get();
}

base::Result<void> open_with_default_program(std::string_view url) {
  GError* raw = nullptr;
  const std::string target(url);
  gboolean started = g_app_info_launch_default_for_uri(target.c_str(), nullptr, &raw);
  GErrorPtr error(raw);
  if (!started) return base::fail("can't open " + target + ": " + error_text(raw));
  return {};
}

}  // namespace shell

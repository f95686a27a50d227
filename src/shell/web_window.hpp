// The program's one window: a GTK window holding a WebKit web view that shows the embedded page
// on the program's own URI scheme, with the script bridge between page and program. Created,
// shown and hidden on the main thread; PageReply and emit() may be used from any thread.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "json/json_value.hpp"
#include "shell/glib_util.hpp"

namespace shell {

struct WindowSettings {
  std::string label;  // "main"
  std::string title;
  double width = 800, height = 600;
  double min_width = 0, min_height = 0;
  bool center = true;
  bool resizable = true;
  // The window icon: `icon_width` x `icon_height` 8-bit RGBA pixels, or empty for none.
  std::vector<std::uint8_t> icon_rgba;
  int icon_width = 0, icon_height = 0;
};

// One file of the page, served from memory. The body outlives the window (compiled in).
struct PageAsset {
  std::string path;  // "/index.html"
  std::string media_type;
  std::string_view body;
};

struct PageSettings {
  std::string scheme;                   // the program's own URI scheme
  std::string host;                     // the host part of its URLs
  std::string start_path;               // "/index.html"
  std::string content_security_policy;  // sent as a response header with every file
  std::vector<PageAsset> assets;
  std::string bridge_global;  // window.<bridge_global>
  std::string key;            // what every call of the page must carry
  // Lets WebKit's WebDriver drive this window. Only for tests that start the program for it.
  bool automation = false;
};

// The answer to one call of the page. Copies share one answer; the first resolve() or reject()
// wins, later ones do nothing, from whichever thread. When the last copy goes away unanswered,
// the page's promise is rejected, so no call of the page waits forever.
class PageReply {
 public:
  struct State;
  explicit PageReply(std::shared_ptr<State> state) : state_(std::move(state)) {}

  // `json` is the answer as JSON text; the page's bridge parses it, as it does an event's
  // payload, so both reach the page with the keys in the order they were written.
  void resolve(std::string json) const;
  void reject(std::string text) const;

 private:
  std::shared_ptr<State> state_;
};

class WebWindow {
 public:
  // Called on the main thread for every call that passed the key check. Answer through the
  // reply, now or later from any thread.
  using CallHandler =
      std::function<void(const std::string& name, const json::JsonValue& args, PageReply reply)>;

  // Creates the window hidden and starts loading the page into it.
  static base::Result<std::unique_ptr<WebWindow>> create(const WindowSettings& window,
                                                         PageSettings page, CallHandler handler);

  WebWindow(const WebWindow&) = delete;
  WebWindow& operator=(const WebWindow&) = delete;
  ~WebWindow();

  const std::string& label() const { return label_; }
  GtkWindow* gtk_window() const { return window_; }

  // Unminimizes, shows and focuses the window. Main thread.
  void show();
  // Hides the window; the page stays loaded. Main thread.
  void hide();
  // Hands an event to the page's listeners. Any thread; dropped when the page is not there.
  void emit(std::string_view name, std::string_view payload_json);

  struct Token {
    explicit Token() = default;
  };
  WebWindow(Token, PageSettings page, CallHandler handler)
      : page_(std::move(page)), handler_(std::move(handler)) {}

 private:
  static void serve(WebKitURISchemeRequest* request, gpointer data);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data);
  static gboolean on_script_message(WebKitUserContentManager* manager, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer data);
  static gboolean on_delete(GtkWidget* widget, GdkEvent* event, gpointer data);
  static void on_automation_started(WebKitWebContext* context, WebKitAutomationSession* session,
                                    gpointer data);
  static WebKitWebView* on_automation_create_view(WebKitAutomationSession* session, gpointer data);
  static void on_view_close(WebKitWebView* view, gpointer data);

  std::string label_;
  PageSettings page_;
  CallHandler handler_;
  GObjectPtr<WebKitWebContext> context_;
  GObjectPtr<WebKitUserContentManager> content_;
  GtkWindow* window_ = nullptr;    // a toplevel: GTK holds it until it is destroyed
  WebKitWebView* view_ = nullptr;  // owned by window_
  std::shared_ptr<bool> alive_;    // lets posted events find out that the window is gone
};

}  // namespace shell

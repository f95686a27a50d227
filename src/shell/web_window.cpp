/*
 * Shows the program's own page in a WebKitGTK view inside a GTK window and carries calls between
 * the page and native code. create() builds an ephemeral web context that serves the page's assets
 * from memory under its own scheme and injects the bridge script into the top frame. It also wires
 * the policy, script-message and window signals to static handlers, which reach the WebWindow
 * through their data pointer. A page call arrives in on_script_message, is read by
 * read_bridge_call with the page key, and goes to the call handler with a PageReply. The reply's
 * shared State answers the page once, on the main thread, wherever it is resolved; emit() runs
 * script in the page unless the window is gone by then.
 */
#include "shell/web_window.hpp"

#include <libsoup/soup.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <utility>

#include "shell/bridge.hpp"

namespace shell {

// One pending call of the page: the WebKit reply and the script context its value is built in.
// Touched on the main thread only; answers from other threads are posted there.
struct PageReply::State {
  WebKitScriptMessageReply* reply = nullptr;  // one reference, dropped once answered
  GObjectPtr<JSCContext> context;
  // Whoever answers first, finish or the destructor, sets this with exchange(true), so WebKit's
  // reply gets exactly one answer.
  std::atomic<bool> answered{false};

  // Takes its own references on the reply and the context, so both outlive the signal handler that
  // delivered them.
  State(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    if (reply == nullptr) return;
    WebKitScriptMessageReply* pending = reply;
    // If no one answered, the page's call still ends, with an error rather than silence.
    bool unanswered = !answered.exchange(true);
    // The last copy may go away on any thread; WebKit's objects are only touched on the main one.
    run_on_main([pending, unanswered] {
      if (unanswered)
        webkit_script_message_reply_return_error_message(pending, "the command gave no answer");
      webkit_script_message_reply_unref(pending);
    });
  }

  // Finishes the call on the main thread, through a strong handle so the state outlives it.
  static void finish(const std::shared_ptr<State>& state, bool ok, std::string text) {
    // A null state or a second answer does nothing; only the first resolve or reject reaches the
    // page.
    if (!state || state->answered.exchange(true)) return;
    // Capturing the shared state keeps the reply and context alive until the posted task runs,
    // even after every PageReply is gone.
    run_on_main([state, ok, text = std::move(text)] {
      if (ok) {
        // The text itself crosses to the page, whose bridge parses it: an object made here
        // would reach the page with its keys reordered by WebKit's hand-over between processes.
        JSCValue* value = jsc_value_new_string(state->context.get(), text.c_str());
        webkit_script_message_reply_return_value(state->reply, value);
        g_object_unref(value);
      } else {
        webkit_script_message_reply_return_error_message(state->reply, text.c_str());
      }
    });
  }
};

void PageReply::resolve(std::string json) const { State::finish(state_, true, std::move(json)); }
void PageReply::reject(std::string text) const { State::finish(state_, false, std::move(text)); }

namespace {

int logical_pixels(double value) {
  // Written as !(value > 0) so NaN also gives 0, like zero and negatives; others round to nearest,
  // e.g. 799.5 gives 800 and 0.4 gives 0.
  if (!(value > 0)) return 0;
  return static_cast<int>(std::lround(value));
}

GdkPixbuf* icon_pixbuf(const WindowSettings& settings) {
  // The buffer must hold exactly width × height × 4 bytes, e.g. 4096 for 32 × 32; anything else
  // gives no icon.
  if (settings.icon_rgba.empty() || settings.icon_width <= 0 || settings.icon_height <= 0 ||
      settings.icon_rgba.size() != static_cast<std::size_t>(settings.icon_width) *
                                       static_cast<std::size_t>(settings.icon_height) * 4) {
    return nullptr;
  }
  GBytes* bytes = g_bytes_new(settings.icon_rgba.data(), settings.icon_rgba.size());
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, settings.icon_width,
                                settings.icon_height, settings.icon_width * 4);
  // The pixbuf holds its own reference to the bytes, so dropping this one leaves the pixels alive;
  // the caller owns the returned pixbuf.
  g_bytes_unref(bytes);
  return pixbuf;
}

}  // namespace

base::Result<std::unique_ptr<WebWindow>> WebWindow::create(const WindowSettings& window,
                                                           PageSettings page, CallHandler handler) {
  auto self = std::make_unique<WebWindow>(Token{}, std::move(page), std::move(handler));
  self->label_ = window.label;
  // Queued emit tasks watch this flag through a weak pointer; the destructor clears it.
  self->alive_ = std::make_shared<bool>(true);
  const PageSettings& p = self->page_;

  // The page is the program's own, served from memory, and keeps nothing of its own in the
  // browser: an ephemeral context holds its web cache, HSTS list, media keys and web storage in
  // memory, where an ordinary one would leave them in the user's data and cache folders for good.
  self->context_.reset(webkit_web_context_new_ephemeral());
  webkit_web_context_set_cache_model(self->context_.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // Every request for the page's scheme goes to serve, with this window as its data.
  webkit_web_context_register_uri_scheme(self->context_.get(), p.scheme.c_str(), &WebWindow::serve,
                                         self.get(), nullptr);
  if (p.automation) {
    // Automation is switched on only when the page settings ask; the session then gets this
    // window's view through on_automation_create_view.
    webkit_web_context_set_automation_allowed(self->context_.get(), TRUE);
    connect_signal(self->context_.get(), "automation-started", &WebWindow::on_automation_started,
                   self.get());
  }

  self->content_.reset(webkit_user_content_manager_new());
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(
          self->content_.get(), p.bridge_global.c_str(), nullptr)) {
    // Returning here drops self, and its destructor runs on a window that is only partly built.
    return base::fail("can't register the page's script bridge");
  }
  // The detailed signal name limits the handler to messages sent to the bridge's own name.
  const std::string signal = "script-message-with-reply-received::" + p.bridge_global;
  connect_signal(self->content_.get(), signal.c_str(), &WebWindow::on_script_message, self.get());
  // Only the program's own page gets the bridge, and only its top frame.
  const std::string own_pages = p.scheme + "://" + p.host + "/*";
  const char* allow[] = {own_pages.c_str(), nullptr};
  const std::string script = bridge_script(p.bridge_global, p.bridge_global, p.key);
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(self->content_.get(), user_script);
  webkit_user_script_unref(user_script);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);

  // The web context, content manager and automation flag can only be set at construction, hence
  // g_object_new with properties.
  GtkWidget* view_widget =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", self->context_.get(),
                              "user-content-manager", self->content_.get(), "settings", settings,
                              "is-controlled-by-automation", p.automation ? TRUE : FALSE, nullptr));
  // The view keeps its own reference to the settings.
  g_object_unref(settings);
  // view_ is borrowed: once added, the window owns the view and destroys it with itself.
  self->view_ = WEBKIT_WEB_VIEW(view_widget);
  connect_signal(view_widget, "decide-policy", &WebWindow::on_decide_policy, self.get());
  connect_signal(view_widget, "close", &WebWindow::on_view_close, self.get());

  self->window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(self->window_, window.title.c_str());
  gtk_window_set_default_size(self->window_, logical_pixels(window.width),
                              logical_pixels(window.height));
  GdkGeometry hints{};
  hints.min_width = logical_pixels(window.min_width);
  hints.min_height = logical_pixels(window.min_height);
  // Only the minimum size is hinted; unset minimums come out as 0.
  gtk_window_set_geometry_hints(self->window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(self->window_, window.resizable ? TRUE : FALSE);
  if (window.center) gtk_window_set_position(self->window_, GTK_WIN_POS_CENTER);
  if (GdkPixbuf* icon = icon_pixbuf(window)) {
    gtk_window_set_icon(self->window_, icon);
    g_object_unref(icon);
  }
  gtk_container_add(GTK_CONTAINER(self->window_), view_widget);
  gtk_widget_show(view_widget);
  connect_signal(self->window_, "delete-event", &WebWindow::on_delete, self.get());

  const std::string start = p.scheme + "://" + p.host + p.start_path;
  webkit_web_view_load_uri(self->view_, start.c_str());
  return self;
}

WebWindow::~WebWindow() {
  *alive_ = false;
  if (window_ != nullptr) gtk_widget_destroy(GTK_WIDGET(window_));
}

void WebWindow::show() {
  // Deiconify, show and present together bring a minimized or hidden window to the front.
  gtk_window_deiconify(window_);
  gtk_widget_show(GTK_WIDGET(window_));
  gtk_window_present(window_);
}

void WebWindow::hide() { gtk_widget_hide(GTK_WIDGET(window_)); }

void WebWindow::emit(std::string_view name, std::string_view payload_json) {
  std::string script = event_script(page_.bridge_global, name, payload_json);
  std::weak_ptr<bool> alive = alive_;
  // The task captures a raw this but touches view_ only after the weak flag proves the window
  // still exists and is alive.
  run_on_main([this, alive, script = std::move(script)] {
    auto still = alive.lock();
    if (!still || !*still) return;
    webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  });
}

void WebWindow::serve(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  const PageSettings& p = self->page_;
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  const PageAsset* found = nullptr;
  if (uri != nullptr && path != nullptr && is_own_page_uri(uri, p.scheme, p.host)) {
    for (const PageAsset& asset : p.assets) {
      // Paths match exactly; with duplicate paths the last asset listed wins.
      if (asset.path == path) found = &asset;
    }
  }
  if (found == nullptr) {
    // Foreign addresses, missing paths and unlisted assets all end as not found.
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The stream reads the asset's bytes in place, with no copy and no free function, so page_ must
  // stay unchanged while WebKit reads it.
  GInputStream* stream = g_memory_input_stream_new_from_data(
      found->body.data(), static_cast<gssize>(found->body.size()), nullptr);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(found->body.size()));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, found->media_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", found->media_type.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy",
                              p.content_security_policy.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // WebKit holds its own references to the response and stream once the request is finished.
  g_object_unref(response);
  g_object_unref(stream);
}

gboolean WebWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  // Every request for a new window is refused.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // Other decision types, such as responses, return FALSE and get WebKit's default.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
  // Frames carry no trustworthy name, so the address alone decides, for every frame.
  if (uri != nullptr && is_own_page_uri(uri, self->page_.scheme, self->page_.host)) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

gboolean WebWindow::on_script_message(WebKitUserContentManager*, JSCValue* value,
                                      WebKitScriptMessageReply* reply, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  // The reply exists before any check, so every path below answers, and an unanswered one is
  // answered by State's destructor.
  PageReply answer(std::make_shared<PageReply::State>(reply, jsc_value_get_context(value)));
  // Non-object messages reach read_bridge_call as the text "null".
  GCharPtr json(jsc_value_is_object(value) ? jsc_value_to_json(value, 0) : nullptr);
  auto call = read_bridge_call(json ? std::string_view(json.get()) : std::string_view("null"),
                               self->page_.key);
  if (!call) {
    answer.reject(call.error());
    return TRUE;
  }
  if (self->handler_) {
    self->handler_(call->name, call->args, answer);
  } else {
    answer.reject("unknown command " + call->name);
  }
  // TRUE tells WebKit the reply is taken care of, here or later through PageReply.
  return TRUE;
}

gboolean WebWindow::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  // A close request only hides the window; the page, the tray and the worker go on.
  static_cast<WebWindow*>(data)->hide();
  // TRUE stops GTK's default handler from destroying the window.
  return TRUE;
}

void WebWindow::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                      gpointer data) {
  connect_signal(session, "create-web-view", &WebWindow::on_automation_create_view, data);
}

WebKitWebView* WebWindow::on_automation_create_view(WebKitAutomationSession*, gpointer data) {
  auto* self = static_cast<WebWindow*>(data);
  // Under WebDriver, every request for a new view gets this one view, shown.
  self->show();
  return self->view_;
}

void WebWindow::on_view_close(WebKitWebView*, gpointer data) {
  // The page asked to close (window.close()); under WebDriver that ends the session's browser.
  auto* self = static_cast<WebWindow*>(data);
  if (self->page_.automation) {
    // _exit skips stdio's flushing at exit, so buffered output is flushed first; the status is 0.
    std::fflush(nullptr);
    _exit(0);
  }
}

}  // namespace shell

#include "shell/bridge.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/text.hpp"
#include "json/json_io.hpp"

namespace shell {
namespace {

bool same_key(std::string_view a, std::string_view b) {
  // Constant time over the expected length, so the answer time tells nothing of the key.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff = static_cast<unsigned char>(diff | (static_cast<unsigned char>(a[i]) ^
                                              static_cast<unsigned char>(b[i])));
  }
  return diff == 0;
}

}  // namespace

base::Result<std::string> make_call_key() {
  std::array<unsigned char, 16> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    ssize_t n = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::error_code ec(errno, std::generic_category());
      return base::fail("can't draw random bytes: " + ec.message() + " (os error " +
                        std::to_string(ec.value()) + ")");
    }
    filled += static_cast<std::size_t>(n);
  }
  return base::to_hex(bytes);
}

std::string bridge_script(std::string_view global, std::string_view handler_name,
                          std::string_view key) {
  std::string g, h, k;
  json::append_quoted(g, global);
  json::append_quoted(h, handler_name);
  json::append_quoted(k, key);
  std::string s;
  s += "(function () {\n";
  s += "  'use strict';\n";
  s += "  if (window.top !== window.self) return;\n";
  s += "  var handlers = window.webkit && window.webkit.messageHandlers;\n";
  s += "  var port = handlers && handlers[" + h + "];\n";
  s += "  if (!port) return;\n";
  s += "  var key = " + k + ";\n";
  s += "  var listeners = new Map();\n";
  s += "  var nextId = 1;\n";
  s += "  function invoke(cmd, args) {\n";
  s += "    return port.postMessage({ key: key, cmd: String(cmd), args: args === undefined ? {} : args })\n";
  s += "      .then(function (answerJson) { return JSON.parse(answerJson); });\n";
  s += "  }\n";
  s += "  function listen(name, handler) {\n";
  s += "    if (typeof handler !== 'function') return Promise.reject('listen needs a function');\n";
  s += "    name = String(name);\n";
  s += "    var id = nextId++;\n";
  s += "    if (!listeners.has(name)) listeners.set(name, new Map());\n";
  s += "    listeners.get(name).set(id, handler);\n";
  s += "    return Promise.resolve(function unlisten() { listeners.get(name).delete(id); });\n";
  s += "  }\n";
  s += "  function deliver(name, payloadJson) {\n";
  s += "    var set = listeners.get(name);\n";
  s += "    if (!set) return;\n";
  s += "    var payload = JSON.parse(payloadJson);\n";
  s += "    set.forEach(function (handler) {\n";
  s += "      try { handler({ event: name, payload: payload }); } catch (e) { console.error(e); }\n";
  s += "    });\n";
  s += "  }\n";
  s += "  var bridge = Object.freeze({\n";
  s += "    core: Object.freeze({ invoke: invoke }),\n";
  s += "    event: Object.freeze({ listen: listen }),\n";
  s += "    deliver: deliver\n";
  s += "  });\n";
  s += "  Object.defineProperty(window, " + g +
       ", { value: bridge, writable: false, configurable: false, enumerable: false });\n";
  s += "})();\n";
  return s;
}

std::string event_script(std::string_view global, std::string_view name,
                         std::string_view payload_json) {
  std::string g, n, p;
  json::append_quoted(g, global);
  json::append_quoted(n, name);
  json::append_quoted(p, payload_json);
  return "(function () { var b = window[" + g + "]; if (b && b.deliver) b.deliver(" + n + ", " +
         p + "); })();";
}

base::Result<BridgeCall> read_bridge_call(std::string_view message_json, std::string_view key) {
  auto message = json::read_json(message_json);
  if (!message || !message->is_object()) return base::fail("call refused: not a bridge call");
  const json::JsonView given = message->find("key");
  if (!given.is_string() || !same_key(given.as_string(), key)) {
    return base::fail("call refused: the call does not carry the page's key");
  }
  const json::JsonView cmd = message->find("cmd");
  if (!cmd.is_string()) return base::fail("call refused: no command name");
  BridgeCall call{std::string(cmd.as_string()), json::JsonValue::empty_object()};
  if (const json::JsonView args = message->find("args"); args && !args.is_null()) {
    if (!args.is_object()) {
      return base::fail("invalid args for command " + call.name + ": not an object");
    }
    call.args = json::JsonValue(args);
  }
  return call;
}

bool is_own_page_uri(std::string_view uri, std::string_view scheme, std::string_view host) {
  std::string origin;
  origin.reserve(scheme.size() + host.size() + 4);
  origin.append(scheme).append("://").append(host).append("/");
  return uri.size() >= origin.size() && uri.substr(0, origin.size()) == origin;
}

}  // namespace shell

/*
 * Builds and checks both directions of the page's script bridge: make_call_key draws the per-run
 * key, bridge_script fills it and the bridge's names into the compiled-in template, event_script
 * wraps one event for the page, and read_bridge_call refuses any posted message without that key
 * before reading its command.
 */
#include "shell/bridge.hpp"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/file_system.hpp"
#include "base/text.hpp"
#include "json/json_io.hpp"

namespace shell {
namespace {

bool same_key(std::string_view a, std::string_view b) {
  // Constant time over the expected length, so the answer time tells nothing of the key.
  if (a.size() != b.size()) return false;
  // Each byte pair's XOR is ORed in, so diff stays zero only when every byte matches; a length
  // mismatch returns at once and reveals only the length.
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff = static_cast<unsigned char>(
        diff | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i])));
  }
  return diff == 0;
}

}  // namespace

base::Result<std::string> make_call_key() {
  std::array<unsigned char, 16> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    // getrandom may fill fewer bytes than asked, so the loop asks again for the rest; EINTR
    // retries, any other error ends the call.
    ssize_t n = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail("can't draw random bytes: " + base::os_error_text(errno));
    }
    filled += static_cast<std::size_t>(n);
  }
  return base::to_hex(bytes);
}

std::string bridge_script(std::string_view global, std::string_view handler_name,
                          std::string_view key) {
  const std::pair<std::string_view, std::string_view> values[] = {
      {"\"@global@\"", global}, {"\"@handler_name@\"", handler_name}, {"\"@key@\"", key}};
  const std::string_view script = bridge_script_template();
  std::string out;
  out.reserve(script.size() + global.size() + handler_name.size() + key.size());
  // One pass over the script: each value goes in as a JSON string literal, in place of the
  // whole placeholder literal, and is never read again, so no value can run as script or be
  // taken for a placeholder.
  std::size_t copied = 0;
  // A "@ that starts no placeholder only moves the search on by one; after a replacement the
  // search resumes past the replaced literal, never inside it.
  for (std::size_t at = script.find("\"@"); at != std::string_view::npos;
       at = script.find("\"@", std::max(at + 1, copied))) {
    for (const auto& [placeholder, value] : values) {
      if (!script.substr(at).starts_with(placeholder)) continue;
      out.append(script.substr(copied, at - copied));
      json::append_quoted(out, value);
      copied = at + placeholder.size();
      break;
    }
  }
  // The tail after the last replacement, or the whole template when no placeholder matched.
  out.append(script.substr(copied));
  return out;
}

std::string event_script(std::string_view global, std::string_view name,
                         std::string_view payload_json) {
  std::string g, n, p;
  json::append_quoted(g, global);
  json::append_quoted(n, name);
  json::append_quoted(p, payload_json);
  // The global goes in as a quoted index into window, not as an identifier; with no bridge or no
  // deliver the event is dropped silently.
  return "(function () { var b = window[" + g + "]; if (b && b.deliver) b.deliver(" + n + ", " + p +
         "); })();";
}

base::Result<BridgeCall> read_bridge_call(std::string_view message_json, std::string_view key) {
  auto message = json::read_json(message_json);
  if (!message || !message->is_object()) return base::fail("call refused: not a bridge call");
  const json::JsonView given = message->find("key");
  // The key is checked before cmd or args are read, so a message without it is refused the same
  // way whatever else it holds.
  if (!given.is_string() || !same_key(given.as_string(), key)) {
    return base::fail("call refused: the call does not carry the page's key");
  }
  const json::JsonView cmd = message->find("cmd");
  if (!cmd.is_string()) return base::fail("call refused: no command name");
  BridgeCall call{std::string(cmd.as_string()), json::JsonValue::empty_object()};
  // Absent or null args leave the empty object in place.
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

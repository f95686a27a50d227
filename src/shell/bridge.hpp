// The page's script bridge, the parts that need no browser: the call key, the script that the
// shell injects into its own page, and the checking of each call that the page posts. Pure
// functions; the web view's handlers call them on the main thread.
#pragma once

#include <string>
#include <string_view>

#include "base/result.hpp"
#include "json/json_value.hpp"

namespace shell {

// 16 random bytes from the operating system, as 32 lower-case hex digits. Every call from the
// page must carry it.
base::Result<std::string> make_call_key();

// The script injected at document start into the program's own page (top frame only): it
// defines window.<global> with core.invoke(name, args), a promise of the command's answer,
// and event.listen(name, handler), whose handler receives {event, payload}. It posts through
// the script message handler `handler_name` with the key inside. Answers and event payloads
// both arrive as JSON text and are parsed here, so the page sees one record one way.
std::string bridge_script(std::string_view global, std::string_view handler_name,
                          std::string_view key);

// That script as bridge.js holds it, compiled in: the string literals "@global@",
// "@handler_name@" and "@key@" stand where bridge_script puts its values.
std::string_view bridge_script_template();

// The script that hands one event to the page's listeners. `payload_json` is sent as text and
// parsed by the page, so nothing of it runs as script.
std::string event_script(std::string_view global, std::string_view name,
                         std::string_view payload_json);

struct BridgeCall {
  std::string name;
  json::JsonValue args;  // always an object
};

// Checks one posted message (as JSON text): an object with the right "key", a text "cmd" and,
// when present, an object "args". Everything else is refused with the text the page sees.
base::Result<BridgeCall> read_bridge_call(std::string_view message_json, std::string_view key);

// Whether `uri` lies on the program's own page origin, `<scheme>://<host>/`.
bool is_own_page_uri(std::string_view uri, std::string_view scheme, std::string_view host);

}  // namespace shell

// The page's nine commands and their dispatcher. The shell's page bridge calls
// dispatch_command on the main thread for every call of the page; every command but
// pick_folder runs to its end there, pick_folder runs as a task on a shell task thread.
// Commands do no file or network work: they post to the worker and answer at once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/shared.hpp"
#include "app/shell_port.hpp"
#include "base/result.hpp"
#include "json/json_value.hpp"

namespace app {

// The answer to one call: the command's JSON answer as compact text ("null", "true", the
// status object), or the error text the page shows. Called exactly once per handled call,
// from the main thread or, for pick_folder, from the task thread.
using CommandAnswer = std::function<void(base::Result<std::string>)>;

inline constexpr std::string_view kPickFolderTitle = "Pick the World of Warcraft folder";

// Runs the command `name` with its arguments (a JSON object; anything else counts as no
// arguments) and answers through `answer`. Gives false, and runs and answers nothing, for a
// name that is none of the nine: the shell then answers the page with its own error. A
// missing or ill-typed argument is answered with an error naming the argument and the
// command, and the command does not run.
//
// `now` is the monotonic clock, read as the call arrives: get_status answers the stored
// status with its retry_in worked out again at that moment.
//
// `shell` must outlive every task it runs (the shell's port lives until the process ends);
// `shared` is kept alive by the pick_folder task that holds it.
bool dispatch_command(std::string_view name, const json::JsonValue& args,
                      const std::shared_ptr<Shared>& shared, ShellPort& shell, MonoTime now,
                      CommandAnswer answer);

// The URL that open_site opens for a status `site` text: the built-in site when it is empty.
std::string site_page_url(std::string_view site);

}  // namespace app

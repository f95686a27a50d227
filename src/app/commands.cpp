/*
 * Turns a page call's name into one of nine commands by a linear search of a name table, checks
 * that command's arguments, and answers through the CommandAnswer it was given. Most commands only
 * post a message to the worker through Shared and answer null at once. get_status and the two open
 * commands read the stored status, and autostart and the open commands go through the ShellPort.
 * pick_folder alone passes its work and its answer to a shell task, which holds the shared_ptr so
 * the Shared lives as long as the task.
 */
#include "app/commands.hpp"

#include <array>
#include <cstring>
#include <optional>
#include <utility>

#include "base/build_info.hpp"

namespace app {
namespace {

enum class Command {
  GetStatus,
  UploadNow,
  PickFolder,
  FindFolder,
  SetFlavor,
  SetSetting,
  OpenSite,
  OpenUpdate,
  DebugLog,
};

struct CommandName {
  std::string_view name;
  Command command;
};

// The table that find_command searches in order. kPageCommands in context.cpp lists the same nine
// names, and those are the names the context offers the page.
constexpr std::array<CommandName, 9> kCommands = {{
    {"get_status", Command::GetStatus},
    {"upload_now", Command::UploadNow},
    {"pick_folder", Command::PickFolder},
    {"find_folder", Command::FindFolder},
    {"set_flavor", Command::SetFlavor},
    {"set_setting", Command::SetSetting},
    {"open_site", Command::OpenSite},
    {"open_update", Command::OpenUpdate},
    {"debug_log", Command::DebugLog},
}};

// Matching is byte for byte and case-sensitive. An unknown name gives nullopt, and so does an
// empty one, since no entry has length zero.
std::optional<Command> find_command(std::string_view name) {
  for (const auto& entry : kCommands) {
    // Length first: most names differ there, and the byte comparison then runs on equal sizes.
    if (entry.name.size() != name.size()) continue;
    if (std::memcmp(entry.name.data(), name.data(), name.size()) == 0) return entry.command;
  }
  return std::nullopt;
}

constexpr std::string_view kNull = "null";

// Takes the named argument of the required kind, or says which argument of which command is
// missing or wrong.
json::JsonView argument(json::JsonView args, std::string_view command, std::string_view key,
                        json::Kind kind, std::string_view kind_name, std::string& error) {
  const json::JsonView value = args.find(key);
  // An empty view is the failure signal, and callers test it with operator bool. For example,
  // set_flavor called with {"name": 3} fills `error` with "invalid args `name` for command
  // `set_flavor`: expected a string".
  if (!value) {
    error = "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
            "`: missing required key " + std::string(key);
    return {};
  }
  if (value.kind() != kind) {
    error = "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
            "`: expected " + std::string(kind_name);
    return {};
  }
  return value;
}

// The page's answer for a shell action that gives no value: its error text when it fails, or the
// JSON text null when it succeeds.
base::Result<std::string> answer_null(base::Result<void> done) {
  if (!done) return base::fail(done.error());
  return std::string(kNull);
}

// The three worker settings are answered null as soon as their message is posted, before the
// worker acts on it. Only autostart is switched here, and its failure becomes the answer.
base::Result<std::string> set_setting(Shared& shared, ShellPort& shell, const std::string& key,
                                      bool value) {
  // Byte for byte: "Paused" or " paused" is no key of ours.
  if (key == "paused") {
    send_worker_message(shared, SetPaused{value});
  } else if (key == "auctionator") {
    send_worker_message(shared, SetAuctionator{value});
  } else if (key == "send_hotfix") {
    send_worker_message(shared, SetSendHotfix{value});
  } else if (key == "autostart") {
    auto switched = shell.set_autostart(value);
    if (!switched) return base::fail(switched.error());
    // The worker's next status asks the entry again and shows the new state.
    send_worker_message(shared, Refresh{});
  } else {
    return base::fail("unknown setting " + key);
  }
  return std::string(kNull);
}

base::Result<std::string> open_update(Shared& shared, ShellPort& shell) {
  // The URL is copied out of the status before the shell is called. With no update in the status,
  // the answer is the error "no update" and nothing is opened.
  std::optional<std::string> url = shared.read_status([](const Status& status) {
    return status.update ? std::optional<std::string>(status.update->url) : std::nullopt;
  });
  if (!url) return base::fail("no update");
  return answer_null(shell.open_url(*url));
}

// Returns at once. The answer is moved into the task and called exactly once there: with the
// dialog's error, with "false" when no folder comes back, or with "true" after the chosen folder
// is posted to the worker.
void pick_folder(const std::shared_ptr<Shared>& shared, ShellPort& shell, CommandAnswer answer) {
  shell.run_task([shared, &shell, answer = std::move(answer)] {
    auto picked = shell.pick_folder(kPickFolderTitle);
    if (!picked) {
      answer(base::fail(picked.error()));
      return;
    }
    if (!picked.value()) {
      answer(std::string("false"));
      return;
    }
    send_worker_message(*shared, SetGameDir{std::move(*picked.value())});
    answer(std::string("true"));
  });
}

}  // namespace

// An empty site falls back to base::kBuiltInSite, and "/addon?ref=companion" is then appended to
// either one.
std::string site_page_url(std::string_view site) {
  std::string url(site.empty() ? base::kBuiltInSite : site);
  url += "/addon?ref=companion";
  return url;
}

// Returns true for every known name, even when the answer is an error. Every case calls `answer`
// itself, except pick_folder, which hands it to its task.
bool dispatch_command(std::string_view name, const json::JsonValue& args,
                      const std::shared_ptr<Shared>& shared, ShellPort& shell, MonoTime now,
                      CommandAnswer answer) {
  const std::optional<Command> command = find_command(name);
  if (!command) return false;
  std::string error;
  switch (*command) {
    case Command::GetStatus:
      // The stored retry_in is the wait as the status was built; the page polls this during
      // a back-off of up to an hour, so it gets the wait that is left.
      answer(write_status_json(shared->copy_status_at(now)));
      break;
    case Command::UploadNow:
      send_worker_message(*shared, UploadNow{});
      answer(std::string(kNull));
      break;
    case Command::PickFolder: pick_folder(shared, shell, std::move(answer)); break;
    case Command::FindFolder:
      send_worker_message(*shared, SetGameDir{std::nullopt});
      answer(std::string(kNull));
      break;
    case Command::SetFlavor: {
      const auto flavor = argument(args, name, "name", json::Kind::String, "a string", error);
      if (!flavor) {
        answer(base::fail(error));
        break;
      }
      send_worker_message(*shared, SetFlavor{std::string(flavor.as_string())});
      answer(std::string(kNull));
      break;
    }
    case Command::SetSetting: {
      const auto key = argument(args, name, "key", json::Kind::String, "a string", error);
      // The value is looked up only after the key passed its check, so `error` names the first bad
      // argument. With neither argument present, the error is about `key`.
      const auto value = key ? argument(args, name, "value", json::Kind::Bool, "a boolean", error)
                             : json::JsonView();
      if (!value) {
        answer(base::fail(error));
        break;
      }
      answer(set_setting(*shared, shell, std::string(key.as_string()), value.as_bool()));
      break;
    }
    case Command::OpenSite: {
      const std::string site = shared->read_status([](const Status& s) { return s.site; });
      answer(answer_null(shell.open_url(site_page_url(site))));
      break;
    }
    case Command::OpenUpdate: answer(open_update(*shared, shell)); break;
    case Command::DebugLog:
      // There is no log: null keeps the page's log panel hidden.
      answer(std::string(kNull));
      break;
  }
  return true;
}

}  // namespace app

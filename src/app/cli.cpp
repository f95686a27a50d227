#include "app/cli.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "app/left_overs.hpp"
#include "base/build_info.hpp"
#include "base/text.hpp"
#include "game/accounts.hpp"
#include "game/auctionator.hpp"
#include "game/flavors.hpp"
#include "hotfix/item_cache.hpp"
#include "hotfix/run.hpp"
#include "json/json_value.hpp"
#include "upload/config.hpp"
#include "upload/engine.hpp"
#include "upload/requests.hpp"
#include "upload/scan.hpp"
#include "upload/send.hpp"

namespace app {
namespace {

// Standard output may be a closed pipe; the pass goes on regardless (nothing it saves depends
// on the report), so write errors are not checked.
void print(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
}

std::string number(std::uint64_t n) { return std::to_string(n); }

// Every text of the report that comes from outside (the game folder's names and files, the
// saved variables, the configuration, the site) goes through here, so none of it can drive
// the terminal; the report's own texts need not.
std::string shown(std::string_view text) { return base::escape_controls(text); }

std::string path_text(const std::filesystem::path& path) { return shown(path.native()); }

// A request body for the terminal, still the same JSON: its writer escapes the C0 controls,
// but DEL and the C1 controls (CSI among them) stand as they are in its strings, the only
// place they can be. There \u007f and \u0080-\u009f mean the same characters.
std::string shown_json(std::string_view json) {
  std::string lossy;
  const std::string_view text = base::utf8_text(json, lossy);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    unsigned control = 0;
    if (byte == 0x7F) {
      control = byte;
    } else if (byte == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      control = static_cast<unsigned char>(text[++i]);  // U+0080-U+009F
    } else {
      out.push_back(text[i]);
      continue;
    }
    constexpr char kHex[] = "0123456789abcdef";
    out.append("\\u00");
    out.push_back(kHex[control >> 4]);
    out.push_back(kHex[control & 0x0F]);
  }
  return out;
}

std::string flavor_line(const game::Flavor& flavor, const game::Flavor* selected) {
  std::string line = "  " + shown(flavor.name);
  if (flavor.preferred) line += " (Vorazida/beta)";
  if (selected != nullptr && selected->name == flavor.name) line += " [main]";
  line += ": addon ";
  line += flavor.addon_installed ? "installed " + shown(flavor.addon_version.value_or("?"))
                                 : "not installed";
  if (flavor.pack_version) line += ", data " + shown(*flavor.pack_version);
  return line;
}

std::string counts_text(const upload::KindCounts& counts) {
  if (counts.empty()) return "empty";
  std::string text;
  for (const auto& [kind, count] : counts) {
    if (!text.empty()) text += ", ";
    text += kind + " " + number(count);
  }
  return text;
}

std::string auctionator_line(const std::optional<json::JsonValue>& prices) {
  if (!prices || !prices->is_object()) return "Auctionator: no prices found";
  std::uint64_t items = 0;
  for (const auto& [realm, realm_items] : prices->members())
    if (realm_items.is_object()) items += realm_items.size();
  return "Auctionator: " + number(prices->size()) + " realm key(s), " + number(items) +
         " item(s) with prices in the last 7 days";
}

// The options, each matched as a whole argument anywhere in the list.
struct Options {
  bool send = false;
  bool print_bodies = false;
  bool hotfix = false;
  bool auctionator = false;
  // Index of the first --game.
  std::optional<std::size_t> game;
};

Options read_options(const std::vector<std::string>& args) {
  Options o;
  o.send = has_argument(args, "--send");
  o.print_bodies = has_argument(args, "--print");
  o.hotfix = has_argument(args, "--hotfix");
  o.auctionator = has_argument(args, "--auctionator");
  const auto game = std::find(args.begin(), args.end(), "--game");
  if (game != args.end()) o.game = static_cast<std::size_t>(game - args.begin());
  return o;
}

// The report up to the requests; returns whether at least one request was built.
bool report_requests(upload::Engine& engine, bool print_bodies) {
  std::optional<json::JsonValue> prices =
      game::read_auctionator(engine.config.auctionator, engine.account_files);
  if (engine.config.auctionator) print(auctionator_line(prices));

  const upload::RequestSet set = upload::build_requests(engine.queue, std::move(prices));
  for (const upload::UploadRequest& request : set.requests) {
    print("Request: " + number(request.ids.size()) + " batch(es)" +
          (request.auctionator ? " + Auctionator prices" : "") + ", " + number(request.json_len) +
          " bytes JSON, " + number(request.body.size()) + " bytes gzipped");
    if (print_bodies) print(shown_json(upload::build_upload_body(upload::draft_of(request))));
  }
  if (set.prices_left_out) print(upload::prices_left_out_text(*set.prices_left_out));
  // The scan kept those it found out of the queue (and, sending, refused them already).
  for (const std::string& id : engine.scan_too_big) print("  " + shown(id) + " is too big to send");
  for (const std::string& id : set.too_big) print("  " + shown(id) + " is too big to send");
  return !set.requests.empty();
}

// The upload step of a sending pass; returns false when the pass stopped and would retry.
bool send_step(upload::Engine& engine) {
  // Batches the scan refused make a pass of their own: its message counts them.
  if (engine.queue.empty() && engine.scan_refused == 0) {
    print("Nothing to send.");
    return true;
  }
  const upload::SendOutcome outcome = upload::send_queue(engine);
  print(shown(outcome.message) + " (" + number(outcome.requests) + " request(s), " +
        number(outcome.stored) + " stored, " + number(outcome.already_there) + " already there, " +
        number(outcome.refused) + " refused)");
  return outcome.next == upload::SendNext::Done;
}

// The item-cache step; returns false when a sending run failed.
bool item_cache_step(upload::Engine& engine, bool send, const std::string& site) {
  if (auto caches = hotfix::find_item_caches(engine.flavors)) {
    for (const hotfix::ItemCache& cache : *caches)
      print("Item cache " + shown(cache.label) + ": " + path_text(cache.path));
  }
  const hotfix::ItemCacheOutcome outcome = hotfix::send_item_cache(engine, true);
  for (const std::string& line : outcome.would_send) print("  would send " + shown(line));
  for (const std::string& error : outcome.errors) print("  not sent: " + shown(error));
  if (send) {
    print(shown(outcome.message) + " (" + number(outcome.stored) + " stored, " +
          number(outcome.sent_before) + " sent before)");
    return !outcome.failed;
  }
  // A dry run posts nothing, so whatever it reports changes no exit code.
  if (!outcome.would_send.empty())
    print("Dry run: nothing was sent. Add --send to send it to " + site + "/api/addon/hotfix.");
  return true;
}

}  // namespace

std::vector<std::string> arguments_from(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(base::to_utf8_lossy(argv[i]));
  return args;
}

bool has_argument(const std::vector<std::string>& args, std::string_view option) {
  return std::find(args.begin(), args.end(), option) != args.end();
}

namespace {

// run_once without its last resort.
int run_pass(const std::vector<std::string>& args) {
  const Options options = read_options(args);
  auto loaded = upload::load_engine();
  if (!loaded) {
    // A record could not be read, so there are no records to work from: the pass stops before
    // it writes.
    print(shown(loaded.error()));
    std::fflush(stdout);
    return 1;
  }
  upload::Engine& engine = *loaded;
  engine.dry_run = !options.send;
  // What config.json held at the start, as the engine read it; only the identity the pass
  // earns is carried into it.
  upload::Config saved = engine.config;

  if (options.auctionator) engine.config.auctionator = true;
  if (options.game) {
    if (*options.game + 1 >= args.size()) {
      std::fputs("--game needs a folder\n", stderr);
      return 2;
    }
    engine.config.game_dir = std::filesystem::path(args[*options.game + 1]);
    upload::find_game_dir(engine);
  }
  // The pass only prints the site's address, so it keeps the shown form alone.
  const std::string site = shown(upload::site_url(engine.config));
  print(std::string(base::kProductName) + " " + std::string(base::kVersion) + " (site " + site +
        ")");
  // A listing that failed says nothing about the game: what it left out is not there for the
  // pass, which would forget what those files hold. It stops before it writes.
  if (engine.listing_error) {
    print(shown(*engine.listing_error));
    return 1;
  }
  // A sending pass writes the program's files; a dry run writes, and so removes, nothing.
  if (options.send) remove_left_over_files(engine.flavors);
  if (!engine.game_dir) {
    print("No World of Warcraft folder found. Pass --game <folder>.");
    return 1;
  }

  print("Game folder: " + path_text(*engine.game_dir));
  if (engine.flavors.empty())
    print("  no flavor folder (_classic_beta_, ...) with Interface/AddOns or WTF in it");
  const game::Flavor* selected = game::selected_flavor(engine.flavors, engine.config.flavor);
  for (const game::Flavor& flavor : engine.flavors) print(flavor_line(flavor, selected));

  if (engine.account_files.empty()) {
    print("No " + std::string(game::kAddonName) +
          ".lua in any WTF/Account/*/SavedVariables yet: play with the addon, then /reload or log "
          "out.");
  }
  for (const game::AccountFile& file : engine.account_files)
    print("Reading " + shown(game::display_path(file.path)));

  const std::uint64_t fresh = upload::scan_saved_variables(engine, true);
  if (engine.listing_error) {
    print(shown(*engine.listing_error));
    return 1;
  }
  for (const std::string& error : engine.scan_errors) print("  error: " + shown(error));
  // What this scan refused is this pass's, reported by its upload step, not "before".
  print(number(engine.queue.size()) + " batch(es) waiting (" + number(fresh) +
        " new from the files), " + number(engine.state.uploaded.size()) + " sent before, " +
        number(engine.state.bad.size() - engine.scan_refused) + " refused before");
  for (const auto& [id, queued] : engine.queue)
    print("  " + shown(id) + " (addon " + shown(queued.addon) +
          "): " + counts_text(upload::count_kinds(queued.batch)));

  const bool any_request = report_requests(engine, options.print_bodies);

  int code = 0;
  if (options.send) {
    if (!send_step(engine)) code = 1;
  } else if (any_request) {
    print("Dry run: nothing was sent. Add --send to send it to " + site + "/api/addon/upload.");
  }

  if (options.hotfix && !item_cache_step(engine, options.send, site)) code = 1;

  if (options.send) {
    // A registration during the pass saved the engine's whole configuration, --game and
    // --auctionator included; this puts the start values back and keeps only the identity.
    saved.install = engine.config.install;
    saved.token = engine.config.token;
    upload::save_config(saved, engine.saves);
  }
  // A save that failed leaves its file as it was: the next pass would work from that (send
  // again what went up, register again), so the pass says so and fails.
  for (const auto& [path, failure] : engine.saves.failures()) {
    print(shown(failure));
    code = 1;
  }
  std::fflush(stdout);
  return code;
}

}  // namespace

int run_once(const std::vector<std::string>& args) {
  try {
    return run_pass(args);
  } catch (const std::bad_alloc&) {
    // Wherever it ran out, every file the pass saved is whole and the rest is as it was; the
    // message is a constant, which printing needs no memory for.
    print(upload::kNoMemoryForPass);
    std::fflush(stdout);
    return 1;
  }
}

}  // namespace app

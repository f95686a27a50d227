// The new-version check: fetches the version document with a short-lived client of its own,
// works out whether it offers a newer version than this build, and keeps the worker's offer
// and the tray tooltip in step with it. Runs on the worker thread.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/channel.hpp"
#include "app/shell_port.hpp"
#include "base/build_info.hpp"
#include "json/json_value.hpp"

namespace app {

// The offer of a newer version: the document's version text exactly as written there (blanks
// kept) and where to get it.
struct Update {
  std::string version;
  std::string url;
  bool operator==(const Update&) const = default;
};

inline constexpr std::chrono::seconds kUpdateCheckInterval{21600};
inline constexpr std::chrono::seconds kUpdateCheckTimeout{20};

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  auto operator<=>(const Version&) const = default;
};

// "a.b.c" with Unicode white space around it; each part ASCII digits (at least one, leading
// zeros allowed) after an optional "+", within 64 bits. Anything else gives none.
std::optional<Version> parse_version(std::string_view text);

// Where the version document is fetched from and how long a check may take. The worker uses
// the defaults; tests point it at a local server.
struct UpdateSource {
  std::string document_url{base::kVersionDocumentUrl};
  std::chrono::milliseconds timeout{kUpdateCheckTimeout};
};

// The offer that a version document makes: none unless it is an object whose "version" text
// reads as newer than this build. The URL is platforms.appimage.latest when the program runs
// as an AppImage and that is a text starting with "https://", else the site's update page.
std::optional<Update> offer_from_document(json::JsonView document, std::string_view site_url,
                                          bool appimage);

// Whether the environment variable APPIMAGE is set, to any value, even an empty one.
bool appimage_set();

// One check. Sets next_update_check to now + 21,600 s first, so a failing or hanging check is
// not repeated early. A check that gets no readable document (no client, transport failure or
// time-out, status outside 2xx, body unreadable or not JSON) changes nothing else. Otherwise the
// new offer replaces `offer`; only when it differs is the tray tooltip set, to "{product}:
// version {} is out" for an offer or to the product name when the offer went away.
void check_for_update(const UpdateSource& source, std::optional<Update>& offer,
                      MonoTime& next_update_check, MonoTime now, std::string_view site_url,
                      bool appimage, ShellPort& shell);

}  // namespace app

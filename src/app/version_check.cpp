/*
 * Decides whether a newer version of the program is out. parse_version reads "a.b.c" texts,
 * offer_from_document compares the document's version with this build's and picks the download
 * address, and check_for_update fetches the document, runs that comparison and brings the caller's
 * offer and the tray tooltip into step. Every failure while fetching yields no document and leaves
 * the offer as it was.
 */
#include "app/version_check.hpp"

#include <array>
#include <charconv>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "base/text.hpp"
#include "json/json_io.hpp"
#include "upload/engine.hpp"
#include "upload/http_client.hpp"

namespace app {
namespace {

// Only a leading "+" is stripped; the digit check turns away signs, blanks and "++1", and
// from_chars still fails above 18446744073709551615.
std::optional<std::uint64_t> parse_part(std::string_view part) {
  if (part.starts_with('+')) part.remove_prefix(1);
  if (part.empty()) return std::nullopt;
  for (char c : part) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;  // above 64 bits
  return value;
}

std::string tooltip_for(const std::optional<Update>& offer) {
  if (!offer) return std::string(base::kProductName);
  return std::string(base::kProductName) + ": version " + offer->version + " is out";
}

// Steps up to a parsed document; none for every failure, which the check keeps quiet about.
std::optional<json::JsonValue> fetch_document(const UpdateSource& source) {
  // A new client for each check, released when the function returns.
  auto client = upload::HttpClient::create(upload::user_agent(), source.timeout);
  if (!client) return std::nullopt;
  upload::HttpRequest request;
  request.method = "GET";
  request.url = source.document_url;
  auto answer = client->send(request);
  if (!answer) return std::nullopt;
  // Only a 2xx answer counts; a redirect or an error page gives no document.
  if (answer->status < 200 || answer->status > 299) return std::nullopt;
  if (answer->body_error) return std::nullopt;
  auto document = json::read_json(answer->body);
  if (!document) return std::nullopt;
  return std::move(*document);
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  text = base::trim_white_space(text);
  std::array<std::uint64_t, 3> parts{};
  std::size_t count = 0;
  for (;;) {
    const std::size_t dot = text.find('.');
    if (count == parts.size()) return std::nullopt;  // a fourth part
    auto part = parse_part(text.substr(0, dot));
    if (!part) return std::nullopt;
    parts[count++] = *part;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  if (count != parts.size()) return std::nullopt;
  return Version{parts[0], parts[1], parts[2]};
}

std::optional<Update> offer_from_document(json::JsonView document, std::string_view site_url,
                                          bool appimage) {
  if (!document.is_object()) return std::nullopt;
  const json::JsonView version = document.find("version");
  if (!version.is_string()) return std::nullopt;
  const auto offered = parse_version(version->as_string());
  const auto own = parse_version(base::kVersion);
  // An equal or older version gives no offer, and so does a build version that cannot be parsed.
  if (!offered || !own || !(*offered > *own)) return std::nullopt;

  std::string url = std::string(site_url) + "/addon?ref=companion-update#companion";
  if (appimage) {
    const json::JsonView latest = document.find("platforms").find("appimage").find("latest");
    // Only an https address: the download must not be open to tampering on the way.
    if (latest.is_string() && latest.as_string().starts_with("https://")) {
      url = latest.as_string();
    }
  }
  return Update{std::string(version.as_string()), std::move(url)};
}

bool appimage_set() { return std::getenv("APPIMAGE") != nullptr; }

void check_for_update(const UpdateSource& source, std::optional<Update>& offer,
                      MonoTime& next_update_check, MonoTime now, std::string_view site_url,
                      bool appimage, ShellPort& shell) {
  next_update_check = now + kUpdateCheckInterval;
  auto document = fetch_document(source);
  if (!document) return;
  std::optional<Update> fresh = offer_from_document(*document, site_url, appimage);
  // Optionals compare equal when both are none, so repeated checks with no offer leave the tooltip
  // alone.
  if (fresh == offer) return;
  shell.set_tray_tooltip(tooltip_for(fresh));
  offer = std::move(fresh);
}

}  // namespace app

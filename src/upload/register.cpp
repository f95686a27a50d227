/*
 * Turns a sent request's result into an Answer and registers the installation. register_install
 * posts the version as JSON and accepts only status 200 or 201. It then parses the body and
 * demands a usable string token. Only after all of these does it write install and token into
 * config and save it through the SaveLog, so any failure before that leaves config unchanged.
 */
#include "upload/register.hpp"

#include <charconv>

#include "base/build_info.hpp"
#include "base/text.hpp"
#include "json/json_io.hpp"

namespace upload {

std::optional<std::uint64_t> parse_retry_after(std::string_view value) {
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    // Every byte is checked before trimming: a control byte other than tab, or any byte of 127 or
    // above such as part of a UTF-8 sequence, refuses the whole value.
    if (b != 9 && (b < 32 || b > 126)) return std::nullopt;
  }
  value = base::trim_blanks(value);
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  // After an optional '+', digits only: "-5", "1.5" or an HTTP date give none.
  for (char c : value)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t seconds = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  // from_chars reports result_out_of_range past 2^64-1, so "18446744073709551616" gives none
  // rather than wrapping.
  if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return seconds;
}

base::Result<Answer> read_answer(base::Result<HttpResponse> sent) {
  if (!sent.ok()) return base::fail(sent.error());
  HttpResponse& response = sent.value();
  Answer answer;
  answer.status = response.status;
  if (const std::string* value = response.find_header("Retry-After"))
    answer.retry_after = parse_retry_after(*value);
  // When body_error is set, the body stays empty whatever bytes arrived.
  if (!response.body_error) answer.body = base::to_utf8_lossy(response.body);
  return answer;
}

base::Result<void> register_install(Config& config, HttpClient& client, SaveLog& saves) {
  HttpRequest request;
  request.method = "POST";
  request.url = site_url(config) + "/api/addon/register";
  request.headers = {{"Content-Type", "application/json"}};
  request.body = "{\"dedirizer\":";
  json::append_quoted(request.body, base::kVersion);
  request.body.push_back('}');

  auto answer = read_answer(client.send(request));
  if (!answer.ok()) return base::fail(answer.error());
  if (answer->status != 200 && answer->status != 201)
    return base::fail("register: HTTP " + std::to_string(answer->status));
  auto parsed = json::read_json(answer->body);
  if (!parsed.ok()) return base::fail("register: " + parsed.error());
  const json::JsonView token = parsed->find("token");
  if (!token.is_string()) return base::fail("register: no token in the answer");
  // Stored, such a token would make every later request fail, and without a refusal from the
  // site nothing would ever register again.
  if (const auto why = unusable_token(token.as_string()))
    return base::fail("register: unusable answer: " + std::string(*why));
  const json::JsonView install = parsed->find("install");
  // An install member that is missing or not a string clears any earlier id rather than keeping
  // it.
  config.install =
      install.is_string() ? std::optional<std::string>(install.as_string()) : std::nullopt;
  config.token = token.as_string();
  // The new token stays in memory even when the file cannot be written; the log says so.
  save_config(config, saves);
  return {};
}

}  // namespace upload

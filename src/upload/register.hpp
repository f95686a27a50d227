// How the program reads the site's answers (status, the Retry-After wait, body text) and how
// it registers the installation for its bearer token. Runs on the engine's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "upload/config.hpp"
#include "upload/http_client.hpp"

namespace upload {

struct Answer {
  std::optional<std::uint64_t> retry_after;  // whole seconds of the first Retry-After value
  std::string body;                          // lossy UTF-8; empty when the body was unreadable
  std::uint16_t status = 0;
};

// Whole seconds of a Retry-After value: bytes 9 and 32-126 only, trimmed, digits with one
// optional leading "+", fitting 64 bits. Dates, fractions and signs give none.
std::optional<std::uint64_t> parse_retry_after(std::string_view value);

// The answer of one sent request, or its transport failure passed on unchanged.
base::Result<Answer> read_answer(base::Result<HttpResponse> sent);

// Registers with the site and keeps the token (and installation id) in `config`, saving
// config.json, whose outcome goes to `saves`: a registration whose save failed still
// succeeded. The error text is the client's description or "register: ..." by itself.
base::Result<void> register_install(Config& config, HttpClient& client, SaveLog& saves);

}  // namespace upload

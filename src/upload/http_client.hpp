// The blocking HTTP client: one libcurl easy handle kept for the client's life, so connections to
// the site stay open between requests. Not thread-safe: one thread owns a client, and each request
// blocks that thread until the answer is complete or has failed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace upload {

struct HttpHeader {
  std::string name{};
  std::string value{};
};

struct HttpRequest {
  // "GET" sends no body unless one is given; "HEAD" asks for no body; every other method sends
  // `body` (possibly empty, with Content-Length 0).
  std::string method = "GET";
  std::string url{};
  // The whole request, from the connection to the end of the answer's body; none takes the
  // client's default.
  std::optional<std::chrono::milliseconds> timeout{};
  // Sent as the first header, "Authorization: Bearer {token}". Never appears in any error text.
  std::optional<std::string> bearer_token{};
  // Sent in this order after the authorization. An empty value is sent as an empty header.
  // Without a Content-Type of their own, requests with a body carry none.
  std::vector<HttpHeader> headers{};
  std::string body{};
};

struct HttpResponse {
  std::uint16_t status = 0;
  // The final answer's headers in the order received (those of "100 Continue" are dropped),
  // names as sent, values without surrounding blanks.
  std::vector<HttpHeader> headers{};
  std::string body{};
  // Set when the status and headers arrived but the body could not be read whole: the connection
  // broke, the time-out ran out, or the body was larger than the client takes. `body` is then
  // empty.
  std::optional<std::string> body_error{};

  // The value of the first header with this name, compared without regard to ASCII case;
  // nullptr when there is none.
  const std::string* find_header(std::string_view name) const;
};

// Whether a header can carry the text as its value: tabs and bytes from 32 up, DEL excepted.
// The client refuses to send any other value, the bearer token included.
bool is_header_value(std::string_view text);

// The largest answer body a client reads unless told otherwise.
inline constexpr std::size_t kMaxAnswerBody = std::size_t{64} << 20;

class HttpClient {
 public:
  // Fails when libcurl cannot be started, lacks TLS, or the user agent cannot be sent as a header.
  // A time-out below 1 ms counts as 1 ms.
  static base::Result<HttpClient> create(std::string user_agent, std::chrono::milliseconds timeout,
                                         std::size_t max_body = kMaxAnswerBody);

  HttpClient(HttpClient&&) noexcept = default;
  HttpClient& operator=(HttpClient&&) noexcept = default;
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  ~HttpClient() = default;

  // Sends one request and waits for the answer. An error is a transport failure (the request was
  // not built, not sent, or no status came back) carrying libcurl's description of it. Every
  // answer that has a status is a value, whatever the status; redirects are not followed.
  // Only http and https URLs are allowed; server certificates are verified against the system's
  // store. Memory running out throws std::bad_alloc, also when it ran out while the answer
  // came in; the handle stays usable.
  base::Result<HttpResponse> send(const HttpRequest& request);

  const std::string& user_agent() const { return user_agent_; }
  std::chrono::milliseconds timeout() const { return timeout_; }

 private:
  struct CurlDeleter {
    void operator()(void* handle) const;
  };

  HttpClient(std::unique_ptr<void, CurlDeleter> handle, std::string user_agent,
             std::chrono::milliseconds timeout, std::size_t max_body);

  std::unique_ptr<void, CurlDeleter> handle_;
  std::string user_agent_;
  std::chrono::milliseconds timeout_;
  std::size_t max_body_;
};

}  // namespace upload

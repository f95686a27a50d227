/*
 * Sends one HTTP request at a time through a single reused libcurl easy handle. send checks the
 * method, builds the header list, sets every option afresh, runs the transfer, and a guard resets
 * the handle afterwards so no option points into the finished request. The header and body
 * callbacks fill a Transfer on send's stack, capping the head at 1 MiB and the body at max_body,
 * and turn running out of memory into a flag that send rethrows after libcurl returns. A failure
 * before the final answer's head has arrived fails the call; after it, the response comes back
 * with its status, headers and body_error.
 */
#include "upload/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <new>
#include <utility>

#include "base/text.hpp"

namespace upload {
namespace {

// A site that keeps sending header lines must not exhaust memory either.
constexpr std::size_t kMaxAnswerHead = std::size_t{1} << 20;

// The tchar set of HTTP: ASCII letters, digits and the fifteen symbols listed.
bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Empty text is no token, so an empty method or header name is refused.
bool is_token(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), is_token_char);
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// On failure curl_slist_append returns null and leaves the old list as it was, still owned by
// `list`.
base::Result<void> append_line(Slist& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown == nullptr) return base::fail("out of memory while building the request headers");
  (void)list.release();  // the grown list owns the old nodes
  list.reset(grown);
  return {};
}

bool has_header(const HttpRequest& request, std::string_view name) {
  return std::any_of(request.headers.begin(), request.headers.end(), [&](const HttpHeader& h) {
    return base::equal_ignore_ascii_case(h.name, name);
  });
}

// HEAD never sends a body, GET only when it has one, and every other method always: an empty POST
// still goes through POSTFIELDS with size 0.
bool sends_body(const HttpRequest& request) {
  if (request.method == "HEAD") return false;
  return request.method != "GET" || !request.body.empty();
}

base::Result<Slist> build_header_list(const HttpRequest& request) {
  Slist list;
  // A token reaching here unchecked with a CR or LF could otherwise inject a header line of its
  // own.
  if (request.bearer_token) {
    if (!is_header_value(*request.bearer_token)) {
      return base::fail("the bearer token holds a character that an HTTP header cannot carry");
    }
    if (auto added = append_line(list, "Authorization: Bearer " + *request.bearer_token); !added) {
      return base::fail(added.error());
    }
  }
  for (const HttpHeader& header : request.headers) {
    if (!is_token(header.name)) {
      return base::fail("\"" + header.name + "\" is not a valid HTTP header name");
    }
    if (!is_header_value(header.value)) {
      return base::fail("the value of the header " + header.name +
                        " holds a character that an HTTP header cannot carry");
    }
    // libcurl reads "Name:" as "drop this header"; "Name;" sends it empty.
    std::string line = header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
    if (auto added = append_line(list, line); !added) return base::fail(added.error());
  }
  // libcurl would otherwise add a form content type to every body and wait for "100 Continue"
  // before large ones.
  if (sends_body(request) && !has_header(request, "Content-Type")) {
    // A name with nothing after the colon makes libcurl drop its own header of that name.
    if (auto added = append_line(list, "Content-Type:"); !added) return base::fail(added.error());
  }
  // A caller's own Expect header is kept; otherwise the empty one stops libcurl adding it.
  if (!has_header(request, "Expect")) {
    if (auto added = append_line(list, "Expect:"); !added) return base::fail(added.error());
  }
  return list;
}

// What the callbacks gather during one transfer.
struct Transfer {
  // Copied from the client for each transfer, so on_body can refuse without reaching the client.
  std::size_t max_body = 0;
  // From the latest status line; 0 until one arrives or when it cannot be parsed.
  std::uint16_t status = 0;
  bool head_complete = false;  // the final answer's status line and headers have all arrived
  bool head_too_large = false;
  bool body_too_large = false;
  // Summed over every answer of the transfer, interim ones included.
  std::size_t head_bytes = 0;
  // Memory ran out in a callback: the transfer was stopped, and send() throws std::bad_alloc
  // once libcurl has returned. An exception must not pass through libcurl's own frames, which
  // would leave the handle broken for every later request.
  bool out_of_memory = false;
  std::vector<HttpHeader> headers;
  std::string body;
};

// Takes exactly the three characters after the first space: "HTTP/1.1 204 No Content" gives 204,
// "HTTP/1.1 2000" gives 200, and "HTTP/1.1 20" is too short and gives none.
std::optional<std::uint16_t> parse_status_line(std::string_view line) {
  std::size_t space = line.find(' ');
  if (space == std::string_view::npos || line.size() < space + 4) return std::nullopt;
  unsigned value = 0;
  const char* first = line.data() + space + 1;
  auto [end, ec] = std::from_chars(first, first + 3, value);
  if (ec != std::errc() || end != first + 3) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// Declared ahead so on_header can wrap it in its try block.
std::size_t take_header(Transfer& transfer, char* data, std::size_t size, std::size_t count);

// libcurl's callbacks: anything but the length taken stops the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  try {
    return take_header(transfer, data, size, count);
  } catch (const std::bad_alloc&) {
    transfer.out_of_memory = true;
    return 0;
  }
}

std::size_t take_header(Transfer& transfer, char* data, std::size_t size, std::size_t count) {
  // libcurl hands one whole header line per call; its length is size times count.
  std::size_t length = size * count;
  transfer.head_bytes += length;
  // The line that crosses the limit is refused whole, and returning 0 aborts the transfer.
  if (transfer.head_bytes > kMaxAnswerHead) {
    transfer.head_too_large = true;
    return 0;
  }
  std::string_view line(data, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  if (line.starts_with("HTTP/")) {
    // A new answer begins: an interim "100 Continue" is followed by the real one.
    transfer.headers.clear();
    transfer.head_complete = false;
    // An unparsable status line gives 0, so its blank line can never complete the head.
    transfer.status = parse_status_line(line).value_or(0);
  } else if (line.empty()) {
    // Only a final answer completes the head: the blank line after a 1xx answer leaves it open for
    // the next one.
    if (transfer.status >= 200) transfer.head_complete = true;
  } else if ((line.front() == ' ' || line.front() == '\t') && !transfer.headers.empty()) {
    std::string& value = transfer.headers.back().value;
    std::string_view more = base::trim_blanks(line);
    if (!value.empty() && !more.empty()) value += ' ';
    value += more;
  } else if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    transfer.headers.push_back(HttpHeader{std::string(base::trim_blanks(line.substr(0, colon))),
                                          std::string(base::trim_blanks(line.substr(colon + 1)))});
  }
  return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  std::size_t length = size * count;
  // The body never exceeds max_body, so the subtraction cannot wrap: with max_body 10 and 8 bytes
  // held, a 3-byte chunk is refused.
  if (length > transfer.max_body - transfer.body.size()) {
    transfer.body_too_large = true;
    return 0;  // anything but `length` makes libcurl stop the transfer
  }
  try {
    transfer.body.append(data, length);
  } catch (const std::bad_alloc&) {
    transfer.out_of_memory = true;
    return 0;
  }
  return length;
}

// libcurl's error buffer is usually more specific; its generic code text is the fallback when the
// buffer is empty.
std::string describe(CURLcode code, const char* error_buffer) {
  std::string text = error_buffer;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.empty()) text = curl_easy_strerror(code);
  return text;
}

CURLcode set_options(CURL* handle, const HttpRequest& request, const std::string& user_agent,
                     long timeout_ms, curl_slist* headers, Transfer& transfer, char* error_buffer) {
  CURLcode code = CURLE_OK;
  // Stops at the first option that fails and keeps that code; the options after it are skipped.
  auto set = [&](CURLoption option, auto value) {
    if (code == CURLE_OK) code = curl_easy_setopt(handle, option, value);
  };
  set(CURLOPT_ERRORBUFFER, error_buffer);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_URL, request.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_USERAGENT, user_agent.c_str());
  set(CURLOPT_TIMEOUT_MS, timeout_ms);
  set(CURLOPT_HTTPHEADER, headers);
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_HEADERFUNCTION, &on_header);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&transfer));
  set(CURLOPT_WRITEFUNCTION, &on_body);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
  if (request.method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (!sends_body(request)) {
    set(CURLOPT_HTTPGET, 1L);
  } else {
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    set(CURLOPT_POSTFIELDS, request.body.data());
    // libcurl does not copy POSTFIELDS, so request.body must stay unchanged until the transfer
    // ends, which holds while send runs; any method other than POST, such as PUT or a GET with a
    // body, goes by CUSTOMREQUEST.
    if (request.method != "POST") set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  return code;
}

// Clears the handle's options after each request, so it keeps no pointer into a finished
// request; its connections stay open.
struct ResetAfterRequest {
  CURL* handle;
  // curl_easy_reset clears options but keeps open connections, so the next send reuses them.
  ~ResetAfterRequest() { curl_easy_reset(handle); }
};

}  // namespace

bool is_header_value(std::string_view text) {
  // Tabs and visible bytes only: CR and LF would end the header and start another, and NUL
  // would cut it short.
  return std::all_of(text.begin(), text.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    // DEL (0x7f) is refused while bytes from 0x80 up pass, so UTF-8 text is accepted.
    return byte == '\t' || (byte >= 0x20 && byte != 0x7f);
  });
}

// The first header of that name, in any case; nullptr when absent, and valid only while the
// response lives.
const std::string* HttpResponse::find_header(std::string_view name) const {
  for (const HttpHeader& header : headers) {
    if (base::equal_ignore_ascii_case(header.name, name)) return &header.value;
  }
  return nullptr;
}

void HttpClient::CurlDeleter::operator()(void* handle) const { curl_easy_cleanup(handle); }

HttpClient::HttpClient(std::unique_ptr<void, CurlDeleter> handle, std::string user_agent,
                       std::chrono::milliseconds timeout, std::size_t max_body)
    : handle_(std::move(handle)),
      user_agent_(std::move(user_agent)),
      timeout_(timeout),
      max_body_(max_body) {}

base::Result<HttpClient> HttpClient::create(std::string user_agent,
                                            std::chrono::milliseconds timeout,
                                            std::size_t max_body) {
  // The static makes curl_global_init run once per process, on the first call, and keeps its
  // result, so every later call fails the same way if it failed.
  static const CURLcode started = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (started != CURLE_OK) {
    return base::fail(std::string("libcurl could not be started: ") + curl_easy_strerror(started));
  }
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  // A libcurl built without TLS is refused when the client is made rather than at the first https
  // request.
  if (info == nullptr || (info->features & CURL_VERSION_SSL) == 0) {
    return base::fail("this libcurl has no TLS support");
  }
  if (!is_header_value(user_agent)) {
    return base::fail("the user agent holds a character that an HTTP header cannot carry");
  }
  std::unique_ptr<void, CurlDeleter> handle(curl_easy_init());
  if (!handle) return base::fail("libcurl could not make a transfer handle");
  // libcurl reads a timeout of 0 as none at all, so zero or negative values become 1 ms.
  timeout = std::max(timeout, std::chrono::milliseconds(1));
  return HttpClient(std::move(handle), std::move(user_agent), timeout, max_body);
}

base::Result<HttpResponse> HttpClient::send(const HttpRequest& request) {
  if (!is_token(request.method)) {
    return base::fail("\"" + request.method + "\" is not a valid HTTP method");
  }
  auto headers = build_header_list(request);
  if (!headers) return base::fail(headers.error());

  std::array<char, CURL_ERROR_SIZE> error_buffer{};
  Transfer transfer;
  CURL* handle = handle_.get();
  ResetAfterRequest reset{handle};  // declared after what the handle points to, so it runs first
  transfer.max_body = max_body_;
  // The request's timeout wins over the client's, clamped to at least 1 ms and at most LONG_MAX,
  // since the option takes a long.
  auto timeout = std::max(request.timeout.value_or(timeout_), std::chrono::milliseconds(1));
  long timeout_ms =
      static_cast<long>(std::min<std::chrono::milliseconds::rep>(timeout.count(), LONG_MAX));

  CURLcode code = set_options(handle, request, user_agent_, timeout_ms, headers->get(), transfer,
                              error_buffer.data());
  if (code != CURLE_OK) return base::fail(describe(code, error_buffer.data()));
  code = curl_easy_perform(handle);
  // Thrown only after libcurl has returned; the reset guard still runs as the exception leaves
  // send.
  if (transfer.out_of_memory) throw std::bad_alloc();

  // A failure after the final head arrived, such as a body that is too large or a timeout
  // mid-body, still gives the status and headers.
  if (code != CURLE_OK && !transfer.head_complete) {
    if (transfer.head_too_large) {
      return base::fail("the answer's headers are larger than " + base::size_text(kMaxAnswerHead));
    }
    return base::fail(describe(code, error_buffer.data()));
  }

  HttpResponse response;
  response.status = transfer.status;
  long status = 0;
  // libcurl's own response code wins when it lies in 1 to 999; otherwise the status the header
  // callback parsed is kept.
  if (curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status > 0 &&
      status < 1000) {
    response.status = static_cast<std::uint16_t>(status);
  }
  response.headers = std::move(transfer.headers);
  if (code == CURLE_OK) {
    response.body = std::move(transfer.body);
  } else if (transfer.body_too_large) {
    response.body_error = "the answer's body is larger than " + base::size_text(max_body_);
  } else {
    response.body_error = describe(code, error_buffer.data());
  }
  return response;
}

}  // namespace upload

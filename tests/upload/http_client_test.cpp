/*
 * Tests HttpClient against FakeSite, a local server that records every request it gets and replies
 * with scripted answers, and against a self-signed https server. The tests cover what goes on the
 * wire: the user agent, the bearer token and header order, exact body bytes, and no Expect or form
 * type. They cover how answers are read: repeated and case-insensitive headers, the body size
 * limit, and body errors that keep the status. They also cover transport failures, time-outs, and
 * requests that are refused before anything is sent. Fixture tests share a fresh site and a client
 * with a 10 s time-out and the default body limit.
 */
#include "upload/http_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libdeflate.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_site.hpp"

namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;
using testing_support::FakeAnswer;
using testing_support::FakeSite;
using upload::HttpClient;
using upload::HttpRequest;
using upload::HttpResponse;

constexpr const char* kAgent = "VoviredaZazodeDedirizer/test";

// Uses EXPECT, since gtest's ASSERT only works in functions returning void.
HttpClient make_client(std::chrono::milliseconds timeout = 10s,
                       std::size_t max_body = upload::kMaxAnswerBody) {
  auto client = HttpClient::create(kAgent, timeout, max_body);
  EXPECT_TRUE(client.ok()) << client.error();
  return std::move(client).value();
}

// Byte i is i mod 256, so 1024 bytes hold every value four times, NUL and line-break bytes
// included.
std::string every_byte_value(std::size_t length) {
  std::string bytes(length, '\0');
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>(i % 256);
  return bytes;
}

// The buffer is sized by the compressor's worst-case bound and then shrunk to the real length; a
// failed compression would leave it empty.
std::string gzip(const std::string& data) {
  std::unique_ptr<libdeflate_compressor, decltype(&libdeflate_free_compressor)> c(
      libdeflate_alloc_compressor(6), &libdeflate_free_compressor);
  std::string out(libdeflate_gzip_compress_bound(c.get(), data.size()), '\0');
  out.resize(libdeflate_gzip_compress(c.get(), data.data(), data.size(), out.data(), out.size()));
  return out;
}

class HttpClientTest : public testing::Test {
 protected:
  std::string url(const std::string& path) const { return site.url() + path; }

  // On failure it returns an empty HttpResponse, so the caller's own checks fail instead of
  // reading a missing value.
  HttpResponse get(HttpClient& c, const std::string& path) {
    auto answer = c.send(HttpRequest{.url = url(path)});
    EXPECT_TRUE(answer.ok()) << answer.error();
    return answer.ok() ? std::move(answer).value() : HttpResponse{};
  }

  // Declared before client, so the site is built first and torn down after the client.
  FakeSite site;
  HttpClient client = make_client();
};

// The query string must reach the site in the target unchanged. No Accept-Encoding means the
// server is not asked for compressed answers.
TEST_F(HttpClientTest, SendsTheUserAgentMethodAndTarget) {
  site.answer("/api/hotfix-rows/1/enUS", {200, {}, "rows"});
  HttpResponse answer = get(client, "/api/hotfix-rows/1/enUS?x=1");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "rows");

  auto requests = site.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/api/hotfix-rows/1/enUS?x=1");
  EXPECT_EQ(requests[0].header("User-Agent"), kAgent);
  EXPECT_EQ(requests[0].header("Authorization"), std::nullopt);
  EXPECT_EQ(requests[0].header("Content-Type"), std::nullopt);
  EXPECT_EQ(requests[0].header("Accept-Encoding"), std::nullopt)
      << "bodies are inflated by the program";
  EXPECT_EQ(requests[0].body, "");
}

// The site records both the raw gzip body and its inflated form. This shows the client sends the
// compressed bytes as given and the site can still recover the 5000 original bytes.
TEST_F(HttpClientTest, SendsTheBearerTokenFirstThenTheHeadersInTheirOrder) {
  std::string data(5000, 'r');
  std::string gz = gzip(data);
  HttpRequest request{.method = "POST",
                      .url = url("/api/addon/hotfix"),
                      .bearer_token = "secret-token",
                      .headers = {{"Content-Type", "application/octet-stream"},
                                  {"Content-Encoding", "gzip"},
                                  {"X-QN-Locale", "enUS"},
                                  {"X-QN-Empty", ""},
                                  {"X-QN-Sha256", "00ff"}},
                      .body = gz};
  auto answer = client.send(request);
  ASSERT_TRUE(answer.ok()) << answer.error();

  auto requests = site.requests();
  ASSERT_EQ(requests.size(), 1u);
  std::vector<std::pair<std::string, std::string>> ours;
  // Only the headers this request set, plus Authorization, are compared. Headers the client adds
  // itself, such as Host or Content-Length, do not affect the order check.
  for (const auto& [name, value] : requests[0].headers) {
    if (name == "Authorization" || name.starts_with("Content-Type") || name == "Content-Encoding" ||
        name.starts_with("X-QN-")) {
      ours.emplace_back(name, value);
    }
  }
  std::vector<std::pair<std::string, std::string>> expected = {
      {"Authorization", "Bearer secret-token"},
      {"Content-Type", "application/octet-stream"},
      {"Content-Encoding", "gzip"},
      {"X-QN-Locale", "enUS"},
      {"X-QN-Empty", ""},
      {"X-QN-Sha256", "00ff"}};
  // Authorization comes first, the rest keep the caller's order, and the empty X-QN-Empty value is
  // still sent.
  EXPECT_EQ(ours, expected);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, gz);
  ASSERT_TRUE(requests[0].inflated.has_value());
  EXPECT_EQ(*requests[0].inflated, data);
}

// 1536 × 1024 = 1,572,864 bytes, large enough that a client could wait for a 100 Continue. The
// absent Expect header shows the body is sent straight away.
TEST_F(HttpClientTest, SendsTheBodyBytesUnchanged) {
  struct Case {
    const char* name;
    std::string method;
    std::string body;
  } cases[] = {
      {"empty POST", "POST", ""},
      {"every byte value", "POST", every_byte_value(256 * 4)},
      {"past libcurl's 100-continue threshold", "POST", every_byte_value(1536 * 1024)},
      {"PUT", "PUT", "put body"},
  };
  for (const Case& c : cases) {
    site.clear_requests();
    site.answer("/body", {200, {}, "{}"});
    auto answer = client.send(HttpRequest{.method = c.method, .url = url("/body"), .body = c.body});
    ASSERT_TRUE(answer.ok()) << c.name << ": " << answer.error();
    auto requests = site.requests();
    ASSERT_EQ(requests.size(), 1u) << c.name;
    EXPECT_EQ(requests[0].method, c.method) << c.name;
    // EXPECT_TRUE on == avoids printing megabyte bodies when a case fails.
    EXPECT_TRUE(requests[0].body == c.body) << c.name;
    EXPECT_EQ(requests[0].header("Content-Length"), std::to_string(c.body.size())) << c.name;
    EXPECT_EQ(requests[0].header("Content-Type"), std::nullopt) << c.name << ": no form type";
    EXPECT_EQ(requests[0].header("Expect"), std::nullopt) << c.name;
  }
}

// Retry-After is sent twice. find_header returns the first value, "120", whatever the case of the
// name, while headers keeps both values in arrival order.
TEST_F(HttpClientTest, ReadsTheStatusTheHeadersAndTheBodyBytes) {
  std::string body = every_byte_value(3000);
  site.answer("/a", {201,
                     {{"X-First", "one"},
                      {"Retry-After", "120"},
                      {"Retry-After", "30"},
                      {"Content-Type", "application/octet-stream"}},
                     body});
  HttpResponse answer = get(client, "/a");
  EXPECT_EQ(answer.status, 201);
  EXPECT_TRUE(answer.body == body);
  EXPECT_FALSE(answer.body_error.has_value());
  for (const char* name : {"Retry-After", "retry-after", "RETRY-AFTER"}) {
    const std::string* value = answer.find_header(name);
    ASSERT_NE(value, nullptr) << name;
    EXPECT_EQ(*value, "120") << name;
  }
  const std::string* type = answer.find_header("content-type");
  ASSERT_NE(type, nullptr);
  EXPECT_EQ(*type, "application/octet-stream");
  EXPECT_EQ(answer.find_header("X-Missing"), nullptr);
  std::vector<std::string> retry_values;
  for (const auto& h : answer.headers) {
    if (h.name == "Retry-After") retry_values.push_back(h.value);
  }
  EXPECT_EQ(retry_values, (std::vector<std::string>{"120", "30"}));
}

// Each status, including 4xx and 5xx, comes back as an answer rather than an error. One recorded
// request shows the 302's Location is not followed.
TEST_F(HttpClientTest, EveryStatusIsAnAnswerAndRedirectsAreNotFollowed) {
  for (int status : {202, 204, 302, 400, 401, 404, 413, 429, 503}) {
    site.clear_requests();
    site.answer("/s", {status, {{"Location", url("/elsewhere")}}, status == 204 ? "" : "text"});
    HttpResponse answer = get(client, "/s");
    EXPECT_EQ(answer.status, status);
    EXPECT_FALSE(answer.body_error.has_value()) << status;
    EXPECT_EQ(site.requests().size(), 1u) << status;
  }
}

// The same client-side port on both requests means one TCP connection was reused.
TEST_F(HttpClientTest, KeepsTheConnectionOpenBetweenRequests) {
  site.answer_always_any({200, {}, "{}"});
  get(client, "/one");
  get(client, "/two");
  auto requests = site.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].remote_port, requests[1].remote_port);
}

TEST(HttpClient, AClosedPortIsATransportFailureWithoutTheToken) {
  // A socket bound but not listening: connections to its port are refused.
  int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length), 0);
  std::string port = std::to_string(ntohs(address.sin_port));

  HttpClient client = make_client();
  auto answer = client.send(HttpRequest{.method = "POST",
                                        .url = "http://127.0.0.1:" + port + "/api/addon/upload",
                                        .bearer_token = "tok-3141592653",
                                        .body = "x"});
  ::close(sock);
  ASSERT_FALSE(answer.ok());
  EXPECT_THAT(answer.error(), HasSubstr("port " + port));
  // The error names the port but must not echo the bearer token.
  EXPECT_THAT(answer.error(), Not(HasSubstr("tok-3141592653")));
}

// The third case shows a request's own time-out replaces the client's rather than taking the
// shorter of the two: 10 s against 200 ms lets a 400 ms answer through.
TEST_F(HttpClientTest, TimeOutsCoverTheWholeRequest) {
  struct Case {
    const char* name;
    std::chrono::milliseconds client_timeout;
    std::optional<std::chrono::milliseconds> request_timeout;
    std::chrono::milliseconds delay;
    bool times_out;
  } cases[] = {
      {"the client's time-out", 200ms, std::nullopt, 3s, true},
      {"the request's own, shorter", 10s, 200ms, 3s, true},
      {"the request's own, longer", 200ms, 10s, 400ms, false},
  };
  for (const Case& c : cases) {
    HttpClient timed = make_client(c.client_timeout);
    site.answer("/slow", {200, {}, "late", c.delay});
    auto answer = timed.send(HttpRequest{.url = url("/slow"), .timeout = c.request_timeout});
    if (c.times_out) {
      ASSERT_FALSE(answer.ok()) << c.name;
      EXPECT_THAT(answer.error(), HasSubstr("timed out")) << c.name;
    } else {
      ASSERT_TRUE(answer.ok()) << c.name << ": " << answer.error();
      EXPECT_EQ(answer->body, "late") << c.name;
    }
  }
}

// In each case the site starts a 503 answer and fails partway through its 100-byte body, as the
// case name says. send still succeeds with the status and Retry-After, an empty body, and the
// reason in body_error.
TEST_F(HttpClientTest, ABodyThatCannotBeReadKeepsTheStatusAndHeaders) {
  struct Case {
    const char* name;
    FakeAnswer site_answer;
    std::optional<std::chrono::milliseconds> timeout;
    const char* error_part;
  } cases[] = {
      {"connection closed mid-body",
       {503, {{"Retry-After", "120"}}, std::string(100, 'b'), 0ms, false, 10},
       std::nullopt,
       "remaining"},
      {"time-out mid-body",
       {503, {{"Retry-After", "120"}}, std::string(100, 'b'), 0ms, false, 10, 3s},
       300ms,
       "timed out"},
  };
  for (const Case& c : cases) {
    site.answer("/cut", c.site_answer);
    auto answer = client.send(HttpRequest{.url = url("/cut"), .timeout = c.timeout});
    ASSERT_TRUE(answer.ok()) << c.name << ": " << answer.error();
    EXPECT_EQ(answer->status, 503) << c.name;
    const std::string* retry_after = answer->find_header("Retry-After");
    ASSERT_NE(retry_after, nullptr) << c.name;
    EXPECT_EQ(*retry_after, "120") << c.name;
    EXPECT_EQ(answer->body, "") << c.name;
    ASSERT_TRUE(answer->body_error.has_value()) << c.name;
    EXPECT_THAT(*answer->body_error, HasSubstr(c.error_part)) << c.name;
  }
}

// A reset before any answer gives no status to return, so it is a failed send with a non-empty
// message.
TEST_F(HttpClientTest, AConnectionResetWithoutAnswerIsATransportFailure) {
  FakeAnswer reset;
  reset.reset = true;
  site.answer("/reset", reset);
  auto answer = client.send(HttpRequest{.method = "POST", .url = url("/reset"), .body = "{}"});
  ASSERT_FALSE(answer.ok());
  EXPECT_FALSE(answer.error().empty());
}

// With a limit of 1 MiB (1,048,576 bytes), exactly that many bytes are read. One more gives status
// 200 with an empty body and the size message in body_error.
TEST_F(HttpClientTest, ABodyLargerThanTheLimitIsNotRead) {
  constexpr std::size_t kLimit = 1 << 20;
  HttpClient limited = make_client(10s, kLimit);
  struct Case {
    std::size_t size;
    bool read;
  } cases[] = {{kLimit, true}, {kLimit + 1, false}};
  for (const Case& c : cases) {
    site.answer("/big", {200, {}, std::string(c.size, 'z')});
    auto answer = limited.send(HttpRequest{.url = url("/big")});
    ASSERT_TRUE(answer.ok()) << c.size << ": " << answer.error();
    EXPECT_EQ(answer->status, 200) << c.size;
    if (c.read) {
      EXPECT_EQ(answer->body.size(), c.size);
      EXPECT_FALSE(answer->body_error.has_value());
    } else {
      EXPECT_EQ(answer->body, "");
      ASSERT_TRUE(answer->body_error.has_value());
      EXPECT_EQ(*answer->body_error, "the answer's body is larger than 1 MiB");
    }
  }
}

TEST_F(HttpClientTest, OnlyHttpAndHttpsUrlsAreFetched) {
  // The other schemes point at the site's own host and port. An empty request log then shows that
  // none of them made a connection that reached it.
  std::string authority = site.url().substr(std::string("http://").size());
  for (const std::string& u :
       std::vector<std::string>{"file:///etc/hostname", "ftp://" + authority + "/",
                                "dict://" + authority + "/", "gopher://" + authority + "/"}) {
    auto answer = client.send(HttpRequest{.url = u});
    EXPECT_FALSE(answer.ok()) << u;
  }
  EXPECT_TRUE(site.requests().empty());
}

// Each case must fail before anything is sent, so the site's log stays empty, and the error must
// not quote the token.
TEST_F(HttpClientTest, RefusesRequestsThatWouldSplitTheirHeaders) {
  struct Case {
    const char* name;
    HttpRequest request;
  } cases[] = {
      {"token with a line break", {.method = "POST", .bearer_token = "tok-271828\r\nX-Evil: 1"}},
      {"token with a NUL", {.bearer_token = std::string("tok-271828\0x", 12)}},
      {"value with a line feed", {.headers = {{"X-QN-Locale", "en\nX-Evil: 1"}}}},
      {"name with a blank", {.headers = {{"X QN", "1"}}}},
      {"name with a colon", {.headers = {{"X-QN:", "1"}}}},
      {"empty name", {.headers = {{"", "1"}}}},
      {"method with a blank", {.method = "GE T"}},
  };
  // The cases are taken by non-const reference so each request can get the site's URL filled in
  // here.
  for (Case& c : cases) {
    c.request.url = url("/h");
    auto answer = client.send(c.request);
    ASSERT_FALSE(answer.ok()) << c.name;
    EXPECT_THAT(answer.error(), Not(HasSubstr("tok-271828"))) << c.name;
  }
  EXPECT_TRUE(site.requests().empty());
}

TEST(HttpClient, CreationRefusesAUserAgentThatCannotBeAHeader) {
  auto client = HttpClient::create("Agent/1\r\nX-Evil: 1", 1s);
  ASSERT_FALSE(client.ok());
  EXPECT_THAT(client.error(), HasSubstr("user agent"));
}

// An https site whose certificate is signed by itself, valid in every other respect.
class SelfSignedSite {
 public:
  SelfSignedSite() {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), &EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
    EXPECT_TRUE(key && cert);
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    X509_set_issuer_name(cert.get(), name);
    X509_EXTENSION* san =
        X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, "IP:127.0.0.1");
    X509_add_ext(cert.get(), san, -1);
    X509_EXTENSION_free(san);
    X509_sign(cert.get(), key.get(), EVP_sha256());

    server_ = std::make_unique<httplib::SSLServer>(cert.get(), key.get());
    EXPECT_TRUE(server_->is_valid());
    // Counts handled requests. The count is atomic because the handler runs on the server thread
    // while the test reads it.
    server_->Get(".*", [this](const httplib::Request&, httplib::Response& res) {
      ++served_;
      res.set_content("secret", "text/plain");
    });
    // Binds first so the port is known, then serves on a thread. The constructor waits until the
    // server is running, so the first connection is not refused.
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(1ms);
  }
  // stop ends listen_after_bind, so the join cannot block forever.
  ~SelfSignedSite() {
    server_->stop();
    thread_.join();
  }
  int port() const { return port_; }
  int served() const { return served_; }

 private:
  std::unique_ptr<httplib::SSLServer> server_;
  std::atomic<int> served_{0};
  int port_ = 0;
  std::thread thread_;
};

// The unchecked client proves the server answers, so a later failure can only come from
// certificate checking. served staying at 1 shows the refused connection never got a request
// handled.
TEST(HttpClient, RefusesAnHttpsSiteWithASelfSignedCertificate) {
  SelfSignedSite site;
  // The site itself works for a client that does not check certificates.
  httplib::SSLClient unchecked("127.0.0.1", site.port());
  unchecked.enable_server_certificate_verification(false);
  auto plain = unchecked.Get("/");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->body, "secret");
  ASSERT_EQ(site.served(), 1);

  HttpClient client = make_client();
  auto answer =
      client.send(HttpRequest{.url = "https://127.0.0.1:" + std::to_string(site.port()) + "/"});
  ASSERT_FALSE(answer.ok());
  EXPECT_THAT(answer.error(), HasSubstr("certificate"));
  EXPECT_EQ(site.served(), 1);
}

}  // namespace

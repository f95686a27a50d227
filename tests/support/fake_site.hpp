// A fake site for tests: a real HTTP server (cpp-httplib) on 127.0.0.1 at a free port, serving on
// threads of its own. A test scripts the answers in order, per path or for any path, and reads back
// every request as it came over the wire: headers in their order, body bytes, and the body inflated
// when it was sent gzipped. Header-only; for tests only. All member functions are thread-safe.
//
//   FakeSite site;
//   ScopedEnv env("QN_SITE", site.url());
//   site.answer("/api/addon/upload", {200, {}, R"({"stored":["a"]})"});
//   ... run the code under test ...
//   ASSERT_EQ(site.requests().size(), 1u);
//
// libcurl sends a request once more when a kept-alive connection closes without any answer; an
// answer with `reset` on a request that may reuse a connection is therefore best scripted twice.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <libdeflate.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/text.hpp"

namespace testing_support {

using FakeHeaders = std::vector<std::pair<std::string, std::string>>;

// One scripted answer.
struct FakeAnswer {
  int status = 200;
  // Sent as given (a Content-Type here replaces the default "application/json"). The server adds
  // Content-Length, Keep-Alive and Connection; headers of one name keep their order.
  FakeHeaders headers{};
  std::string body{};
  // Waited before anything is sent.
  std::chrono::milliseconds delay{0};
  // Drop the connection (TCP reset) instead of answering.
  bool reset = false;
  // Send the status and headers (declaring the whole body), then only this many body bytes,
  // wait `stall`, and close the connection.
  std::optional<std::size_t> cut_after{};
  std::chrono::milliseconds stall{0};
};

// The bytes of one gzip member (nothing after it), or none when they do not inflate.
inline std::optional<std::string> gunzip(std::string_view gz) {
  std::unique_ptr<libdeflate_decompressor, decltype(&libdeflate_free_decompressor)> d(
      libdeflate_alloc_decompressor(), &libdeflate_free_decompressor);
  if (!d) return std::nullopt;
  std::string out(std::max<std::size_t>(gz.size() * 4, 4096), '\0');
  for (;;) {
    std::size_t in_used = 0;
    std::size_t out_used = 0;
    libdeflate_result r = libdeflate_gzip_decompress_ex(d.get(), gz.data(), gz.size(), out.data(),
                                                        out.size(), &in_used, &out_used);
    if (r == LIBDEFLATE_SUCCESS) {
      if (in_used != gz.size()) return std::nullopt;
      out.resize(out_used);
      return out;
    }
    if (r != LIBDEFLATE_INSUFFICIENT_SPACE || out.size() > (std::size_t{1} << 30)) {
      return std::nullopt;
    }
    out.resize(out.size() * 2);
  }
}

// One request as the site received it.
struct RecordedRequest {
  std::string method{};
  std::string target{};   // as sent: path and query
  std::string path{};     // `target` up to the "?"
  FakeHeaders headers{};  // in the order sent, names as sent
  std::string body{};     // the bytes as sent
  // The inflated body when Content-Encoding is gzip and the body inflates; none otherwise.
  std::optional<std::string> inflated{};
  int remote_port = 0;  // requests with the same port came over the same connection

  // The first value of the header with this name (ASCII case ignored); none when absent.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (base::equal_ignore_ascii_case(n, name)) return v;
    }
    return std::nullopt;
  }
};

namespace fake_site_detail {

constexpr auto kSlice = std::chrono::milliseconds(20);
constexpr auto kIoTimeout = std::chrono::seconds(5);
constexpr auto kKeepAlive = std::chrono::seconds(5);
constexpr int kMaxRequestsPerConnection = 1000;

struct State {
  std::atomic<bool> stopping{false};
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::map<std::string, std::deque<FakeAnswer>, std::less<>> by_path;
  std::deque<FakeAnswer> any_path;
  std::map<std::string, FakeAnswer, std::less<>> always_by_path;
  std::optional<FakeAnswer> always_any;
  std::vector<RecordedRequest> recorded;

  // Waits up to `time`; returns early (false) when the site is stopping.
  bool sleep(std::chrono::milliseconds time) {
    std::unique_lock lock(mutex);
    return !changed.wait_for(lock, time, [&] { return stopping.load(); });
  }

  FakeAnswer record_and_choose(RecordedRequest request) {
    std::lock_guard lock(mutex);
    std::string path = request.path;
    recorded.push_back(std::move(request));
    changed.notify_all();
    if (auto it = by_path.find(path); it != by_path.end() && !it->second.empty()) {
      FakeAnswer a = std::move(it->second.front());
      it->second.pop_front();
      return a;
    }
    if (!any_path.empty()) {
      FakeAnswer a = std::move(any_path.front());
      any_path.pop_front();
      return a;
    }
    if (auto it = always_by_path.find(path); it != always_by_path.end()) return it->second;
    if (always_any) return *always_any;
    return FakeAnswer{404, {{"Content-Type", "text/plain"}}, "no answer scripted for " + path};
  }

  void record(RecordedRequest request) {
    std::lock_guard lock(mutex);
    recorded.push_back(std::move(request));
    changed.notify_all();
  }
};

// Parses the head of a captured request; the body is what follows it.
inline std::optional<RecordedRequest> parse_capture(std::string_view raw) {
  std::size_t head_end = raw.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return std::nullopt;
  RecordedRequest r;
  std::string_view head = raw.substr(0, head_end + 2);
  std::size_t line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  std::size_t s1 = line.find(' ');
  std::size_t s2 = line.find(' ', s1 == std::string_view::npos ? s1 : s1 + 1);
  if (s1 == std::string_view::npos || s2 == std::string_view::npos) return std::nullopt;
  r.method = std::string(line.substr(0, s1));
  r.target = std::string(line.substr(s1 + 1, s2 - s1 - 1));
  r.path = r.target.substr(0, r.target.find('?'));
  for (std::size_t pos = line_end + 2; pos < head.size();) {
    std::size_t end = head.find("\r\n", pos);
    std::string_view h = head.substr(pos, end - pos);
    pos = end + 2;
    std::size_t colon = h.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = h.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    r.headers.emplace_back(std::string(h.substr(0, colon)), std::string(value));
  }
  r.body = std::string(raw.substr(head_end + 4));
  return r;
}

// The server's side of one connection. Hands httplib the bytes it reads and keeps a copy of the
// current request's bytes, which httplib's parsed request lacks (header order, the body before
// httplib inflates it).
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(int sock, const std::atomic<bool>& stopping)
      : sock_(sock), stopping_(stopping) {}

  bool is_readable() const override { return pos_ < buffer_.size() || wait(POLLIN, kIoTimeout); }
  bool is_writable() const override { return !dead_ && wait(POLLOUT, kIoTimeout); }

  ssize_t read(char* ptr, size_t size) override {
    if (pos_ == buffer_.size()) {
      buffer_.clear();
      pos_ = 0;
      if (dead_ || !wait(POLLIN, kIoTimeout)) return -1;
      char chunk[16384];
      ssize_t n = ::recv(sock_, chunk, sizeof chunk, 0);
      if (n <= 0) return n;
      buffer_.assign(chunk, static_cast<std::size_t>(n));
    }
    std::size_t n = std::min(size, buffer_.size() - pos_);
    std::memcpy(ptr, buffer_.data() + pos_, n);
    captured_.append(ptr, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (dead_ || !wait(POLLOUT, kIoTimeout)) return -1;
    return ::send(sock_, ptr, size, MSG_NOSIGNAL);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    address(&::getpeername, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    address(&::getsockname, ip, port);
  }
  socket_t socket() const override { return sock_; }

  // Waits for the next request on a kept-alive connection.
  bool wait_for_request() const { return pos_ < buffer_.size() || wait(POLLIN, kKeepAlive); }
  void begin_request() {
    captured_.clear();
    handled_ = false;
  }
  const std::string& captured() const { return captured_; }
  bool handled() const { return handled_; }
  void mark_handled() { handled_ = true; }

  // Makes the connection end in a TCP reset: nothing more is written, and closing it discards
  // what is unsent.
  void kill() {
    dead_ = true;
    linger l{1, 0};
    ::setsockopt(sock_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  bool dead() const { return dead_; }

 private:
  bool wait(short events, std::chrono::milliseconds limit) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!stopping_.load()) {
      pollfd p{sock_, events, 0};
      int r = ::poll(&p, 1, static_cast<int>(kSlice.count()));
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) return false;
      if (std::chrono::steady_clock::now() >= deadline) return false;
    }
    return false;
  }

  template <class Fn>
  void address(Fn fn, std::string& ip, int& port) const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (fn(sock_, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET) return;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    ip = text;
    port = ntohs(a.sin_port);
  }

  int sock_;
  const std::atomic<bool>& stopping_;
  std::string buffer_;
  std::size_t pos_ = 0;
  std::string captured_;
  bool handled_ = false;
  bool dead_ = false;
};

// The connection being served on this thread; httplib calls the handlers on the thread that
// serves the connection.
inline thread_local ConnectionStream* current_connection = nullptr;

class Server final : public httplib::Server {
 public:
  explicit Server(State& state) : state_(state) {
    // httplib takes ownership of the queue it is handed.
    new_task_queue = [] { return new httplib::ThreadPool(16); };
  }

 private:
  bool process_and_close_socket(socket_t sock) override {
    // httplib writes an answer's head and body separately; without this the body waits for
    // the client's delayed acknowledgement.
    int on = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ConnectionStream stream(sock, state_.stopping);
    current_connection = &stream;
    for (int count = 1; count <= kMaxRequestsPerConnection; ++count) {
      if (!stream.wait_for_request()) break;
      stream.begin_request();
      bool closed = false;
      bool ok = process_request(stream, count == kMaxRequestsPerConnection, closed, nullptr);
      // A request that httplib answered by itself (malformed, a body that does not inflate)
      // never reached the handler; it is recorded all the same.
      if (!stream.handled()) {
        if (auto r = parse_capture(stream.captured())) state_.record(std::move(*r));
      }
      if (!ok || closed || stream.dead()) break;
    }
    current_connection = nullptr;
    if (!stream.dead()) ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return true;
  }

  State& state_;
};

}  // namespace fake_site_detail

class FakeSite {
 public:
  FakeSite()
      : state_(std::make_unique<fake_site_detail::State>()),
        server_(std::make_unique<fake_site_detail::Server>(*state_)) {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); };
    server_->Get(".*", handler);
    server_->Post(".*", handler);
    server_->Put(".*", handler);
    server_->Patch(".*", handler);
    server_->Delete(".*", handler);
    server_->Options(".*", handler);
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) {
      ADD_FAILURE() << "the fake site cannot listen on 127.0.0.1";
      return;
    }
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!server_->is_running() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!server_->is_running()) ADD_FAILURE() << "the fake site did not start";
  }

  ~FakeSite() {
    {
      std::lock_guard lock(state_->mutex);
      state_->stopping = true;
    }
    state_->changed.notify_all();
    if (thread_.joinable()) {
      server_->stop();
      thread_.join();
    }
  }

  FakeSite(const FakeSite&) = delete;
  FakeSite& operator=(const FakeSite&) = delete;

  // "http://127.0.0.1:PORT", the form QN_SITE takes.
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

  // The next answer for requests to `path` (the target without its query); answers given for one
  // path are used in the order given.
  void answer(std::string path, FakeAnswer a) {
    std::lock_guard lock(state_->mutex);
    state_->by_path[std::move(path)].push_back(std::move(a));
  }
  // The next answer for a request whose path has no scripted answer left.
  void answer_any(FakeAnswer a) {
    std::lock_guard lock(state_->mutex);
    state_->any_path.push_back(std::move(a));
  }
  // The answer to every later request to `path` once the answers above are used up.
  void answer_always(std::string path, FakeAnswer a) {
    std::lock_guard lock(state_->mutex);
    state_->always_by_path[std::move(path)] = std::move(a);
  }
  // The answer of last resort; without one an unscripted request gets 404
  // "no answer scripted for PATH".
  void answer_always_any(FakeAnswer a) {
    std::lock_guard lock(state_->mutex);
    state_->always_any = std::move(a);
  }

  // Scripted answers (per path and for any path) not used yet.
  std::size_t unused_answers() const {
    std::lock_guard lock(state_->mutex);
    std::size_t n = state_->any_path.size();
    for (const auto& [path, answers] : state_->by_path) n += answers.size();
    return n;
  }

  // Every request so far, in the order they arrived.
  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->recorded;
  }
  std::vector<RecordedRequest> requests(std::string_view path) const {
    std::lock_guard lock(state_->mutex);
    std::vector<RecordedRequest> out;
    for (const auto& r : state_->recorded) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }
  void clear_requests() {
    std::lock_guard lock(state_->mutex);
    state_->recorded.clear();
  }

  // For code that sends from another thread: waits until at least `count` requests arrived.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, limit, [&] { return state_->recorded.size() >= count; });
  }

 private:
  void serve(const httplib::Request& req, httplib::Response& res) {
    fake_site_detail::ConnectionStream* connection = fake_site_detail::current_connection;
    RecordedRequest r;
    if (connection != nullptr) {
      connection->mark_handled();
      if (auto parsed = fake_site_detail::parse_capture(connection->captured()))
        r = std::move(*parsed);
    }
    if (r.method.empty()) {
      r.method = req.method;
      r.target = req.target;
      r.path = req.path;
    }
    // A chunked body is not captured as plain bytes; httplib has decoded it.
    if (r.header("Transfer-Encoding")) r.body = req.body;
    if (auto encoding = r.header("Content-Encoding");
        encoding && base::equal_ignore_ascii_case(*encoding, "gzip")) {
      r.inflated = gunzip(r.body);
    }
    r.remote_port = req.remote_port;

    FakeAnswer a = state_->record_and_choose(std::move(r));
    if (a.delay.count() > 0) state_->sleep(a.delay);
    if (a.reset) {
      if (connection != nullptr) connection->kill();
      return;
    }
    res.status = a.status;
    std::string content_type = "application/json";
    for (const auto& [name, value] : a.headers) {
      if (base::equal_ignore_ascii_case(name, "Content-Type")) {
        content_type = value;
      } else {
        res.headers.emplace(name, value);
      }
    }
    if (a.cut_after) {
      auto body = std::make_shared<std::string>(std::move(a.body));
      std::size_t cut = std::min(*a.cut_after, body->size());
      auto stall = a.stall;
      fake_site_detail::State* state = state_.get();
      res.set_content_provider(
          body->size(), content_type,
          [body, cut, stall, state](size_t offset, size_t, httplib::DataSink& sink) {
            if (offset == 0 && cut > 0) sink.write(body->data(), cut);
            if (stall.count() > 0) state->sleep(stall);
            return false;
          });
    } else {
      res.set_content(a.body, content_type);
    }
  }

  std::unique_ptr<fake_site_detail::State> state_;
  std::unique_ptr<fake_site_detail::Server> server_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace testing_support

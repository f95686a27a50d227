// FakeShell: a ShellPort that records every call, answers as the test sets it up, and lets a
// test wait for events sent from another thread. Header-only; for tests only. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/shell_port.hpp"

namespace testing_support {

class FakeShell : public app::ShellPort {
 public:
  FakeShell() = default;
  FakeShell(const FakeShell&) = delete;
  FakeShell& operator=(const FakeShell&) = delete;
  ~FakeShell() override { wait_for_tasks(); }
  struct Event {
    std::string name;
    std::string payload;
    bool operator==(const Event&) const = default;
  };

  // ---- answers ----

  // The autostart entry's state; set_autostart changes it when it succeeds.
  void set_autostart_state(bool enabled) {
    std::lock_guard l(m_);
    autostart_ = enabled;
  }
  // Makes the query fail with this text (nullopt: answer the state again).
  void fail_autostart_query(std::optional<std::string> text) {
    std::lock_guard l(m_);
    query_error_ = std::move(text);
  }
  void fail_autostart_switch(std::optional<std::string> text) {
    std::lock_guard l(m_);
    switch_error_ = std::move(text);
  }
  void fail_open_url(std::optional<std::string> text) {
    std::lock_guard l(m_);
    open_error_ = std::move(text);
  }
  // What the next folder choosers answer: a folder, cancel (nullopt), or an error text.
  void answer_pick(std::optional<std::filesystem::path> folder) {
    std::lock_guard l(m_);
    pick_answer_ = std::move(folder);
    pick_error_.reset();
  }
  void fail_pick(std::string text) {
    std::lock_guard l(m_);
    pick_error_ = std::move(text);
  }

  // ---- records ----

  std::vector<Event> events() const {
    std::lock_guard l(m_);
    return events_;
  }
  std::vector<std::string> tooltips() const {
    std::lock_guard l(m_);
    return tooltips_;
  }
  std::vector<bool> pause_marks() const {
    std::lock_guard l(m_);
    return pause_marks_;
  }
  std::vector<bool> autostart_switches() const {
    std::lock_guard l(m_);
    return switches_;
  }
  std::vector<std::string> opened_urls() const {
    std::lock_guard l(m_);
    return urls_;
  }
  std::vector<std::string> picker_titles() const {
    std::lock_guard l(m_);
    return titles_;
  }
  std::size_t autostart_queries() const {
    std::lock_guard l(m_);
    return queries_;
  }
  // Every call in order, one line each: "emit status {...}", "tooltip T", "pause true",
  // "autostart?", "autostart true", "open URL", "pick T", "task".
  std::vector<std::string> calls() const {
    std::lock_guard l(m_);
    return calls_;
  }

  // Waits until at least `count` events have been sent; false when the wait ran out first.
  bool wait_for_events(std::size_t count,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock l(m_);
    return changed_.wait_for(l, limit, [&] { return events_.size() >= count; });
  }

  // Waits until every task handed to run_task has ended.
  void wait_for_tasks() {
    std::vector<std::thread> running;
    {
      std::lock_guard l(m_);
      running.swap(tasks_);
    }
    for (auto& t : running) t.join();
  }

  // ---- ShellPort ----

  void emit_event(std::string_view name, std::string_view payload_json) override {
    {
      std::lock_guard l(m_);
      events_.push_back({std::string(name), std::string(payload_json)});
      calls_.push_back("emit " + std::string(name) + " " + std::string(payload_json));
    }
    changed_.notify_all();
  }
  void set_tray_tooltip(std::string_view text) override {
    std::lock_guard l(m_);
    tooltips_.emplace_back(text);
    calls_.push_back("tooltip " + std::string(text));
  }
  void set_pause_checked(bool checked) override {
    std::lock_guard l(m_);
    pause_marks_.push_back(checked);
    calls_.push_back(checked ? "pause true" : "pause false");
  }
  base::Result<bool> autostart_enabled() override {
    std::lock_guard l(m_);
    ++queries_;
    calls_.push_back("autostart?");
    if (query_error_) return base::fail(*query_error_);
    return autostart_;
  }
  base::Result<void> set_autostart(bool enabled) override {
    std::lock_guard l(m_);
    switches_.push_back(enabled);
    calls_.push_back(enabled ? "autostart true" : "autostart false");
    if (switch_error_) return base::fail(*switch_error_);
    autostart_ = enabled;
    return {};
  }
  base::Result<void> open_url(std::string_view url) override {
    std::lock_guard l(m_);
    calls_.push_back("open " + std::string(url));
    if (open_error_) return base::fail(*open_error_);
    urls_.emplace_back(url);
    return {};
  }
  base::Result<std::optional<std::filesystem::path>> pick_folder(std::string_view title) override {
    std::lock_guard l(m_);
    titles_.emplace_back(title);
    calls_.push_back("pick " + std::string(title));
    if (pick_error_) return base::fail(*pick_error_);
    return pick_answer_;
  }
  // Each task gets a thread of its own, as on the shell's task threads.
  void run_task(std::function<void()> task) override {
    std::lock_guard l(m_);
    calls_.push_back("task");
    tasks_.emplace_back(std::move(task));
  }

 private:
  mutable std::mutex m_;
  mutable std::condition_variable changed_;
  bool autostart_ = false;
  std::optional<std::string> query_error_, switch_error_, open_error_, pick_error_;
  std::optional<std::filesystem::path> pick_answer_;
  std::vector<Event> events_;
  std::vector<std::string> tooltips_, urls_, titles_, calls_;
  std::vector<bool> pause_marks_, switches_;
  std::size_t queries_ = 0;
  std::vector<std::thread> tasks_;
};

}  // namespace testing_support

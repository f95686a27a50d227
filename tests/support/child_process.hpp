// Test helpers for work in a child process: in_child runs a piece of the test in a forked child
// (under another user, environment or a short memory limit) and gives back the text it
// returned; run_child runs a program with an exact environment and working folder and collects
// its standard output, standard error and exit code. Header-only; tests only.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

// Runs `body` in a forked child of the test process, after `prepare` (which may change the
// child's user, environment or limits; false ends the child as failed), and gives back the
// text `body` returned, followed by " (child failed)" when the child did not finish normally.
// An exception in the child fails it: the test framework must not go on there.
inline std::string in_child(const std::function<bool()>& prepare,
                            const std::function<std::string()>& body) {
  int out[2];
  if (::pipe(out) != 0) return "pipe failed";
  // Or the child would write what the parent's streams still hold a second time.
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child < 0) return "fork failed";
  if (child == 0) {
    ::close(out[0]);
    try {
      if (!prepare()) ::_exit(2);
      const std::string answer = body();
      for (std::size_t done = 0; done < answer.size();) {
        const ssize_t n = ::write(out[1], answer.data() + done, answer.size() - done);
        if (n <= 0) ::_exit(3);
        done += static_cast<std::size_t>(n);
      }
    } catch (...) {
      ::_exit(4);
    }
    ::_exit(0);
  }
  ::close(out[1]);
  std::string got;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) got += " (child failed)";
  return got;
}

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
inline constexpr bool kAddressSanitizer = __has_feature(address_sanitizer);
#else
inline constexpr bool kAddressSanitizer = false;
#endif
// Why a test under a memory limit is skipped in such a build.
inline constexpr char kNoMemoryLimitUnderSanitizer[] =
    "the address sanitizer reserves more address space than any limit leaves";
// Why a test that forks while other threads run (a fake site's) is skipped in such a build: the
// sanitizer's allocator may be locked by one of them at the fork, and the child then waits for
// ever on its first allocation.
inline constexpr char kNoForkBesideThreadsUnderSanitizer[] =
    "the address sanitizer's allocator may be locked by another thread at the fork";

// Lets this process's address space grow by `headroom` bytes at most from now on, so that an
// allocation beyond it fails as it would on a machine out of memory. Only the soft limit is
// set: lift_memory_limit takes it away again. For a child process only.
inline bool limit_memory(std::size_t headroom) {
  long pages = 0;
  if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
    std::fclose(statm);
  }
  rlimit limit{};
  if (pages <= 0 || ::getrlimit(RLIMIT_AS, &limit) != 0) return false;
  limit.rlim_cur =
      static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + headroom;
  return ::setrlimit(RLIMIT_AS, &limit) == 0;
}

// Runs `body` as in_child does, in a child under limit_memory(headroom).
inline std::string with_little_memory(std::size_t headroom,
                                      const std::function<std::string()>& body) {
  return in_child([&] { return limit_memory(headroom); }, body);
}

// Gives the child of limit_memory or with_little_memory its whole address space back.
inline bool lift_memory_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) != 0) return false;
  limit.rlim_cur = limit.rlim_max;
  return ::setrlimit(RLIMIT_AS, &limit) == 0;
}

struct ChildResult {
  int exit_code = -1;  // the exit status; -1 when the child did not exit normally
  std::string out;
  std::string err;
};

// Runs `program` with `args` (argv[0] is the program itself) and exactly the environment
// `env` ("NAME=value" texts) in `cwd`. A child still running after `limit` is killed, which
// fails the test.
inline ChildResult run_child(const std::string& program, const std::vector<std::string>& args,
                             const std::vector<std::string>& env,
                             const std::optional<std::filesystem::path>& cwd = std::nullopt,
                             std::chrono::seconds limit = std::chrono::seconds(120)) {
  ChildResult result;
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return result;
  }

  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = env;
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (cwd) posix_spawn_file_actions_addchdir_np(&actions, cwd->c_str());
  pid_t pid = 0;
  const int spawned =
      ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (spawned != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    ADD_FAILURE() << "cannot start " << program << ": " << std::strerror(spawned);
    return result;
  }

  const auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  bool killed = false;
  while (open_count > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    const int ready = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buffer[65536];
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  for (auto& p : fds)
    if (p.fd >= 0) ::close(p.fd);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (killed) ADD_FAILURE() << program << " was still running after " << limit.count() << " s";
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

}  // namespace testing_support

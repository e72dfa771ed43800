// A private X display for whole-program window tests: Xvfb (display number
// from -displayfd) with openbox, driven with xdotool, closed with wmctrl and
// photographed with ImageMagick's import. Every wait is bounded.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace xvfb {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Ran {
  int code = -1;  // -1: did not end in time (killed)
  std::string out;
};

// Starts a program found on PATH; its standard output goes to `out_fd` (or the null device).
inline pid_t spawn(const std::vector<std::string>& args, int out_fd = -1, int extra_fd = -1) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (extra_fd >= 0) posix_spawn_file_actions_adddup2(&actions, extra_fd, 3);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int err = ::posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return err == 0 ? pid : -1;
}

// Waits at most `limit` for pid; kills it when it outlives the limit.
inline int wait_exit(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (r < 0) return -1;
    if (Clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(10ms);
  }
}

// Runs a short tool and collects its standard output.
inline Ran run(const std::vector<std::string>& args, std::chrono::milliseconds limit = 20s) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
  const pid_t pid = spawn(args, pipe_fds[1]);
  ::close(pipe_fds[1]);
  Ran ran;
  if (pid < 0) {
    ::close(pipe_fds[0]);
    return ran;
  }
  const auto deadline = Clock::now() + limit;
  char buffer[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{pipe_fds[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    ran.out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  ran.code = wait_exit(pid, std::max<std::chrono::milliseconds>(
                                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()), 100ms));
  return ran;
}

class Display {
 public:
  // Starts Xvfb and openbox and points DISPLAY of this process (and so of its children) at them.
  void start() {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    xvfb_ = spawn({"Xvfb", "-displayfd", "3", "-screen", "0", "1600x1200x24", "-nolisten", "tcp"}, -1, fds[1]);
    ::close(fds[1]);
    ASSERT_GT(xvfb_, 0) << "Xvfb is not installed (scripts/install-deps)";
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    char c;
    while (::poll(&p, 1, 15000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    ASSERT_FALSE(number.empty()) << "Xvfb gave no display number";
    name_ = ":" + number;
    ::setenv("DISPLAY", name_.c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    openbox_ = spawn({"openbox"});
    ASSERT_GT(openbox_, 0) << "openbox is not installed (scripts/install-deps)";
    // The window manager is up once it has set its check window.
    const auto deadline = Clock::now() + 15s;
    while (Clock::now() < deadline && run({"wmctrl", "-m"}).code != 0) std::this_thread::sleep_for(100ms);
    ASSERT_EQ(run({"wmctrl", "-m"}).code, 0) << "no window manager on " << name_;
  }
  ~Display() {
    for (pid_t pid : {openbox_, xvfb_}) {
      if (pid <= 0) continue;
      ::kill(pid, SIGTERM);
      wait_exit(pid, 5s);
    }
  }
  const std::string& name() const { return name_; }

 private:
  pid_t xvfb_ = -1;
  pid_t openbox_ = -1;
  std::string name_;
};

// The visible top-level window of `pid` whose title matches `title` (a regular
// expression), waiting at most `limit`; "" when none came.
inline std::string window(pid_t pid, const std::string& title, std::chrono::seconds limit = 20s) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    std::vector<std::string> args{"xdotool", "search", "--all", "--onlyvisible"};
    if (pid > 0) {
      args.push_back("--pid");
      args.push_back(std::to_string(pid));
    }
    args.push_back("--name");
    args.push_back(title);
    const Ran found = run(args, 5s);
    if (found.code == 0 && !found.out.empty()) return found.out.substr(0, found.out.find('\n'));
    std::this_thread::sleep_for(100ms);
  }
  return {};
}

inline bool gone(const std::string& id, std::chrono::seconds limit = 10s) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (run({"xdotool", "getwindowname", id}, 5s).code != 0) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

inline void activate(const std::string& id) { run({"xdotool", "windowactivate", "--sync", id}, 5s); }

// A left click at window coordinates (logical units times the scale).
inline void click(const std::string& id, int x, int y) {
  activate(id);
  run({"xdotool", "mousemove", "--window", id, std::to_string(x), std::to_string(y)});
  run({"xdotool", "click", "1"});
}

inline void type(const std::string& text) { run({"xdotool", "type", "--delay", "15", text}); }
inline void key(const std::string& keys) { run({"xdotool", "key", keys}); }

inline void close_window(const std::string& id) { run({"wmctrl", "-i", "-c", id}); }

// The window raised first, so that what it shows is what a person sees.
inline void screenshot(const std::string& id, const std::filesystem::path& png) {
  std::filesystem::create_directories(png.parent_path());
  activate(id);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(run({"import", "-window", id, png.string()}).code, 0) << png;
}

// The whole screen, for looking at a failure.
inline void screen(const std::filesystem::path& png) {
  std::filesystem::create_directories(png.parent_path());
  run({"import", "-window", "root", png.string()});
}

// Polls `ready` until it holds, at most `limit`.
template <class F>
bool eventually(F ready, std::chrono::seconds limit = 20s) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (ready()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return ready();
}

}  // namespace xvfb

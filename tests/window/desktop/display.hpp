// A private X display for whole-program window tests: Xvfb on a display number it picks
// itself (-displayfd), openbox on it, and xdotool/wmctrl/import driving and looking at
// windows. Everything it starts is ended by its destructor.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <QColor>
#include <QImage>

#include "window/brand.hpp"

extern char** environ;

namespace desktop_test {

inline std::string run_output(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, p) != nullptr) out += buffer;
    ::pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Starts a program with the current environment; standard streams on the null device
// except `keep_fd`, which becomes the child's descriptor 3.
inline pid_t start(const std::vector<std::string>& argv, int keep_fd = -1) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {0, 1, 2}) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  if (keep_fd >= 0) posix_spawn_file_actions_adddup2(&actions, keep_fd, 3);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// The exit code once the process has ended within `limit`, else -1.
inline int wait_exit(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

inline void stop(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  if (wait_exit(pid, std::chrono::seconds(5)) < 0) {
    ::kill(pid, SIGKILL);
    (void)wait_exit(pid, std::chrono::seconds(5));
  }
  pid = -1;
}

inline brand::Rgb rgb(const QColor& c) {
  return {static_cast<std::uint8_t>(c.red()), static_cast<std::uint8_t>(c.green()),
          static_cast<std::uint8_t>(c.blue())};
}

class Display {
 public:
  Display(int width, int height) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    xvfb_ = start({"Xvfb", "-displayfd", "3", "-screen", "0",
                   std::to_string(width) + "x" + std::to_string(height) + "x24", "-nolisten", "tcp",
                   "-noreset"},
                  fds[1]);
    ::close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < end && number.find('\n') == std::string::npos) {
      if (::poll(&p, 1, 200) > 0) {
        char c;
        if (::read(fds[0], &c, 1) != 1) break;
        number += c;
      }
    }
    ::close(fds[0]);
    if (number.empty() || number.find('\n') == std::string::npos) return;
    name_ = ":" + number.substr(0, number.find('\n'));
    ::setenv("DISPLAY", name_.c_str(), 1);
    wm_ = start({"openbox", "--sm-disable"});
    // openbox is up once it owns the window manager selection.
    for (int i = 0; i < 100; ++i) {
      if (!run_output("wmctrl -m 2>/dev/null").empty()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~Display() {
    stop(wm_);
    stop(xvfb_);
  }
  bool ready() const { return !name_.empty() && wm_ > 0; }
  const std::string& name() const { return name_; }

  // The first top-level window of the process whose title begins with `title`, or "".
  static std::string window_of(pid_t pid, const std::string& title, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      const std::string found = run_output("xdotool search --all --onlyvisible --pid " + std::to_string(pid) +
                                           " --name '^" + title + "' 2>/dev/null | head -n1");
      if (!found.empty()) return found;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return {};
  }
  static void move(const std::string& window, int x, int y) {
    (void)run_output("xdotool windowmove " + window + " " + std::to_string(x) + " " + std::to_string(y));
  }
  // A click at a point of the window's client area.
  static void click(const std::string& window, int x, int y) {
    (void)run_output("xdotool mousemove --window " + window + " " + std::to_string(x) + " " +
                     std::to_string(y) + " click 1");
    // Let the window take the click before the next step looks at it.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  // Keys and text go to the focused control, as a keyboard sends them.
  static void keys(const std::string& keys) { (void)run_output("xdotool key --clearmodifiers " + keys); }
  static void type(const std::string& text) {
    (void)run_output("xdotool type --delay 20 '" + text + "'");
  }
  static QImage shot(const std::string& window, const std::string& file) {
    (void)run_output("import -window " + window + " png:" + file + " 2>/dev/null");
    return QImage(QString::fromStdString(file));
  }
  // Closes the window the way its close button does.
  static void close(const std::string& window) {
    (void)run_output("wmctrl -i -c " + window);
  }

 private:
  std::string name_;
  pid_t xvfb_ = -1;
  pid_t wm_ = -1;
};

}  // namespace desktop_test

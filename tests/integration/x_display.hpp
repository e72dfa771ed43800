// A private X display for whole-program window tests: Xvfb on a display
// number it picks itself, openbox as window manager, child processes with
// their output read as it comes, and the X tools (xdotool, wmctrl, import)
// run with bounded waits. Everything started here is stopped by its owner.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace x_display {

using Clock = std::chrono::steady_clock;
using Environment = std::map<std::string, std::string>;

// A started program; killed (and reaped) on destruction if still running.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const Environment& extra, bool capture = true) {
    int out[2] = {-1, -1};
    if (capture && ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (capture) {
      posix_spawn_file_actions_adddup2(&actions, out[1], 1);
      posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    } else {
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry(*e);
      const auto eq = entry.find('=');
      if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [name, value] : extra) merged[name] = value;
    std::vector<std::string> env_text;
    for (const auto& [name, value] : merged) env_text.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);
    const int spawned = posix_spawnp(&pid_, argp[0], &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (capture) {
      ::close(out[1]);
      out_ = out[0];
    }
    if (spawned != 0) {
      pid_ = -1;
      throw std::runtime_error("cannot start " + argv[0]);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      reap(std::chrono::seconds(5));
    }
    if (out_ >= 0) ::close(out_);
  }

  // Reads output until `text` has appeared or the time is over.
  bool wait_for(const std::string& text, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (output_.find(text) == std::string::npos) {
      if (!read_some(deadline)) return output_.find(text) != std::string::npos;
    }
    return true;
  }

  // The exit code once the program has ended by itself; nullopt if it did not in time.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (read_some(deadline)) {
    }
    return reap(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
  }

  void terminate() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
  }

  const std::string& output() const { return output_; }
  pid_t pid() const { return pid_; }

 private:
  // False at the end of the output or of the time.
  bool read_some(Clock::time_point deadline) {
    if (out_ < 0) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd fd{out_, POLLIN, 0};
    const int ready = ::poll(&fd, 1, static_cast<int>(left));
    if (ready < 0) return errno == EINTR;
    if (ready == 0) return false;
    char buffer[4096];
    const ssize_t n = ::read(out_, buffer, sizeof buffer);
    if (n > 0) {
      output_.append(buffer, static_cast<std::size_t>(n));
      return true;
    }
    ::close(out_);
    out_ = -1;
    return false;
  }

  std::optional<int> reap(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return exit_code_;
    const auto deadline = Clock::now() + limit;
    for (;;) {
      int status = 0;
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        pid_ = -1;
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return exit_code_;
      }
      if (Clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  pid_t pid_ = -1;
  int out_ = -1;
  std::string output_;
  std::optional<int> exit_code_;
};

struct Run {
  std::optional<int> exit_code;
  std::string output;
};

// Runs a tool to its end (at most `limit`).
inline Run run(const std::vector<std::string>& argv, const Environment& env,
               std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  Child child(argv, env);
  Run r;
  r.exit_code = child.wait_exit(limit);
  r.output = child.output();
  return r;
}

// Xvfb with openbox on it.
class Display {
 public:
  // Tries a second fresh display when the first does not come up (a busy machine).
  explicit Display(const std::string& screen = "1280x1024x24") {
    std::string failure;
    for (int attempt = 0; attempt < 2; ++attempt) {
      failure = start(screen);
      if (failure.empty()) return;
      openbox_.reset();
      xvfb_.reset();
    }
    throw std::runtime_error(failure);
  }

  const std::string& name() const { return name_; }
  Environment env() const { return {{"DISPLAY", name_}}; }

  // The id of the top-level window with exactly this title, waiting up to `limit`.
  std::optional<std::string> window(const std::string& title, std::chrono::milliseconds limit) const {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      const Run found = run({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"}, env());
      if (found.exit_code == 0 && !found.output.empty()) return found.output.substr(0, found.output.find('\n'));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return std::nullopt;
  }

  // The window's size with the window manager's frame (_NET_FRAME_EXTENTS) around it.
  std::optional<std::pair<int, int>> outer_size(const std::string& window) const {
    const Run info = run({"xwininfo", "-id", window}, env());
    const Run extents = run({"xprop", "-id", window, "_NET_FRAME_EXTENTS"}, env());
    int width = 0, height = 0, left = 0, right = 0, top = 0, bottom = 0;
    const auto number = [&](const std::string& text, const std::string& key, int& out) {
      const auto at = text.find(key);
      if (at == std::string::npos) return false;
      out = std::stoi(text.substr(at + key.size()));
      return true;
    };
    if (!number(info.output, "Width: ", width) || !number(info.output, "Height: ", height)) return std::nullopt;
    const auto eq = extents.output.find(" = ");
    if (eq == std::string::npos ||
        std::sscanf(extents.output.c_str() + eq + 3, "%d, %d, %d, %d", &left, &right, &top, &bottom) != 4)
      return std::nullopt;
    return std::pair<int, int>{width + left + right, height + top + bottom};
  }

  // The whole screen as a PNG file.
  bool screenshot(const std::string& path) const {
    return run({"import", "-window", "root", path}, env(), std::chrono::seconds(20)).exit_code == 0;
  }

  // Closes the window as a user's click on its close button does.
  bool close(const std::string& title) const { return run({"wmctrl", "-c", title}, env()).exit_code == 0; }

 private:
  // An empty text once Xvfb and openbox are up, else what went wrong.
  std::string start(const std::string& screen) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
    // The display number comes back on the descriptor: no guessing at a free one.
    // Only Xvfb gets the write end (dup2 in the child clears close-on-exec).
    const int writer = ::fcntl(fds[1], F_DUPFD, 10);
    ::close(fds[1]);
    xvfb_.emplace(std::vector<std::string>{"Xvfb", "-displayfd", std::to_string(writer), "-screen", "0", screen,
                                           "-nolisten", "tcp"},
                  Environment{}, false);
    ::close(writer);
    std::string number;
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (number.find('\n') == std::string::npos && Clock::now() < deadline) {
      pollfd fd{fds[0], POLLIN, 0};
      if (::poll(&fd, 1, 200) <= 0) continue;
      char c;
      if (::read(fds[0], &c, 1) != 1) break;
      number += c;
    }
    ::close(fds[0]);
    if (number.find('\n') == std::string::npos) return "Xvfb did not start";
    name_ = ":" + number.substr(0, number.find('\n'));
    openbox_.emplace(std::vector<std::string>{"openbox", "--sm-disable"}, env());
    // openbox is up once it owns the window-manager selection.
    const auto until = Clock::now() + std::chrono::seconds(15);
    while (Clock::now() < until) {
      if (run({"wmctrl", "-m"}, env(), std::chrono::seconds(2)).exit_code == 0) return {};
      if (const auto ended = openbox_->wait_exit(std::chrono::milliseconds(100)))
        return "openbox ended with " + std::to_string(*ended) + " on " + name_ + ": " + openbox_->output();
    }
    return "openbox did not start on " + name_ + ": " + openbox_->output();
  }

  std::optional<Child> xvfb_;
  std::optional<Child> openbox_;
  std::string name_;
};

}  // namespace x_display

// One seat's call driver as a child process: commands to its standard input, the call
// view's changes read from its standard output as JSON lines. Killed when dropped.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/json/json.hpp"

extern char** environ;

namespace call_driver {

using hl::json::Value;

class Driver {
 public:
  Driver(const std::map<std::string, std::string>& environment, const std::string& microphone,
         const std::string& headphones) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      if (!environment.count(entry.substr(0, entry.find('=')))) env_text.push_back(entry);
    }
    for (const auto& [name, value] : environment) env_text.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = HEARTHLINE_CALL_DRIVER_BINARY;
    std::vector<std::string> args = {program, "--microphone", microphone, "--headphones", headphones};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    reader_ = std::thread([this, fd = out[0]] { read_lines(fd); });
  }
  ~Driver() {
    if (input_ >= 0) ::close(input_);
    if (pid_ > 0 && !exited(std::chrono::seconds(15))) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
  }
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void send(const std::string& line) {
    const std::string text = line + "\n";
    (void)!::write(input_, text.data(), text.size());
  }
  // The first view (from the start) satisfying `ok`, or null after `limit`.
  Value wait_for(const std::function<bool(const Value&)>& ok, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    Value found;
    changed_.wait_for(lock, limit, [&] {
      for (std::size_t i = searched_from_; i < views_.size(); ++i)
        if (ok(views_[i])) {
          found = views_[i];
          return true;
        }
      return done_;
    });
    return found;
  }
  // Later waits look only at views after the current last one.
  void forget_history() {
    std::lock_guard lock(mutex_);
    searched_from_ = views_.size();
  }
  Value wait_status(const std::string& status, std::chrono::milliseconds limit) {
    return wait_for([&](const Value& v) { return v.value("status", "") == status; }, limit);
  }
  // When the first view (from the start) with this status was read, or none after `limit`.
  std::optional<std::chrono::steady_clock::time_point> status_read_at(const std::string& status,
                                                                      std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    std::optional<std::chrono::steady_clock::time_point> at;
    changed_.wait_for(lock, limit, [&] {
      for (std::size_t i = searched_from_; i < views_.size(); ++i)
        if (views_[i].value("status", "") == status) {
          at = read_at_[i];
          return true;
        }
      return done_;
    });
    return at;
  }
  Value last() {
    std::lock_guard lock(mutex_);
    return views_.empty() ? Value() : views_.back();
  }
  // Every status shown so far, in order.
  std::vector<std::string> statuses() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& v : views_) {
      std::string s = v.value("status", "");
      if (out.empty() || out.back() != s) out.push_back(s);
    }
    return out;
  }
  // True when the process ended within `limit`.
  bool exited(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return true;
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
        pid_ = -1;
        return true;
      }
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  void read_lines(int fd) {
    std::string pending;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      pending.append(buf, static_cast<std::size_t>(n));
      std::size_t at;
      while ((at = pending.find('\n')) != std::string::npos) {
        auto parsed = hl::json::parse(std::string_view(pending).substr(0, at));
        pending.erase(0, at + 1);
        if (!parsed) continue;
        std::lock_guard lock(mutex_);
        views_.push_back(std::move(*parsed));
        read_at_.push_back(std::chrono::steady_clock::now());
        changed_.notify_all();
      }
    }
    ::close(fd);
    std::lock_guard lock(mutex_);
    done_ = true;
    changed_.notify_all();
  }

  pid_t pid_ = -1;
  int status_ = 0;
  int input_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Value> views_;
  std::vector<std::chrono::steady_clock::time_point> read_at_;
  std::size_t searched_from_ = 0;
  bool done_ = false;
};

}  // namespace call_driver

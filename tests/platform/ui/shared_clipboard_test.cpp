// The clipboard on a real X display (Xvfb): text written by a process that has
// ended is still served by its detached owner until another owner takes over.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/ui/clipboard.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Helpers run in child processes on the display named by HL_TEST_CLIPBOARD.
TEST(SharedClipboardHelper, Write) {
  const char* text = std::getenv("HL_TEST_CLIPBOARD_TEXT");
  if (std::getenv("HL_TEST_CLIPBOARD") == nullptr || text == nullptr) GTEST_SKIP() << "helper";
  ASSERT_TRUE(hl::ui::set_clipboard_text(text).ok());
}

TEST(SharedClipboardHelper, Read) {
  if (std::getenv("HL_TEST_CLIPBOARD") == nullptr || std::getenv("HL_TEST_CLIPBOARD_TEXT") != nullptr)
    GTEST_SKIP() << "helper";
  auto text = hl::ui::clipboard_text();
  ASSERT_TRUE(text.ok());
  std::string out = "CLIPBOARD=";
  if (text->has_value())
    for (char16_t c : **text) out += static_cast<char>(c);
  out += "\n";
  ::write(STDOUT_FILENO, out.data(), out.size());
}

struct Child {
  int exit_code = -1;
  std::string out;
};

Child run_helper(const std::string& test, const std::string& display, const char* text) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    if (entry.starts_with("DISPLAY=") || entry.starts_with("QT_QPA_PLATFORM=") ||
        entry.starts_with("HL_TEST_CLIPBOARD"))
      continue;
    env_text.push_back(entry);
  }
  env_text.push_back("DISPLAY=" + display);
  env_text.push_back("QT_QPA_PLATFORM=xcb");
  env_text.push_back("HL_TEST_CLIPBOARD=1");
  if (text) env_text.push_back(std::string("HL_TEST_CLIPBOARD_TEXT=") + text);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  int out[2];
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  std::string filter = "--gtest_filter=SharedClipboardHelper." + test;
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t pid = -1;
  EXPECT_EQ(::posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  Child child;
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  pollfd p{out[0], POLLIN, 0};
  char buffer[4096];
  while (Clock::now() < deadline) {
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    child.out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  for (int i = 0; i < 200 && ::waitpid(pid, &status, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (::waitpid(pid, &status, WNOHANG) == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  if (WIFEXITED(status)) child.exit_code = WEXITSTATUS(status);
  return child;
}

std::string clipboard_line(const Child& c) {
  const auto at = c.out.find("CLIPBOARD=");
  if (at == std::string::npos) return "(none)";
  return c.out.substr(at + 10, c.out.find('\n', at) - at - 10);
}

class Xvfb {
 public:
  Xvfb() {
    if (::access("/usr/bin/Xvfb", X_OK) != 0) return;
    for (int n = 90; n < 140; ++n) {
      if (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n)) ||
          std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock"))
        continue;
      display_ = ":" + std::to_string(n);
      std::string binary = "/usr/bin/Xvfb";
      std::string nolisten = "-nolisten", tcp = "tcp";
      char* argv[] = {binary.data(), display_.data(), nolisten.data(), tcp.data(), nullptr};
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
      ::posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv, environ);
      posix_spawn_file_actions_destroy(&actions);
      const auto deadline = Clock::now() + std::chrono::seconds(10);
      while (Clock::now() < deadline && !std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n)))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n))) return;
      stop();
    }
    display_.clear();
  }
  ~Xvfb() { stop(); }
  const std::string& display() const { return display_; }

 private:
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  std::string display_;
  pid_t pid_ = -1;
};

TEST(SharedClipboard, TextOutlivesItsWriter) {
  Xvfb x;
  // Xvfb is one of the test packages (scripts/install-deps).
  ASSERT_FALSE(x.display().empty()) << "Xvfb could not be started";
  EXPECT_EQ(clipboard_line(run_helper("Read", x.display(), nullptr)), "");
  EXPECT_EQ(run_helper("Write", x.display(), "first text").exit_code, 0);
  // The writer has ended; its owner still serves the text.
  EXPECT_EQ(clipboard_line(run_helper("Read", x.display(), nullptr)), "first text");
  EXPECT_EQ(run_helper("Write", x.display(), "second text").exit_code, 0);
  EXPECT_EQ(clipboard_line(run_helper("Read", x.display(), nullptr)), "second text");
}

}  // namespace

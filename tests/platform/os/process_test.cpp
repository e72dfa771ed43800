#include "platform/os/process.hpp"

#include <fstream>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/os/streams.hpp"
#include "tests/platform/os/temp_folder.hpp"

namespace {

using namespace std::chrono_literals;
using hl::os::Child;

int run_shell(const std::string& script) {
  auto child = Child::spawn("/bin/sh", {"-c", script});
  if (!child.ok()) return -1;
  auto code = child->wait_for(10s);
  return code.ok() && code->has_value() ? **code : -2;
}

TEST(ChildProcess, ExitCodesAndSignals) {
  struct Case {
    const char* script;
    int code;
  } cases[] = {
      {"exit 0", 0},
      {"exit 23", 23},
      {"exit 32", 32},
      {"kill -9 $$", 128 + 9},
      {"kill -15 $$", 128 + 15},
      // Standard streams are the null device.
      {"[ \"$(readlink /proc/$$/fd/0)\" = /dev/null ] && [ \"$(readlink /proc/$$/fd/1)\" = "
       "/dev/null ] && [ \"$(readlink /proc/$$/fd/2)\" = /dev/null ]",
       0},
  };
  for (const auto& c : cases) EXPECT_EQ(run_shell(c.script), c.code) << c.script;
}

TEST(ChildProcess, BoundedWaitAndKill) {
  auto child = Child::spawn("/bin/sh", {"-c", "sleep 30"});
  ASSERT_TRUE(child.ok());
  const auto start = std::chrono::steady_clock::now();
  auto still = child->wait_for(50ms);
  ASSERT_TRUE(still.ok());
  EXPECT_FALSE(still->has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  child->kill();
  auto code = child->wait_for(5s);
  ASSERT_TRUE(code.ok() && code->has_value());
  EXPECT_EQ(**code, 128 + 9);
  EXPECT_EQ(**child->wait_for(0ms), 128 + 9);  // reaped once, remembered
}

TEST(ChildProcess, DetachedChildIsReaped) {
  pid_t pid;
  {
    auto child = Child::spawn("/bin/sh", {"-c", "exit 0"});
    ASSERT_TRUE(child.ok());
    pid = child->pid();
  }  // dropped while possibly running
  // Every later start reaps what has ended by then.
  bool reaped = false;
  for (int attempt = 0; attempt < 100 && !reaped; ++attempt) {
    std::this_thread::sleep_for(20ms);
    auto other = Child::spawn("/bin/sh", {"-c", "exit 0"});
    ASSERT_TRUE(other.ok());
    EXPECT_TRUE(other->wait_for(5s).ok());
    reaped = ::waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD;
  }
  EXPECT_TRUE(reaped);
}

TEST(ChildProcess, StopEndsTheChildWithinItsLimit) {
  auto child = Child::spawn("/bin/sh", {"-c", "sleep 30"});
  ASSERT_TRUE(child.ok());
  const auto start = std::chrono::steady_clock::now();
  auto stopped = child->stop(5s);
  ASSERT_TRUE(stopped.ok());
  EXPECT_TRUE(*stopped);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(**child->wait_for(0ms), 128 + 9);
  EXPECT_TRUE(*child->stop(0ms));  // already ended: nothing to stop
}

// Run by the detached-start test: leaves its pid in the named file.
TEST(DetachedHelper, WritePid) {
  const char* file = std::getenv("HL_TEST_DETACHED_PID");
  if (file == nullptr) GTEST_SKIP() << "helper";
  std::ofstream(file) << ::getpid() << ' ' << ::getsid(0);
}

TEST(ChildProcess, DetachedStartLeavesNoZombie) {
  os_test::TempFolder folder;
  const auto file = folder.path() / "pid";
  ::setenv("HL_TEST_DETACHED_PID", file.c_str(), 1);
  ASSERT_TRUE(hl::os::start_detached_self({"--gtest_filter=DetachedHelper.WritePid"}).ok());
  ::unsetenv("HL_TEST_DETACHED_PID");
  std::string pid, session;
  for (int i = 0; i < 500 && session.empty(); ++i) {
    std::this_thread::sleep_for(20ms);
    std::ifstream(file) >> pid >> session;
  }
  ASSERT_FALSE(session.empty());
  // A session of its own: a hang-up of this one's terminal does not reach it.
  EXPECT_EQ(session, pid);
  EXPECT_NE(session, std::to_string(::getsid(0)));
  // Once it has ended, nothing of it is left in the process table.
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    std::this_thread::sleep_for(20ms);
    gone = !std::filesystem::exists("/proc/" + pid);
  }
  EXPECT_TRUE(gone);
}

TEST(ChildProcess, OwnExecutableAndMissingProgram) {
  auto self = hl::os::own_executable();
  ASSERT_TRUE(self.ok());
  EXPECT_EQ(self->filename(), "test_platform_os");
  auto child = Child::spawn_self({"--gtest_filter=NoSuchTest.None"});
  ASSERT_TRUE(child.ok());
  auto code = child->wait_for(30s);
  ASSERT_TRUE(code.ok() && code->has_value());
  EXPECT_EQ(**code, 0);

  auto missing = Child::spawn("/nonexistent/program", {});
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().not_found());
}

// Runs `body` in a forked child and returns its exit code.
template <class F>
int in_fork(F body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(StandardStreams, ClosedStreamsReopenedAndWritesNeverFail) {
  EXPECT_EQ(in_fork([] {
              ::close(0);
              ::close(1);
              ::close(2);
              hl::os::guard_standard_streams();
              char path[64] = {};
              for (int fd = 0; fd <= 2; ++fd) {
                const std::string link = "/proc/self/fd/" + std::to_string(fd);
                const ssize_t n = ::readlink(link.c_str(), path, sizeof path - 1);
                if (n <= 0 || std::string(path, static_cast<std::size_t>(n)) != "/dev/null") {
                  ::_exit(10 + fd);
                }
              }
              hl::os::write_stdout("STATUS=PASS\n");
              hl::os::write_stderr("Error: x\n");
            }),
            0);

  // A reader that went away: no SIGPIPE death, the write is skipped.
  EXPECT_EQ(in_fork([] {
              int p[2];
              if (::pipe(p) != 0) ::_exit(20);
              ::close(p[0]);
              ::dup2(p[1], 1);
              hl::os::guard_standard_streams();
              hl::os::write_stdout(std::string(100000, 'x'));
              hl::os::write_stdout("again\n");
            }),
            0);
}

}  // namespace

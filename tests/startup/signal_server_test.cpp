// Signed requests against the real signalling stand-in: the server must accept
// the envelope as the program builds it and bind the seat's key.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/task.hpp"
#include "startup/signal_routes.hpp"
#include "startup/voice_identity.hpp"
#include "tests/startup/data_folder.hpp"

extern char** environ;

namespace {

using startup_test::DataFolder;
using voice_identity::Identity;

std::uint16_t free_port(int type) {
  const int fd = ::socket(AF_INET, type, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), size);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

// hearthline-signal on a free loopback port, stopped with the object.
class SignalServer {
 public:
  SignalServer() {
    std::string pattern = ::testing::TempDir() + "/hl-signal-XXXXXX";
    data_ = ::mkdtemp(pattern.data());
    port_ = free_port(SOCK_STREAM);
    const std::string listen = "127.0.0.1:" + std::to_string(port_);
    const std::string stun = std::to_string(free_port(SOCK_DGRAM));
    std::vector<std::string> args{HEARTHLINE_SIGNAL_BINARY, "--listen", listen, "--data", data_,
                                  "--stun-port", stun};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const int spawned = posix_spawn(&pid_, HEARTHLINE_SIGNAL_BINARY, &actions, nullptr,
                                    argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
      pid_ = -1;
      ::close(out[0]);
      return;
    }
    // Ready once it prints its listening line.
    std::string printed;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    pollfd fd{out[0], POLLIN, 0};
    while (printed.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      if (::poll(&fd, 1, 200) <= 0) continue;
      char buffer[512];
      const ssize_t n = ::read(out[0], buffer, sizeof buffer);
      if (n <= 0) break;
      printed.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    ready_ = printed.find("listening") != std::string::npos;
  }

  ~SignalServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
          ::kill(pid_, SIGKILL);
          ::waitpid(pid_, &status, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    std::error_code ignored;
    std::filesystem::remove_all(data_, ignored);
  }

  bool ready() const { return ready_; }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::string ca_file() const { return data_ + "/ca.pem"; }

 private:
  std::string data_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  bool ready_ = false;
};

class SignalServerRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ready()) << "hearthline-signal did not start";
    ::setenv("HEARTHLINE_SERVER_URL", server_.url().c_str(), 1);
    ::setenv("HEARTHLINE_CA_FILE", server_.ca_file().c_str(), 1);
    auto runtime = hl::rt::Runtime::create(2);
    ASSERT_TRUE(runtime);
    runtime_ = std::move(*runtime);
  }
  void TearDown() override {
    ::unsetenv("HEARTHLINE_SERVER_URL");
    ::unsetenv("HEARTHLINE_CA_FILE");
  }

  hl::Result<hl::json::Value> request(const Identity& identity, std::string_view route) {
    return runtime_->block_on(identity.request(std::string(route), hl::json::Value::object()));
  }

  SignalServer server_;
  std::unique_ptr<hl::rt::Runtime> runtime_;
};

TEST_F(SignalServerRequests, ServerAcceptsTheEnvelopeAndBindsTheKey) {
  DataFolder first;
  auto seat = Identity::prepare();
  ASSERT_TRUE(seat) << seat.error().display();
  auto polled = request(*seat, signal_routes::POLL);
  ASSERT_TRUE(polled) << polled.error().diagnostic();
  EXPECT_TRUE(polled->contains("calls")) << polled->dump();
  EXPECT_TRUE(polled->contains("contacts")) << polled->dump();
  // The key stays bound: a second request with it is accepted too.
  auto again = request(*seat, signal_routes::MISSED);
  ASSERT_TRUE(again) << again.error().diagnostic();

  // The same seat identifier with another device key is refused.
  const std::string id_text = startup_test::read_all(first.id_file());
  DataFolder second;
  std::filesystem::create_directories(second.id_file().parent_path());
  startup_test::write_all(second.id_file(), id_text);
  auto copy = Identity::prepare();
  ASSERT_TRUE(copy) << copy.error().display();
  ASSERT_EQ(copy->installation_id(), seat->installation_id());
  ASSERT_NE(copy->public_key(), seat->public_key());
  auto refused = request(*copy, signal_routes::POLL);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), hl::Error::Kind::Api);
  EXPECT_EQ(refused.error().text(), signal_routes::ERROR_KEY_ALREADY_BOUND);
  EXPECT_EQ(refused.error().display(), voice_identity::KEY_ALREADY_BOUND_TEXT);
}

}  // namespace

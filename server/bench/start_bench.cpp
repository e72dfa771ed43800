// Measures how long hearthline-signal takes from exec to its first HTTPS
// reply: once in an empty data folder (CA, certificate and issuer key are
// created) and then warm, several times. Usage: hearthline-signal-start-bench [BINARY] [RUNS]
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <arpa/inet.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Seconds until the first HTTPS reply, or a negative value on failure.
double one_start(const std::string& binary, const std::string& data, std::uint16_t stun_port) {
  std::uint16_t port = free_port();
  std::vector<std::string> args = {binary, "--listen", "127.0.0.1:" + std::to_string(port), "--data", data,
                                   "--stun-port", std::to_string(stun_port)};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  auto start = Clock::now();
  pid_t pid = -1;
  if (posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), environ) != 0) return -1;
  posix_spawn_file_actions_destroy(&actions);
  double seconds = -1;
  while (Clock::now() - start < std::chrono::seconds(10)) {
    httplib::SSLClient client("127.0.0.1", port);
    client.enable_server_certificate_verification(false);
    client.set_connection_timeout(std::chrono::milliseconds(200));
    if (auto res = client.Get("/v2/poll")) {
      seconds = std::chrono::duration<double>(Clock::now() - start).count();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  std::string binary = argc > 1 ? argv[1] : "hearthline-signal";
  int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;
  std::string data = (std::filesystem::temp_directory_path() / "hearthline-signal-bench-XXXXXX").string();
  if (::mkdtemp(data.data()) == nullptr) return 1;
  std::uint16_t stun_port = free_port();
  double first = one_start(binary, data, stun_port);
  std::vector<double> warm;
  for (int i = 0; i < runs; ++i) warm.push_back(one_start(binary, data, stun_port));
  std::filesystem::remove_all(data);
  std::sort(warm.begin(), warm.end());
  std::printf("FIRST_START_SECONDS=%.3f\nWARM_START_MEDIAN_SECONDS=%.3f\nWARM_START_MAX_SECONDS=%.3f\n", first,
              warm[warm.size() / 2], warm.back());
  return first < 0 || warm.front() < 0 ? 1 : 0;
}

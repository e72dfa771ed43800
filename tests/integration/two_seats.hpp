// Two seats (data folders A and B) of one machine against a hearthline-signal
// on loopback: runs the program's roles for either seat, or switches this
// process to a seat for in-process steps.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/runtime/task.hpp"
#include "startup/signal_routes.hpp"
#include "startup/voice_identity.hpp"
#include "tests/server/signal_harness.hpp"
#include "tests/startup/process.hpp"

namespace two_seats {

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// KEY=VALUE lines of a role's standard output (the first of each key).
inline std::map<std::string, std::string> lines(const std::string& out) {
  std::map<std::string, std::string> values;
  std::size_t start = 0;
  while (start < out.size()) {
    const auto end = out.find('\n', start);
    const std::string line = out.substr(start, end - start);
    start = end == std::string::npos ? out.size() : end + 1;
    const auto eq = line.find('=');
    if (eq != std::string::npos) values.emplace(line.substr(0, eq), line.substr(eq + 1));
  }
  return values;
}

// The role's output after the six banner lines.
inline std::string after_banner(const std::string& out) {
  std::size_t at = 0;
  for (int i = 0; i < 6; ++i) {
    at = out.find('\n', at);
    if (at == std::string::npos) return {};
    ++at;
  }
  return out.substr(at);
}

// Seat A creates a pairing code and seat B accepts it: the two become paired contacts.
inline void pair(hl::rt::Runtime& runtime, const voice_identity::Identity& a,
                 const voice_identity::Identity& b) {
  using hl::json::Value;
  Value create = {{"code", ""}, {"name", "Seat A"}, {"peer", ""}, {"preserve_pending", true}};
  auto created = runtime.block_on(a.request(signal_routes::pair("create"), create));
  ASSERT_TRUE(created.ok()) << created.error().display();
  Value accept = {{"code", (*created)["code"]}, {"name", "Seat B"}, {"peer", a.installation_id()},
                  {"preserve_pending", true}};
  auto accepted = runtime.block_on(b.request(signal_routes::pair("accept"), accept));
  ASSERT_TRUE(accepted.ok()) << accepted.error().display();
}

class TwoSeats : public ::testing::Test {
 protected:
  // Arguments for hearthline-signal beyond its address and data folder.
  explicit TwoSeats(std::vector<std::string> server_args = {}) : server_(std::move(server_args)) {}

  void SetUp() override {
    server_.start();
    settings_ = server_.settings();
    ASSERT_EQ(settings_.size(), 6u);
    for (const char* seat : {"A", "B"}) std::filesystem::create_directories(folder(seat));
    // The seats' named locks stay apart from those of tests running alongside.
    const auto run = std::filesystem::path(server_.data_dir()) / "run";
    std::filesystem::create_directories(run);
    std::filesystem::permissions(run, std::filesystem::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
  }

  std::filesystem::path folder(const std::string& seat) const {
    return std::filesystem::path(server_.data_dir()) / ("seat-" + seat);
  }

  startup_test::ProcessResult role(const std::string& seat, const std::vector<std::string>& arguments) const {
    startup_test::ProcessOptions options;
    for (const auto& [name, value] : settings_) options.environment[name] = value;
    options.environment["LOCALAPPDATA"] = folder(seat).string();
    options.environment["QT_QPA_PLATFORM"] = "offscreen";
    options.limit = std::chrono::seconds(60);
    return startup_test::run_hearthline(arguments, options);
  }

  // Makes this process act as the seat (settings and data folder).
  void become(const std::string& seat) const {
    for (const auto& [name, value] : settings_) ::setenv(name.c_str(), value.c_str(), 1);
    ::setenv("LOCALAPPDATA", folder(seat).c_str(), 1);
  }

  std::string seat_id(const std::string& seat) const {
    std::string text = read_file(folder(seat) / "Hearthline" / "Beta" / "installation-id.txt");
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
  }

  signal_harness::Server server_;
  std::map<std::string, std::string> settings_;
};

}  // namespace two_seats

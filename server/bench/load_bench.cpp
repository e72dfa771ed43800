// Load on hearthline-signal as the program puts it there: N seats, each with its
// own device identity and HTTPS client (one kept-alive connection, as a running
// program keeps), polling "/v2/poll" every 600 ms for M minutes through
// voice_identity::Identity::request, so every request is signed as the client
// signs it. Starts its own server on a free loopback port; run it inside the
// test session (the seats' keys need the keyring):
//   scripts/session build/main/server/hearthline-signal-load-bench [--seats N] [--minutes M] [--slow S]
// With --slow, S slow connections beside the seats send a byte a second (in the
// ClientHello, the headers or the body, in turn), each opened again when the
// server closes it. Prints requests, errors, latency (p50, p99, max), the same
// for a floor (a request the server answers without its store, sent alongside),
// the slow connections' lives, and the server's CPU and memory.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/https.hpp"
#include "server/bench/slow_clients.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/time.hpp"
#include "startup/signal_routes.hpp"
#include "startup/voice_identity.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Options {
  int seats = 100;
  double minutes = 1;
  int every_ms = 600;  // the call loop's poll period
  int slow = 0;
};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "load bench: %s\n", what.c_str());
  std::exit(1);
}

std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), size) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) != 0)
    die("no free port");
  ::close(fd);
  return ntohs(a.sin_port);
}

bool accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

pid_t spawn(const std::vector<std::string>& args, const std::string& out_file) {
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) die("cannot start " + args[0]);
  return pid;
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// utime + stime of a process in clock ticks.
long cpu_ticks(pid_t pid) {
  const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
  long utime = 0, stime = 0;
  fields >> utime >> stime;
  return utime + stime;
}

// A "Vm..." line of /proc/pid/status in KiB.
long status_kib(pid_t pid, const std::string& key) {
  std::istringstream lines(slurp("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(lines, line))
    if (line.starts_with(key + ":")) return std::stol(line.substr(key.size() + 1));
  return -1;
}

struct Tally {
  std::mutex mutex;
  std::vector<double> latencies_ms;
  std::map<std::string, long> errors;
  long requests = 0;
};

// When polls count and when they stop, set once every seat has started.
struct Window {
  std::atomic<Clock::rep> measured{Clock::time_point::max().time_since_epoch().count()};
  std::atomic<Clock::rep> end{Clock::time_point::max().time_since_epoch().count()};
  static Clock::time_point at(const std::atomic<Clock::rep>& t) { return Clock::time_point(Clock::duration(t.load())); }
  void set(Clock::time_point m, Clock::time_point e) {
    measured = m.time_since_epoch().count();
    end = e.time_since_epoch().count();
  }
};

// Polls from `first` until the window's end; counts the polls sent from its start on.
hl::rt::Task<void> seat_loop(const voice_identity::Identity& seat, Clock::time_point first, const Window& window,
                             std::chrono::milliseconds every, Tally& tally) {
  auto next = first;
  while (next < Window::at(window.end)) {
    co_await hl::rt::sleep_until(next);
    const auto sent = Clock::now();
    auto reply = co_await seat.request(std::string(signal_routes::POLL), hl::json::Value::object());
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
    if (sent >= Window::at(window.measured)) {
      std::lock_guard lock(tally.mutex);
      ++tally.requests;
      tally.latencies_ms.push_back(ms);
      if (!reply) ++tally.errors[reply.error().display()];
    }
    // The call loop polls at most every period; a late reply moves the next poll.
    next = std::max(next + every, Clock::now());
  }
}

// The floor under the seats' figures, measured alongside them: one more client
// fetching the release feed, which the server answers without its store.
hl::rt::Task<void> floor_loop(const hl::net::Client& client, std::string url, Clock::time_point first,
                              Clock::time_point measured, Clock::time_point end, std::chrono::milliseconds every,
                              Tally& tally) {
  for (auto next = first; next < end; next = std::max(next + every, Clock::now())) {
    co_await hl::rt::sleep_until(next);
    const auto sent = Clock::now();
    auto reply = co_await client.get(url, {}, std::nullopt);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
    if (sent < measured) continue;
    std::lock_guard lock(tally.mutex);
    ++tally.requests;
    tally.latencies_ms.push_back(ms);
    if (!reply) ++tally.errors[reply.error().display()];
  }
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) die("usage: [--seats N] [--minutes M] [--every-ms MS] [--slow S]");
    if (a == "--seats") o.seats = std::stoi(argv[++i]);
    else if (a == "--minutes") o.minutes = std::stod(argv[++i]);
    else if (a == "--every-ms") o.every_ms = std::stoi(argv[++i]);
    else if (a == "--slow") o.slow = std::stoi(argv[++i]);
    else die("unknown option " + a);
  }
  if (o.seats < 1 || o.minutes <= 0 || o.every_ms < 1 || o.slow < 0) die("bad option value");
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  signal(SIGPIPE, SIG_IGN);
  std::string pattern = (fs::temp_directory_path() / "hl-load-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) die("mkdtemp");
  const fs::path work = pattern;
  const std::string binary = (fs::path(argv[0]).parent_path() / "hearthline-signal").string();
  const std::uint16_t port = free_port();
  const std::vector<std::string> server_args = {binary, "--listen", "127.0.0.1:" + std::to_string(port),
                                                "--data", (work / "server").string(), "--stun-port",
                                                std::to_string(free_port())};

  // The client settings, as --print-settings gives them.
  std::vector<std::string> print = server_args;
  print.push_back("--print-settings");
  int status = 0;
  ::waitpid(spawn(print, (work / "settings.txt").string()), &status, 0);
  std::istringstream settings(slurp(work / "settings.txt"));
  for (std::string line; std::getline(settings, line);) {
    const auto eq = line.find("='");
    if (eq != std::string::npos && line.back() == '\'')
      ::setenv(line.substr(0, eq).c_str(), line.substr(eq + 2, line.size() - eq - 3).c_str(), 1);
  }

  const pid_t server = spawn(server_args, (work / "server.log").string());
  for (auto deadline = Clock::now() + std::chrono::seconds(20); !accepts(port);) {
    if (Clock::now() > deadline || ::waitpid(server, &status, WNOHANG) == server) die("the server did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  std::vector<voice_identity::Identity> seats;
  seats.reserve(static_cast<std::size_t>(options.seats));
  for (int i = 0; i < options.seats; ++i) {
    ::setenv("LOCALAPPDATA", (work / ("seat-" + std::to_string(i))).c_str(), 1);
    auto prepared = voice_identity::Identity::prepare();
    if (!prepared) die("seat identity: " + prepared.error().display());
    seats.push_back(std::move(*prepared));
  }
  std::optional<slow_clients::Crowd> slow;
  if (options.slow > 0) {
    using slow_clients::Where;
    slow.emplace("127.0.0.1", port, options.slow, std::vector<Where>{Where::hello, Where::headers, Where::body});
    if (!slow->wait_open(std::chrono::seconds(30))) die("the slow connections did not open");
  }
  auto runtime = hl::rt::Runtime::create();
  if (!runtime) die("runtime: " + runtime.error().display());

  // Each seat opens its connection (and binds its key) with a first poll, one seat
  // after another, and then polls every period, as programs started at different
  // times; a warm-up follows, so that none of that is measured. Every seat is a
  // client of its own, and a thousand of them opening at once spent the bench's
  // time in OpenSSL's locks while each loaded its trust store.
  Tally tally;
  const auto every = std::chrono::milliseconds(options.every_ms);
  std::vector<hl::rt::JoinHandle> loops;
  Window window;
  const auto start = Clock::now();
  for (const auto& seat : seats) {
    auto opened = (*runtime)->block_on(seat.request(std::string(signal_routes::POLL), hl::json::Value::object()));
    if (!opened) die("a seat's first poll: " + opened.error().display());
    loops.push_back((*runtime)->spawn(seat_loop(seat, Clock::now() + every, window, every, tally)));
  }
  const auto measured = Clock::now() + std::chrono::seconds(10);
  const auto end = measured + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.minutes * 60));
  window.set(measured, end);
  std::printf("seats started in %.1f s\n", std::chrono::duration<double>(Clock::now() - start).count());
  hl::net::ClientOptions floor_options;
  floor_options.extra_ca_file = std::getenv("HEARTHLINE_CA_FILE");
  auto floor_client = hl::net::Client::create(floor_options);
  if (!floor_client) die("floor client: " + floor_client.error().display());
  Tally floor;
  loops.push_back((*runtime)->spawn(floor_loop(*floor_client, std::string(std::getenv("HEARTHLINE_DOWNLOADS_URL")) +
                                                                  "/hearthline-releases-v1.json",
                                               start, measured, end, every, floor)));
  std::this_thread::sleep_until(measured);
  const long ticks_before = cpu_ticks(server);
  for (const auto& loop : loops) {
    auto ended = (*runtime)->block_on(loop.join());
    if (!ended) die("seat loop: " + ended.error().display());
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - measured).count();
  const double cpu_seconds = static_cast<double>(cpu_ticks(server) - ticks_before) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  const long rss = status_kib(server, "VmRSS"), peak = status_kib(server, "VmHWM");
  if (slow) slow->stop();
  ::kill(server, SIGTERM);
  ::waitpid(server, &status, 0);

  long errors = 0;
  for (const auto& [text, n] : tally.errors) errors += n;
  std::printf("seats=%d minutes=%.2f every_ms=%d\n", options.seats, options.minutes, options.every_ms);
  std::printf("requests=%ld errors=%ld rate=%.1f/s\n", tally.requests, errors, static_cast<double>(tally.requests) / seconds);
  std::printf("latency_ms p50=%.1f p99=%.1f max=%.1f\n", percentile(tally.latencies_ms, 0.50),
              percentile(tally.latencies_ms, 0.99), percentile(tally.latencies_ms, 1.0));
  std::printf("floor_ms p50=%.1f p99=%.1f max=%.1f (%ld feed requests, %zu failed)\n",
              percentile(floor.latencies_ms, 0.50), percentile(floor.latencies_ms, 0.99),
              percentile(floor.latencies_ms, 1.0), floor.requests, floor.errors.size());
  if (slow) {
    const slow_clients::Tally t = slow->tally();
    std::printf("slow=%d opened=%ld failed=%ld closed_by_server=%zu life_s p50=%.1f max=%.1f\n", options.slow,
                t.opened, t.failed, t.lives.size(), percentile(t.lives, 0.50), percentile(t.lives, 1.0));
  }
  std::printf("server_cpu=%.1f%% of one core, rss_mib=%.1f peak_rss_mib=%.1f\n", 100.0 * cpu_seconds / seconds,
              static_cast<double>(rss) / 1024.0, static_cast<double>(peak) / 1024.0);
  for (const auto& [text, n] : tally.errors) std::printf("error x%ld: %s\n", n, text.c_str());
  std::error_code ignored;
  fs::remove_all(work, ignored);
  return errors == 0 ? 0 : 3;
}
